#pragma once
// What a download is doing, as its entry in the list and its details say it: one kind, a glyph and words
// in the interface language (an error with the reason the engine gave).

#include <string>

#include <QString>

#include "Bittorrent.h"

namespace Frames {

struct TDownloadState {
  enum TKind { dsDownloading, dsMetadata, dsWaiting, dsPaused, dsChecking, dsSeeding, dsSeedingPaused, dsComplete, dsError };
  TKind Kind;
  QString Glyph;
  QString Text;

  // AError is the download's last error, shown while AStates hold ssError.
  static TDownloadState Of(Bittorrent::TSeedingStates AStates, const std::string& AError);
  // Whether pause and resume act on the download's seeding rather than its downloading.
  bool Seeds() const { return Kind == dsSeeding || Kind == dsSeedingPaused || Kind == dsComplete; }
  bool Paused() const { return Kind == dsPaused || Kind == dsSeedingPaused; }
  // The words of the pause or resume command for this state.
  QString PauseResumeText() const;
};

}  // namespace Frames
