#pragma once

#include <map>
#include <string>

// Plugins made from their class's description: a free name, the class's type, the
// described defaults, and for three material classes the companion plugins they need.

namespace KeloCef {

class PluginContainer;

// wanted (or "/" + className when empty), "/" put in front when missing; while the
// container holds that name, the base followed by 1, 2, 3 ...
std::string uniquePluginName(const std::string &className, const std::string &wanted, PluginContainer &container);

// An empty plugin of a described class under its unique name (no entries set).
bool makePluginFromDescription(const std::string &className, const std::string &wanted, bool noExport,
                               PluginContainer &container, std::string &finalName);

// As makePluginFromDescription, with every described entry set to its default and the
// frame textures built; the class must have a "params" object.
bool createPluginWithDefaults(const std::string &className, const std::string &wanted, bool noExport,
                              PluginContainer &container, std::string &finalName);

// As createPluginWithDefaults, and for "MtlZELTRA", "MtlSingleBRDF" and
// "BRDFReflection" their companions unless withoutChildren.
bool createPluginOfClass(const std::string &className, const std::string &wanted, bool noExport,
                         PluginContainer &container, std::string &finalName, bool withoutChildren);

// The class's prototype as compact JSON; false when the class is not described.
bool getPluginPrototype(const std::string &className, std::string &json);

// Rewrites the references of every plugin of the container for each old -> new pair,
// in the order of the old names.
void applyPluginRenames(const std::map<std::string, std::string> &renames, PluginContainer &container);

} // namespace KeloCef
