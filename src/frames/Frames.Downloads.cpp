#include "Frames.Downloads.h"

#include <algorithm>
#include <set>

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QGridLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Basic.Exceptions.h"
#include "Frames.Confirm.Decision.h"
#include "Frames.SeedingItem.h"
#include "Frames.SpeedChart.h"
#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int ListTop = 10, ListSide = 16, ListBottom = 8, RowGap = 8;
constexpr const char* EmptyText = "Укажите torrent или magnet-ссылку";

// A turning accent arc, running only while it is shown.
class TLoadingIndicator : public QWidget {
public:
  explicit TLoadingIndicator(QWidget* AParent) : QWidget(AParent) {
    FTurn.setStartValue(0);
    FTurn.setEndValue(360);
    FTurn.setDuration(900);
    FTurn.setLoopCount(-1);
    connect(&FTurn, &QVariantAnimation::valueChanged, this, [this] { update(); });
  }

protected:
  void showEvent(QShowEvent*) override { FTurn.start(); }
  void hideEvent(QHideEvent*) override { FTurn.stop(); }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF arc(width() / 2.0 - 16, height() / 2.0 - 16, 32, 32);
    painter.setPen(QPen(Colors::Divider, 3));
    painter.drawEllipse(arc);
    painter.setPen(QPen(Colors::Accent, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(arc, -FTurn.currentValue().toInt() * 16, 100 * 16);
  }

private:
  QVariantAnimation FTurn;
};

}  // namespace

TfrDownloads::TfrDownloads(QWidget* AParent)
    : QWidget(AParent),
      FListArea(new QWidget(this)),
      FScroll(new QScrollArea(FListArea)),
      FList(new QWidget),
      FLoading(new TLoadingIndicator(FListArea)),
      FEmpty(new QLabel(FListArea)),
      FSpeedChart(new TfrSpeedChart(this)),
      FQuestion(new TfrConfirmDecision(this)) {
  SetStyleClass(this, "page");
  setAttribute(Qt::WA_StyledBackground);
  FList->installEventFilter(this);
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
  layout->addWidget(FListArea, 1);
  layout->addWidget(divider);
  layout->addWidget(FSpeedChart);
  // A timer, not a posted call: posted calls that post the next would run back to back before the window
  // paints or any timer runs.
  FNextBatch.setSingleShot(true);
  FNextBatch.setInterval(1);
  connect(&FNextBatch, &QTimer::timeout, this, [this] { RefreshInfo(); });
  // Entries are refreshed while they can be seen: those scrolled into view show their present figures.
  connect(FScroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { RefreshVisibleEntries(); });
}

void TfrDownloads::SetDownloads(const Core::IDownloadManagerPtr& AValue) {
  FDownloadManager = AValue;
  FSpeedChart->SetDownloadManager(AValue);
  ClearList();
  RefreshInfo();
}

void TfrDownloads::ClearList() {
  for (TfrSeedingItem* entry : FEntries) {
    entry->hide();
    entry->deleteLater();
  }
  FEntries.clear();
  FItemsBuff.clear();
  PlaceEntries(0);
}

void TfrDownloads::RefreshInfo() {
  if (FPage == dpTorrents && FDownloadManager) RefreshList();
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

bool TfrDownloads::DialogKey(QKeyEvent& AEvent) { return FQuestion->DialogKey(AEvent); }

void TfrDownloads::ShowDownload(const Core::IDownloadPtr&) {}

void TfrDownloads::SwitchPage(TDownloadsPage APage) {
  FQuestion->hide();
  FPage = APage;
  RefreshInfo();
}

void TfrDownloads::RefreshCharts() { FSpeedChart->RefreshInfo(); }

QString TfrDownloads::DeletionComment(const QString& AName) {
  return AName.length() > NameFullLength ? AName.left(NameCutLength) + "…" : AName;
}

void TfrDownloads::AskDeletion(const Core::IDownloadPtr& ADownload, std::function<void()> AOnDeleted) {
  ZT_ASSERT(ADownload && FSettings && FDownloadManager);
  const bool deleteFiles = FSettings->GetDeleteFiles();
  if (!FSettings->GetConfirmDeletion()) {
    Delete(ADownload, deleteFiles);
    if (AOnDeleted) AOnDeleted();
    return;
  }
  FQuestion->SetConfirmText(Tr("Вы уверены, что хотите удалить загрузку?"));
  FQuestion->SetCommentText(DeletionComment(QString::fromStdString(ADownload->Name())));
  FQuestion->Clear();
  // Set by the box's callback, which runs when the user answers with the box ticked.
  auto withFiles = std::make_shared<bool>(false);
  FQuestion->AddCheckBox(Tr("Удалить вместе с загруженными файлами"), deleteFiles, [this, withFiles] {
    *withFiles = true;
    FSettings->SetDeleteFiles(true);
  });
  FQuestion->SetOnAnswer([this, ADownload, withFiles, AOnDeleted = std::move(AOnDeleted)](int AResult) {
    if (AResult != TfrPopupModal::mrOK) return;
    FSettings->SetConfirmDeletion(!FQuestion->Remember());
    Delete(ADownload, *withFiles);
    if (AOnDeleted) AOnDeleted();
  });
  FQuestion->Open();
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
  return QWidget::eventFilter(AWatched, AEvent);
}

TfrSeedingItem* TfrDownloads::Entry(const Basic::TUniString& AInfoHash) const {
  const auto found = FItemsBuff.find(AInfoHash);
  return found == FItemsBuff.end() ? nullptr : found->second;
}

void TfrDownloads::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) FEmpty->setText(Tr(EmptyText));
  QWidget::changeEvent(AEvent);
}

}  // namespace Frames
