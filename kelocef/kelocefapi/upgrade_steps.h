#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The steps the upgrade rules of stored plugins are made of: typed sets that check the
// entry's description and name a failure ("Failed to set Class::entry" on the debugger
// output), and tables of such sets run top to bottom until one fails.

namespace KeloCef {

class PluginRecord;

enum class StepKind { Integer, Float, Bool };

// One set of a table: a number written as an integer, a single-precision float or a
// bool, into a parameter or a user-data entry.
struct SetStep {
  const char *entry;
  StepKind kind;
  double value;
  bool userData = false;
};

// The failure message; false.
bool failedSet(const PluginRecord &plugin, const std::string &entry);

// Typed sets that report their failure.
bool setInteger(PluginRecord &plugin, const std::string &entry, int32_t value, bool userData = false);
bool setFloat(PluginRecord &plugin, const std::string &entry, float value, bool userData = false);
bool setBool(PluginRecord &plugin, const std::string &entry, bool value, bool userData = false);
bool setColor(PluginRecord &plugin, const std::string &entry, const float rgb[3], bool userData = false);
bool setString(PluginRecord &plugin, const std::string &entry, const std::string &value, bool userData = false);
bool setStringList(PluginRecord &plugin, const std::string &entry, const std::vector<std::string> &items,
                   bool userData = false);

// Runs the sets in order; false at the first that fails (the ones before stay done).
bool runSteps(PluginRecord &plugin, const SetStep *steps, size_t count);
template <size_t N> bool runSteps(PluginRecord &plugin, const SetStep (&steps)[N]) {
  return runSteps(plugin, steps, N);
}

// Typed reads: the default when the entry is absent, undescribed or does not read.
int32_t readInteger(const PluginRecord &plugin, const std::string &entry, int32_t fallback, bool userData = false);
float readFloat(const PluginRecord &plugin, const std::string &entry, float fallback, bool userData = false);

} // namespace KeloCef
