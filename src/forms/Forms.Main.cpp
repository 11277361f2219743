#include "Forms.Main.h"

#include <QKeyEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Frames.Page.h"
#include "Frames.Style.h"

namespace Forms {

using namespace Frames;

TfrmMain::TfrmMain(QWidget* AParent) : TfrmPersistent(AParent) {
  setObjectName("window");
  setWindowTitle("Vimu torrent");
  setWindowIcon(QIcon(":/pictures/logo.svg"));
  resize(InitialClientWidth, InitialClientHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  FHeader = new TfrHeader(this);
  layout->addWidget(FHeader);
  FPages = new QStackedWidget(this);
  layout->addWidget(FPages, 1);
  SetPageFrame(btHome, new TfrPlaceholder("Главная"));
  SetPageFrame(btDownloads, new TfrPlaceholder("Загрузки"));
  SetPageFrame(btPlayer, new TfrPlaceholder("Плеер"));
  SetPageFrame(btSettings, new TfrPlaceholder("Настройки"));
  FHeader->SetOnSelect([this](TButtonType AOld, TButtonType ANew) { SelectPage(AOld, ANew); });
  SetPlayerHasFile(false);
  BindPageShortcuts();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::BindPageShortcuts() {
  for (int i = 0; i < ButtonCount; ++i) {
    const auto button = static_cast<TButtonType>(i);
    BindShortcut(TfrHeader::ButtonShortcut(button), [this, button] {
      FHeader->Click(button);
      return true;
    });
  }
}

void TfrmMain::SetPageFrame(TButtonType AButton, QWidget* AFrame) {
  QWidget* old = FPageFrames[AButton];
  FPageFrames[AButton] = AFrame;
  if (old) {
    FPages->insertWidget(FPages->indexOf(old), AFrame);
    FPages->removeWidget(old);
    old->deleteLater();
  } else {
    FPages->insertWidget(AButton, AFrame);
  }
}

QWidget* TfrmMain::PageFrame(TButtonType AButton) const { return FPageFrames[AButton]; }

IPageFrame* TfrmMain::PageOf(TButtonType AButton) const { return dynamic_cast<IPageFrame*>(FPageFrames[AButton]); }

TButtonType TfrmMain::CurrentPage() const { return FHeader->Current(); }

void TfrmMain::SelectPage(TButtonType AOld, TButtonType ANew) {
  if (ANew < btHome || ANew > btSettings) throw EUnknownButtonException();
  FHeader->Mark(ANew);
  if (ANew == btDownloads || ANew == btSettings)
    if (IPageFrame* page = PageOf(ANew)) page->RefreshInfo();
  FPages->setCurrentWidget(FPageFrames[ANew]);
  (void)AOld;
}

void TfrmMain::SetPlayerHasFile(bool AValue) {
  FHeader->SetButtonEnabled(btPlayer, AValue);
  if (!AValue && CurrentPage() == btPlayer) SelectPage(btPlayer, btHome);
}

void TfrmMain::BindPlayerShortcut(const QString& AKeyText, std::function<void()> AAction, bool AFullScreenOnly) {
  BindShortcut(AKeyText, [this, AAction = std::move(AAction), AFullScreenOnly] {
    if (CurrentPage() != btPlayer || (AFullScreenOnly && !isFullScreen())) return false;
    AAction();
    return true;
  });
}

bool TfrmMain::ChangeFullScreen() {
  const bool fullScreen = CurrentPage() == btPlayer && !isFullScreen();
  if (fullScreen)
    showFullScreen();
  else
    showNormal();
  FHeader->setVisible(!fullScreen);
  return fullScreen;
}

bool TfrmMain::DialogKey(QKeyEvent& AEvent) {
  IPageFrame* page = PageOf(CurrentPage());
  return page && page->DialogKey(AEvent);
}

}  // namespace Forms
