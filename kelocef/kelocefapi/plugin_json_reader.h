#pragma once

#include <mutex>
#include <string>

// Reading plugins back from their JSON text (one object, or an array of objects) into a
// scene: new plugins, or updates of plugins the scene holds.
namespace KeloCef {

class PluginContainer;

// Builds the plugins in a helper scene of the read's own, then merges them into target.
// out: the main name (the merged plugin no other refers to) or an error text; a syntax
// error also goes to the debug sink. The caller holds target's lock
// for the whole read.
bool parsePluginJson(const std::string &json, bool createIfMissing, bool noExport, PluginContainer &target,
                     std::string &out, bool update);

} // namespace KeloCef
