#pragma once
// The Downloads page: the list of all downloads (an entry each, appended in the download manager's order),
// a loading indicator while entries are still being made, the deletion question, and the speed chart
// below. From the keyboard: the arrow keys, Home and End choose an entry (the first one once the list takes
// the focus), Enter opens its details, Delete asks to delete it and Space pauses or resumes it.

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include <QTimer>
#include <QWidget>

#include "Basic.UniString.h"
#include "Core.DownloadManager.h"
#include "Core.Settings.h"
#include "Frames.Page.h"

class QLabel;
class QScrollArea;
class QStackedWidget;

namespace Frames {

class TfrConfirmDecision;
class TfrSeedingDetails;
class TfrSeedingItem;
class TfrSpeedChart;

enum TDownloadsPage { dpTorrents, dpDetails };

class TfrDownloads : public QWidget, public IDownloadsPage {
public:
  using TOnDeleteDownload = std::function<void(const Core::IDownloadPtr& ADownload)>;
  using TOnPlayFileClick = std::function<void(const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile)>;
  using TOnDecided = std::function<void(bool AWithFiles)>;

  // A refresh makes entries for at most this long, and goes on with the rest at once after the window has
  // had its turn, so that a long list never holds the window still.
  static constexpr std::chrono::milliseconds CreateBudget{25};
  static constexpr int NameCutLength = 100;
  static constexpr int NameFullLength = 60;

  explicit TfrDownloads(QWidget* AParent = nullptr);

  // The list's source: empties the list, then refreshes.
  void SetDownloads(const Core::IDownloadManagerPtr& AValue);
  const Core::IDownloadManagerPtr& Downloads() const { return FDownloadManager; }
  // The settings the deletion question reads and writes.
  void SetSettings(const Core::ISettingsPtr& AValue);
  // "http://HOST:PORT" of the stream server, for the links of the downloads' menus; empty: none.
  void SetStreamBase(const std::string& AValue);
  void SetOnDeleteDownload(TOnDeleteDownload AValue) { FOnDeleteDownload = std::move(AValue); }
  // What a file's play command runs (passed to the details' file list).
  const TOnPlayFileClick& OnPlayFileClick() const;
  void SetOnPlayFileClick(TOnPlayFileClick AValue);

  void RefreshInfo() override;
  bool DialogKey(QKeyEvent& AEvent) override;
  void ShowDownload(const Core::IDownloadPtr& ADownload) override;
  // Closes the open popups and shows APage.
  void SwitchPage(TDownloadsPage APage);
  TDownloadsPage Page() const { return FPage; }
  // The chart's refresh, once a second.
  void RefreshCharts();

  // Deletes ADownload, asking first when the settings say so; AOnDeleted runs once it is deleted (not when
  // the user cancels).
  void AskDeletion(const Core::IDownloadPtr& ADownload, std::function<void()> AOnDeleted = nullptr);
  // The deletion question of the list and of the details: without ConfirmDeletion AOnDelete runs at once
  // with DeleteFiles; else AQuestion asks (AOpen shows it, ADescription is its description line) with the
  // delete-files box ticked as DeleteFiles says, and OK runs AOnDelete with the box; OK with "Больше не
  // показывать" also stores the box in DeleteFiles and clears ConfirmDeletion.
  static void AskDeletion(TfrConfirmDecision& AQuestion, const Core::ISettingsPtr& ASettings, const QString& ADescription,
                          const std::function<void()>& AOpen, TOnDecided AOnDelete);
  // The question's description line for a download's name.
  static QString DeletionComment(const QString& AName);

  // What the page shows.
  bool IsListShown() const;
  bool IsLoadingShown() const;
  // The entries in list order.
  const std::vector<TfrSeedingItem*>& Entries() const { return FEntries; }
  TfrSeedingItem* Entry(const Basic::TUniString& AInfoHash) const;
  // The entry the keyboard has chosen, or none.
  TfrSeedingItem* SelectedEntry() const { return FSelected; }
  // The list itself, which takes the focus for the keys.
  QWidget& List() const { return *FList; }
  TfrConfirmDecision& Question() const { return *FQuestion; }
  TfrSeedingDetails& Details() const { return *FDetails; }
  TfrSpeedChart& SpeedChart() const { return *FSpeedChart; }

protected:
  void changeEvent(QEvent* AEvent) override;
  void hideEvent(QHideEvent* AEvent) override;
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
  Core::IDownloadManagerPtr FDownloadManager;
  Core::ISettingsPtr FSettings;
  std::string FStreamBase;
  std::map<Basic::TUniString, TfrSeedingItem*> FItemsBuff;
  TOnDeleteDownload FOnDeleteDownload;
  TDownloadsPage FPage = dpTorrents;
  QTimer FNextBatch;  // the next pass of making entries
  QStackedWidget* FPages;  // the list or the details
  QWidget* FListArea;
  QScrollArea* FScroll;
  QWidget* FList;
  std::vector<TfrSeedingItem*> FEntries;  // in list order
  QWidget* FLoading;
  QLabel* FEmpty;
  TfrSeedingDetails* FDetails;
  TfrSpeedChart* FSpeedChart;
  TfrConfirmDecision* FQuestion;
  TfrSeedingItem* FSelected = nullptr;

  void RefreshList();
  void RemoveMissing(const std::vector<Core::IDownloadPtr>& ADownloads);
  void Append(const Core::IDownloadPtr& ADownload);
  void Remove(const Basic::TUniString& AInfoHash);
  void RefreshVisibleEntries();
  void PlaceEntries(size_t AFrom);
  void Delete(Core::IDownloadPtr ADownload, bool AWithFiles);
  void ClearList();
  void CloseDetails();
  bool ListKey(const QKeyEvent& AEvent);
  void Select(TfrSeedingItem* AEntry);
  void SelectBy(int AStep);
};

}  // namespace Frames
