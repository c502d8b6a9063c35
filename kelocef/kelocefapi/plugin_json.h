#pragma once

#include <string>

#include "utils/json_string.h"

// The JSON text of plugins as the interface application and the host read it: one
// object per plugin, members "name", "class", "type", "version", "params", "userData"
// in that order, no white space. Written by hand because the escaping is fixed:
// \b \t \n \f \r \" \\ and \u00XX for the other bytes below 0x20; "/", 0x7F and UTF-8
// bytes are copied unchanged.

namespace KeloCef {

class PluginRecord;

using KUtils::appendJsonString;
void appendPluginJSON(std::string &out, const PluginRecord &plugin, int version);

} // namespace KeloCef
