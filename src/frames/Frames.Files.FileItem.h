#pragma once
// One file of a download in the details' file list: an icon, the file's name, its size and its folder
// inside the torrent, a play button for playable files and the menu (open, open folder, play, the file's
// priority, and its stream link: copied, or opened in the desktop's own player). The row paints its texts itself, and a list shows another file in it as it scrolls.

#include <array>
#include <functional>
#include <optional>

#include "Core.DownloadManager.FileItem.h"
#include "Frames.Files.Item.h"

class QAction;
class QActionGroup;
class QPushButton;

namespace Frames {

class TfrFileItem : public TfrPersistentItem {
public:
  using TOnPlayFileClick = std::function<void(const Core::IFilePtr& AFile)>;
  // The file's link on the stream server; empty when there is none.
  using TOnStreamLink = std::function<std::string(const Core::IFilePtr& AFile)>;

  static constexpr int RowHeight = 56;
  // The priorities of the submenu "Приоритет", top to bottom, with their captions.
  struct TPriorityEntry {
    Bittorrent::TFilePriority Priority;
    const char* Caption;
  };
  static const std::array<TPriorityEntry, 7> PriorityEntries;

  // Without a file until SetItem gives one.
  explicit TfrFileItem(QWidget* AParent = nullptr);

  const Core::IFilePtr& Item() const { return FItem; }
  // Shows another file in this entry.
  void SetItem(Core::IFilePtr AValue);
  void SetOnPlayFileClick(TOnPlayFileClick AValue) { FOnPlayFileClick = std::move(AValue); }
  void SetOnStreamLink(TOnStreamLink AValue) { FOnStreamLink = std::move(AValue); }
  QString StreamLink() const;
  bool ShowPath() const { return FShowPath; }
  void SetShowPath(bool AValue);
  // The last component of the file's full path.
  QString Name() const { return FName; }
  QString Folder() const { return FFolder; }
  bool IsPlayable() const { return FPlayable; }
  // How far into the file the viewer is (a thin line under its name); nullopt: no line.
  std::optional<double> WatchedShare() const;
  QPushButton& PlayButton() const { return *FPlayButton; }

  // The actions (the menu is made first when needed).
  void Open();
  void OpenFolder();
  void Play();
  void CopyStreamLink();
  void OpenInAnotherPlayer();
  QAction& OpenAction();
  QAction& OpenFolderAction();
  QAction& PlayAction();
  QAction& CopyLinkAction();
  QAction& OtherPlayerAction();
  // The submenu's entry of APriority.
  QAction& PriorityAction(Bittorrent::TFilePriority APriority);
  QMenu& PriorityMenu();
  void PrepareMenu() override;

protected:
  void BuildMenu(QMenu& AMenu) override;
  void paintEvent(QPaintEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void mouseReleaseEvent(QMouseEvent* AEvent) override;
  void mouseMoveEvent(QMouseEvent* AEvent) override;
  void changeEvent(QEvent* AEvent) override;

private:
  Core::IFilePtr FItem;
  TOnPlayFileClick FOnPlayFileClick;
  TOnStreamLink FOnStreamLink;
  QString FName;
  QString FFolder;
  QString FSize;
  bool FPlayable = false;
  bool FShowPath = true;
  QPushButton* FPlayButton;
  QAction* FOpen = nullptr;
  QAction* FOpenFolder = nullptr;
  QAction* FPlay = nullptr;
  QAction* FCopyLink = nullptr;
  QAction* FOtherPlayer = nullptr;
  QMenu* FPriorityMenu = nullptr;
  std::array<QAction*, PriorityEntries.size()> FPriorities{};
  QPoint FClickPoint;

  QRect IconRect() const;
  QRect NameRect() const;
  QRect DetailRect() const;
  // Where the name and the folder line are drawn: a click there opens the file or its folder.
  QRect NameTextRect() const;
  QRect FolderRect() const;
  // The room the folder line has.
  QRect FolderSpace() const;
  int TextRight() const;
};

}  // namespace Frames
