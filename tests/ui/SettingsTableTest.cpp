// A setting added as rows of a table and nothing else: read from the file, written in its place, shown in and
// taken from its control, and put into effect through its hook when it acts at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QLineEdit>
#include <QSpinBox>

#include "Core.Settings.h"
#include "Frames.Settings.Binding.h"
#include "TestSupport.h"

namespace {

using Core::TSettingEffect;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

const Core::TSettingsTable Table = {
    {"Muted", false, 0, 0, false, TSettingEffect::AtOnce, "Sound"},
    {"Volume", int64_t{50}, 0, 100, false, TSettingEffect::AtOnce, "Sound"},
    {"Nickname", std::string("guest"), 0, 0, false, TSettingEffect::NextStart},
};

TEST(SettingsTableTest, NewRowsLoadSaveBindAndApply) {
  TestSupport::TTempDir dir;
  const std::string file = (dir.Path() / "settings.json").string();
  WriteFile(file, "{\"Volume\":\"70\",\"Nickname\":\"Вася\"}");
  Core::TSettings settings(file, Table);
  EXPECT_EQ(settings.Get<int>("Volume"), 70);
  EXPECT_EQ(settings.Get<std::string>("Nickname"), "Вася");
  EXPECT_FALSE(settings.Get<bool>("Muted"));

  std::vector<std::string> applied;
  const Core::TSettingsHooks hooks(Table, {{"Sound", [&](const Core::ISettings& ASettings) {
                                              applied.push_back(std::to_string(ASettings.Get<int>("Volume")) +
                                                                (ASettings.Get<bool>("Muted") ? " muted" : ""));
                                            }}});
  hooks.ApplyAll(settings);
  settings.SetOnUpdate([&](Core::ISettings& ASettings, const std::string& AKey) { hooks.Changed(ASettings, AKey); });

  QCheckBox muted;
  QSpinBox volume;
  volume.setRange(0, 200);
  QLineEdit nickname;
  Frames::TSettingsBinding binding;
  binding.Bind(muted, "Muted");
  binding.Bind(volume, "Volume");
  binding.Bind(nickname, "Nickname", true);
  binding.Load(settings);
  EXPECT_FALSE(muted.isChecked());
  EXPECT_EQ(volume.value(), 70);
  EXPECT_EQ(nickname.text(), QString::fromUtf8("Вася"));

  // Unchanged controls write nothing; changed ones write their settings, and an at-once one runs its hook.
  EXPECT_TRUE(binding.Apply(settings).empty());
  EXPECT_EQ(applied, std::vector<std::string>{"70"});
  muted.setChecked(true);
  nickname.setText("  host ");
  EXPECT_TRUE(binding.Apply(settings).empty());
  EXPECT_EQ(ReadFile(file), "{\"Muted\":\"True\",\"Volume\":\"70\",\"Nickname\":\"host\"}");
  EXPECT_EQ(applied, (std::vector<std::string>{"70", "70 muted"}));

  // A value out of the row's range is refused with the value named, and the others still go in.
  volume.setValue(150);
  muted.setChecked(false);
  const std::vector<Frames::TSettingsBinding::TRefusal> refused = binding.Apply(settings);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_STREQ(refused[0].Russian, Frames::TSettingsBinding::RefusedValue);
  EXPECT_EQ(refused[0].Argument, "150");
  EXPECT_EQ(settings.Get<int>("Volume"), 70);
  EXPECT_EQ(applied.back(), "70");

  // Read back at the next start; a value out of range there takes the default and is named.
  EXPECT_EQ(Core::TSettings(file, Table).Get<std::string>("Nickname"), "host");
  WriteFile(file, "{\"Volume\":\"101\"}");
  const Core::TSettings replaced(file, Table);
  EXPECT_EQ(replaced.GetReplacedValues(), std::vector<std::string>{"Volume"});
  EXPECT_EQ(replaced.Get<int>("Volume"), 50);
}

// A row naming a hook that nobody gives would never act: the hooks refuse to start so.
TEST(SettingsTableTest, AHookNamedButNotGivenIsRefused) {
  EXPECT_THROW(Core::TSettingsHooks(Table, {}), Core::ESettingsException);
  const TestSupport::TTempDir dir;
  Core::TSettings settings((dir.Path() / "settings.json").string(), Table);
  EXPECT_THROW(settings.GetValue("Unknown"), Core::ESettingsException);
  EXPECT_THROW(settings.SetValue("Volume", std::string("loud")), Core::ESettingsException);
}

}  // namespace
