// The video surface on a real X server (Xvfb started by the test): a frame put at the target lands on the
// window's pixels exactly; nothing lands once the surface is stopped or from memory that is not shared
// with the server; a window that is gone refuses frames and gets no more; screens whose pixels are not the
// frames' get no surface.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "Frames.VideoSurface.h"
#include "TestSupport.h"

using namespace Frames;
using namespace TestSupport;
using TPut = TVideoSurface::TPut;

namespace {

// An Xvfb of its own with one screen of ADepth bits, on a display number it chooses itself (and writes to
// a file once it listens), so that servers started at once never meet.
class TXServer {
public:
  explicit TXServer(int ADepth) {
    const std::filesystem::path number = FFolder.Path() / "display";
    FProcess = std::make_unique<TChildProcess>(std::vector<std::string>{
        "sh", "-c", "exec Xvfb -displayfd 3 -screen 0 320x240x" + std::to_string(ADepth) + " -nolisten tcp 3> " + number.string()});
    FReady = Eventually([&] {
      const std::string text = ReadFile(number);
      if (text.empty() || text.back() != '\n') return false;
      FName = ":" + text.substr(0, text.size() - 1);
      return true;
    });
  }
  bool Ready() const { return FReady; }
  const std::string& Name() const { return FName; }

private:
  TTempDir FFolder;
  std::string FName;
  std::unique_ptr<TChildProcess> FProcess;
  bool FReady = false;
};

// A mapped window of the server's default depth, and its pixels read back.
class TWindow {
public:
  explicit TWindow(const std::string& ADisplay) : FConnection(xcb_connect(ADisplay.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(FConnection)).data;
    Id = xcb_generate_id(FConnection);
    const uint32_t black = screen->black_pixel;
    xcb_create_window(FConnection, XCB_COPY_FROM_PARENT, Id, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &black);
    xcb_map_window(FConnection, Id);
    std::free(xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, Id), nullptr));
  }
  ~TWindow() { xcb_disconnect(FConnection); }
  void Destroy() {
    xcb_destroy_window(FConnection, Id);
    std::free(xcb_get_geometry_reply(FConnection, xcb_get_geometry(FConnection, Id), nullptr));
  }
  // The colour of each pixel of the rectangle, row by row, without the unused byte.
  std::vector<uint32_t> Pixels(int16_t AX, int16_t AY, uint16_t AWidth, uint16_t AHeight) const {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        FConnection, xcb_get_image(FConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, Id, AX, AY, AWidth, AHeight, ~0u), nullptr);
    std::vector<uint32_t> pixels;
    if (!image) return pixels;
    const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
    for (int i = 0; i < AWidth * AHeight; ++i) pixels.push_back(data[i] & 0xFFFFFF);
    std::free(image);
    return pixels;
  }
  xcb_window_t Id;

private:
  xcb_connection_t* FConnection;
};

constexpr uint32_t FrameWidth = 64, FrameHeight = 32;

// A frame of the surface's memory, each pixel's colour made of its place and ASeed.
VLC::TDrawnFrame Frame(TVideoSurface& ASurface, uint32_t ASeed) {
  VLC::TDrawnFrame frame{FrameWidth, FrameHeight, ASurface.Allocate(FrameWidth * FrameHeight * 4)};
  auto* pixels = reinterpret_cast<uint32_t*>(frame.Memory->Data());
  for (uint32_t i = 0; i < FrameWidth * FrameHeight; ++i) pixels[i] = ((i * 2654435761u) ^ ASeed) & 0xFFFFFF;
  return frame;
}

std::vector<uint32_t> Colours(const VLC::TDrawnFrame& AFrame) {
  const auto* pixels = reinterpret_cast<const uint32_t*>(AFrame.Pixels());
  return {pixels, pixels + AFrame.Width * AFrame.Height};
}

class VideoSurfaceTest : public testing::Test {
protected:
  void SetUp() override {
    if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    FServer = std::make_unique<TXServer>(24);
    ASSERT_TRUE(FServer->Ready());
    FSurface = TVideoSurface::Open(FServer->Name());
    ASSERT_TRUE(FSurface);
    FWindow = std::make_unique<TWindow>(FServer->Name());
  }
  std::unique_ptr<TXServer> FServer;
  std::shared_ptr<TVideoSurface> FSurface;
  std::unique_ptr<TWindow> FWindow;
};

}  // namespace

TEST_F(VideoSurfaceTest, AFramePutAtTheTargetIsWhatTheWindowShowsAndNothingLandsOnceStopped) {
  const VLC::TDrawnFrame first = Frame(*FSurface, 0x123456);
  FSurface->Target(FWindow->Id, 10, 20);
  ASSERT_EQ(FSurface->Put(first), TPut::Drawn);
  EXPECT_EQ(FWindow->Pixels(10, 20, FrameWidth, FrameHeight), Colours(first));

  const VLC::TDrawnFrame second = Frame(*FSurface, 0xABCDEF);
  FSurface->Stop();
  EXPECT_FALSE(FSurface->Targeted());
  EXPECT_EQ(FSurface->Put(second), TPut::Skipped);
  EXPECT_EQ(FWindow->Pixels(10, 20, FrameWidth, FrameHeight), Colours(first));

  FSurface->Target(FWindow->Id, 0, 0);
  ASSERT_EQ(FSurface->Put(second), TPut::Drawn);
  EXPECT_EQ(FWindow->Pixels(0, 0, FrameWidth, FrameHeight), Colours(second));
}

TEST_F(VideoSurfaceTest, MemoryNotSharedWithTheServerIsSkippedAndAWindowThatIsGoneRefusesFrames) {
  FSurface->Target(FWindow->Id, 0, 0);
  const VLC::TDrawnFrame shared = Frame(*FSurface, 0x55AA55);
  auto heap = std::make_shared<std::vector<uint8_t>>(shared.Pixels(), shared.Pixels() + FrameWidth * FrameHeight * 4);
  class THeap : public VLC::IFrameMemory {
  public:
    explicit THeap(std::shared_ptr<std::vector<uint8_t>> ABytes) : FBytes(std::move(ABytes)) {}
    uint8_t* Data() const override { return FBytes->data(); }
    size_t Size() const override { return FBytes->size(); }

  private:
    std::shared_ptr<std::vector<uint8_t>> FBytes;
  };
  const VLC::TDrawnFrame onHeap{FrameWidth, FrameHeight, std::make_shared<THeap>(heap)};
  EXPECT_FALSE(FSurface->Shares(onHeap));
  EXPECT_EQ(FSurface->Put(onHeap), TPut::Skipped);
  EXPECT_NE(FWindow->Pixels(0, 0, FrameWidth, FrameHeight), Colours(shared));
  // Memory of another surface (another connection to the server) is not this one's either.
  const std::shared_ptr<TVideoSurface> other = TVideoSurface::Open(FServer->Name());
  ASSERT_TRUE(other);
  const VLC::TDrawnFrame foreign = Frame(*other, 0x55AA55);
  EXPECT_FALSE(FSurface->Shares(foreign));
  EXPECT_EQ(FSurface->Put(foreign), TPut::Skipped);
  EXPECT_NE(FWindow->Pixels(0, 0, FrameWidth, FrameHeight), Colours(shared));

  EXPECT_TRUE(FSurface->Targeted());
  FWindow->Destroy();
  EXPECT_EQ(FSurface->Put(shared), TPut::Refused);
  EXPECT_FALSE(FSurface->Targeted());
  EXPECT_TRUE(FSurface->Refused(FWindow->Id));
  FSurface->Target(FWindow->Id, 0, 0);
  EXPECT_FALSE(FSurface->Targeted()) << "a window that refused a frame gets no more";
}

TEST(VideoSurface, OnlyAScreenOfTheFramesPixelsGetsASurface) {
  if (!HaveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  const struct {
    int Depth;
    bool Surface;
  } cases[] = {{24, true}, {16, false}, {8, false}};
  for (const auto& c : cases) {
    TXServer server(c.Depth);
    ASSERT_TRUE(server.Ready()) << c.Depth;
    EXPECT_EQ(TVideoSurface::Open(server.Name()) != nullptr, c.Surface) << c.Depth;
  }
  EXPECT_EQ(TVideoSurface::Open(":987"), nullptr) << "no server there";
}
