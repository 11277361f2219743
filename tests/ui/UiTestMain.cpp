// The user-interface tests run in one application object on the offscreen platform, inside a private
// network namespace where possible (the core they start contacts DHT routers and UPnP gateways by design).

#include <QApplication>

#include <gtest/gtest.h>

#include "Frames.Style.h"
#include "TestSupport.h"

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests)) TestSupport::EnterPrivateNetwork();
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  Frames::ApplyStyle(application);
  return RUN_ALL_TESTS();
}
