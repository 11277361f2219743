/*
 * Fetches the update manifest and the installer with libcurl through one request builder that
 * fixes HTTPS, peer checks, stall and connect limits and a size cap. The manifest is gathered in
 * memory by AppendBody under its own cap and a total time limit, then read by ParseUpdateManifest,
 * with cancellation polled from the progress callback. The installer streams through
 * WriteInstaller into a unique temporary file that TInstallerFile deletes unless Keep succeeds
 * after a 2xx answer. libcurl's global setup runs once, on the first request.
 */
#include "Core.Update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace Core {
namespace {

constexpr long MaxRedirects = 5;
constexpr long ConnectTimeoutMs = 15000;
// A transfer slower than one byte per second for this long has stalled.
constexpr long StallSeconds = 30;
// Only the manifest gets a total time limit; the installer download is bounded by the connect and
// stall limits alone.
constexpr long ManifestTimeoutMs = 60000;
// 64 KiB for the manifest and 2^30 bytes (1 GiB) for the installer, both passed to
// CURLOPT_MAXFILESIZE_LARGE; the manifest's also bounds TBody.
constexpr curl_off_t MaxManifestSize = 64 * 1024;
constexpr curl_off_t MaxInstallerSize = curl_off_t(1) << 30;
constexpr const char* UserAgent = "Vimu torrent";
// Its length counts toward the suffix that mkostemps leaves untouched.
constexpr const char* InstallerSuffix = "_vimu_update";

using TEasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A request that follows up to five redirects, speaks only HTTPS (redirects included: the installer is run
// afterwards, so it must never arrive over a connection that can be tampered with) and verifies the peer.
// Null when libcurl refuses any of it.
TEasyHandle NewRequest(const std::string& AURL, const std::string& ACAFile, curl_off_t AMaxSize) {
  static std::once_flag initialised;
  // call_once keeps curl_global_init to a single run even when a check and a download start on
  // different threads.
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TEasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return handle;
  CURL* h = handle.get();
  // The chain stops at the first option libcurl rejects. NOSIGNAL keeps timeouts off signals in
  // threaded callers, the low-speed pair ends a transfer under one byte per second for
  // StallSeconds, and FAILONERROR makes answers of 400 and above fail the perform.
  bool ok = curl_easy_setopt(h, CURLOPT_URL, AURL.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, MaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, StallSeconds) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, AMaxSize) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent) == CURLE_OK;
  // An empty ACAFile leaves the system's certificate store in place.
  if (ok && !ACAFile.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, ACAFile.c_str()) == CURLE_OK;
  // A half-configured handle is never returned: callers see null and give up.
  if (!ok) handle.reset();
  return handle;
}

// Runs the request; true when it ended with a 2xx answer.
bool Perform(CURL* AHandle) {
  if (curl_easy_perform(AHandle) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(AHandle, CURLINFO_RESPONSE_CODE, &status);
  // Integer division keeps only the class: 204 gives 2 and passes, while a 3xx left without a
  // redirect to follow gives 3 and fails.
  return status / 100 == 2;
}

// The body in memory, refused beyond its cap (a server that does not announce its length is caught here).
struct TBody {
  std::string Bytes;
  size_t Limit;
};

size_t AppendBody(char* AData, size_t ASize, size_t ACount, void* ABody) {
  auto& body = *static_cast<TBody*>(ABody);
  const size_t length = ASize * ACount;
  // The check runs per chunk, so a body without an announced length is stopped too: 60 KiB held
  // plus an 8 KiB chunk exceeds 64 KiB and that chunk is refused.
  if (body.Bytes.size() + length > body.Limit) return 0;  // libcurl then fails with CURLE_WRITE_ERROR
  body.Bytes.append(AData, length);
  return length;
}

int ReportCancelled(void* AIsCancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& isCancelled = *static_cast<const TIsCancelled*>(AIsCancelled);
  // An empty function never cancels.
  return isCancelled && isCancelled() ? 1 : 0;  // non-zero aborts the transfer
}

std::optional<std::string> Fetch(const std::string& AURL, const TIsCancelled& AIsCancelled, const std::string& ACAFile) {
  TEasyHandle handle = NewRequest(AURL, ACAFile, MaxManifestSize);
  TBody body{{}, size_t(MaxManifestSize)};
  CURL* h = handle.get();
  // A null handle makes h null, and the || chain returns before any setopt touches it.
  if (!h || curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ManifestTimeoutMs) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ReportCancelled) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &AIsCancelled) != CURLE_OK || !Perform(h))
    return std::nullopt;
  return body.Bytes;
}

std::string Trim(const std::string& AText) {
  size_t first = 0, last = AText.size();
  while (first < last && static_cast<unsigned char>(AText[first]) <= 32) ++first;
  while (last > first && static_cast<unsigned char>(AText[last - 1]) <= 32) --last;
  return AText.substr(first, last - first);
}

std::optional<int64_t> ParseDecimal(const std::string& AText) {
  int64_t value = 0;
  const char* end = AText.data() + AText.size();
  const auto [last, error] = std::from_chars(AText.data(), end, value);
  // from_chars takes a leading minus but no plus or spaces; "12a" fails because parsing stops
  // before end, and an overflowing number fails with an error.
  if (AText.empty() || error != std::errc() || last != end) return std::nullopt;
  return value;
}

// The desktop opens the downloaded file by its extension, so only the kinds the program ships as are taken.
constexpr const char* InstallerExtensions[] = {".deb"};

// ".deb" for "https://host/path/vimu-1.16.DEB?x=1", in lower case; empty for any kind not shipped.
std::string ExtensionOf(const std::string& AURL) {
  const std::string path = AURL.substr(0, AURL.find_first_of("?#"));
  // With no '/' find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* accepted : InstallerExtensions)
    if (extension == accepted) return extension;
  return {};
}

// The installer's file: created new and unique, removed on destruction unless kept.
class TInstallerFile {
public:
  // On any failure FPath stays empty and FHandle -1, so IsOpen is false and the destructor removes
  // nothing.
  explicit TInstallerFile(const std::string& ASuffix) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) return;
    // For ".deb" the template is "tmpXXXXXX_vimu_update.deb" and the suffix length is 12 + 4 = 16;
    // mkostemps rewrites the six X's in FPath's own buffer and creates the file exclusively.
    FPath = (folder / ("tmpXXXXXX" + std::string(InstallerSuffix) + ASuffix)).string();
    FHandle = mkostemps(FPath.data(), static_cast<int>(std::string(InstallerSuffix).size() + ASuffix.size()),
                        O_CLOEXEC);
    if (FHandle < 0) FPath.clear();
  }
  ~TInstallerFile() {
    if (FHandle >= 0) close(FHandle);
    if (!FKept && !FPath.empty()) unlink(FPath.c_str());
  }
  TInstallerFile(const TInstallerFile&) = delete;
  TInstallerFile& operator=(const TInstallerFile&) = delete;

  bool IsOpen() const { return FHandle >= 0; }
  const std::string& Path() const { return FPath; }

  bool Write(const char* AData, size_t ASize) {
    while (ASize > 0) {
      const ssize_t written = write(FHandle, AData, ASize);
      // A write interrupted by a signal is retried; a short write advances and loops, and zero or
      // an error fails.
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      AData += written;
      ASize -= size_t(written);
    }
    return true;
  }

  // Closes the file and keeps it; false when the bytes could not be committed.
  bool Keep() {
    // FHandle is cleared first so the destructor never closes it twice; a failing close leaves
    // FKept false and the destructor then unlinks the file.
    const int handle = FHandle;
    FHandle = -1;
    FKept = close(handle) == 0;
    return FKept;
  }

private:
  std::string FPath;
  int FHandle = -1;
  bool FKept = false;
};

size_t WriteInstaller(char* AData, size_t ASize, size_t ACount, void* AFile) {
  // Anything but the full chunk length makes libcurl end the transfer with a write error.
  return static_cast<TInstallerFile*>(AFile)->Write(AData, ASize * ACount) ? ASize * ACount : 0;
}

int ReportProgress(void* AOnProgress, curl_off_t ATotal, curl_off_t ADone, curl_off_t, curl_off_t) {
  const auto& onProgress = *static_cast<const TOnInstallerProgress*>(AOnProgress);
  // libcurl passes the total before the amount done; they are swapped here into (done, total). An
  // empty callback never aborts.
  return !onProgress || onProgress(ADone, ATotal) ? 0 : 1;  // non-zero aborts the transfer
}

}  // namespace

std::string UpdateManifestURL() {
  const char* url = std::getenv("VIMU_UPDATE_URL");
  // A set but empty variable counts as unset.
  return url && *url ? url : DefaultUpdateManifestURL;
}

std::optional<TUpdateOffer> ParseUpdateManifest(const std::string& AText, int64_t ABuild) {
  const std::string text = Trim(AText);
  const size_t bar = text.find('|');
  const std::optional<int64_t> build = ParseDecimal(text.substr(0, bar));
  if (!build || *build <= ABuild) return std::nullopt;
  // "1200" alone is an offer with an empty address, which sends the user to the home page.
  if (bar == std::string::npos) return TUpdateOffer{};
  const std::string rest = text.substr(bar + 1);
  return TUpdateOffer{rest.substr(0, rest.find('|'))};
}

std::optional<TUpdateOffer> CheckForUpdate(int64_t ABuild, const TIsCancelled& AIsCancelled, const std::string& ACAFile) {
  const std::optional<std::string> manifest = Fetch(UpdateManifestURL(), AIsCancelled, ACAFile);
  // A failed or cancelled fetch gives the same empty result as "no newer build".
  return manifest ? ParseUpdateManifest(*manifest, ABuild) : std::nullopt;
}

bool IsInstallerURL(const std::string& AURL) { return !ExtensionOf(AURL).empty(); }

std::optional<std::string> DownloadInstaller(const std::string& AURL, const TOnInstallerProgress& AOnProgress,
                                             const std::string& ACAFile) {
  if (!IsInstallerURL(AURL)) return std::nullopt;
  // The file is created before the request and the handle is declared after it, so the handle is
  // cleaned up first and any failing step still leaves the destructor to remove the file.
  TInstallerFile file(ExtensionOf(AURL));
  if (!file.IsOpen()) return std::nullopt;
  TEasyHandle handle = NewRequest(AURL, ACAFile, MaxInstallerSize);
  if (!handle) return std::nullopt;
  CURL* h = handle.get();
  const bool ok = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteInstaller) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_WRITEDATA, &file) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &ReportProgress) == CURLE_OK &&
                  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &AOnProgress) == CURLE_OK;
  // Keep comes last, so a body that cannot be committed to disk also ends with the file removed.
  if (!ok || !Perform(h) || !file.Keep()) return std::nullopt;
  return file.Path();
}

}  // namespace Core
