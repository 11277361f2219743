/*
 * Builds a notification balloon: a frameless, topmost tooltip window that shows without taking the
 * focus, with a logo, a title and a word-wrapped text on a tray card. ShowNotice fills the lines,
 * sizes the window, places it by the anchor within the work area and starts a single-shot hide
 * timer; a click stops the timer, hides the balloon and runs OnClick.
 */
#include "Forms.TrayBalloon.h"

#include <algorithm>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSvgWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Forms.Tray.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Forms {

namespace {

constexpr int LogoSize = 32;

}  // namespace

TfrmTrayBalloon::TfrmTrayBalloon(QWidget* AParent)
    : QWidget(AParent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      FTitle(new QLabel(this)),
      FText(new QLabel(this)),
      FTimer(new QTimer(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setCursor(Qt::PointingHandCursor);
  setFixedWidth(BalloonWidth);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);
  auto* logo = new QSvgWidget(":/pictures/logo.svg", this);
  logo->setFixedSize(LogoSize, LogoSize);
  layout->addWidget(logo, 0, Qt::AlignTop);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(4);
  Frames::SetStyleClass(FTitle, "section");
  Frames::SetStyleClass(FText, "secondary");
  FText->setWordWrap(true);
  lines->addWidget(FTitle);
  lines->addWidget(FText);
  layout->addLayout(lines, 1);
  FTimer->setSingleShot(true);
  connect(FTimer, &QTimer::timeout, this, &QWidget::hide);
}

void TfrmTrayBalloon::ShowNotice(const QString& ATitle, const QString& AText, QRect AAnchor, int ATimeoutMSec) {
  Frames::SetOutsideText(*FTitle, ATitle);
  Frames::SetOutsideText(*FText, AText);
  // The size must be final before the placement, because Placement needs the height of the wrapped
  // text.
  adjustSize();
  // An empty anchor has no point to look up, so the primary screen's work area is used.
  const QScreen* screen = AAnchor.isEmpty() ? nullptr : QGuiApplication::screenAt(AAnchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  move(Placement(size(), AAnchor, screen->availableGeometry()));
  show();
  raise();
  // start() on a running timer restarts it, so a new notice gets its full time.
  FTimer->start(ATimeoutMSec);
}

QString TfrmTrayBalloon::Title() const { return FTitle->text(); }

QString TfrmTrayBalloon::Text() const { return FText->text(); }

QPoint TfrmTrayBalloon::Placement(QSize ASize, QRect AAnchor, QRect AWorkArea) {
  const QRect inner = AWorkArea.adjusted(Gap, Gap, -Gap, -Gap);
  if (AAnchor.isEmpty()) return QPoint(inner.right() + 1 - ASize.width(), inner.bottom() + 1 - ASize.height());
  // An anchor below the middle of the work area puts the balloon above it, otherwise below it.
  const bool above = AAnchor.center().y() > AWorkArea.center().y();
  const int x = AAnchor.center().x() - ASize.width() / 2;
  const int y = above ? AAnchor.top() - Gap - ASize.height() : AAnchor.bottom() + 1 + Gap;
  // The max keeps clamp's bounds in order when the balloon is wider or taller than the inner area,
  // which pins it to the inner left or top edge. A 300-wide balloon centred at x 1900 starts at
  // 1750 and is pulled back to inner.right() + 1 − 300.
  return QPoint(std::clamp(x, inner.left(), std::max(inner.left(), inner.right() + 1 - ASize.width())),
                std::clamp(y, inner.top(), std::max(inner.top(), inner.bottom() + 1 - ASize.height())));
}

void TfrmTrayBalloon::paintEvent(QPaintEvent*) { PaintTrayCard(*this); }

void TfrmTrayBalloon::mousePressEvent(QMouseEvent* AEvent) {
  AEvent->accept();
  FTimer->stop();
  hide();
  if (FOnClick) FOnClick();
}

}  // namespace Forms
