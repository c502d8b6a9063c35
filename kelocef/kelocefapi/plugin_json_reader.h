#pragma once

#include <mutex>
#include <string>

// Reading plugins back from their JSON text (one object, or an array of objects) into a
// scene: new plugins, or updates of plugins the scene holds.
namespace KeloCef {

class PluginContainer;

// Builds the plugins in the process's JSON helper scene, then merges them into target.
// out: the main name (the merged plugin no other refers to) or an error text; a syntax
// error leaves it unchanged and goes to the debug sink. The caller holds
// jsonHelperGuard() and then target's lock for the whole read.
bool parsePluginJson(const std::string &json, bool createIfMissing, bool noExport, PluginContainer &target,
                     std::string &out, bool update);

// Reads overlapping in time would share the one helper scene: each read holds this for
// its whole length, taken before the target's lock.
std::mutex &jsonHelperGuard();

} // namespace KeloCef
