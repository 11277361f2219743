#include "Frames.Settings.h"

#include <random>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "Frames.Style.h"

namespace Frames {

namespace {

constexpr int ColumnWidth = 640;
constexpr int SpeedUnit = 1000;
const char* const Languages[] = {"", "RU", "EN"};

enum TProxyKind { pkNone = 0, pkSOCKS4 = 1, pkSOCKS5 = 2, pkHTTP = 3 };

QHBoxLayout* Row(QWidget* AParent = nullptr) {
  auto* row = new QHBoxLayout(AParent);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  return row;
}

std::string Trimmed(const QLineEdit& AEdit) { return AEdit.text().trimmed().toStdString(); }

}  // namespace

TfrSettings::TfrSettings(QWidget* AParent) : QScrollArea(AParent) {
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* page = new QWidget;
  SetStyleClass(page, "page");
  auto* centre = new QHBoxLayout(page);
  centre->setContentsMargins(24, 24, 24, 32);
  auto* column = new QWidget(page);
  column->setMaximumWidth(ColumnWidth);
  centre->addWidget(column);
  FColumn = new QVBoxLayout(column);
  FColumn->setContentsMargins(0, 0, 0, 0);
  FColumn->setSpacing(28);
  setWidget(page);

  QWidget* section = Section("Язык интерфейса");
  FLanguage = RadioRow(section, {"По умолчанию", "Русский", "English"});

  section = Section("Порт входящих соединений");
  auto* portRow = Row();
  FListenPort = Number(1024, 65535);
  portRow->addWidget(FListenPort);
  FRandomPort = Texted(new QPushButton(section), "Случайный");
  SetStyleClass(FRandomPort, "secondary");
  portRow->addWidget(FRandomPort);
  portRow->addStretch(1);
  static_cast<QVBoxLayout*>(section->layout())->addLayout(portRow);
  FEnableUPnP = Check(section, "Включить переадресацию UPnP");
  connect(FRandomPort, &QPushButton::clicked, this, [this] {
    std::random_device seed;
    FListenPort->setValue(std::uniform_int_distribution<int>(1024, 65534)(seed));
  });

  section = Section("Прокси-сервер");
  FProxyType = RadioRow(section, {"Отсутствует", "SOCKS4", "SOCKS5", "HTTP"});
  FProxyAddressRow = new QWidget(section);
  auto* addressColumn = new QVBoxLayout(FProxyAddressRow);
  addressColumn->setContentsMargins(0, 4, 0, 0);
  addressColumn->setSpacing(8);
  auto* addressTitle = Texted(new QLabel(FProxyAddressRow), "Адрес, порт прокси-сервера");
  SetStyleClass(addressTitle, "secondary");
  addressColumn->addWidget(addressTitle);
  auto* addressRow = Row();
  FProxyHost = Texted(new QLineEdit(FProxyAddressRow), "Укажите адрес прокси-сервера");
  addressRow->addWidget(FProxyHost, 1);
  FProxyPort = Number(1, 65535);
  addressRow->addWidget(FProxyPort);
  addressColumn->addLayout(addressRow);
  section->layout()->addWidget(FProxyAddressRow);
  FProxyAccountRow = new QWidget(section);
  auto* accountRow = Row(FProxyAccountRow);
  FProxyAccount = Texted(new QCheckBox(FProxyAccountRow), "Учётная запись прокси-сервера");
  accountRow->addWidget(FProxyAccount);
  section->layout()->addWidget(FProxyAccountRow);
  FProxyCredentialsRow = new QWidget(section);
  auto* credentialsRow = Row(FProxyCredentialsRow);
  FProxyUsername = Texted(new QLineEdit(FProxyCredentialsRow), "Укажите логин");
  FProxyPassword = Texted(new QLineEdit(FProxyCredentialsRow), "Укажите пароль");
  FProxyPassword->setEchoMode(QLineEdit::Password);
  credentialsRow->addWidget(FProxyUsername, 60);
  credentialsRow->addWidget(FProxyPassword, 40);
  section->layout()->addWidget(FProxyCredentialsRow);
  FP2PProxy = Check(section, "Использовать прокси для P2P-соединений");
  connect(FProxyType, &QButtonGroup::idToggled, this, [this] { AdjustProxySection(); });
  connect(FProxyAccount, &QCheckBox::toggled, this, [this] { AdjustProxySection(); });

  section = Section("Папка загрузок");
  auto* pathRow = Row();
  FDownloadPath = new QLineEdit(section);
  pathRow->addWidget(FDownloadPath, 1);
  FChangePath = Texted(new QPushButton(section), "Изменить");
  SetStyleClass(FChangePath, "secondary");
  pathRow->addWidget(FChangePath);
  static_cast<QVBoxLayout*>(section->layout())->addLayout(pathRow);
  connect(FChangePath, &QPushButton::clicked, this, [this] { ChooseFolder(); });

  section = Section("Удаление файлов");
  FDeleteFiles = Check(section, "Удалять загруженные файлы вместе с загрузкой");
  FConfirmDeletion = Check(section, "Запрашивать подтверждение удаления загрузки");

  section = Section("Bittorrent");
  FEnableDHT = Check(section, "Включить DHT-сеть");

  section = Section("Максимальное количество одновременных загрузок");
  auto* limitRow = Row();
  FDownloadsLimit = Number(1, 10);
  limitRow->addWidget(FDownloadsLimit);
  limitRow->addStretch(1);
  static_cast<QVBoxLayout*>(section->layout())->addLayout(limitRow);

  SpeedRow(Section("Глобальное ограничение скорости загрузки (0 — без ограничения)"), FDownloadSpeedLimit);
  SpeedRow(Section("Глобальное ограничение скорости отдачи (0 — без ограничения)"), FUploadSpeedLimit);

  section = Section("Плеер");
  FPlayerAutoplay = Check(section, "Включить автоматическое последовательное воспроизведение треков");
  FColumn->addStretch(1);

  Retranslate();
  AdjustProxySection();
}

template <typename T>
T* TfrSettings::Texted(T* AControl, const char* ARussian) {
  FTexts.push_back({AControl, ARussian});
  return AControl;
}

QWidget* TfrSettings::Section(const char* ATitle) {
  auto* section = new QWidget(widget());
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  auto* title = Texted(new QLabel(section), ATitle);
  SetStyleClass(title, "section");
  title->setWordWrap(true);
  layout->addWidget(title);
  FColumn->addWidget(section);
  return section;
}

QButtonGroup* TfrSettings::RadioRow(QWidget* ASection, std::initializer_list<const char*> ATexts) {
  auto* group = new QButtonGroup(ASection);
  auto* row = Row();
  row->setSpacing(24);
  int id = 0;
  for (const char* text : ATexts) {
    auto* radio = Texted(new QRadioButton(ASection), text);
    group->addButton(radio, id++);
    row->addWidget(radio);
  }
  row->addStretch(1);
  static_cast<QVBoxLayout*>(ASection->layout())->addLayout(row);
  group->button(0)->setChecked(true);
  return group;
}

QCheckBox* TfrSettings::Check(QWidget* ASection, const char* AText) {
  auto* check = Texted(new QCheckBox(ASection), AText);
  ASection->layout()->addWidget(check);
  return check;
}

QSpinBox* TfrSettings::Number(int AMin, int AMax) {
  auto* box = new QSpinBox;
  box->setRange(AMin, AMax);
  box->setButtonSymbols(QAbstractSpinBox::NoButtons);
  box->setFixedWidth(120);
  box->setGroupSeparatorShown(false);
  return box;
}

QWidget* TfrSettings::SpeedRow(QWidget* ASection, QSpinBox*& ABox) {
  auto* row = Row();
  ABox = Number(0, 1000000);
  row->addWidget(ABox);
  auto* unit = Texted(new QLabel(ASection), "КБ/с");
  SetStyleClass(unit, "secondary");
  row->addWidget(unit);
  row->addStretch(1);
  static_cast<QVBoxLayout*>(ASection->layout())->addLayout(row);
  return ASection;
}

void TfrSettings::Retranslate() {
  for (const TText& text : FTexts) {
    const QString translated = Tr(text.Russian);
    if (auto* label = qobject_cast<QLabel*>(text.Control))
      label->setText(QString(translated).replace("&&", "&"));
    else if (auto* button = qobject_cast<QAbstractButton*>(text.Control))
      button->setText(translated);
    else if (auto* edit = qobject_cast<QLineEdit*>(text.Control))
      edit->setPlaceholderText(translated);
  }
}

void TfrSettings::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QScrollArea::changeEvent(AEvent);
}

void TfrSettings::SetSettings(Core::ISettingsPtr AValue) {
  FSettings = std::move(AValue);
  LoadPage();
}

void TfrSettings::RefreshInfo() { LoadPage(); }

void TfrSettings::LoadPage() {
  if (!FSettings) return;
  const Core::ISettings& settings = *FSettings;
  const std::string language = settings.GetLanguage();
  FLanguage->button(language == "RU" ? 1 : language == "EN" ? 2 : 0)->setChecked(true);
  FListenPort->setValue(settings.GetListenPort());
  FEnableUPnP->setChecked(settings.GetEnableUPnP());
  // A stored type outside the four shows as none; it is written back only when the user picks one.
  const int proxyType = settings.GetProxyType();
  FProxyType->button(proxyType <= pkHTTP ? proxyType : pkNone)->setChecked(true);
  FProxyHost->setText(QString::fromStdString(settings.GetProxyHost()));
  FProxyPort->setValue(settings.GetProxyPort());
  FProxyUsername->setText(QString::fromStdString(settings.GetProxyUsername()));
  FProxyPassword->setText(QString::fromStdString(settings.GetProxyPassword()));
  FProxyAccount->setChecked(!settings.GetProxyUsername().empty());
  FP2PProxy->setChecked(settings.GetP2PProxy());
  FDownloadPath->setText(QString::fromStdString(settings.GetDownloadPath()));
  FDeleteFiles->setChecked(settings.GetDeleteFiles());
  FConfirmDeletion->setChecked(settings.GetConfirmDeletion());
  FEnableDHT->setChecked(settings.GetEnableDHT());
  FDownloadsLimit->setValue(settings.GetDownloadsLimit());
  FDownloadSpeedLimit->setValue(settings.GetDownloadSpeedLimit() / SpeedUnit);
  FUploadSpeedLimit->setValue(settings.GetUploadSpeedLimit() / SpeedUnit);
  FPlayerAutoplay->setChecked(settings.GetPlayerAutoplay());
  AdjustProxySection();
  FLoaded = PageValues();
}

TfrSettings::TValues TfrSettings::PageValues() const {
  const bool account = FProxyAccount->isChecked();
  return TValues{FDeleteFiles->isChecked(),
                 FConfirmDeletion->isChecked(),
                 FDownloadPath->text().toStdString(),
                 static_cast<uint16_t>(FListenPort->value()),
                 FEnableDHT->isChecked(),
                 FEnableUPnP->isChecked(),
                 FDownloadsLimit->value(),
                 FDownloadSpeedLimit->value() * SpeedUnit,
                 FUploadSpeedLimit->value() * SpeedUnit,
                 FPlayerAutoplay->isChecked(),
                 static_cast<uint8_t>(FProxyType->checkedId()),
                 Trimmed(*FProxyHost),
                 static_cast<uint16_t>(FProxyPort->value()),
                 account ? Trimmed(*FProxyUsername) : std::string(),
                 account ? FProxyPassword->text().toStdString() : std::string(),
                 FP2PProxy->isChecked(),
                 Languages[FLanguage->checkedId()]};
}

std::vector<TfrSettings::TRefusal> TfrSettings::ApplySettings() {
  std::vector<TRefusal> refused;
  if (!FSettings) return refused;
  Core::ISettings& settings = *FSettings;
  const TValues page = PageValues();
  const auto apply = [&](auto TValues::*AField, auto ASet, const char* ARefused, QString AKept) {
    if (page.*AField == FLoaded.*AField) return;
    try {
      (settings.*ASet)(page.*AField);
    } catch (const Core::ESettingsException&) {
      refused.push_back({ARefused, std::move(AKept)});
    }
  };
  const char* const refusedValue = "Значение настройки не принято: %s";
  apply(&TValues::DownloadPath, &Core::ISettings::SetDownloadPath,
        "Папка загрузок должна быть указана полным путём. Оставлена прежняя папка: %s",
        QString::fromStdString(settings.GetDownloadPath()));
  apply(&TValues::DeleteFiles, &Core::ISettings::SetDeleteFiles, refusedValue, {});
  apply(&TValues::ConfirmDeletion, &Core::ISettings::SetConfirmDeletion, refusedValue, {});
  apply(&TValues::ListenPort, &Core::ISettings::SetListenPort, refusedValue, QString::number(page.ListenPort));
  apply(&TValues::EnableDHT, &Core::ISettings::SetEnableDHT, refusedValue, {});
  apply(&TValues::EnableUPnP, &Core::ISettings::SetEnableUPnP, refusedValue, {});
  apply(&TValues::DownloadsLimit, &Core::ISettings::SetDownloadsLimit, refusedValue, QString::number(page.DownloadsLimit));
  apply(&TValues::DownloadSpeedLimit, &Core::ISettings::SetDownloadSpeedLimit, refusedValue,
        QString::number(page.DownloadSpeedLimit));
  apply(&TValues::UploadSpeedLimit, &Core::ISettings::SetUploadSpeedLimit, refusedValue,
        QString::number(page.UploadSpeedLimit));
  apply(&TValues::PlayerAutoplay, &Core::ISettings::SetPlayerAutoplay, refusedValue, {});
  apply(&TValues::ProxyType, &Core::ISettings::SetProxyType, refusedValue, QString::number(page.ProxyType));
  apply(&TValues::ProxyHost, &Core::ISettings::SetProxyHost, refusedValue, QString::fromStdString(page.ProxyHost));
  apply(&TValues::ProxyPort, &Core::ISettings::SetProxyPort, refusedValue, QString::number(page.ProxyPort));
  apply(&TValues::ProxyUsername, &Core::ISettings::SetProxyUsername, refusedValue, {});
  apply(&TValues::ProxyPassword, &Core::ISettings::SetProxyPassword, refusedValue, {});
  apply(&TValues::P2PProxy, &Core::ISettings::SetP2PProxy, refusedValue, {});
  apply(&TValues::Language, &Core::ISettings::SetLanguage, refusedValue, QString::fromStdString(page.Language));
  FLoaded = page;
  return refused;
}

void TfrSettings::AdjustProxySection() {
  const int type = FProxyType->checkedId();
  const bool proxy = type != pkNone;
  FProxyAddressRow->setVisible(proxy);
  FProxyAccountRow->setVisible(proxy);
  FP2PProxy->setVisible(proxy);
  FProxyCredentialsRow->setVisible(proxy && FProxyAccount->isChecked());
  FProxyPassword->setVisible(type == pkSOCKS5 || type == pkHTTP);
}

void TfrSettings::ChooseFolder() {
  const QString folder = QFileDialog::getExistingDirectory(this, Tr("Папка загрузок"), FDownloadPath->text());
  if (!folder.isEmpty()) FDownloadPath->setText(folder);
}

}  // namespace Frames
