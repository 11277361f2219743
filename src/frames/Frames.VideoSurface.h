#pragma once
// Video frames shown straight on a window of the X server from memory shared with it: the server copies a
// frame to the screen from where libVLC wrote it, as VLC's own X11 output does, instead of the window's
// drawing copying it into the window's buffer first. The owner targets the surface at the spot of a window
// where nothing is drawn over the picture, and stops it before anything is.
//
// Threads: Allocate and Put run on libVLC's video thread, Target and Stop on the UI thread, which never
// waits for the server (they set where the next frame goes). Memory may be released on any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "VLC.Player.h"

namespace Frames {

class TVideoSurface {
public:
  // A surface on the X server ADisplay names (the default display when empty); null when there is no
  // such server, or it has no shared memory for this process (a remote one), or its screen is not the
  // 24-bit true colour a frame's pixels are.
  static std::shared_ptr<TVideoSurface> Open(const std::string& ADisplay);
  ~TVideoSurface();
  TVideoSurface(const TVideoSurface&) = delete;
  TVideoSurface& operator=(const TVideoSurface&) = delete;

  // ASize bytes shared with the server; null when the server refuses them.
  VLC::IFrameMemoryPtr Allocate(size_t ASize);
  // Whether AFrame lies in memory of this surface (the only frames it can put).
  bool Shares(const VLC::TDrawnFrame& AFrame) const;
  // Frames go to AWindow, their top-left corner at (AX, AY) of it, from now on.
  void Target(uint32_t AWindow, int AX, int AY);
  // No frame goes anywhere from now on; a frame being put meanwhile is finished (see Targeted).
  void Stop();
  bool Targeted() const;
  // The server refused a frame for a window (gone, or not of the frames' depth): the surface stopped, and
  // that window takes no more frames.
  bool Refused(uint32_t AWindow) const;

  enum class TPut { Drawn, Skipped, Refused };
  // Puts AFrame at the target and waits until the server has copied it. Skipped, drawing nothing, without
  // a target or when AFrame is not in this surface's memory; Refused by the server, which stops the surface.
  TPut Put(const VLC::TDrawnFrame& AFrame);

private:
  struct TConnection;
  class TSharedMemory;
  struct TTarget {
    uint32_t Window = 0;
    int X = 0, Y = 0;
  };

  std::shared_ptr<TConnection> FConnection;
  mutable std::mutex FTargetLock;  // guards FTarget and FRefused
  TTarget FTarget;
  uint32_t FRefused = 0;
  uint32_t FCheckedWindow = 0;  // the last window whose depth was found right (video thread only)

  explicit TVideoSurface(std::shared_ptr<TConnection> AConnection);
  TTarget CurrentTarget() const;
  bool WindowFits(uint32_t AWindow);
};

}  // namespace Frames
