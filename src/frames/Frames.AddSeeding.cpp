/*
 * Builds the Home page and routes its three ways of adding a torrent to the owner's callbacks.
 * Enter and the button go through Add; the button on an empty box and Ctrl+O go through Open; a
 * dropped file goes through DropFile. Each path ends in Submit. Retranslate sets every caption and
 * runs again on each text, settings or language change, so the button's caption follows whether
 * the box is empty. A drag of a local torrent fades a rounded frame over the page through
 * FDropFade and FDropOpacity.
 */
#include "Frames.AddSeeding.h"

#include <QAction>
#include <QDragEnterEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QSvgWidget>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Frames.Popups.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int BoxWidth = 600;
constexpr int FadeMSec = 300;

// The test is by suffix only, in any case: "a.TORRENT" passes, while a name without the ".torrent"
// ending does not.
bool IsTorrentFile(const QString& AFileName) { return AFileName.endsWith(".torrent", Qt::CaseInsensitive); }

}  // namespace

TfrAddSeeding::TfrAddSeeding(QWidget* AParent)
    : QWidget(AParent),
      FTitle(new QLabel(this)),
      FEdit(new QLineEdit(this)),
      FButton(new QPushButton(this)),
      FHint(new QLabel(this)),
      FFooter(new QHBoxLayout),
      FPopup(new TPopup(TPopup::cTop, this)),
      FPopupText(new QLabel(FPopup)),
      FDropFade(new QVariantAnimation(this)) {
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 16, 24, 12);
  layout->setSpacing(0);
  layout->addStretch(3);
  auto* mark = new QSvgWidget(":/pictures/about_vimu.svg", this);
  mark->setFixedSize(96, 96);
  layout->addWidget(mark, 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  SetStyleClass(FTitle, "title");
  FTitle->setAlignment(Qt::AlignCenter);
  layout->addWidget(FTitle);
  layout->addSpacing(16);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  row->addStretch(1);
  SetStyleClass(FEdit, "big");
  FEdit->setFixedWidth(BoxWidth);
  FEdit->setClearButtonEnabled(false);
  row->addWidget(FEdit);
  FButton->setProperty("big", true);
  SetStyleClass(FButton, "primary");
  FButton->setMinimumWidth(120);
  FButton->setCursor(Qt::PointingHandCursor);
  row->addWidget(FButton);
  row->addStretch(1);
  layout->addLayout(row);
  layout->addSpacing(12);
  SetStyleClass(FHint, "secondary");
  FHint->setAlignment(Qt::AlignCenter);
  layout->addWidget(FHint);
  layout->addStretch(4);
  FFooter->setSpacing(8);
  layout->addLayout(FFooter);

  SetStyleClass(FPopupText, "error");
  FPopupText->setWordWrap(true);
  FPopupText->setMaximumWidth(BoxWidth - 64);
  FPopup->Content().addWidget(FPopupText);

  // Any edit makes the shown error stale and may flip the button between Открыть and Добавить, so
  // both are redone on every keystroke.
  connect(FEdit, &QLineEdit::textChanged, this, [this] {
    FPopup->hide();
    Retranslate();
  });
  // Enter on a blank box does nothing, unlike the button, which opens the file dialog in that
  // case.
  connect(FEdit, &QLineEdit::returnPressed, this, [this] {
    if (!TrimControls(FEdit->text()).isEmpty()) Add();
  });
  connect(FButton, &QPushButton::clicked, this, [this] { ButtonClick(); });
  // The widget-with-children context makes Ctrl+O work while the focus is anywhere inside this
  // page.
  auto* open = new QAction(this);
  open->setShortcut(QKeySequence("Ctrl+O"));
  open->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(open, &QAction::triggered, this, [this] { Open(); });
  addAction(open);

  FDropFade->setDuration(FadeMSec);
  connect(FDropFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& AValue) {
    FDropOpacity = AValue.toDouble();
    update();
  });
  Retranslate();
}

void TfrAddSeeding::SetSettings(Core::ISettingsPtr AValue) {
  FSettings = std::move(AValue);
  Retranslate();
}

bool TfrAddSeeding::IsDHTEnabled() const { return FSettings && FSettings->GetEnableDHT(); }

QString TfrAddSeeding::Prompt() const {
  return Tr(IsDHTEnabled() ? "Укажите torrent или magnet-ссылку" : "Укажите torrent");
}

void TfrAddSeeding::Retranslate() {
  FTitle->setText("Vimu torrent");
  FEdit->setPlaceholderText(Prompt());
  FHint->setText(Tr("или перетащите в это окно torrent-файл"));
  FButton->setText(TrimControls(FEdit->text()).isEmpty() ? Tr("Открыть") : TrOwn("Добавить", "Add"));
}

void TfrAddSeeding::RefreshInfo() { Retranslate(); }

void TfrAddSeeding::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrAddSeeding::ButtonClick() {
  if (TrimControls(FEdit->text()).isEmpty())
    Open();
  else
    Add();
}

void TfrAddSeeding::Open() {
  const QString fileName = QFileDialog::getOpenFileName(this, Tr("Открыть"), QString(), "Torrent (*.torrent)");
  if (!fileName.isEmpty() && QFileInfo::exists(fileName)) Submit(FOnSelectFile, fileName);
}

// Trims, strips one enclosing pair of quotes, turns each doubled quote inside into one, then trims
// again: "C:\a ""b"".torrent" (quotes included) becomes C:\a "b".torrent. A lone quote mark fails
// the size check and stays as it is.
QString TfrAddSeeding::CleanText(const QString& AText) {
  QString text = TrimControls(AText);
  if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"')) text = text.mid(1, text.size() - 2).replace("\"\"", "\"");
  return TrimControls(text);
}

// A text naming an existing file goes to OnSelectFile. Anything else goes to OnInsertMagnet only
// while DHT is on; otherwise it also goes to OnSelectFile.
void TfrAddSeeding::Add() {
  const QString text = CleanText(FEdit->text());
  if (QFileInfo(text).isFile() || !IsDHTEnabled())
    Submit(FOnSelectFile, text);
  else
    Submit(FOnInsertMagnet, text);
}

void TfrAddSeeding::DropFile(const QString& AFileName) { Submit(FOnSelectFile, AFileName); }

void TfrAddSeeding::Submit(const TOnAdd& AOnAdd, const QString& AText) {
  if (AOnAdd && AOnAdd(*this, AText)) FEdit->clear();
}

void TfrAddSeeding::PopupError(const QString& AMessage) {
  FPopupText->setText(AMessage);
  const QPoint below = FEdit->mapTo(this, QPoint(FEdit->width() / 2, FEdit->height() + 4));
  FPopup->SetCalloutOffset(FEdit->width() / 2);
  FPopup->PopupAt(below, FEdit->mapTo(this, QPoint(FEdit->width(), 0)).x());
}

bool TfrAddSeeding::IsPopupVisible() const { return FPopup->isVisible(); }

QString TfrAddSeeding::PopupText() const { return FPopupText->text(); }

// Only a bare Esc is taken. The first press closes an open popup, and the next empties the box;
// Esc with a modifier is not handled.
bool TfrAddSeeding::DialogKey(QKeyEvent& AEvent) {
  if (AEvent.key() != Qt::Key_Escape || AEvent.modifiers() != Qt::NoModifier) return false;
  if (FPopup->isVisible())
    FPopup->hide();
  else
    FEdit->clear();
  return true;
}

void TfrAddSeeding::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  FPopup->hide();
}

// Takes the first local URL ending in .torrent. It yields an empty string when there is none,
// which both drag handlers treat as a refusal.
QString TfrAddSeeding::TorrentOf(const QDropEvent& AEvent) {
  if (!AEvent.mimeData()->hasUrls()) return {};
  for (const QUrl& url : AEvent.mimeData()->urls())
    if (url.isLocalFile() && IsTorrentFile(url.toLocalFile())) return url.toLocalFile();
  return {};
}

// The fade starts from the current opacity, so a drag that leaves mid-fade reverses smoothly.
// While the frame shows, the box and the button pass the mouse on to the page.
void TfrAddSeeding::Fade(bool AIn) {
  FDropFade->stop();
  FDropFade->setStartValue(FDropOpacity);
  FDropFade->setEndValue(AIn ? 1.0 : 0.0);
  FDropFade->start();
  for (QWidget* control : {static_cast<QWidget*>(FEdit), static_cast<QWidget*>(FButton)})
    control->setAttribute(Qt::WA_TransparentForMouseEvents, AIn);
}

void TfrAddSeeding::dragEnterEvent(QDragEnterEvent* AEvent) {
  if (TorrentOf(*AEvent).isEmpty()) return;
  AEvent->acceptProposedAction();
  Fade(true);
}

void TfrAddSeeding::dragLeaveEvent(QDragLeaveEvent*) { Fade(false); }

void TfrAddSeeding::dropEvent(QDropEvent* AEvent) {
  Fade(false);
  const QString fileName = TorrentOf(*AEvent);
  if (fileName.isEmpty()) return;
  AEvent->acceptProposedAction();
  DropFile(fileName);
}

// Draws the frame 9 pixels inside the page with 10-pixel corners: a 2-pixel border and a fill of
// the same colour at alpha 0x19, both scaled by FDropOpacity.
void TfrAddSeeding::paintEvent(QPaintEvent*) {
  if (FDropOpacity <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setOpacity(FDropOpacity);
  painter.setBrush(QColor(0xEF, 0x6C, 0x00, 0x19));
  painter.setPen(QPen(QColor(0xEF, 0x6C, 0x00), 2));
  painter.drawRoundedRect(QRectF(rect()).adjusted(9, 9, -9, -9), 10, 10);
}

}  // namespace Frames
