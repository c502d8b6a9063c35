#pragma once

#include <cstdint>

#include "kelocef/kelocefapi/xml_scene_reader.h"

// Renames and moves that only documents of older data versions need, before the
// general upgrade of stored plugins runs.

namespace KeloCef {

class PluginRecord;

// Applies the document-version rules of the plugin's class (some read the document's
// own "keloplugin" element), then upgradeLegacyPlugin, whose result is returned; on
// false "Trouble upgrading from xml for " and the name go to the debugger output.
bool upgradeXmlPlugin(PluginRecord &plugin, int32_t version, const XmlNode *keloplugin);

} // namespace KeloCef
