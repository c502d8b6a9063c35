#pragma once

#include <set>
#include <string>

// Merging the plugins that a reader has built in a scratch scene into a target.

namespace KeloCef {

class PluginContainer;
class Scene;

// Moves every plugin of source into target and empties source. Without update a
// top-level plugin whose name the target holds is first renamed in the source to the
// target's unique name (rootName follows when it named it); with update a same-named
// plugin of the target of the same class lends the entries that the source plugin
// lacks, and one of another class is deleted. The top-level names stored go into names
// when given. False, with the target untouched, when a rename fails.
bool mergeLoadedPlugins(PluginContainer &target, Scene &source, std::string &rootName, std::set<std::string> *names,
                        bool update);

// The one name of the set that no other member refers to, when it can be found.
bool findRootPlugin(PluginContainer &container, const std::set<std::string> &names, std::string &out);

} // namespace KeloCef
