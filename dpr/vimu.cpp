// The program's entry: the desktop window.

#include <QApplication>

#include "Forms.Main.h"
#include "Frames.Style.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("Vimu torrent");
  Frames::ApplyStyle(application);
  Forms::TfrmMain window;
  window.show();
  return application.exec();
}
