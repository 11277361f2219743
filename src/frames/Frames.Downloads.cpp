#include "Frames.Downloads.h"

#include <algorithm>
#include <set>

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QGridLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "Basic.Exceptions.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.LoadingIndicator.h"
#include "Frames.SeedingDetails.h"
#include "Frames.SeedingItem.h"
#include "Frames.SpeedChart.h"
#include "Frames.Style.h"
#include "Frames.Text.h"

namespace Frames {

namespace {

constexpr int ListTop = 10, ListSide = 16, ListBottom = 8, RowGap = 8;
constexpr const char* EmptyText = "Укажите torrent или magnet-ссылку";

}  // namespace

TfrDownloads::TfrDownloads(QWidget* AParent)
    : QWidget(AParent),
      FPages(new QStackedWidget(this)),
      FListArea(new QWidget(FPages)),
      FScroll(new QScrollArea(FListArea)),
      FList(new QWidget),
      FLoading(new TLoadingIndicator(FListArea)),
      FEmpty(new QLabel(FListArea)),
      FDetails(new TfrSeedingDetails(FPages)),
      FSpeedChart(new TfrSpeedChart(this)),
      FQuestion(new TfrConfirmDecision(this)) {
  SetStyleClass(this, "page");
  setAttribute(Qt::WA_StyledBackground);
  FList->installEventFilter(this);
  FList->setFocusPolicy(Qt::StrongFocus);
  FScroll->setWidget(FList);
  FScroll->setWidgetResizable(true);
  FScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  FScroll->setFrameShape(QFrame::NoFrame);
  SetStyleClass(FEmpty, "secondary");
  FEmpty->setAlignment(Qt::AlignCenter);
  FEmpty->setText(Tr(EmptyText));
  // The loading indicator and the empty page's line cover the list when shown; the list itself stays shown
  // under them, so that entries made meanwhile are laid out and styled in their own passes, not all at once
  // when it shows.
  auto* stack = new QGridLayout(FListArea);
  stack->setContentsMargins(0, 0, 0, 0);
  for (QWidget* layer : {static_cast<QWidget*>(FScroll), FLoading, static_cast<QWidget*>(FEmpty)}) {
    stack->addWidget(layer, 0, 0);
    if (layer != FScroll) {
      SetStyleClass(layer, "page");
      layer->setAttribute(Qt::WA_StyledBackground);
    }
  }
  FLoading->hide();
  auto* divider = new QWidget(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet("background: #3A3D46;");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FPages->addWidget(FListArea);
  FPages->addWidget(FDetails);
  layout->addWidget(FPages, 1);
  layout->addWidget(divider);
  layout->addWidget(FSpeedChart);
  // A timer, not a posted call: posted calls that post the next would run back to back before the window
  // paints or any timer runs.
  FNextBatch.setSingleShot(true);
  FNextBatch.setInterval(1);
  connect(&FNextBatch, &QTimer::timeout, this, [this] { RefreshInfo(); });
  // Entries are refreshed while they can be seen: those scrolled into view show their present figures.
  connect(FScroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { RefreshVisibleEntries(); });
  FDetails->SetOnClose([this](TfrSeedingDetails&) { CloseDetails(); });
  FDetails->SetOnDelete([this](TfrSeedingDetails&, const Core::IDownloadPtr& ADownload, bool ADeleteFiles) {
    CloseDetails();
    Delete(ADownload, ADeleteFiles);
  });
}

void TfrDownloads::SetStreamBase(const std::string& AValue) {
  FStreamBase = AValue;
  FDetails->SetStreamBase(AValue);
  for (TfrSeedingItem* entry : FEntries) entry->SetStreamBase(AValue);
}

void TfrDownloads::SetSettings(const Core::ISettingsPtr& AValue) {
  FSettings = AValue;
  FDetails->SetSettings(AValue);
}

const TfrDownloads::TOnPlayFileClick& TfrDownloads::OnPlayFileClick() const { return FDetails->OnPlayFileClick(); }

void TfrDownloads::SetOnPlayFileClick(TOnPlayFileClick AValue) { FDetails->SetOnPlayFileClick(std::move(AValue)); }

// Back to the list, refreshed; the details let their download go.
void TfrDownloads::CloseDetails() {
  SwitchPage(dpTorrents);
  RefreshInfo();
  FDetails->SetDownload(nullptr);
}

void TfrDownloads::SetDownloads(const Core::IDownloadManagerPtr& AValue) {
  FDownloadManager = AValue;
  FSpeedChart->SetDownloadManager(AValue);
  ClearList();
  RefreshInfo();
}

void TfrDownloads::ClearList() {
  FSelected = nullptr;
  for (TfrSeedingItem* entry : FEntries) {
    entry->hide();
    entry->deleteLater();
  }
  FEntries.clear();
  FItemsBuff.clear();
  PlaceEntries(0);
}

void TfrDownloads::RefreshInfo() {
  if (FPage == dpTorrents && FDownloadManager)
    RefreshList();
  else if (FPage == dpDetails)
    FDetails->RefreshInfo();
}

// The list is hidden behind the loading indicator for as long as it lacks entries; entries are made within
// a time budget per pass, and the passes follow each other, with the window's other work between them,
// until every download has its entry.
void TfrDownloads::RefreshList() {
  const std::vector<Core::IDownloadPtr> downloads = FDownloadManager->GetDownloads();
  RemoveMissing(downloads);
  const bool complete = FItemsBuff.size() == downloads.size();
  FLoading->setVisible(!complete);
  FEmpty->setVisible(complete && downloads.empty());
  const auto start = std::chrono::steady_clock::now();
  bool pending = false;
  for (const Core::IDownloadPtr& download : downloads) {
    if (FItemsBuff.count(download->InfoHash())) continue;
    if (std::chrono::steady_clock::now() - start > CreateBudget) {
      pending = true;
      break;
    }
    Append(download);
  }
  if (complete) RefreshVisibleEntries();
  if (pending && !FNextBatch.isActive()) FNextBatch.start();
}

// A download that the manager no longer has (deleted elsewhere) loses its entry.
void TfrDownloads::RemoveMissing(const std::vector<Core::IDownloadPtr>& ADownloads) {
  std::set<Basic::TUniString> present;
  for (const Core::IDownloadPtr& download : ADownloads) present.insert(download->InfoHash());
  std::vector<Basic::TUniString> missing;
  for (const auto& [hash, entry] : FItemsBuff)
    if (!present.count(hash)) missing.push_back(hash);
  for (const Basic::TUniString& hash : missing) Remove(hash);
}

void TfrDownloads::Append(const Core::IDownloadPtr& ADownload) {
  auto* entry = new TfrSeedingItem(FList, ADownload);
  entry->SetStreamBase(FStreamBase);
  FEntries.push_back(entry);
  PlaceEntries(FEntries.size() - 1);
  entry->show();
  entry->SetOnSelectItem([this](TfrSeedingItem&, const Core::IDownloadPtr& ADownload) { ShowDownload(ADownload); });
  entry->SetOnDeleteItem([this](TfrSeedingItem&, const Core::IDownloadPtr& ADownload) { AskDeletion(ADownload); });
  FItemsBuff[ADownload->InfoHash()] = entry;
}

// Only the entry goes; the others keep their places.
void TfrDownloads::Remove(const Basic::TUniString& AInfoHash) {
  const auto found = FItemsBuff.find(AInfoHash);
  if (found == FItemsBuff.end()) return;
  TfrSeedingItem* entry = found->second;
  FItemsBuff.erase(found);
  const auto place = std::find(FEntries.begin(), FEntries.end(), entry);
  const size_t index = place - FEntries.begin();
  FEntries.erase(place);
  PlaceEntries(index);
  // The choice passes to the entry that takes the place of the one gone (or the one above the last).
  if (entry == FSelected) Select(FEntries.empty() ? nullptr : FEntries[std::min(index, FEntries.size() - 1)]);
  entry->hide();
  // The entry may be deleting itself from its own menu.
  entry->deleteLater();
}

void TfrDownloads::RefreshVisibleEntries() {
  if (FLoading->isVisible()) return;
  const QRect view(0, FScroll->verticalScrollBar()->value(), FScroll->viewport()->width(), FScroll->viewport()->height());
  for (TfrSeedingItem* entry : FEntries)
    if (entry->geometry().intersects(view) || !FList->isVisible()) entry->RefreshInfo();
}

bool TfrDownloads::DialogKey(QKeyEvent& AEvent) {
  if (FPage == dpDetails) return FDetails->DialogKey(AEvent);
  if (FQuestion->isVisible()) return FQuestion->DialogKey(AEvent);
  return ListKey(AEvent);
}

bool TfrDownloads::ListKey(const QKeyEvent& AEvent) {
  if (AEvent.modifiers() & ~Qt::KeypadModifier) return false;
  switch (AEvent.key()) {
    case Qt::Key_Down: SelectBy(+1); return true;
    case Qt::Key_Up: SelectBy(-1); return true;
    case Qt::Key_PageDown: SelectBy(+std::max(FScroll->viewport()->height() / (TfrSeedingItem::RowHeight + RowGap), 1)); return true;
    case Qt::Key_PageUp: SelectBy(-std::max(FScroll->viewport()->height() / (TfrSeedingItem::RowHeight + RowGap), 1)); return true;
    case Qt::Key_Home: Select(FEntries.empty() ? nullptr : FEntries.front()); return true;
    case Qt::Key_End: Select(FEntries.empty() ? nullptr : FEntries.back()); return true;
    default: break;
  }
  if (!FSelected || !FSelected->Download()) return false;
  switch (AEvent.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: ShowDownload(FSelected->Download()); return true;
    case Qt::Key_Delete: FSelected->Trigger(TfrSeedingItem::aDelete); return true;
    case Qt::Key_Space: FSelected->Trigger(TfrSeedingItem::aPauseResume); return true;
    default: return false;
  }
}

void TfrDownloads::Select(TfrSeedingItem* AEntry) {
  if (FSelected) FSelected->SetSelected(false);
  FSelected = AEntry;
  if (!FSelected) return;
  FSelected->SetSelected(true);
  FScroll->ensureWidgetVisible(FSelected, 0, RowGap);
}

void TfrDownloads::SelectBy(int AStep) {
  if (FEntries.empty()) return;
  const auto at = std::find(FEntries.begin(), FEntries.end(), FSelected);
  if (at == FEntries.end()) return Select(FEntries.front());
  const auto index = std::clamp<ptrdiff_t>(at - FEntries.begin() + AStep, 0, static_cast<ptrdiff_t>(FEntries.size()) - 1);
  Select(FEntries[static_cast<size_t>(index)]);
}

void TfrDownloads::ShowDownload(const Core::IDownloadPtr& ADownload) {
  if (!ADownload) return;
  FDetails->SetDownload(ADownload);
  SwitchPage(dpDetails);
}

void TfrDownloads::SwitchPage(TDownloadsPage APage) {
  FQuestion->hide();
  FDetails->ClosePopups();
  FPage = APage;
  RefreshInfo();
  FPages->setCurrentWidget(APage == dpDetails ? static_cast<QWidget*>(FDetails) : FListArea);
}

void TfrDownloads::RefreshCharts() { FSpeedChart->RefreshInfo(); }

QString TfrDownloads::DeletionComment(const QString& AName) {
  return AName.length() > NameFullLength ? AName.left(NameCutLength) + "…" : AName;
}

void TfrDownloads::AskDeletion(const Core::IDownloadPtr& ADownload, std::function<void()> AOnDeleted) {
  ZT_ASSERT(ADownload && FSettings && FDownloadManager);
  AskDeletion(*FQuestion, FSettings, DeletionComment(VisibleText(ADownload->Name())), [this] { FQuestion->Open(); },
              [this, ADownload, AOnDeleted = std::move(AOnDeleted)](bool AWithFiles) {
                Delete(ADownload, AWithFiles);
                if (AOnDeleted) AOnDeleted();
              });
}

void TfrDownloads::AskDeletion(TfrConfirmDecision& AQuestion, const Core::ISettingsPtr& ASettings, const QString& ADescription,
                               const std::function<void()>& AOpen, TOnDecided AOnDelete) {
  ZT_ASSERT(ASettings && AOnDelete);
  const bool deleteFiles = ASettings->GetDeleteFiles();
  if (!ASettings->GetConfirmDeletion()) {
    AOnDelete(deleteFiles);
    return;
  }
  AQuestion.SetConfirmText(Tr("Вы уверены, что хотите удалить загрузку?"));
  AQuestion.SetCommentText(ADescription);
  AQuestion.Clear();
  // Set by the box's callback, which runs when the user answers with the box ticked. The tick is this
  // deletion's alone: a setting changed by a question the user cancelled would tick the next one unasked.
  auto withFiles = std::make_shared<bool>(false);
  AQuestion.AddCheckBox(Tr("Удалить вместе с загруженными файлами"), deleteFiles, [withFiles] { *withFiles = true; });
  AQuestion.SetOnAnswer([&AQuestion, ASettings, withFiles, AOnDelete = std::move(AOnDelete)](int AResult) {
    if (AResult != TfrPopupModal::mrOK) return;
    // Not asking again means deleting as now from now on.
    if (AQuestion.Remember()) ASettings->SetDeleteFiles(*withFiles);
    ASettings->SetConfirmDeletion(!AQuestion.Remember());
    AOnDelete(*withFiles);
  });
  AOpen();
}

// The download by value: the entry that hands it in drops its own reference here.
void TfrDownloads::Delete(Core::IDownloadPtr ADownload, bool AWithFiles) {
  ZT_ASSERT(ADownload && FDownloadManager);
  const Basic::TUniString hash = ADownload->InfoHash();
  if (TfrSeedingItem* entry = Entry(hash)) entry->SetDownload(nullptr);
  if (FOnDeleteDownload) FOnDeleteDownload(ADownload);
  FDownloadManager->Delete(ADownload, AWithFiles);
  Remove(hash);
  RefreshInfo();
}

bool TfrDownloads::IsListShown() const { return FLoading->isHidden(); }

bool TfrDownloads::IsLoadingShown() const { return !FLoading->isHidden(); }

// The rows are all of one height: the list places them itself, which stays cheap however long it grows (a
// layout would measure every row again whenever one is shown).
void TfrDownloads::PlaceEntries(size_t AFrom) {
  const int pitch = TfrSeedingItem::RowHeight + RowGap;
  for (size_t i = AFrom; i < FEntries.size(); ++i)
    FEntries[i]->setGeometry(ListSide, ListTop + static_cast<int>(i) * pitch, std::max(FList->width() - 2 * ListSide, 0),
                             TfrSeedingItem::RowHeight);
  FList->setMinimumHeight(ListTop + static_cast<int>(FEntries.size()) * pitch + ListBottom);
}

bool TfrDownloads::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AWatched == FList && AEvent->type() == QEvent::Resize) PlaceEntries(0);
  if (AWatched == FList && AEvent->type() == QEvent::FocusIn && !FSelected && !FEntries.empty()) Select(FEntries.front());
  return QWidget::eventFilter(AWatched, AEvent);
}

TfrSeedingItem* TfrDownloads::Entry(const Basic::TUniString& AInfoHash) const {
  const auto found = FItemsBuff.find(AInfoHash);
  return found == FItemsBuff.end() ? nullptr : found->second;
}

// Back on the page later, the keyboard starts again from the first entry.
void TfrDownloads::hideEvent(QHideEvent* AEvent) {
  Select(nullptr);
  QWidget::hideEvent(AEvent);
}

void TfrDownloads::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FEmpty->setText(Tr(EmptyText));
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
