#pragma once
// The program's only regular window: the header with the page tabs, the four pages (Home, Downloads,
// Player, Settings), the page shortcuts and the player's shortcuts, and what minimise and close do.

#include <array>
#include <functional>
#include <memory>

#include <QStringList>

#include "Core.DownloadManager.DownloadItem.h"
#include "Forms.Persistent.h"
#include "Frames.Header.h"

class QStackedWidget;
class QVBoxLayout;

namespace Frames { class IPageFrame; }

namespace Forms {

class TfrmMain : public TfrmPersistent {
public:
  static constexpr int InitialClientWidth = 1038;
  static constexpr int InitialClientHeight = 508;

  explicit TfrmMain(QWidget* AParent = nullptr);
  ~TfrmMain() override;

  // What a page tab or its shortcut does.
  void SelectPage(Frames::TButtonType AOld, Frames::TButtonType ANew);
  Frames::TButtonType CurrentPage() const;
  // Puts AFrame on the page of AButton in place of what was there; the window owns it. A frame that is an
  // IPageFrame is refreshed before its page shows and hears the keys no shortcut took.
  void SetPageFrame(Frames::TButtonType AButton, QWidget* AFrame);
  QWidget* PageFrame(Frames::TButtonType AButton) const;
  // The Player tab and Ctrl+3 work only while the player has a file.
  void SetPlayerHasFile(bool AValue);
  // AKeyText runs AAction only while the Player page is current and, for AFullScreenOnly, in full screen.
  void BindPlayerShortcut(const QString& AKeyText, std::function<void()> AAction, bool AFullScreenOnly);
  // The player's full-screen request: full screen only on the Player page; returns the new state.
  bool ChangeFullScreen();
  Frames::TfrHeader& Header() const { return *FHeader; }

protected:
  bool DialogKey(QKeyEvent& AEvent) override;

private:
  Frames::TfrHeader* FHeader;
  QStackedWidget* FPages;
  std::array<QWidget*, Frames::ButtonCount> FPageFrames{};

  Frames::IPageFrame* PageOf(Frames::TButtonType AButton) const;
  void BindPageShortcuts();
};

}  // namespace Forms
