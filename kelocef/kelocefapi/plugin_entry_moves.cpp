/*
 * Edits a plugin's two value maps in place. Parameter moves and renames share one helper that
 * takes the text out of the source map before it writes, so both maps may be the same one; an
 * entry already under the destination name is overwritten. When the entry to move is absent, the
 * functions return false and leave the plugin unchanged.
 */
#include "kelocef/kelocefapi/plugin_entry_moves.h"

#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/value_text.h"

namespace KeloCef {

namespace {

// Moves the text of from[oldName] into to[newName]; an inverted switch that does not
// read is dropped with its old entry.
bool moveEntry(ValueMap &from, const std::string &oldName, ValueMap &to, const std::string &newName, bool inverted) {
  auto it = from.find(oldName);
  if (it == from.end()) return false;
  std::string text = it->second;
  // Erased before the write, so a rename to the same name keeps its entry instead of losing it.
  from.erase(it);
  if (!inverted)
    to[newName] = std::move(text);
  else if (std::string flipped; invertedSwitch(text, flipped))
    to[newName] = flipped;
  // True means the old entry existed, even when its switch text did not read and nothing was
  // written.
  return true;
}

} // namespace

bool invertedSwitch(const std::string &text, std::string &out) {
  int32_t value = 0;
  if (!readInt(text, value)) return false;
  out.assign(1, value != 0 ? '0' : '1');
  return true;
}

bool moveParamToUserData(PluginRecord &plugin, const std::string &param, const std::string &key, bool inverted) {
  return moveEntry(plugin.params, param, plugin.userData, key, inverted);
}

bool renameParam(PluginRecord &plugin, const std::string &oldName, const std::string &newName, bool inverted) {
  return moveEntry(plugin.params, oldName, plugin.params, newName, inverted);
}

bool renameUserData(PluginRecord &plugin, const std::string &oldKey, const std::string &newKey) {
  auto it = plugin.userData.find(oldKey);
  if (it == plugin.userData.end()) return false;
  const std::string text = it->second;
  plugin.userData[newKey] = text;
  plugin.userData.erase(oldKey);
  return true;
}

void removePluginEntry(PluginRecord &plugin, const std::string &name) {
  plugin.params.erase(name);
  plugin.userData.erase(name);
}

bool moveTextureParamToUserData(PluginRecord &plugin, const std::string &param, const std::string &key) {
  auto it = plugin.params.find(param);
  if (it == plugin.params.end()) return false;
  // For plugin "/M" and param "tex", the value "/M/tex" is not carried over but "/Wood" is; an
  // empty value also differs, and so empties U[key].
  if (it->second != plugin.name + "/" + param) plugin.userData[key] = it->second;
  it->second.clear();
  return true;
}

bool clearOwnTextureReference(PluginRecord &plugin, const std::string &param, const std::string &key) {
  std::string &value = plugin.userData[key];
  if (value == plugin.name + "/" + param) value.clear();
  return true;
}

} // namespace KeloCef
