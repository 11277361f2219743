#pragma once
// The Settings page: every setting in one scrolling column of sections, each control bound to its setting
// (Frames.Settings.Binding.h), loaded from the settings when the page is selected and written back, setting by
// setting, when the user leaves it.

#include <string>
#include <vector>

#include <QString>

#include <QScrollArea>

#include "Core.Settings.h"
#include "Frames.Page.h"
#include "Frames.Settings.Binding.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

namespace Frames {

class TfrSettings : public QScrollArea, public IPageFrame {
public:
  explicit TfrSettings(QWidget* AParent = nullptr);

  // Setting the settings loads the page from them.
  void SetSettings(Core::ISettingsPtr AValue);
  void RefreshInfo() override;
  using TRefusal = TSettingsBinding::TRefusal;
  // Writes every setting the user changed, each on its own: one refused keeps none of the others out.
  std::vector<TRefusal> ApplySettings();
  // Shows the proxy rows that the chosen type and the account box call for; runs on every change of them.
  void AdjustProxySection();

  // The controls, for the window and for tests.
  QButtonGroup& Language() const { return *FLanguage; }
  QSpinBox& ListenPort() const { return *FListenPort; }
  QPushButton& RandomPort() const { return *FRandomPort; }
  QCheckBox& EnableUPnP() const { return *FEnableUPnP; }
  QButtonGroup& ProxyType() const { return *FProxyType; }
  QLineEdit& ProxyHost() const { return *FProxyHost; }
  QSpinBox& ProxyPort() const { return *FProxyPort; }
  QCheckBox& ProxyAccount() const { return *FProxyAccount; }
  QLineEdit& ProxyUsername() const { return *FProxyUsername; }
  QLineEdit& ProxyPassword() const { return *FProxyPassword; }
  QCheckBox& P2PProxy() const { return *FP2PProxy; }
  QLineEdit& DownloadPath() const { return *FDownloadPath; }
  QCheckBox& DeleteFiles() const { return *FDeleteFiles; }
  QCheckBox& ConfirmDeletion() const { return *FConfirmDeletion; }
  QCheckBox& EnableDHT() const { return *FEnableDHT; }
  QCheckBox& EnableLocalDiscovery() const { return *FEnableLocalDiscovery; }
  QCheckBox& EnableTcp() const { return *FEnableTcp; }
  QCheckBox& EnableUtp() const { return *FEnableUtp; }
  QComboBox& Encryption() const { return *FEncryption; }
  QSpinBox& DownloadsLimit() const { return *FDownloadsLimit; }
  QSpinBox& DownloadSpeedLimit() const { return *FDownloadSpeedLimit; }
  QSpinBox& UploadSpeedLimit() const { return *FUploadSpeedLimit; }
  QCheckBox& PlayerAutoplay() const { return *FPlayerAutoplay; }
  QLineEdit& AudioLanguages() const { return *FAudioLanguages; }
  QLineEdit& SubtitleLanguages() const { return *FSubtitleLanguages; }
  QLineEdit& StreamAddress() const { return *FStreamAddress; }
  QWidget& ProxyAddressRow() const { return *FProxyAddressRow; }
  QWidget& ProxyAccountRow() const { return *FProxyAccountRow; }
  QWidget& ProxyCredentialsRow() const { return *FProxyCredentialsRow; }

protected:
  void changeEvent(QEvent* AEvent) override;

private:
  // A control's Russian text, kept to translate it anew.
  struct TText {
    QObject* Control;
    const char* Russian;
    int Item = -1;  // the item of a combo box
  };

  Core::ISettingsPtr FSettings;
  TSettingsBinding FBinding;
  std::vector<TText> FTexts;
  QVBoxLayout* FColumn;
  QButtonGroup* FLanguage;
  QSpinBox* FListenPort;
  QPushButton* FRandomPort;
  QCheckBox* FEnableUPnP;
  QButtonGroup* FProxyType;
  QWidget* FProxyAddressRow;
  QLineEdit* FProxyHost;
  QSpinBox* FProxyPort;
  QWidget* FProxyAccountRow;
  QCheckBox* FProxyAccount;
  QWidget* FProxyCredentialsRow;
  QLineEdit* FProxyUsername;
  QLineEdit* FProxyPassword;
  QCheckBox* FP2PProxy;
  QLineEdit* FDownloadPath;
  QPushButton* FChangePath;
  QCheckBox* FDeleteFiles;
  QCheckBox* FConfirmDeletion;
  QCheckBox* FEnableDHT;
  QCheckBox* FEnableLocalDiscovery;
  QCheckBox* FEnableTcp;
  QCheckBox* FEnableUtp;
  QComboBox* FEncryption;
  QSpinBox* FDownloadsLimit;
  QSpinBox* FDownloadSpeedLimit;
  QSpinBox* FUploadSpeedLimit;
  QCheckBox* FPlayerAutoplay;
  QLineEdit* FAudioLanguages;
  QLineEdit* FSubtitleLanguages;
  QLineEdit* FStreamAddress;

  template <typename T>
  T* Texted(T* AControl, const char* ARussian);
  QWidget* Section(const char* ATitle);
  QButtonGroup* RadioRow(QWidget* ASection, std::initializer_list<const char*> ATexts);
  QCheckBox* Check(QWidget* ASection, const char* AText);
  // A row of the title ATitle and a combo box of AItems.
  QComboBox* Choice(QWidget* ASection, const char* ATitle, std::initializer_list<const char*> AItems);
  QSpinBox* Number(int AMin, int AMax);
  QWidget* SpeedRow(QWidget* ASection, QSpinBox*& ABox);
  void Retranslate();
  void LoadPage();
  void ChooseFolder();
};

}  // namespace Frames
