/*
 * Draws one file of a download as a row with a type glyph, the name, the size, an optional watched
 * line and, when paths are shown, the folder after the size. SetItem caches the name, folder, size
 * and playability, and shows the play button only for playable files. A release point stored by
 * mouseReleaseEvent decides whether a click opens the file (glyph or drawn name) or its folder
 * (drawn folder text). Each action accessor calls Menu() before returning a member that BuildMenu
 * sets. PrepareMenu refreshes captions, checks and enabled states from the file on each
 * preparation.
 */
#include "Frames.Files.FileItem.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "Basic.Exceptions.h"
#include "Common.Shell.h"
#include "Common.TimeUtils.h"
#include "Frames.Files.h"
#include "Frames.Style.h"
#include "Frames.Text.h"
#include "VLC.Stream.h"

namespace Frames {

namespace {

// Row metrics in pixels: side margin, glyph size, gap between glyph and text, square size of the
// play and menu buttons, and space between the size and folder texts.
constexpr int Margin = 16;
constexpr int IconSize = 24;
constexpr int Gap = 12;
constexpr int ButtonSize = 32;
constexpr int FolderGap = 16;


}  // namespace

// The priority submenu's entries, top to bottom; an entry's index is also the index of its action
// in FPriorities, and PriorityAction returns the first entry that matches.
const std::array<TfrFileItem::TPriorityEntry, 7> TfrFileItem::PriorityEntries{{
    {Bittorrent::fpImmediate, "В первую очередь"},
    {Bittorrent::fpHighest, "Высокий"},
    {Bittorrent::fpHigh, "Выше среднего"},
    {Bittorrent::fpNormal, "Средний"},
    {Bittorrent::fpLow, "Ниже среднего"},
    {Bittorrent::fpLowest, "Низкий"},
    {Bittorrent::fpSkip, "Не загружать"},
}};

// Mouse tracking lets mouseMoveEvent change the cursor with no button held; the play button stays
// hidden until SetItem finds the file playable.
TfrFileItem::TfrFileItem(QWidget* AParent)
    : TfrPersistentItem(AParent), FPlayButton(new QPushButton("play_arrow", this)) {
  setFixedHeight(RowHeight);
  setCursor(Qt::ArrowCursor);
  SetStyleClass(FPlayButton, "icon");
  FPlayButton->setCursor(Qt::PointingHandCursor);
  FPlayButton->setFocusPolicy(Qt::NoFocus);
  connect(FPlayButton, &QPushButton::clicked, this, [this] { Play(); });
  FPlayButton->hide();
  setMouseTracking(true);
  // Only the drawn name text counts, not its whole rectangle, so a click to the right of a short
  // name does nothing.
  SetOnClick([this](TfrItem&) {
    if (IconRect().contains(FClickPoint) || NameTextRect().contains(FClickPoint))
      Open();
    else if (FolderRect().contains(FClickPoint))
      OpenFolder();
  });
}

// The name, folder and size are computed once here rather than on every paint; only the size is
// formatted again, on a language change.
void TfrFileItem::SetItem(Core::IFilePtr AValue) {
  ZT_ASSERT(AValue);
  FItem = std::move(AValue);
  FName = TfrFiles::FileName(*FItem);
  FFolder = VisibleText(FItem->GetFolder());
  FSize = QString::fromStdString(Common::FormatSize(FItem->GetFileSize()));
  FPlayable = VLC::TPlayerStream::IsPlayable(*FItem);
  FPlayButton->setVisible(FPlayable);
  update();
}

void TfrFileItem::SetShowPath(bool AValue) {
  FShowPath = AValue;
  update();
}

// Nothing happens for a missing file or for a path that is not a regular file.
void TfrFileItem::Open() {
  const QString path = QString::fromStdString(FItem->GetFullPath());
  if (FItem->GetIsExists() && QFileInfo(path).isFile()) Common::Shell::OpenPath(path);
}

// The folder opened is the parent of the file's full path, not the shown FFolder text, and only if
// it exists as a directory.
void TfrFileItem::OpenFolder() {
  const QString folder = QFileInfo(QString::fromStdString(FItem->GetFullPath())).absolutePath();
  if (QFileInfo(folder).isDir()) Common::Shell::OpenPath(folder);
}

// The button and the menu action both come here, so neither does anything for an unplayable file
// or without a handler.
void TfrFileItem::Play() {
  if (FPlayable && FOnPlayFileClick) FOnPlayFileClick(FItem);
}

// Empty when there is no file or no link callback; the menu reads empty as "no stream server".
QString TfrFileItem::StreamLink() const {
  return FItem && FOnStreamLink ? QString::fromStdString(FOnStreamLink(FItem)) : QString();
}

void TfrFileItem::CopyStreamLink() {
  if (const QString link = StreamLink(); !link.isEmpty()) Common::Shell::CopyText(link);
}

void TfrFileItem::OpenInAnotherPlayer() {
  if (const QString link = StreamLink(); !link.isEmpty()) Common::Shell::OpenStream(link, FName);
}

QAction& TfrFileItem::CopyLinkAction() {
  Menu();
  return *FCopyLink;
}

QAction& TfrFileItem::OtherPlayerAction() {
  Menu();
  return *FOtherPlayer;
}

QAction& TfrFileItem::OpenAction() {
  Menu();
  return *FOpen;
}

QAction& TfrFileItem::OpenFolderAction() {
  Menu();
  return *FOpenFolder;
}

QAction& TfrFileItem::PlayAction() {
  Menu();
  return *FPlay;
}

// A priority that is not among PriorityEntries fails the assertion and falls back to the first
// action.
QAction& TfrFileItem::PriorityAction(Bittorrent::TFilePriority APriority) {
  Menu();
  for (size_t i = 0; i < PriorityEntries.size(); ++i)
    if (PriorityEntries[i].Priority == APriority) return *FPriorities[i];
  ZT_ASSERT(false);
  return *FPriorities[0];
}

QMenu& TfrFileItem::PriorityMenu() {
  Menu();
  return *FPriorityMenu;
}

// The actions are made with empty captions; PrepareMenu sets their text each time, so the captions
// follow the current interface language.
void TfrFileItem::BuildMenu(QMenu& AMenu) {
  FOpen = AMenu.addAction(QString(), this, [this] { Open(); });
  FOpenFolder = AMenu.addAction(QString(), this, [this] { OpenFolder(); });
  AMenu.addSeparator();
  FPlay = AMenu.addAction(QString(), this, [this] { Play(); });
  FPriorityMenu = AMenu.addMenu(QString());
  FPriorityMenu->setProperty("checkable", true);
  // The exclusive group lets only one priority be checked at a time.
  auto* group = new QActionGroup(FPriorityMenu);
  group->setExclusive(true);
  for (size_t i = 0; i < PriorityEntries.size(); ++i) {
    const Bittorrent::TFilePriority priority = PriorityEntries[i].Priority;
    // Each action captures its own priority by value; the check mark is set again from GetPriority
    // in PrepareMenu, not from the last click.
    FPriorities[i] = FPriorityMenu->addAction(QString(), this, [this, priority] { FItem->SetPriority(priority); });
    FPriorities[i]->setCheckable(true);
    group->addAction(FPriorities[i]);
  }
  FOtherPlayer = AMenu.addAction(QString(), this, [this] { OpenInAnotherPlayer(); });
  FCopyLink = AMenu.addAction(QString(), this, [this] { CopyStreamLink(); });
}

void TfrFileItem::PrepareMenu() {
  Menu();
  const bool exists = FItem->GetIsExists();
  FOpen->setText(Tr("Открыть"));
  FOpen->setEnabled(exists);
  FOpenFolder->setText(Tr("Открыть папку назначения"));
  FOpenFolder->setEnabled(exists);
  FPlay->setText(Tr("Воспроизвести"));
  FPlay->setVisible(FPlayable);
  FPlay->setEnabled(FPlayable);
  // Any file may be streamed (a player may take what the list does not call playable); a skipped one is
  // never fetched, and without a server there is no link.
  const bool streamed = FItem->GetPriority() != Bittorrent::fpSkip && !StreamLink().isEmpty();
  FOtherPlayer->setText(Tr("Открыть в другом проигрывателе"));
  FOtherPlayer->setEnabled(streamed);
  FCopyLink->setText(Tr("Копировать ссылку на поток"));
  FCopyLink->setEnabled(streamed);
  FPriorityMenu->setTitle(Tr("Приоритет"));
  const Bittorrent::TFilePriority current = FItem->GetPriority();
  for (size_t i = 0; i < PriorityEntries.size(); ++i) {
    FPriorities[i]->setText(Tr(PriorityEntries[i].Caption));
    FPriorities[i]->setChecked(PriorityEntries[i].Priority == current);
  }
}

// For a width of 400 with a playable file, the buttons take 32*2+4=68, so text ends at
// 400-16-68-12=304; without the play button it ends at 336.
int TfrFileItem::TextRight() const {
  const int buttons = ButtonSize * (FPlayable ? 2 : 1) + 4;
  return width() - Margin - buttons - Gap;
}

QRect TfrFileItem::IconRect() const { return QRect(Margin, (height() - IconSize) / 2, IconSize, IconSize); }

// Name and detail lines both start at 16+24+12=52, so at a width of 400 with a playable file the
// name gets 304-52=252 pixels.
QRect TfrFileItem::NameRect() const {
  const int left = Margin + IconSize + Gap;
  return QRect(left, 9, TextRight() - left, 20);
}

QRect TfrFileItem::DetailRect() const {
  const int left = Margin + IconSize + Gap;
  return QRect(left, 31, TextRight() - left, 16);
}

// At a width of 400 the menu button is placed at 400-16+4-32=356 and the play button at
// 356-32-4=320, both centred vertically.
void TfrFileItem::resizeEvent(QResizeEvent* AEvent) {
  TfrPersistentItem::resizeEvent(AEvent);
  const int top = (height() - ButtonSize) / 2;
  QPushButton& menu = MenuButton();
  menu.move(width() - Margin + 4 - ButtonSize, top);
  FPlayButton->move(menu.x() - ButtonSize - 4, top);
}

void TfrFileItem::paintEvent(QPaintEvent* AEvent) {
  TfrPersistentItem::paintEvent(AEvent);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(GlyphFont(IconSize));
  painter.setPen(FPlayable ? Colors::Accent : Colors::TextSecondary);
  painter.drawText(IconRect(), Qt::AlignCenter, FPlayable ? "movie" : "insert_drive_file");

  const QRect name = NameRect();
  QFont nameFont = TextFont(14, QFont::Medium);
  painter.setFont(nameFont);
  painter.setPen(Colors::Text);
  painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, QFontMetrics(nameFont).elidedText(FName, Qt::ElideMiddle, name.width()));

  const QFont detailFont = TextFont(12);
  const QFontMetrics metrics(detailFont);
  painter.setFont(detailFont);
  painter.setPen(Colors::TextSecondary);
  painter.drawText(DetailRect(), Qt::AlignLeft | Qt::AlignVCenter, FSize);
  if (const std::optional<double> watched = WatchedShare())
    PaintWatchedLine(painter, QRect(name.left(), height() - 6, name.width(), 3), *watched);
  const QRect folder = FolderSpace();
  if (folder.isEmpty()) return;
  painter.drawText(folder, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(FFolder, Qt::ElideMiddle, folder.width()));
}

// The positions are kept in memory with the download: painting reads no disk.
std::optional<double> TfrFileItem::WatchedShare() const {
  return FItem ? Core::WatchedShare(FItem->GetPlayPosition(), FItem->GetFileSize()) : std::nullopt;
}

// The folder starts after the drawn size text plus FolderGap: a 60-pixel size gives 52+60+16=128.
// The result is empty when paths are hidden, the folder is empty or no room is left.
QRect TfrFileItem::FolderSpace() const {
  if (!FShowPath || FFolder.isEmpty()) return {};
  const QRect detail = DetailRect();
  const int left = detail.left() + QFontMetrics(TextFont(12)).horizontalAdvance(FSize) + FolderGap;
  return left < detail.right() ? QRect(left, detail.top(), detail.right() - left, detail.height()) : QRect();
}

// Clamped to the drawn text's width, so only the name itself is clickable.
QRect TfrFileItem::NameTextRect() const {
  const QRect name = NameRect();
  return QRect(name.topLeft(), QSize(std::min(name.width(), QFontMetrics(TextFont(14, QFont::Medium)).horizontalAdvance(FName)), name.height()));
}

// Stays empty when FolderSpace is empty, since its width is limited to that space.
QRect TfrFileItem::FolderRect() const {
  QRect space = FolderSpace();
  space.setWidth(std::min(space.width(), QFontMetrics(TextFont(12)).horizontalAdvance(FFolder)));
  return space;
}

// The pointing hand appears only over the three areas that the click handler acts on.
void TfrFileItem::mouseMoveEvent(QMouseEvent* AEvent) {
  const QPoint point = AEvent->position().toPoint();
  const bool link = IconRect().contains(point) || NameTextRect().contains(point) || FolderRect().contains(point);
  setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
  TfrPersistentItem::mouseMoveEvent(AEvent);
}

// The size is formatted again so that its wording follows the new language.
void TfrFileItem::changeEvent(QEvent* AEvent) {
  // An entry the list keeps for later rows may have no file yet.
  if (AEvent->type() == QEvent::LanguageChange && FItem) {
    FSize = QString::fromStdString(Common::FormatSize(FItem->GetFileSize()));
    update();
  }
  TfrPersistentItem::changeEvent(AEvent);
}

// The point is stored before the base class handles the release, so a click callback run there
// reads this release's position.
void TfrFileItem::mouseReleaseEvent(QMouseEvent* AEvent) {
  FClickPoint = AEvent->position().toPoint();
  TfrPersistentItem::mouseReleaseEvent(AEvent);
}

}  // namespace Frames
