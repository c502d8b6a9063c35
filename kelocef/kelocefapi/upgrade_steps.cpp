/*
 * Sets and reads single typed entries of a plugin record, among its parameters or its user data as
 * the flag says. The setters report a refused value through failedSet, and runSteps applies a
 * table of such settings through them.
 */
#include "kelocef/kelocefapi/upgrade_steps.h"

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_record.h"

namespace KeloCef {

// Always false, so that a setter can end in "|| failedSet(...)": the line is written only when the
// set fails, and the setter then returns false.
bool failedSet(const PluginRecord &plugin, const std::string &entry) {
  debugLine("Failed to set " + plugin.className + "::" + entry);
  return false;
}

bool setInteger(PluginRecord &plugin, const std::string &entry, int32_t value, bool userData) {
  return plugin.setInt(entry, value, userData) || failedSet(plugin, entry);
}

bool setFloat(PluginRecord &plugin, const std::string &entry, float value, bool userData) {
  return plugin.setFloat(entry, value, userData) || failedSet(plugin, entry);
}

bool setBool(PluginRecord &plugin, const std::string &entry, bool value, bool userData) {
  return plugin.setBool(entry, value, userData) || failedSet(plugin, entry);
}

bool setColor(PluginRecord &plugin, const std::string &entry, const float rgb[3], bool userData) {
  return plugin.setColor(entry, rgb, userData) || failedSet(plugin, entry);
}

bool setString(PluginRecord &plugin, const std::string &entry, const std::string &value, bool userData) {
  return plugin.setString(entry, value, userData) || failedSet(plugin, entry);
}

bool setStringList(PluginRecord &plugin, const std::string &entry, const std::vector<std::string> &items,
                   bool userData) {
  return plugin.setList(entry, items, userData) || failedSet(plugin, entry);
}

// Stops at the first step that fails and does not undo the earlier ones, so a false result can
// leave the plugin partly changed. An empty table succeeds.
bool runSteps(PluginRecord &plugin, const SetStep *steps, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const SetStep &step = steps[i];
    bool done = false;
    switch (step.kind) {
    case StepKind::Integer:
      done = setInteger(plugin, step.entry, static_cast<int32_t>(step.value), step.userData);
      break;
    case StepKind::Float: done = setFloat(plugin, step.entry, static_cast<float>(step.value), step.userData); break;
    case StepKind::Bool: done = setBool(plugin, step.entry, step.value != 0, step.userData); break;
    }
    if (!done) return false;
  }
  return true;
}

// The result of getInt is ignored: value starts as the fallback, which is returned if getInt
// leaves it alone.
int32_t readInteger(const PluginRecord &plugin, const std::string &entry, int32_t fallback, bool userData) {
  int32_t value = fallback;
  plugin.getInt(entry, value, userData);
  return value;
}

float readFloat(const PluginRecord &plugin, const std::string &entry, float fallback, bool userData) {
  float value = fallback;
  plugin.getFloat(entry, value, userData);
  return value;
}

} // namespace KeloCef
