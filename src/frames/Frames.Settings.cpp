/*
 * Builds the Settings page, a scroll area holding one column of titled sections. Each control is
 * made by a helper that records its Russian text in FTexts and is then bound to its setting key in
 * FBinding. Retranslate writes the translated texts and runs again on every language change.
 * LoadPage ticks the account box from the stored user name, then has the binding show the stored
 * values, and ApplySettings passes the binding's refusals up. AdjustProxySection shows or hides
 * the proxy rows whenever the type group or the account box changes.
 */
#include "Frames.Settings.h"

#include <random>
#include <tuple>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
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
// Factor between the speed boxes and the stored speeds: a box showing 250 stores 250000, and a
// stored 2500000 shows as 2500.
constexpr int SpeedUnit = 1000;

// These values are at once the radio ids RadioRow gives in order and the stored ProxyType values,
// so AdjustProxySection compares checkedId with them directly.
enum TProxyKind { pkNone = 0, pkSOCKS4 = 1, pkSOCKS5 = 2, pkHTTP = 3 };

// Made without a parent, the row only takes effect once it is added to a section's layout; with
// AParent it becomes that widget's own layout.
QHBoxLayout* Row(QWidget* AParent = nullptr) {
  auto* row = new QHBoxLayout(AParent);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  return row;
}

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

  // Section parents each new section to widget(), so every Section call must come after the
  // setWidget above.
  QWidget* section = Section("Язык интерфейса");
  FLanguage = RadioRow(section, {"По умолчанию", "Русский", "English"});
  // Choice i belongs to the radio with id i, in the order RadioRow numbered them.
  FBinding.Bind(*FLanguage, "Language", {std::string(), std::string("RU"), std::string("EN")});

  section = Section("Порт входящих соединений");
  auto* portRow = Row();
  FListenPort = Number(1024, 65535);
  portRow->addWidget(FListenPort);
  FRandomPort = Texted(new QPushButton(section), "Случайный");
  SetStyleClass(FRandomPort, "secondary");
  portRow->addWidget(FRandomPort);
  portRow->addStretch(1);
  static_cast<QVBoxLayout*>(section->layout())->addLayout(portRow);
  FBinding.Bind(*FListenPort, "ListenPort");
  FEnableUPnP = Check(section, "Включить переадресацию UPnP");
  FBinding.Bind(*FEnableUPnP, "EnableUPnP");
  // The random_device serves as the engine itself and draws a port from 1024 to 65534; the box
  // only holds it until ApplySettings writes it.
  connect(FRandomPort, &QPushButton::clicked, this, [this] {
    std::random_device seed;
    FListenPort->setValue(std::uniform_int_distribution<int>(1024, 65534)(seed));
  });

  section = Section("Прокси-сервер");
  FProxyType = RadioRow(section, {"Отсутствует", "SOCKS4", "SOCKS5", "HTTP"});
  // Listed in id order so that each radio's index in this list equals its TProxyKind value.
  FBinding.Bind(*FProxyType, "ProxyType", {int64_t{pkNone}, int64_t{pkSOCKS4}, int64_t{pkSOCKS5}, int64_t{pkHTTP}});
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
  FBinding.Bind(*FProxyHost, "ProxyHost", true);
  FBinding.Bind(*FProxyPort, "ProxyPort");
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
  // The account's name and password are kept only while the account box is ticked, and never shown in a notice.
  const TSettingsBinding::TRefusalText unnamed{TSettingsBinding::RefusedValue, TSettingsBinding::TNamed::Nothing};
  // With FProxyAccount as the condition, a cleared account box makes these two controls give empty
  // texts, so Apply stores an empty name and password.
  FBinding.Bind(*FProxyUsername, "ProxyUsername", true, unnamed, FProxyAccount);
  FBinding.Bind(*FProxyPassword, "ProxyPassword", false, unnamed, FProxyAccount);
  section->layout()->addWidget(FProxyCredentialsRow);
  FP2PProxy = Check(section, "Использовать прокси для P2P-соединений");
  FBinding.Bind(*FP2PProxy, "P2PProxy");
  // idToggled fires for the button turned off as well as the one turned on, so AdjustProxySection
  // may run twice per switch; it only reads state, so the repeat changes nothing.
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
  // TNamed::Stored makes the notice name the folder that was kept, not the rejected text.
  FBinding.Bind(*FDownloadPath, "DownloadPath", false,
                {"Папка загрузок должна быть указана полным путём. Оставлена прежняя папка: %s",
                 TSettingsBinding::TNamed::Stored});

  section = Section("Удаление файлов");
  FDeleteFiles = Check(section, "Удалять загруженные файлы вместе с загрузкой");
  FBinding.Bind(*FDeleteFiles, "DeleteFiles");
  FConfirmDeletion = Check(section, "Запрашивать подтверждение удаления загрузки");
  FBinding.Bind(*FConfirmDeletion, "ConfirmDeletion");

  section = Section("Bittorrent");
  FEnableDHT = Check(section, "Включить DHT-сеть");
  FBinding.Bind(*FEnableDHT, "EnableDHT");
  FEnableLocalDiscovery = Check(section, "Искать пиров в локальной сети");
  FBinding.Bind(*FEnableLocalDiscovery, "EnableLocalDiscovery");
  FEnableTcp = Check(section, "Соединяться с пирами по TCP");
  FBinding.Bind(*FEnableTcp, "EnableTcp");
  FEnableUtp = Check(section, "Соединяться с пирами по uTP");
  FBinding.Bind(*FEnableUtp, "EnableUtp");
  FEncryption = Choice(section, "Шифрование соединений с пирами",
                       {"Без шифрования", "Разрешено (сначала с шифрованием)", "Только с шифрованием"});
  // The combo's item indexes 0, 1 and 2 map to these stored values in the same order.
  FBinding.Bind(*FEncryption, "Encryption", {int64_t{0}, int64_t{1}, int64_t{2}});

  section = Section("Максимальное количество одновременных загрузок");
  auto* limitRow = Row();
  FDownloadsLimit = Number(1, 10);
  limitRow->addWidget(FDownloadsLimit);
  limitRow->addStretch(1);
  static_cast<QVBoxLayout*>(section->layout())->addLayout(limitRow);
  FBinding.Bind(*FDownloadsLimit, "DownloadsLimit");

  // SpeedRow assigns the new box through its reference argument, so the two Bind calls below must
  // come after both rows exist.
  SpeedRow(Section("Глобальное ограничение скорости загрузки (0 — без ограничения)"), FDownloadSpeedLimit);
  SpeedRow(Section("Глобальное ограничение скорости отдачи (0 — без ограничения)"), FUploadSpeedLimit);
  FBinding.Bind(*FDownloadSpeedLimit, "DownloadSpeedLimit", SpeedUnit);
  FBinding.Bind(*FUploadSpeedLimit, "UploadSpeedLimit", SpeedUnit);

  section = Section("Плеер");
  FPlayerAutoplay = Check(section, "Включить автоматическое последовательное воспроизведение треков");
  FBinding.Bind(*FPlayerAutoplay, "PlayerAutoplay");
  // The languages a file's tracks are picked by, as codes or names in order ("rus, eng").
  for (auto [edit, key, title, prompt] :
       {std::tuple{&FAudioLanguages, "PreferredAudioLanguages", "Предпочитаемые языки звука",
                   "Как в интерфейсе; например: rus, eng"},
        std::tuple{&FSubtitleLanguages, "PreferredSubtitleLanguages", "Предпочитаемые языки субтитров",
                   "Без субтитров; например: eng"}}) {
    // edit points at a member pointer, so assigning *edit fills FAudioLanguages and then
    // FSubtitleLanguages; the prompt becomes the edit's placeholder when Retranslate runs.
    section->layout()->addWidget(Texted(new QLabel(section), title));
    *edit = Texted(new QLineEdit(section), prompt);
    section->layout()->addWidget(*edit);
    FBinding.Bind(**edit, key, true);
  }
  // Where other players find the links the menus copy; read at the next start.
  section = Section("Ссылки на поток для других проигрывателей");
  section->layout()->addWidget(Texted(new QLabel(section), "Адрес сервера (после перезапуска программы)"));
  FStreamAddress = Texted(new QLineEdit(section), "127.0.0.1 — только этот компьютер; 0.0.0.0 — все сети");
  section->layout()->addWidget(FStreamAddress);
  FBinding.Bind(*FStreamAddress, "StreamAddress", true);
  // The stretch keeps the sections packed at the top when the page is taller than the column.
  FColumn->addStretch(1);

  // No control has text until this first Retranslate. With radio 0 (pkNone) checked,
  // AdjustProxySection hides the proxy rows until LoadPage shows the stored type.
  Retranslate();
  AdjustProxySection();
}

// Only records the control with its Russian text and returns it for chaining; the text appears
// when Retranslate runs.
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

// Ids count up from 0 in the order of ATexts. Checking button 0 means checkedId has a value before
// any settings are loaded.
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

QComboBox* TfrSettings::Choice(QWidget* ASection, const char* ATitle, std::initializer_list<const char*> AItems) {
  auto* row = Row();
  row->addWidget(Texted(new QLabel(ASection), ATitle));
  auto* combo = new QComboBox(ASection);
  for (const char* item : AItems) {
    // count() is read before addItem, so it is the index the new item will get, which Retranslate
    // later passes to setItemText.
    FTexts.push_back({combo, item, combo->count()});
    combo->addItem(item);
  }
  row->addWidget(combo);
  row->addStretch(1);
  static_cast<QVBoxLayout*>(ASection->layout())->addLayout(row);
  return combo;
}

// Made without a parent; it is reparented when its row is added to a section. Hiding group
// separators shows 65535 with no digit grouping.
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
  // The range is in box units, so the top, 1000000, is stored as 1000000000 bytes per second.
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
    // Each control type takes the translation differently: a label's text, a button's text, a line
    // edit's placeholder, or one combo item picked by Item.
    const QString translated = Tr(text.Russian);
    // Button texts need && for a literal &, and a label shows && as two characters, so the pair is
    // collapsed to a single & for labels.
    if (auto* label = qobject_cast<QLabel*>(text.Control))
      label->setText(QString(translated).replace("&&", "&"));
    else if (auto* button = qobject_cast<QAbstractButton*>(text.Control))
      button->setText(translated);
    else if (auto* edit = qobject_cast<QLineEdit*>(text.Control))
      edit->setPlaceholderText(translated);
    else if (auto* combo = qobject_cast<QComboBox*>(text.Control))
      combo->setItemText(text.Item, translated);
  }
}

// The page's texts are rebuilt before the base class handles the event.
void TfrSettings::changeEvent(QEvent* AEvent) {
  if (AEvent->type() == QEvent::LanguageChange) Retranslate();
  QScrollArea::changeEvent(AEvent);
}

void TfrSettings::SetSettings(Core::ISettingsPtr AValue) {
  FSettings = std::move(AValue);
  LoadPage();
}

void TfrSettings::RefreshInfo() { LoadPage(); }

// Without settings the page keeps whatever it shows; ApplySettings likewise returns no refusals.
void TfrSettings::LoadPage() {
  if (!FSettings) return;
  // The account box is no setting of its own: an account is there when a user name is.
  FProxyAccount->setChecked(!FSettings->GetProxyUsername().empty());
  FBinding.Load(*FSettings);
  AdjustProxySection();
}

std::vector<TfrSettings::TRefusal> TfrSettings::ApplySettings() {
  if (!FSettings) return {};
  return FBinding.Apply(*FSettings);
}

// The address, account and P2P rows need any proxy at all. The credentials row also needs the
// account box, and the password field appears only for SOCKS5 and HTTP.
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
  // The dialog opens at the current path. A cancelled dialog returns an empty string, which leaves
  // the field as it was.
  if (!folder.isEmpty()) FDownloadPath->setText(folder);
}

}  // namespace Frames
