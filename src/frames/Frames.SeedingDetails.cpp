/*
 * Shows one download in detail: a header with its name, the swarm's rating, status, progress and
 * live figures; a row of command buttons; and a tab bar switching a stacked widget between the
 * file list and the comments. SetDownload swaps the download, resets the search and moves the
 * comment callback over. RefreshInfo rebuilds the header, buttons, tab captions and file area from
 * the download's current states. The deletion and speed popups open under their buttons through
 * PopupUnder, and DialogKey routes keys to an open popup first, then to the current tab, and
 * treats Esc as Close last.
 */
#include "Frames.SeedingDetails.h"

#include <cmath>

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGraphicsBlurEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Basic.Exceptions.h"
#include "Common.Shell.h"
#include "Common.TimeUtils.h"
#include "Frames.Comments.Editor.h"
#include "Frames.Comments.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.DownloadState.h"
#include "Frames.Downloads.h"
#include "Frames.Files.h"
#include "Frames.LoadingIndicator.h"
#include "Frames.Popup.Speed.h"
#include "Frames.Rate.h"
#include "Frames.Search.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

using namespace Bittorrent;

// A one-line label that elides its text at the end when it is wider than the label.
class TElidedLabel : public QLabel {
public:
  using QLabel::QLabel;
  // Equal text returns early, skipping the tooltip and the repaint.
  void SetFullText(const QString& AValue) {
    if (AValue == FFullText) return;
    FFullText = AValue;
    SetOutsideToolTip(*this, AValue);
    update();
  }
  const QString& FullText() const { return FFullText; }
  // A zero minimum width lets the layout squeeze the label; paintEvent then elides the text
  // instead of the label forcing its width.
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

protected:
  // Draws the stored text rather than QLabel's own, eliding it to the contents width on each paint
  // so that a resize re-cuts it.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(FFullText, Qt::ElideRight, contentsRect().width()));
  }

private:
  QString FFullText;
};

namespace {

constexpr int SideMargin = 24;
constexpr int FiguresHeight = 40;
constexpr int SearchWidth = 240;
// The right edge of a callout lies this far right of its button's lower right corner.
constexpr int CalloutReach = 20;
// How far above the button's lower edge the callout's tip sits before the shadow is added back.
constexpr int CalloutRise = 16;

QPushButton* IconButton(const char* AGlyph, QWidget* AParent) {
  auto* button = new QPushButton(AGlyph, AParent);
  SetStyleClass(button, "icon");
  button->setCursor(Qt::PointingHandCursor);
  // Clicking a command leaves the keyboard focus where it was, for instance in the search box.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

QPushButton* TabButton(QWidget* AParent) {
  auto* button = new QPushButton(AParent);
  SetStyleClass(button, "tab");
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

void MarkCurrent(QPushButton* ATab, bool ACurrent) {
  // An unchanged flag returns early; otherwise the class is set again after the property, so the
  // style sees the new value.
  if (ATab->property("current").toBool() == ACurrent) return;
  ATab->setProperty("current", ACurrent);
  SetStyleClass(ATab, "tab");
}

// A figure of the header: its title above its value.
QLabel* AddFigure(QHBoxLayout& ARow, const char* ATitle, QWidget* AParent) {
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  auto* title = new QLabel(AParent);
  SetStyleClass(title, "secondary");
  // The Russian title is kept as a property, and Retranslate finds it there to set the translated
  // text.
  title->setProperty("russian", QString(ATitle));
  column->addWidget(title);
  auto* value = new QLabel(AParent);
  SetStyleClass(value, "section");
  column->addWidget(value);
  ARow.addLayout(column);
  return value;
}

bool Has(const TSeedingStates& AStates, TSeedingState AState) { return AStates.Contains(AState); }

}  // namespace

// Every child is created in the initialiser list. FHeader stays null until CreateHeader runs in
// the body and places FName, FRate and the rest.
TfrSeedingDetails::TfrSeedingDetails(QWidget* AParent)
    : QWidget(AParent),
      FHeader(nullptr),
      FName(new TElidedLabel(this)),
      FRate(new TfrRate(this)),
      FStatus(new QLabel(this)),
      FRetryButton(new QPushButton(this)),
      FPercent(new QLabel(this)),
      FProgress(new QProgressBar(this)),
      FFigures(new QWidget(this)),
      FDeleteButton(IconButton("delete", this)),
      FFolderButton(IconButton("folder_open", this)),
      FSpeedButton(IconButton("speed", this)),
      FPauseButton(IconButton("pause", this)),
      FCloseButton(IconButton("close", this)),
      FFilesTab(TabButton(this)),
      FCommentsTab(TabButton(this)),
      FSearch(new TfrSearch(this)),
      FTabs(new QStackedWidget(this)),
      FFileArea(new QWidget(this)),
      FFiles(new TfrFiles(FFileArea)),
      FLoading(new TLoadingIndicator(FFileArea)),
      FCommentsPage(new QWidget(this)),
      FComments(new TfrComments(FCommentsPage)),
      FCommentEditor(new TfrCommentEditor(FCommentsPage)),
      FQuestion(new TfrConfirmDecision(this)),
      FSpeedPopup(new TfrSpeedPopup(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FHeader = CreateHeader();
  layout->addWidget(FHeader);
  layout->addWidget(CreateTabBar());

  auto* fileLayout = new QVBoxLayout(FFileArea);
  fileLayout->setContentsMargins(SideMargin, 8, SideMargin - 8, 0);
  fileLayout->addWidget(FFiles);
  // The blur takes the list only, not the indicator over it.
  FFiles->setGraphicsEffect(new QGraphicsBlurEffect(FFiles));
  // The indicator lets clicks through; RefreshFileArea makes the list itself ignore the mouse
  // while waiting.
  FLoading->setAttribute(Qt::WA_TransparentForMouseEvents);
  FLoading->hide();
  // Page 0 is the files page and page 1 is the comments; ShowTab and CurrentTab rely on this
  // order.
  FTabs->addWidget(FFileArea);

  auto* commentLayout = new QVBoxLayout(FCommentsPage);
  commentLayout->setContentsMargins(SideMargin, 0, SideMargin - 8, 0);
  commentLayout->setSpacing(0);
  commentLayout->addWidget(FCommentEditor);
  commentLayout->addWidget(FComments, 1);
  FTabs->addWidget(FCommentsPage);
  layout->addWidget(FTabs, 1);

  // The deletion question points at the delete button.
  FQuestion->SetShowCallout(true);
  // The search hands its text to SearchChanging, which filters the list and recaptions the files
  // tab.
  FSearch->SetOnChanging([this](TfrSearch&, const QString& AText) { SearchChanging(AText); });
  FCommentEditor->SetOnSubmit([this](TfrCommentEditor&, const QString& AText, int AStars) { SubmitComment(AText, AStars); });
  connect(FFilesTab, &QPushButton::clicked, this, [this] { ShowTab(tbFiles); });
  connect(FCommentsTab, &QPushButton::clicked, this, [this] { ShowTab(tbComments); });
  connect(FDeleteButton, &QPushButton::clicked, this, [this] { AskDeletion(); });
  connect(FFolderButton, &QPushButton::clicked, this, [this] { OpenFolder(); });
  connect(FSpeedButton, &QPushButton::clicked, this, [this] { ShowSpeedPopup(); });
  connect(FPauseButton, &QPushButton::clicked, this, [this] { PauseOrResume(); });
  // Retry runs the same toggle, because after an error PauseOrResume resumes.
  connect(FRetryButton, &QPushButton::clicked, this, [this] { PauseOrResume(); });
  connect(FCloseButton, &QPushButton::clicked, this, [this] { Close(); });
  Retranslate();
  // Starting with no download hides the rating, figures, folder and pause buttons and disables
  // delete and speed until a download is set.
  SetDownload(nullptr);
}

// Unhooks the download's comment callback so that it posts no more refills for this frame.
TfrSeedingDetails::~TfrSeedingDetails() { ListenToComments(false); }

QWidget* TfrSeedingDetails::CreateHeader() {
  auto* header = new QWidget(this);
  header->setFixedHeight(HeaderHeight);
  auto* layout = new QVBoxLayout(header);
  layout->setContentsMargins(SideMargin, 16, SideMargin, 8);
  layout->setSpacing(0);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  SetStyleClass(FName, "title");
  FName->setFixedHeight(32);
  top->addWidget(FName, 1);
  FRate->SetStarsCount(5);
  FRate->SetStarsHeight(16);
  // The swarm's average is a figure; a click on it goes to where the user gives stars of their own.
  FRate->SetReadOnly(true);
  // Set after SetReadOnly, which gives a read-only row the arrow cursor; the hand shows that the
  // stars can be clicked.
  FRate->setCursor(Qt::PointingHandCursor);
  FRate->SetOnStarClick([this](TfrRate&, int AStar) { RateFromHeader(AStar); });
  top->addWidget(FRate, 0, Qt::AlignVCenter);
  top->addWidget(CreateButtons());
  layout->addLayout(top);
  layout->addSpacing(8);

  auto* status = new QHBoxLayout;
  status->setSpacing(8);
  SetStyleClass(FStatus, "secondary");
  // An error's reason comes from the system: plain text, cut to the line.
  FStatus->setTextFormat(Qt::PlainText);
  FStatus->setMinimumWidth(0);
  // An ignored width means a long status never widens the header; the label gets only what the row
  // leaves it.
  FStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  status->addWidget(FStatus, 1);
  SetStyleClass(FRetryButton, "secondary");
  FRetryButton->setCursor(Qt::PointingHandCursor);
  FRetryButton->setFixedHeight(24);
  FRetryButton->setStyleSheet("min-height: 24px; padding: 0 8px;");
  FRetryButton->hide();
  status->addWidget(FRetryButton);
  SetStyleClass(FPercent, "section");
  FPercent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  status->addWidget(FPercent);
  layout->addLayout(status);
  layout->addSpacing(8);
  // Whole percents from 0 to 100; RefreshHeader clamps and truncates the download's figure into
  // this range.
  FProgress->setRange(0, 100);
  FProgress->setTextVisible(false);
  FProgress->setFixedHeight(4);
  layout->addWidget(FProgress);

  FFigures->setFixedHeight(FiguresHeight + 8);
  auto* figures = new QHBoxLayout(FFigures);
  figures->setContentsMargins(0, 12, 0, 0);
  figures->setSpacing(40);
  // The titles stay empty until Retranslate, and RefreshHeader fills the value labels returned
  // here.
  FSpeedValue = AddFigure(*figures, "Скорость", FFigures);
  FTimeLeftValue = AddFigure(*figures, "Осталось", FFigures);
  FSeedersValue = AddFigure(*figures, "Сидов", FFigures);
  FLeechersValue = AddFigure(*figures, "Пиров", FFigures);
  figures->addStretch(1);
  layout->addWidget(FFigures);
  layout->addStretch(1);
  return header;
}

// The row of command buttons. A hidden button keeps its place: a button that comes or goes (the folder once
// it exists) must not move the others under the pointer.
QWidget* TfrSeedingDetails::CreateButtons() {
  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (QPushButton* button : {FDeleteButton, FFolderButton, FSpeedButton, FPauseButton, FCloseButton}) {
    QSizePolicy policy = button->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    button->setSizePolicy(policy);
    row->addWidget(button);
  }
  return buttons;
}

QWidget* TfrSeedingDetails::CreateTabBar() {
  auto* bar = new QWidget(this);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(SideMargin - 12, 0, SideMargin, 0);
  row->setSpacing(0);
  row->addWidget(FFilesTab);
  row->addWidget(FCommentsTab);
  row->addStretch(1);
  FSearch->setFixedWidth(SearchWidth);
  row->addWidget(FSearch, 0, Qt::AlignVCenter);
  return bar;
}

void TfrSeedingDetails::SetStreamBase(std::string AValue) { FFiles->SetStreamBase(std::move(AValue)); }

void TfrSeedingDetails::SetSettings(Core::ISettingsPtr AValue) {
  FSettings = std::move(AValue);
  // The settings decide the delete glyph, so the buttons are refreshed.
  RefreshButtons();
}

const TfrSeedingDetails::TOnPlayFileClick& TfrSeedingDetails::OnPlayFileClick() const { return FFiles->OnPlayFileClick(); }

void TfrSeedingDetails::SetOnPlayFileClick(TOnPlayFileClick AValue) { FFiles->SetOnPlayFileClick(std::move(AValue)); }

void TfrSeedingDetails::SetDownload(Core::IDownloadPtr AValue) {
  // Unhooks the old download before FDownload is replaced; otherwise the old download would keep
  // posting to this frame.
  ListenToComments(false);
  // Clear is silent, so SearchChanging does not run; FSearchText and the filter are reset by hand
  // below.
  FSearch->Clear();
  FSearchText.clear();
  FDownload = std::move(AValue);
  FFiles->SetDownload(FDownload);
  // The filter of the previous download's search goes with the search text.
  FFiles->SetFilter(QString());
  // Each download opens on its file list.
  ShowTab(tbFiles);
  FCommentEditor->Clear();
  // Hooked only after FDownload holds the new download, since ListenToComments works on FDownload.
  ListenToComments(true);
  RefreshButtons();
  RefreshInfo();
}

// A new comment refills the list on the UI thread. The download's queue calls this: it hands the refill
// over without waiting, so that its thread never waits for the window.
void TfrSeedingDetails::ListenToComments(bool AListen) {
  // Without a download there is nothing to hook or unhook.
  if (!FDownload) return;
  if (!AListen) {
    FDownload->SetOnUpdateComment(nullptr);
    return;
  }
  // A guarded pointer is captured instead of this, so a frame destroyed before the posted call
  // runs reads as null.
  QPointer<TfrSeedingDetails> self(this);
  FDownload->SetOnUpdateComment([self](const Core::IDownloadPtr& ADownload, const Core::ICommentPtr&) {
    // Handed to the application object: this frame may go meanwhile, and only the UI thread looks at it.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [self, ADownload] {
      // The posted call checks three things again: the frame still lives, it still shows the same
      // download, and its comments are open. Otherwise the list is refilled when that tab is next
      // shown.
      if (self && self->FDownload == ADownload && self->CurrentTab() == tbComments) self->RefillComments();
    }, Qt::QueuedConnection);
  });
}

void TfrSeedingDetails::RefreshInfo() {
  RefreshHeader();
  RefreshButtons();
  RefreshTabs();
  FFiles->RefreshInfo();
  RefreshFileArea();
}

void TfrSeedingDetails::RefreshHeader() {
  // Without a download, the rating and figures are hidden and the header takes its short height.
  FRate->setVisible(FDownload != nullptr);
  if (!FDownload) {
    FFigures->hide();
    FHeader->setFixedHeight(HeaderHeight);
    return;
  }
  const TSeedingStates states = FDownload->States();
  FName->SetFullText(VisibleText(FDownload->Name()));
  const bool haveMetadata = Has(states, ssHaveMetadata);
  // The state is built from the states and the last error; outside checking and downloading, its
  // Text is the status shown.
  const TDownloadState state = TDownloadState::Of(states, FDownload->LastError());
  // While bytes are checked or come, the words say how many.
  if (state.Kind == TDownloadState::dsChecking || state.Kind == TDownloadState::dsDownloading)
    FStatus->setText(QString("%1 %2 %3 %4")
                         .arg(Tr(Has(states, ssChecking) ? "Проверено" : "Загружается"))
                         .arg(QString::fromStdString(Common::FormatSize(FDownload->BytesComplete())))
                         .arg(TrOwn("из", "of"))
                         .arg(QString::fromStdString(Common::FormatSize(FDownload->BytesTotal()))));
  else
    FStatus->setText(state.Text);
  // Only an error shows the retry button, gives the status the error class and puts the full text
  // in a tooltip, since the label may cut it.
  const bool error = state.Kind == TDownloadState::dsError;
  FStatus->setToolTip(error ? state.Text : QString());
  // The class is set only when it differs, so refreshing an unchanged status does not restyle it.
  if (FStatus->property("styleClass").toString() != (error ? "error" : "secondary")) SetStyleClass(FStatus, error ? "error" : "secondary");
  FRetryButton->setVisible(error);
  FSpeedValue->setText(QString("↓ %1   ↑ %2")
                           .arg(QString::fromStdString(Common::FormatSpeed(FDownload->DownloadSpeed())))
                           .arg(QString::fromStdString(Common::FormatSpeed(FDownload->UploadSpeed()))));
  FTimeLeftValue->setText(QString::fromStdString(FDownload->TimeLeftText()));
  FSeedersValue->setText(QString::number(FDownload->SeedersCount()));
  FLeechersValue->setText(QString::number(FDownload->LeechersCount()));
  const float percent = FDownload->PercentComplete();
  FPercent->setText(PercentText(percent));
  // A figure of 37.8 shows 37 on the bar; values outside 0 to 100 are pinned to the ends.
  FProgress->setValue(static_cast<int>(std::clamp(percent, 0.0f, 100.0f)));
  FRate->SetStarsValue(FDownload->Rate());
  // The placeholders are replaced by hand. The rating takes one decimal in the user's locale (4.27
  // shows as 4.3 where the separator is a point), followed by the comment count.
  FRate->setToolTip(Tr("Средняя оценка: %s из 5, оценок: %d")
                        .replace("%s", QLocale().toString(FDownload->Rate(), 'f', 1))
                        .replace("%d", QString::number(FDownload->CommentsCount())));
  // The figures show only once there is metadata and while the download is active. The header's
  // height follows, so the tabs move up when the figures hide.
  const bool figures = haveMetadata && Has(states, ssActive);
  FFigures->setVisible(figures);
  FHeader->setFixedHeight(figures ? HeaderWithFiguresHeight : HeaderHeight);
}

void TfrSeedingDetails::RefreshButtons() {
  const bool download = FDownload != nullptr;
  const TSeedingStates states = download ? FDownload->States() : TSeedingStates();
  // The glyph shows whether the settings delete the files along with the download.
  FDeleteButton->setText(FSettings && FSettings->GetDeleteFiles() ? "delete_forever" : "delete");
  // The folder button stays hidden until the directory exists; CreateButtons keeps its space.
  FFolderButton->setVisible(download && FDownload->DirectoryExists());
  FFolderButton->setToolTip(FolderTip());
  const TDownloadState state = TDownloadState::Of(states, std::string());
  // After an error the retry button beside the status takes the place of pause and resume.
  FPauseButton->setVisible(download && state.Kind != TDownloadState::dsError);
  // While data is being checked, the toggle is disabled rather than hidden.
  FPauseButton->setEnabled(state.Kind != TDownloadState::dsChecking);
  FPauseButton->setText(state.Paused() ? "play_arrow" : "pause");
  FPauseButton->setToolTip(state.PauseResumeText());
  FRetryButton->setText(Tr("Повторить"));
  // Delete and speed need a download, while close always works.
  for (QPushButton* button : {FDeleteButton, FSpeedButton}) button->setEnabled(download);
}

void TfrSeedingDetails::RefreshTabs() {
  // While a search is in progress, the files caption shows the query in place of %s. Otherwise it
  // shows the file count, and a count of zero or no download gives the plain caption.
  if (!FSearchText.isEmpty())
    FFilesTab->setText(Tr("Результаты поиска по запросу «%s»").replace("%s", FSearchText));
  else
    FFilesTab->setText(FilesCountText(FDownload ? FDownload->FilesCount() : 0));
  FCommentsTab->setText(Tr("Комментарии"));
}

void TfrSeedingDetails::RefreshFileArea() {
  // A download stopped by an error waits for nothing: its files stay as they are.
  const TSeedingStates states = FDownload ? FDownload->States() : TSeedingStates();
  // Waiting means a download that has no metadata and is not in error. The list is then blurred
  // and ignores the mouse, and the indicator covers the file area.
  const bool waiting = FDownload && !Has(states, ssHaveMetadata) && !Has(states, ssError);
  FFiles->graphicsEffect()->setEnabled(waiting);
  FFiles->setAttribute(Qt::WA_TransparentForMouseEvents, waiting);
  FLoading->setGeometry(FFileArea->rect());
  FLoading->setVisible(waiting);
  FLoading->raise();
}

bool TfrSeedingDetails::IsFileAreaBlurred() const { return FFiles->graphicsEffect()->isEnabled(); }

bool TfrSeedingDetails::IsLoadingShown() const { return !FLoading->isHidden(); }

void TfrSeedingDetails::ShowTab(TTab ATab) {
  // The comments are reloaded each time the tab opens, before it is shown.
  if (ATab == tbComments) RefillComments();
  FTabs->setCurrentIndex(ATab == tbFiles ? 0 : 1);
  MarkCurrent(FFilesTab, ATab == tbFiles);
  MarkCurrent(FCommentsTab, ATab == tbComments);
  // The search filters files only, so it hides on the comments tab.
  FSearch->setVisible(ATab == tbFiles);
}

TfrSeedingDetails::TTab TfrSeedingDetails::CurrentTab() const { return FTabs->currentIndex() == 0 ? tbFiles : tbComments; }

void TfrSeedingDetails::RefillComments() { FComments->Refill(FDownload); }

void TfrSeedingDetails::SearchChanging(const QString& AText) {
  FSearchText = AText;
  QString mask = AText;
  // Each * in the query is doubled and the whole is wrapped in *, so "a*b" becomes "*a**b*". Empty
  // text clears the filter.
  FFiles->SetFilter(AText.isEmpty() ? QString() : "*" + mask.replace("*", "**") + "*");
  // The files tab caption then shows the query.
  RefreshTabs();
}

// A click on the header's k-th star opens the comments with the editor's rating preset to k and
// the focus in its text box.
void TfrSeedingDetails::RateFromHeader(int AStars) {
  if (!FDownload) return;
  ShowTab(tbComments);
  FCommentEditor->Rate().SetStarsValue(static_cast<float>(AStars));
  FCommentEditor->Edit().setFocus();
}

void TfrSeedingDetails::SubmitComment(const QString& AText, int AStars) {
  ZT_ASSERT(FDownload);
  FDownload->LeaveComment(AText.toStdString(), AStars);
  // After LeaveComment, the editor is emptied and the list reloaded.
  FCommentEditor->Clear();
  RefillComments();
}

void TfrSeedingDetails::PopupUnder(TfrPopupModal& APopup, QWidget& AButton) {
  // The popup's left edge lies at the corner's x minus its width plus 20 and its top 16 above the corner.
  const QPoint corner = AButton.mapTo(this, QPoint(AButton.width(), AButton.height()));
  // For a 32×32 button at (300, 10) in this frame: the corner is (332, 42), the tip x is 316, the
  // tip y is 42 − 16 + 12 = 38, and the right edge is 332 + 20 − 12 = 340.
  const QPoint tip(AButton.mapTo(this, QPoint(AButton.width() / 2, 0)).x(), corner.y() - CalloutRise + TPopup::Shadow);
  APopup.OpenAt(tip, corner.x() + CalloutReach - TPopup::Shadow);
}

void TfrSeedingDetails::AskDeletion() {
  ZT_ASSERT(FDownload && FSettings);
  // The answer handler holds a guarded pointer and its own copy of FDownload. It therefore acts on
  // the download that was asked about, even if another is shown by then, and does nothing once the
  // frame is gone.
  QPointer<TfrSeedingDetails> self(this);
  TfrDownloads::AskDeletion(*FQuestion, FSettings, QString(), [this] { PopupUnder(*FQuestion, *FDeleteButton); },
                            [self, download = FDownload](bool ADeleteFiles) {
                              // The deletion is reported first, then the frame asks to be closed;
                              // each step tests self again.
                              if (self && self->FOnDelete) self->FOnDelete(*self, download, ADeleteFiles);
                              if (self && self->FOnClose) self->FOnClose(*self);
                            });
}

// A download whose torrent's folder name was taken says where its files went instead. The name comes from
// the torrent: it goes into the tip as plain text.
QString TfrSeedingDetails::FolderTip() const {
  const QString open = Tr("Открыть папку назначения");
  if (!FDownload || !FDownload->FolderRenamed()) return open;
  // Only the last part of the path, the folder's own name, goes into the tip.
  const QString folder = QFileInfo(QString::fromStdString(FDownload->DownloadPath())).fileName();
  return OutsideToolTip(open + "\n" + TrOwn("Папка с именем торрента была занята: файлы сохраняются в папку «%1»",
                                            "The torrent's folder name was taken: the files go to the folder “%1”")
                                          .arg(folder));
}

void TfrSeedingDetails::OpenFolder() {
  ZT_ASSERT(FDownload);
  const QString path = QString::fromStdString(FDownload->DownloadPath());
  // A path that is not an existing directory is ignored.
  if (QFileInfo(path).isDir()) Common::Shell::OpenPath(path);
}

void TfrSeedingDetails::ShowSpeedPopup() {
  ZT_ASSERT(FDownload);
  // The popup is given the current download each time it opens.
  FSpeedPopup->SetDownload(FDownload);
  PopupUnder(*FSpeedPopup, *FSpeedButton);
}

// After an error, resuming is the retry.
void TfrSeedingDetails::PauseOrResume() {
  ZT_ASSERT(FDownload);
  const TSeedingStates states = FDownload->States();
  // A paused or errored download resumes; any other pauses.
  if (Has(states, ssPaused) || Has(states, ssError))
    FDownload->Resume();
  else
    FDownload->Pause();
}

void TfrSeedingDetails::Close() {
  // Close on the comments tab only goes back to the files; the frame itself closes from the files
  // tab.
  if (CurrentTab() == tbComments)
    ShowTab(tbFiles);
  else if (FOnClose)
    FOnClose(*this);
}

void TfrSeedingDetails::ClosePopups() {
  FQuestion->hide();
  FSpeedPopup->hide();
}

bool TfrSeedingDetails::DialogKey(QKeyEvent& AEvent) {
  // An open popup gets the key alone, even one it declines. Next come the current tab's editor,
  // search or list, and Esc without modifiers closes last.
  if (FQuestion->isVisible()) return FQuestion->DialogKey(AEvent);
  if (FSpeedPopup->isVisible()) return FSpeedPopup->DialogKey(AEvent);
  if (CurrentTab() == tbComments && FCommentEditor->DialogKey(AEvent)) return true;
  // On the files tab, the search clears on Esc before the list sees the key; an empty search lets
  // Esc through.
  if (CurrentTab() == tbFiles && (FSearch->DialogKey(AEvent) || FFiles->ListKey(AEvent))) return true;
  if (AEvent.key() != Qt::Key_Escape || AEvent.modifiers() != Qt::NoModifier) return false;
  Close();
  return true;
}

const char* TfrSeedingDetails::FilesWord(int32_t ACount) {
  // The Russian plural follows the last two digits. 1, 21 and 101 give "файл"; 2–4 and 22–24 give
  // "файла"; 0, 5–20 and 25 give "файлов"; negatives count by their absolute value.
  const int32_t lastTwo = std::abs(ACount) % 100;
  const int32_t last = lastTwo % 10;
  if (last == 1 && lastTwo != 11) return "файл";
  if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) return "файла";
  return "файлов";
}

QString TfrSeedingDetails::FilesCountText(int32_t ACount) {
  // Zero or negative counts give the bare caption without a number.
  if (ACount < 1) return Tr("Файлы");
  // English has one plural where Russian has two ("файла", "файлов"): the table's "files" is that of "файлов".
  const char* word = IsEnglishShown() ? (ACount == 1 ? "файл" : "файлов") : FilesWord(ACount);
  return QString::number(ACount) + " " + Tr(word);
}

QString TfrSeedingDetails::PercentText(float APercent) {
  // Non-finite input shows as 0.
  double value = std::isfinite(APercent) ? APercent : 0.0;
  // Zero is skipped because log10(0) is not finite.
  if (value != 0) {
    // Rounds to four significant digits before printing two decimals. 12.3456 gets a scale of 100
    // and shows as "12.35%"; 0.5 gets a scale of 10000 and shows as "0.50%" where the separator is
    // a point.
    const double scale = std::pow(10.0, 4 - static_cast<int>(std::floor(std::log10(std::abs(value)))) - 1);
    value = std::round(value * scale) / scale;
  }
  return QLocale().toString(value, 'f', 2) + "%";
}

QString TfrSeedingDetails::NameText() const { return FName->FullText(); }

QString TfrSeedingDetails::NameToolTip() const { return FName->toolTip(); }

QString TfrSeedingDetails::StatusText() const { return FStatus->text(); }

bool TfrSeedingDetails::AreFiguresShown() const { return !FFigures->isHidden(); }

void TfrSeedingDetails::Retranslate() {
  // Only labels carrying the "russian" property, which are the figure titles, are retranslated;
  // the value labels have none.
  for (QLabel* title : FFigures->findChildren<QLabel*>())
    if (title->property("russian").isValid()) title->setText(Tr(title->property("russian").toString().toStdString()));
  FDeleteButton->setToolTip(Tr("Удалить загрузку"));
  FSpeedButton->setToolTip(Tr("Скорость"));
  // The refresh calls rebuild the remaining translated texts: the pause tip, the retry caption,
  // the tab captions and the status.
  RefreshButtons();
  RefreshTabs();
  RefreshHeader();
}

void TfrSeedingDetails::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QWidget::changeEvent(AEvent);
}

void TfrSeedingDetails::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  // The indicator is a free child of the file area, outside its layout, so its geometry follows
  // the area by hand.
  FLoading->setGeometry(FFileArea->rect());
  // Open popups are closed because their place was computed from the button positions when they
  // opened.
  ClosePopups();
}

}  // namespace Frames
