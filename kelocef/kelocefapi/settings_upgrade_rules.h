#pragma once

#include <string>

// The upgrade rules of the settings, camera, output, light and frame-buffer channel
// classes for data of version 7 or lower: old defaults reset to the current ones, old
// parameters dropped, values that moved carried into their new entries.

namespace KeloCef {

class PluginContainer;
class PluginRecord;

using SettingsUpgradeRule = bool (*)(PluginContainer &owner, PluginRecord &plugin);

// The rule of the class; null for a class without one.
SettingsUpgradeRule findSettingsUpgradeRule(const std::string &className);

// The render-element switch that replaces an old frame-buffer channel name; null for
// a name the table does not hold.
const char *channelSwitch(const std::string &channelName);

} // namespace KeloCef
