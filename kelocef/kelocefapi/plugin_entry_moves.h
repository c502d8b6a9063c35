#pragma once

#include <string>

// Small edits of a plugin's two value maps that the upgrades of older data are made
// of: a parameter that became a user-data entry, a renamed entry, a dropped one. They
// work on the maps directly, without descriptions or lock: the upgrades run on plugins
// that a reader has just made and not yet handed on.

namespace KeloCef {

class PluginRecord;

// U[key] = P[param] (inverted: see below), P[param] erased; false when there is no
// such parameter.
bool moveParamToUserData(PluginRecord &plugin, const std::string &param, const std::string &key, bool inverted);

// P[newName] = P[oldName] (inverted: see below), P[oldName] erased; false when absent.
bool renameParam(PluginRecord &plugin, const std::string &oldName, const std::string &newName, bool inverted);

// U[newKey] = U[oldKey], then the old key erased (equal keys therefore remove the
// entry); false when absent.
bool renameUserData(PluginRecord &plugin, const std::string &oldKey, const std::string &newKey);

// Erases the name from both maps.
void removePluginEntry(PluginRecord &plugin, const std::string &name);

// A texture slot whose value names the plugin's own frame texture (name + "/" +
// param) holds nothing worth keeping: only another texture is carried into U[key].
// The parameter itself stays, emptied. False when it is absent.
bool moveTextureParamToUserData(PluginRecord &plugin, const std::string &param, const std::string &key);

// U[key] (created empty when absent) is emptied when it names the plugin's own frame
// texture of param, so the frame set-up makes that texture afresh.
bool clearOwnTextureReference(PluginRecord &plugin, const std::string &param, const std::string &key);

// The inverted form of a switch: "0" for a non-zero integer, "1" for zero; false when
// the text does not read as an integer.
bool invertedSwitch(const std::string &text, std::string &out);

} // namespace KeloCef
