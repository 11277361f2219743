#include "Frames.VideoSurface.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "Common.Log.h"

namespace Frames {

namespace {

// The depth of a frame's pixels on the server: RV32 is 24 bits of colour in 32-bit pixels.
constexpr uint8_t FrameDepth = 24;

// Whether the screen shows 24-bit pixels stored in 32 bits, red in the high byte, in the byte order the
// frames have: then the server takes a frame's bytes as they are.
bool ScreenTakesFrames(const xcb_setup_t* ASetup, const xcb_screen_t* AScreen) {
  if (AScreen->root_depth != FrameDepth || ASetup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool stored32 = false;
  for (auto format = xcb_setup_pixmap_formats_iterator(ASetup); format.rem; xcb_format_next(&format))
    if (format.data->depth == FrameDepth) stored32 = format.data->bits_per_pixel == 32;
  if (!stored32) return false;
  for (auto depth = xcb_screen_allowed_depths_iterator(AScreen); depth.rem; xcb_depth_next(&depth))
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem; xcb_visualtype_next(&visual))
      if (visual.data->visual_id == AScreen->root_visual)
        return visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && visual.data->red_mask == 0xFF0000 &&
               visual.data->green_mask == 0xFF00 && visual.data->blue_mask == 0xFF;
  return false;
}

}  // namespace

struct TVideoSurface::TConnection {
  xcb_connection_t* Connection = nullptr;
  xcb_gcontext_t Context = 0;

  ~TConnection() {
    if (Connection) xcb_disconnect(Connection);
  }
  // Sends the request and waits for its outcome: true when the server carried it out.
  bool Done(xcb_void_cookie_t ACookie) const {
    xcb_generic_error_t* error = xcb_request_check(Connection, ACookie);
    if (!error) return true;
    ZT_LOG(Player, Debug, "the X server refused a request of the video surface: error ", int(error->error_code));
    std::free(error);
    return false;
  }
};

// A segment of shared memory the server has attached; released by both sides when the frame goes.
class TVideoSurface::TSharedMemory : public VLC::IFrameMemory {
public:
  TSharedMemory(std::shared_ptr<TConnection> AConnection, uint8_t* AData, size_t ASize, xcb_shm_seg_t ASegment)
      : Connection(std::move(AConnection)), Segment(ASegment), FData(AData), FSize(ASize) {}
  ~TSharedMemory() override {
    xcb_shm_detach(Connection->Connection, Segment);
    xcb_flush(Connection->Connection);
    shmdt(FData);
  }
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;
  uint8_t* Data() const override { return FData; }
  size_t Size() const override { return FSize; }

  const std::shared_ptr<TConnection> Connection;
  const xcb_shm_seg_t Segment;

private:
  uint8_t* FData;
  size_t FSize;
};

std::shared_ptr<TVideoSurface> TVideoSurface::Open(const std::string& ADisplay) {
  auto connection = std::make_shared<TConnection>();
  int screenNumber = 0;
  connection->Connection = xcb_connect(ADisplay.empty() ? nullptr : ADisplay.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection->Connection)) return nullptr;
  xcb_shm_query_version_reply_t* shm =
      xcb_shm_query_version_reply(connection->Connection, xcb_shm_query_version(connection->Connection), nullptr);
  if (!shm) return nullptr;
  std::free(shm);
  const xcb_setup_t* setup = xcb_get_setup(connection->Connection);
  auto screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem || !ScreenTakesFrames(setup, screens.data)) return nullptr;
  connection->Context = xcb_generate_id(connection->Connection);
  if (!connection->Done(xcb_create_gc_checked(connection->Connection, connection->Context, screens.data->root, 0, nullptr)))
    return nullptr;
  auto surface = std::shared_ptr<TVideoSurface>(new TVideoSurface(std::move(connection)));
  // A server on another machine cannot see this process's memory: a segment it cannot attach says so.
  if (!surface->Allocate(4)) return nullptr;
  return surface;
}

TVideoSurface::TVideoSurface(std::shared_ptr<TConnection> AConnection) : FConnection(std::move(AConnection)) {}

TVideoSurface::~TVideoSurface() = default;

VLC::IFrameMemoryPtr TVideoSurface::Allocate(size_t ASize) {
  // Marked for removal at once: the segment lives while this process and the server hold it, no longer.
  const int id = shmget(IPC_PRIVATE, ASize, IPC_CREAT | 0600);
  if (id < 0) return nullptr;
  void* data = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (data == reinterpret_cast<void*>(-1)) return nullptr;
  const xcb_shm_seg_t segment = xcb_generate_id(FConnection->Connection);
  if (!FConnection->Done(xcb_shm_attach_checked(FConnection->Connection, segment, static_cast<uint32_t>(id), 1))) {
    shmdt(data);
    return nullptr;
  }
  return std::make_shared<TSharedMemory>(FConnection, static_cast<uint8_t*>(data), ASize, segment);
}

bool TVideoSurface::Shares(const VLC::TDrawnFrame& AFrame) const {
  const auto* memory = dynamic_cast<const TSharedMemory*>(AFrame.Memory.get());
  return memory && memory->Connection == FConnection;
}

bool TVideoSurface::Refused(uint32_t AWindow) const {
  std::lock_guard lock(FTargetLock);
  return AWindow != 0 && AWindow == FRefused;
}

void TVideoSurface::Target(uint32_t AWindow, int AX, int AY) {
  std::lock_guard lock(FTargetLock);
  if (AWindow != FRefused) FTarget = {AWindow, AX, AY};
}

void TVideoSurface::Stop() {
  std::lock_guard lock(FTargetLock);
  FTarget = {};
}

bool TVideoSurface::Targeted() const { return CurrentTarget().Window != 0; }

TVideoSurface::TTarget TVideoSurface::CurrentTarget() const {
  std::lock_guard lock(FTargetLock);
  return FTarget;
}

// The frames' pixels suit a window of their depth only (a window with an alpha channel would take the
// unused byte for it).
bool TVideoSurface::WindowFits(uint32_t AWindow) {
  if (AWindow == FCheckedWindow) return true;
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(FConnection->Connection, xcb_get_geometry(FConnection->Connection, AWindow), nullptr);
  const bool fits = geometry && geometry->depth == FrameDepth;
  std::free(geometry);
  if (fits) FCheckedWindow = AWindow;
  return fits;
}

TVideoSurface::TPut TVideoSurface::Put(const VLC::TDrawnFrame& AFrame) {
  const TTarget target = CurrentTarget();
  if (!Shares(AFrame) || target.Window == 0 || AFrame.Width == 0 || AFrame.Height == 0 || AFrame.Width > UINT16_MAX ||
      AFrame.Height > UINT16_MAX || AFrame.Memory->Size() < static_cast<size_t>(AFrame.Width) * 4 * AFrame.Height)
    return TPut::Skipped;
  const auto* memory = static_cast<const TSharedMemory*>(AFrame.Memory.get());
  const auto width = static_cast<uint16_t>(AFrame.Width), height = static_cast<uint16_t>(AFrame.Height);
  if (!WindowFits(target.Window) ||
      !FConnection->Done(xcb_shm_put_image_checked(FConnection->Connection, target.Window, FConnection->Context, width,
                                                   height, 0, 0, width, height, static_cast<int16_t>(target.X),
                                                   static_cast<int16_t>(target.Y), FrameDepth,
                                                   XCB_IMAGE_FORMAT_Z_PIXMAP, 0, memory->Segment, 0))) {
    std::lock_guard lock(FTargetLock);
    FRefused = target.Window;
    if (FTarget.Window == target.Window) FTarget = {};
    return TPut::Refused;
  }
  return TPut::Drawn;
}

}  // namespace Frames
