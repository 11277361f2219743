/*
 * Draws one download's row in the list and keeps it current. RefreshInfo reads the download's
 * state, texts, speeds, sizes and play positions into fields, and repaints the text column only
 * when one of them changed. paintEvent then draws from those fields alone, without asking the
 * download. A TProgressCircle child paints the ring, the sector and the percentage, and repaints
 * only on a changed colour, percent or completion flag. The menu is built on first use with its
 * actions in TAction order, and ShowMenu refreshes their captions and enabled states before each
 * popup.
 */
#include "Frames.SeedingItem.h"

#include <QMenu>
#include <QPainter>
#include <QPushButton>

#include <filesystem>

#include "Basic.Exceptions.h"
#include "Bittorrent.StreamServer.h"
#include "Common.Shell.h"
#include "Common.TimeUtils.h"
#include "Frames.Rate.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

using namespace Bittorrent;

namespace {

constexpr int IconSize = 16;

constexpr int CircleLeft = 16;
// 16 + 56 + 16 = 88: the texts start 16 px to the right of the circle.
constexpr int ColumnLeft = CircleLeft + TProgressCircle::Size + 16;
constexpr int GroupGap = 16;

// Sets AField to AValue; true when it changed.
template <typename T>
bool Change(T& AField, const T& AValue) {
  // An unchanged value returns false, so RefreshInfo can skip the repaint when nothing moved.
  if (AField == AValue) return false;
  AField = AValue;
  return true;
}

}  // namespace

TProgressCircle::TProgressCircle(QWidget* AParent)
    : QWidget(AParent), FRing(QColor::fromRgba(TfrSeedingItem::PausedRing)), FSector(QColor::fromRgba(TfrSeedingItem::PausedSector)) {
  setFixedSize(Size, Size);
  // Clicks pass through to the row beneath, so a click on the circle still selects the download.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TProgressCircle::SetColors(QColor ARing, QColor ASector) {
  // RefreshInfo sets the colours on every refresh, so an unchanged pair must not trigger a
  // repaint.
  if (ARing == FRing && ASector == FSector) return;
  FRing = ARing;
  FSector = ASector;
  update();
}

void TProgressCircle::SetPercent(float AValue) {
  if (AValue == FPercent) return;
  FPercent = AValue;
  update();
}

void TProgressCircle::SetCompleted(bool AValue) {
  if (AValue == FCompleted) return;
  FCompleted = AValue;
  update();
}

// Truncates toward zero, so 99.9 shows as "99".
QString TProgressCircle::PercentText() const { return FCompleted ? QString() : QString::number(static_cast<int>(FPercent)); }

void TProgressCircle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The 2 px inset leaves room for the outer half of the 4 px arc pen, which is centred on the
  // disc's edge.
  const QRectF disc = QRectF(rect()).adjusted(2, 2, -2, -2);
  painter.setPen(Qt::NoPen);
  painter.setBrush(FRing);
  painter.drawEllipse(disc);
  // The sector runs clockwise from twelve o'clock (Qt counts sixteenths of a degree counter-clockwise from
  // three o'clock).
  painter.setPen(QPen(FSector, 4, Qt::SolidLine, Qt::FlatCap));
  painter.setBrush(Qt::NoBrush);
  // For example, 25% gives 25 * 3.6 * 16 = 1440 sixteenths, which is 90°; the minus sign turns it
  // clockwise. The clamp keeps the sweep between nothing and a full turn.
  painter.drawArc(disc, 90 * 16, -static_cast<int>(std::clamp(FPercent, 0.0f, 100.0f) * 3.6f * 16));
  painter.setPen(FSector);
  if (FCompleted) {
    painter.setFont(GlyphFont(28));
    // The text "check" in the glyph font is the tick; no number is drawn under it.
    painter.drawText(rect(), Qt::AlignCenter, "check");
    return;
  }
  const QString number = PercentText();
  const QFont numberFont = TextFont(16, QFont::DemiBold), signFont = TextFont(10, QFont::Medium);
  const int numberWidth = QFontMetrics(numberFont).horizontalAdvance(number);
  const int signWidth = QFontMetrics(signFont).horizontalAdvance("%");
  // Centres the number and "%" as one block with 1 px between them. For example, a width of 56, a
  // number 20 px wide and a sign 8 px wide give left = (56 - 20 - 8 - 1) / 2 = 13.
  const int left = (width() - numberWidth - signWidth - 1) / 2;
  // The baseline sits half a cap height below the middle, so the digits are centred vertically.
  const int baseline = height() / 2 + QFontMetrics(numberFont).capHeight() / 2;
  painter.setFont(numberFont);
  painter.drawText(left, baseline, number);
  painter.setFont(signFont);
  painter.drawText(left + numberWidth + 1, baseline, "%");
}

TfrSeedingItem::TfrSeedingItem(QWidget* AParent, const Core::IDownloadPtr& ADownload)
    : TfrItem(AParent),
      FProgress(new TProgressCircle(this)),
      FRate(new TfrRate(this)),
      FMenuButton(new QPushButton("more_vert", this)),
      FRetryButton(new QPushButton("replay", this)) {
  setFixedHeight(RowHeight);
  FRate->SetStarsHeight(IconSize);
  FRate->SetStarsCount(StarsCount);
  // Both are 32 px icon buttons; NoFocus keeps keyboard focus on the list rather than on them.
  for (QPushButton* button : {FMenuButton, FRetryButton}) {
    SetStyleClass(button, "icon");
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(32, 32);
  }
  // Stays hidden until RefreshInfo sees an error state.
  FRetryButton->hide();
  connect(FRetryButton, &QPushButton::clicked, this, [this] {
    // Retrying is resuming the download.
    if (FDownload) FDownload->Resume();
  });
  // The menu button opens the menu at its lower left corner.
  connect(FMenuButton, &QPushButton::clicked, this,
          [this] { ShowMenu(FMenuButton->mapToGlobal(FMenuButton->rect().bottomLeft())); });
  // A click on the row reports the download to the owner; nothing happens without a download or a
  // handler.
  SetOnClick([this](TfrItem&) {
    if (FDownload && FOnSelectItem) FOnSelectItem(*this, FDownload);
  });
  // Called last because RefreshInfo uses FRate and FRetryButton, which must exist by then.
  SetDownload(ADownload);
}

void TfrSeedingItem::resizeEvent(QResizeEvent* AEvent) {
  // Centred vertically: (90 - 56) / 2 = 17.
  FProgress->move(CircleLeft, (height() - TProgressCircle::Size) / 2);
  PlaceButtons();
  TfrItem::resizeEvent(AEvent);
}

void TfrSeedingItem::PlaceButtons() {
  // Placed right to left: the menu 8 px from the edge, the stars 16 px before it, then the retry
  // button 8 px before the stars. For example, a width of 600 puts the menu at x = 600 - 8 - 32 =
  // 560. The retry button is placed even while hidden, so it is in position when shown.
  FMenuButton->move(width() - 8 - FMenuButton->width(), (height() - FMenuButton->height()) / 2);
  FRate->move(FMenuButton->x() - 16 - FRate->width(), (height() - FRate->height()) / 2);
  FRetryButton->move(FRate->x() - 8 - FRetryButton->width(), (height() - FRetryButton->height()) / 2);
}

QRect TfrSeedingItem::TextColumn() const {
  // The column ends 16 px before the retry button when it shows, else before the stars; on a
  // narrow row the width stays at 0.
  const int right = FRetryButton->isHidden() ? FRate->x() : FRetryButton->x();
  return QRect(ColumnLeft, 0, std::max(right - 16 - ColumnLeft, 0), height());
}

void TfrSeedingItem::SetDownload(const Core::IDownloadPtr& AValue) {
  FDownload = AValue;
  // With no download, RefreshInfo returns at once and the painted fields keep their last values.
  RefreshInfo();
}

void TfrSeedingItem::RefreshInfo() {
  if (!FDownload) return;
  const TSeedingStates s = FDownload->States();
  const TDownloadState state = TDownloadState::Of(s, FDownload->LastError());
  // "Running" covers both downloading and fetching metadata.
  const bool running = state.Kind == TDownloadState::dsDownloading || state.Kind == TDownloadState::dsMetadata;
  bool changed = Change(FNameText, VisibleText(FDownload->Name()));
  // The bitwise | is used instead of ||, so every Change runs and each field is updated even after
  // an earlier one has already changed.
  changed |= Change(FState.Text, state.Text) | Change(FState.Glyph, state.Glyph);
  FState.Kind = state.Kind;

  // The time left means something only while bytes may come.
  changed |= Change(FTimeShown, running);
  // The time text is read only while running; a stopped download keeps its last text, but its
  // group is hidden.
  if (running) changed |= Change(FTimeText, QString::fromStdString(FDownload->TimeLeftText()));
  // The speed group shows the download speed with a down arrow while running, or the upload speed
  // with an up arrow while seeding; in other states it is hidden.
  changed |= Change(FSpeedShown, running || state.Kind == TDownloadState::dsSeeding);
  changed |= Change(FSpeedArrow, QString(running ? "arrow_downward" : "arrow_upward"));
  if (running)
    changed |= Change(FSpeedText, QString::fromStdString(Common::FormatSpeed(FDownload->DownloadSpeed())));
  else if (state.Kind == TDownloadState::dsSeeding)
    changed |= Change(FSpeedText, QString::fromStdString(Common::FormatSpeed(FDownload->UploadSpeed())));

  // The circle skips values that have not changed and repaints itself, so these calls do not feed
  // changed.
  if (running)
    FProgress->SetColors(QColor::fromRgba(RunningRing), QColor::fromRgba(RunningSector));
  else
    FProgress->SetColors(QColor::fromRgba(PausedRing), QColor::fromRgba(PausedSector));
  FProgress->SetPercent(FDownload->PercentComplete());
  FProgress->SetCompleted(s.Contains(ssCompleted));

  changed |= Change(FSizeText, QString("%1 / %2").arg(QString::fromStdString(Common::FormatSize(FDownload->BytesComplete())),
                                                      QString::fromStdString(Common::FormatSize(FDownload->BytesTotal()))));
  // Kept in memory with the download: no disk on the way. The files are listed only for a download that
  // was played.
  std::optional<double> watched;
  // Play positions are consulted only when some exist; InProgress gets the file sizes in the order
  // that Files() gives them.
  if (const Core::TPlayPositionsPtr positions = FDownload->PlayPositions(); positions && !positions->Empty()) {
    std::vector<uint64_t> sizes;
    for (const Core::IFilePtr& file : FDownload->Files()) sizes.push_back(file->GetFileSize());
    watched = positions->InProgress(sizes);
  }
  changed |= Change(FWatched, watched);
  FRate->SetStarsValue(FDownload->Rate());
  const bool error = state.Kind == TDownloadState::dsError;
  // The button's visibility disagrees with the state only on entering or leaving an error. Only
  // then is it toggled, and changed is forced because the text column's width moves with it.
  if (FRetryButton->isHidden() == error) {
    FRetryButton->setVisible(error);
    FRetryButton->setToolTip(Tr("Повторить"));
    changed = true;
  }
  // Only the text column up to the stars is repainted; the circle and the buttons repaint
  // themselves.
  if (changed) update(QRect(ColumnLeft, 0, std::max(FRate->x() - ColumnLeft, 0), height()));
}

// The name, the size line below it, and the line of the state and speed groups, each an icon and a text.
void TfrSeedingItem::paintEvent(QPaintEvent* AEvent) {
  TfrItem::paintEvent(AEvent);
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QRect column = TextColumn();
  const QFont nameFont = TextFont(14, QFont::Medium), smallFont = TextFont(12), glyphFont = GlyphFont(IconSize);
  // The three text lines take 20 + 18 + 20 = 58 px and are centred: a 90 px row gives top = 16.
  // The watched line goes at top + 62, 4 px below them.
  const int top = (height() - 58) / 2;
  painter.setFont(nameFont);
  painter.setPen(Colors::Text);
  const QFontMetrics nameMetrics(nameFont);
  painter.drawText(QRect(column.left(), top, column.width(), 20), Qt::AlignLeft | Qt::AlignVCenter,
                   nameMetrics.elidedText(FNameText, Qt::ElideRight, column.width()));
  painter.setFont(smallFont);
  painter.setPen(Colors::TextSecondary);
  painter.drawText(QRect(column.left(), top + 20, column.width(), 18), Qt::AlignLeft | Qt::AlignVCenter, FSizeText);
  // A group: its icon (when it has one), then its text; returns where the group ends.
  const QFontMetrics smallMetrics(smallFont);
  const QRect line(column.left(), top + 38, column.width(), 20);
  auto group = [&](int ALeft, const QString& AGlyph, const QString& AText) {
    int x = ALeft;
    if (!AGlyph.isEmpty()) {
      painter.setFont(glyphFont);
      painter.drawText(QRect(x, line.top(), IconSize, line.height()), Qt::AlignCenter, AGlyph);
      x += IconSize + 2;
    }
    painter.setFont(smallFont);
    // Each group's text is elided to the space left on the line, so groups after a long text get
    // no room.
    const QString text = smallMetrics.elidedText(AText, Qt::ElideRight, std::max(line.right() - x, 0));
    painter.drawText(QRect(x, line.top(), std::max(line.right() - x, 0), line.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    // The group is as wide as its text reaches, plus 4.
    return x + smallMetrics.horizontalAdvance(text) + 4;
  };
  int x = line.left();
  // An error's reason may be long: it takes the line alone, in the error colour.
  if (FState.Kind == TDownloadState::dsError) painter.setPen(Colors::Error);
  // Each group already adds 4 px after its text; GroupGap puts 16 more before the next group.
  x = group(x, FState.Glyph, FState.Text) + GroupGap;
  painter.setPen(Colors::TextSecondary);
  if (FTimeShown) x = group(x, "schedule", FTimeText) + GroupGap;
  if (FSpeedShown) group(x, FSpeedArrow, FSpeedText);
  if (FWatched) PaintWatchedLine(painter, QRect(column.left(), top + 62, column.width(), WatchedLineHeight), *FWatched);
}

QString TfrSeedingItem::PlaylistLink() const {
  // The link is empty without a download or a stream base, and that also disables the copy action.
  if (!FDownload || FStreamBase.empty()) return {};
  return QString::fromStdString(Bittorrent::EnginePlaylistLink(FStreamBase, FDownload->InfoHash()));
}

QMenu& TfrSeedingItem::Menu() {
  // Built on the first call with empty captions, which UpdateActions fills in. The order of
  // additions must match TAction, because Action looks actions up by index.
  if (!FMenu) {
    FMenu = new QMenu(this);
    FMenu->addAction(QString(), this, [this] { OpenFolder(); });
    FMenu->addAction(QString(), this, [this] { PauseOrResume(); });
    FMenu->addAction(QString(), this, [this] { Trigger(aCopyPlaylist); });
    FMenu->addAction(QString(), this, [this] { Trigger(aDelete); });
  }
  return *FMenu;
}

QAction& TfrSeedingItem::Action(TAction AAction) { return *Menu().actions().at(AAction); }

void TfrSeedingItem::UpdateActions() {
  const TDownloadState state =
      FDownload ? TDownloadState::Of(FDownload->States(), FDownload->LastError()) : TDownloadState{TDownloadState::dsWaiting, {}, {}};
  Action(aOpenFolder).setText(Tr("Открыть папку назначения"));
  Action(aPauseResume).setText(state.PauseResumeText());
  Action(aCopyPlaylist).setText(Tr("Копировать ссылку на плейлист"));
  Action(aDelete).setText(Tr("Удалить загрузку"));
  Action(aOpenFolder).setEnabled(FDownload && FDownload->DirectoryExists());
  // Disabled while checking, matching PauseOrResume, which does nothing in that state.
  Action(aPauseResume).setEnabled(FDownload && state.Kind != TDownloadState::dsChecking);
  Action(aCopyPlaylist).setEnabled(!PlaylistLink().isEmpty());
  Action(aDelete).setEnabled(FDownload != nullptr);
}

void TfrSeedingItem::Trigger(TAction AAction) {
  switch (AAction) {
    case aOpenFolder:
      OpenFolder();
      break;
    case aPauseResume:
      PauseOrResume();
      break;
    case aCopyPlaylist:
      if (const QString link = PlaylistLink(); !link.isEmpty()) Common::Shell::CopyText(link);
      break;
    case aDelete:
      // UpdateActions disables delete without a download. The row only reports the request;
      // removing the download is up to the handler.
      ZT_ASSERT(FDownload);
      if (FOnDeleteItem) FOnDeleteItem(*this, FDownload);
      break;
  }
}

void TfrSeedingItem::ShowMenu(QPoint AGlobalPos) {
  UpdateActions();
  Menu().popup(AGlobalPos);
}

void TfrSeedingItem::OpenFolder() {
  ZT_ASSERT(FDownload);
  const std::string path = FDownload->DownloadPath();
  std::error_code error;
  // Only an existing directory is opened. The error_code overload keeps is_directory from
  // throwing, so a failure reads as false.
  if (std::filesystem::is_directory(path, error)) Common::Shell::OpenPath(QString::fromStdString(path));
}

// After an error, resuming is the retry.
void TfrSeedingItem::PauseOrResume() {
  if (!FDownload) return;
  // Only the kind and Paused() are used here, not the state's text or glyph.
  const TDownloadState state = TDownloadState::Of(FDownload->States(), std::string());
  // A paused or failed download is resumed, a checking one is left alone, and any other is paused.
  if (state.Paused() || state.Kind == TDownloadState::dsError)
    FDownload->Resume();
  else if (state.Kind != TDownloadState::dsChecking)
    FDownload->Pause();
}

}  // namespace Frames
