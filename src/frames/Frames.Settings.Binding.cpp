/*
 * Links settings keys to form controls. Each Bind adds a link holding the key, a function that
 * shows a stored value in the control, a function that reads the control back as a setting value,
 * and how a refusal names its value. Load shows every link and then remembers what each control
 * reads; Apply writes only the links whose value changed since then. A refused write is collected
 * as a TRefusal and does not stop the rest. The lambdas hold references to the controls, so the
 * controls must outlive the binding.
 */
#include "Frames.Settings.Binding.h"

#include <algorithm>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>

namespace Frames {

namespace {

QString DisplayText(const Core::TSettingValue& AValue) {
  if (const auto* number = std::get_if<int64_t>(&AValue)) return QString::number(*number);
  if (const auto* text = std::get_if<std::string>(&AValue)) return QString::fromStdString(*text);
  // Any other value is taken as a bool.
  return std::get<bool>(AValue) ? "true" : "false";
}

// The index of AValue among AChoices; the first for a value not among them.
int ChoiceIndex(const std::vector<Core::TSettingValue>& AChoices, const Core::TSettingValue& AValue) {
  const auto found = std::find(AChoices.begin(), AChoices.end(), AValue);
  // For example, choices {a, b, c} with the value b give 1; an unknown value gives 0, so the first
  // choice shows.
  return found == AChoices.end() ? 0 : int(found - AChoices.begin());
}

}  // namespace

void TSettingsBinding::Bind(QCheckBox& ABox, const std::string& AKey) {
  // A check box's refusal never names a value.
  FLinks.push_back({AKey, [&ABox](const Core::TSettingValue& AValue) { ABox.setChecked(std::get<bool>(AValue)); },
                    [&ABox] { return Core::TSettingValue(ABox.isChecked()); }, {RefusedValue, TNamed::Nothing}, {}});
}

void TSettingsBinding::Bind(QSpinBox& ABox, const std::string& AKey, int AUnit) {
  FLinks.push_back(
      {AKey,
       [&ABox, AUnit](const Core::TSettingValue& AValue) {
         // A stored value beyond what the box holds shows clamped, and is written back only if the user edits it.
         const int64_t shown = std::get<int64_t>(AValue) / AUnit;
         ABox.setValue(static_cast<int>(std::clamp<int64_t>(shown, ABox.minimum(), ABox.maximum())));
       },
       [&ABox, AUnit] { return Core::TSettingValue(int64_t{ABox.value()} * AUnit); }, {RefusedValue, TNamed::Value}, {}});
}

void TSettingsBinding::Bind(QLineEdit& AEdit, const std::string& AKey, bool ATrim, TRefusalText ARefusal,
                            const QCheckBox* AOnlyWhen) {
  FLinks.push_back({AKey,
                    [&AEdit](const Core::TSettingValue& AValue) {
                      AEdit.setText(QString::fromStdString(std::get<std::string>(AValue)));
                    },
                    [&AEdit, ATrim, AOnlyWhen] {
                      // While the given check box is unchecked, the value is an empty string
                      // whatever the edit holds.
                      if (AOnlyWhen && !AOnlyWhen->isChecked()) return Core::TSettingValue(std::string());
                      return Core::TSettingValue((ATrim ? AEdit.text().trimmed() : AEdit.text()).toStdString());
                    },
                    ARefusal,
                    {}});
}

void TSettingsBinding::Bind(QButtonGroup& AGroup, const std::string& AKey, std::vector<Core::TSettingValue> AChoices) {
  FLinks.push_back({AKey,
                    [&AGroup, AChoices](const Core::TSettingValue& AValue) {
                      // The choice's index is used as the button id, so the group's ids must equal
                      // the indexes into AChoices.
                      AGroup.button(ChoiceIndex(AChoices, AValue))->setChecked(true);
                    },
                    [&AGroup, AChoices] { return AChoices.at(size_t(std::max(AGroup.checkedId(), 0))); },
                    {RefusedValue, TNamed::Value},
                    {}});
}

void TSettingsBinding::Bind(QComboBox& ABox, const std::string& AKey, std::vector<Core::TSettingValue> AChoices) {
  FLinks.push_back({AKey,
                    [&ABox, AChoices](const Core::TSettingValue& AValue) {
                      ABox.setCurrentIndex(ChoiceIndex(AChoices, AValue));
                    },
                    [&ABox, AChoices] { return AChoices.at(size_t(std::max(ABox.currentIndex(), 0))); },
                    {RefusedValue, TNamed::Value},
                    {}});
}

void TSettingsBinding::Load(const Core::ISettings& ASettings) {
  for (TLink& link : FLinks) link.Show(ASettings.GetValue(link.Key));
  // Read back only once all are shown: a control's value may depend on another (the account box).
  for (TLink& link : FLinks) link.Loaded = link.Value();
}

std::vector<TSettingsBinding::TRefusal> TSettingsBinding::Apply(Core::ISettings& ASettings) {
  std::vector<TRefusal> refused;
  for (TLink& link : FLinks) {
    const Core::TSettingValue value = link.Value();
    // A value unchanged since Load or the last Apply is not written again.
    if (value == link.Loaded) continue;
    // Updated before the write, so a refused value is not reported again on the next Apply unless
    // it changes.
    link.Loaded = value;
    try {
      ASettings.SetValue(link.Key, value);
    } catch (const Core::ESettingsException&) {
      QString argument;
      // Value names the refused value, Stored names what the settings hold after the refusal, and
      // Nothing leaves the argument empty.
      if (link.Refusal.Named == TNamed::Value) argument = DisplayText(value);
      if (link.Refusal.Named == TNamed::Stored) argument = DisplayText(ASettings.GetValue(link.Key));
      refused.push_back({link.Refusal.Russian, argument});
    }
  }
  return refused;
}

}  // namespace Frames
