#pragma once
// The details of one download on the Downloads page: a header with its name, stars, status, progress and
// figures, a row of command buttons (delete, open folder, speed, pause or resume, close), and two tabs:
// the download's files with a search box, and its comments with an editor to leave one.

#include <functional>

#include <QWidget>

#include "Core.DownloadManager.DownloadItem.h"
#include "Core.Settings.h"

class QKeyEvent;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace Frames {

class TElidedLabel;
class TLoadingIndicator;
class TfrCommentEditor;
class TfrComments;
class TfrConfirmDecision;
class TfrFiles;
class TfrPopupModal;
class TfrRate;
class TfrSearch;
class TfrSpeedPopup;

class TfrSeedingDetails : public QWidget {
public:
  enum TTab { tbFiles, tbComments };
  using TOnClose = std::function<void(TfrSeedingDetails& ASender)>;
  using TOnDelete = std::function<void(TfrSeedingDetails& ASender, const Core::IDownloadPtr& ADownload, bool ADeleteFiles)>;
  using TOnPlayFileClick = std::function<void(const Core::IDownloadPtr& ADownload, const Core::IFilePtr& AFile)>;

  static constexpr int HeaderHeight = 92;
  static constexpr int HeaderWithFiguresHeight = 140;

  explicit TfrSeedingDetails(QWidget* AParent = nullptr);
  ~TfrSeedingDetails() override;

  // The settings that decide the delete button's icon and the deletion question.
  void SetSettings(Core::ISettingsPtr AValue);
  // "http://HOST:PORT" of the stream server, for the files' links; empty: none.
  void SetStreamBase(std::string AValue);
  const Core::IDownloadPtr& Download() const { return FDownload; }
  // Shows ADownload (or none): the search box emptied, the file list started anew, the file tab shown, the
  // comment editor emptied, the comment listener moved to the new download.
  void SetDownload(Core::IDownloadPtr AValue);
  void SetOnClose(TOnClose AValue) { FOnClose = std::move(AValue); }
  void SetOnDelete(TOnDelete AValue) { FOnDelete = std::move(AValue); }
  const TOnPlayFileClick& OnPlayFileClick() const;
  void SetOnPlayFileClick(TOnPlayFileClick AValue);

  // Refreshes the header, the buttons and the file list; the Downloads page calls it every 500 ms.
  void RefreshInfo();
  // The deletion question, the speed popup, the comment editor and the search box in turn, then Esc as
  // the close button; true when the key was taken.
  bool DialogKey(QKeyEvent& AEvent);
  // Closes the deletion question and the speed popup.
  void ClosePopups();

  void ShowTab(TTab ATab);
  // A click on star AStars of the header's average: the comments, with the editor's stars set to it.
  void RateFromHeader(int AStars);
  TTab CurrentTab() const;

  // The buttons' commands.
  // The deletion question under the delete button; on deletion OnDelete, then OnClose.
  void AskDeletion();
  void OpenFolder();
  void ShowSpeedPopup();
  void PauseOrResume();
  void Close();

  // The Russian word after a count of files: "файл", "файла" or "файлов".
  static const char* FilesWord(int32_t ACount);
  // The file tab's line: "Файлы" below one file, else the count and its word in the interface language.
  static QString FilesCountText(int32_t ACount);
  // A percentage with two decimals (rounded to four significant digits) and digit grouping, then "%".
  static QString PercentText(float APercent);

  // What the page shows, for its owner and for tests.
  QWidget& Header() const { return *FHeader; }
  QString NameText() const;
  QString NameToolTip() const;
  QString StatusText() const;
  bool AreFiguresShown() const;
  const TfrRate& Rate() const { return *FRate; }
  QPushButton& FilesTab() const { return *FFilesTab; }
  QPushButton& CommentsTab() const { return *FCommentsTab; }
  bool IsFileAreaBlurred() const;
  bool IsLoadingShown() const;
  QPushButton& DeleteButton() const { return *FDeleteButton; }
  QPushButton& FolderButton() const { return *FFolderButton; }
  QPushButton& SpeedButton() const { return *FSpeedButton; }
  QPushButton& PauseButton() const { return *FPauseButton; }
  // Beside the status after an error: runs the download again.
  QPushButton& RetryButton() const { return *FRetryButton; }
  QPushButton& CloseButton() const { return *FCloseButton; }
  TfrFiles& Files() const { return *FFiles; }
  TfrSearch& Search() const { return *FSearch; }
  TfrComments& Comments() const { return *FComments; }
  TfrCommentEditor& CommentEditor() const { return *FCommentEditor; }
  TfrConfirmDecision& Question() const { return *FQuestion; }
  TfrSpeedPopup& SpeedPopup() const { return *FSpeedPopup; }

protected:
  void changeEvent(QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;

private:
  Core::IDownloadPtr FDownload;
  Core::ISettingsPtr FSettings;
  TOnClose FOnClose;
  TOnDelete FOnDelete;
  QString FSearchText;

  QWidget* FHeader;
  TElidedLabel* FName;
  TfrRate* FRate;
  QLabel* FStatus;
  QPushButton* FRetryButton;
  QLabel* FPercent;
  QProgressBar* FProgress;
  QWidget* FFigures;
  QLabel* FSpeedValue;
  QLabel* FTimeLeftValue;
  QLabel* FSeedersValue;
  QLabel* FLeechersValue;
  QPushButton* FDeleteButton;
  QPushButton* FFolderButton;
  QPushButton* FSpeedButton;
  QPushButton* FPauseButton;
  QPushButton* FCloseButton;
  QPushButton* FFilesTab;
  QPushButton* FCommentsTab;
  TfrSearch* FSearch;
  QStackedWidget* FTabs;
  QWidget* FFileArea;
  TfrFiles* FFiles;
  TLoadingIndicator* FLoading;
  QWidget* FCommentsPage;
  TfrComments* FComments;
  TfrCommentEditor* FCommentEditor;
  TfrConfirmDecision* FQuestion;
  TfrSpeedPopup* FSpeedPopup;

  QWidget* CreateHeader();
  QWidget* CreateTabBar();
  QWidget* CreateButtons();
  void RefreshHeader();
  void RefreshButtons();
  QString FolderTip() const;
  void RefreshFileArea();
  void RefreshTabs();
  void RefillComments();
  void SearchChanging(const QString& AText);
  void SubmitComment(const QString& AText, int AStars);
  // Opens APopup as a callout under AButton.
  void PopupUnder(TfrPopupModal& APopup, QWidget& AButton);
  void ListenToComments(bool AListen);
  void Retranslate();
};

}  // namespace Frames
