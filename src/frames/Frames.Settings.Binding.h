#pragma once
// Links controls to settings of the table, one call per control: each link shows the stored value in its
// control and gives the control's value back in the setting's type. Apply writes only the settings whose
// controls changed since the last Load, each on its own, so a control that cannot show a stored value (a port
// below its range, a limit between two steps) leaves that value alone.

#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "Core.Settings.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace Frames {

class TSettingsBinding {
public:
  // A change the settings did not take: the control keeps the stored value and the window tells why.
  struct TRefusal {
    const char* Russian;  // "%s" stands for Argument
    QString Argument;
  };
  // What a refusal's notice names: nothing, the value the control gave, or the value kept.
  enum class TNamed { Nothing, Value, Stored };
  struct TRefusalText {
    const char* Russian;
    TNamed Named;
  };
  static constexpr const char* RefusedValue = "Значение настройки не принято: %s";

  // A flag.
  void Bind(QCheckBox& ABox, const std::string& AKey);
  // An integer; the box shows it in AUnit (a speed in KB/s, stored in bytes per second).
  void Bind(QSpinBox& ABox, const std::string& AKey, int AUnit = 1);
  // A text, trimmed when ATrim; with AOnlyWhen, an empty text while that box is clear.
  void Bind(QLineEdit& AEdit, const std::string& AKey, bool ATrim, TRefusalText ARefusal = {RefusedValue, TNamed::Value},
            const QCheckBox* AOnlyWhen = nullptr);
  // One of AChoices, the button with its index checked; a stored value not among them checks the first.
  void Bind(QButtonGroup& AGroup, const std::string& AKey, std::vector<Core::TSettingValue> AChoices);
  // The same as a combo box's items.
  void Bind(QComboBox& ABox, const std::string& AKey, std::vector<Core::TSettingValue> AChoices);

  // Shows the stored values in the controls and remembers what the controls then give.
  void Load(const Core::ISettings& ASettings);
  // Writes every setting whose control changed since Load, each on its own: one refused keeps none of the
  // others out.
  std::vector<TRefusal> Apply(Core::ISettings& ASettings);

private:
  struct TLink {
    std::string Key;
    std::function<void(const Core::TSettingValue&)> Show;
    std::function<Core::TSettingValue()> Value;
    TRefusalText Refusal;
    Core::TSettingValue Loaded;
  };
  std::vector<TLink> FLinks;
};

}  // namespace Frames
