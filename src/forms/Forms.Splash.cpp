/*
 * Builds the start-up splash: a fixed-size borderless window with a background picture, a logo and
 * one status label, centred on the primary screen's work area. ShowStatus sets the label and
 * processes pending events, so each new status shows even while the start-up keeps the UI thread
 * busy.
 */
#include "Forms.Splash.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSvgWidget>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Forms {

TfrmSplash::TfrmSplash() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), FStatus(new QLabel(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(ClientWidth, ClientHeight);
  auto* picture = new QSvgWidget(":/pictures/splash_vimu.svg", this);
  picture->setGeometry(rect());
  // lower() keeps the background picture beneath the logo and label that the layout adds
  // afterwards.
  picture->lower();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 0, 24, 20);
  layout->addStretch(1);
  auto* logo = new QSvgWidget(":/pictures/splash_logo.svg", this);
  logo->setFixedSize(200, 36);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  layout->addSpacing(8);
  Frames::SetStyleClass(FStatus, "secondary");
  FStatus->setAlignment(Qt::AlignCenter);
  layout->addWidget(FStatus);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TfrmSplash::ShowStatus(const QString& AText) {
  FStatus->setText(AText);
  QApplication::processEvents();
}

QString TfrmSplash::Status() const { return FStatus->text(); }

}  // namespace Forms
