#pragma once

#include <cstdint>

// Plugins stored by older releases brought to the current descriptions, in place,
// right after a reader has made and filled them.

namespace KeloCef {

class PluginContainer;
class PluginRecord;

// The former maker's fresnel texture becomes a "TexFresnel" whatever the version;
// data of version 7 or lower then gets the rule of its class. False when owner or
// plugin is null, or a required step failed ("Failed to set Class::entry" on the
// debugger output; the steps done before stay done).
bool upgradeLegacyPlugin(PluginContainer *owner, PluginRecord *plugin, int32_t version);

} // namespace KeloCef
