/*
 * Writes a plugin record as one compact JSON object, appending to the caller's string so that text
 * already in it is kept.
 */
#include "kelocef/kelocefapi/plugin_json.h"

#include "kelocef/kelocefapi/plugin_record.h"

namespace KeloCef {

namespace {

// Values are written as JSON strings whatever they hold, so the text 5 becomes "5"; an empty map
// gives {}.
void appendObject(std::string &out, const ValueMap &values) {
  out += '{';
  bool first = true;
  for (const auto &[key, value] : values) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, value);
  }
  out += '}';
}

} // namespace

void appendPluginJSON(std::string &out, const PluginRecord &plugin, int version) {
  out += "{\"name\":";
  appendJsonString(out, plugin.name);
  out += ",\"class\":";
  appendJsonString(out, plugin.className);
  out += ",\"type\":";
  appendJsonString(out, plugin.type);
  out += ",\"version\":";
  out += std::to_string(version);
  out += ",\"params\":";
  appendObject(out, plugin.params);
  out += ",\"userData\":";
  appendObject(out, plugin.userData);
  out += '}';
}

} // namespace KeloCef
