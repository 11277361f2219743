#pragma once
// The check for a newer version of the program and the download of its installer, both over HTTPS with
// verified certificates. Neither ever raises: any failure simply gives no result.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Core {

inline constexpr const char* UpdateHomePageURL = "https://vimu.tv/";
inline constexpr const char* DefaultUpdateManifestURL = "https://vimu.tv/update";

// The manifest's address: the environment variable VIMU_UPDATE_URL when set and not empty, else the default.
std::string UpdateManifestURL();

// A newer build is available. Without an installer address the user is sent to the home page instead.
struct TUpdateOffer {
  std::string InstallerURL;
  bool operator==(const TUpdateOffer&) const = default;
};

// Reads a manifest "BUILD|INSTALLER-URL" (surrounding characters up to code 32 trimmed): an offer when BUILD
// is a decimal number greater than ABuild.
std::optional<TUpdateOffer> ParseUpdateManifest(const std::string& AText, int64_t ABuild);

// Asked while a request runs (about once a second, and on every block received); true ends the request.
using TIsCancelled = std::function<bool()>;

// Fetches the manifest from UpdateManifestURL() and reads it; nothing once AIsCancelled says so. ACAFile, when
// not empty, replaces the system's trusted certificate authorities (for tests).
std::optional<TUpdateOffer> CheckForUpdate(int64_t ABuild, const TIsCancelled& AIsCancelled = {},
                                           const std::string& ACAFile = {});

// The kinds of installer the program is shipped as. An installer of another kind is refused: the desktop
// would run whatever it is handed (a ".desktop" file, a ".jar").
bool IsInstallerURL(const std::string& AURL);

// Bytes received so far and the total size (0 while unknown); returning false aborts the download.
using TOnInstallerProgress = std::function<bool(int64_t ADone, int64_t ATotal)>;

// Downloads the installer into a new file of the temporary folder named "tmp" + six random characters +
// "_vimu_update" + the extension of the address's file name (".deb" for ".../vimu-1.16.deb"). Returns the
// file's path, or nothing on any failure (an address that IsInstallerURL refuses among them), in which case
// the file is gone.
std::optional<std::string> DownloadInstaller(const std::string& AURL, const TOnInstallerProgress& AOnProgress,
                                             const std::string& ACAFile = {});

}  // namespace Core
