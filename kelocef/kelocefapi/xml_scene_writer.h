#pragma once

#include <map>
#include <string>
#include <vector>

// Plugins of a scene stored as a material (.klmat) or render-option (.klopt) document:
// each plugin an "Asset" after the Assets of every plugin it refers to, its described
// entries as structured values (colours as r/g/b, vectors, matrices, lists of entries),
// one tab of indentation per level.

namespace KeloCef {

class PluginContainer;
class PluginRecord;

// Where the files of a packed material went: found path -> file name in the maps
// folder (a name taken by another file gets a number).
using MapsNames = std::map<std::string, std::string>;

// Writes the plugins (each once, referenced plugins first) under a root element of that
// name. The caller holds the container's lock from the lookup of the plugins on. preview: text of a "preview" element
// in the last Asset. mapsFolder: when given, every file value the container finds is written as mapsFolder + "/" + its
// name in mapsNames (its own file name when absent). False when the file cannot be written.
bool saveXmlFile(PluginContainer &container, const std::vector<PluginRecord *> &plugins, const std::string &path,
                 const std::string &rootName, const std::string *preview, const std::string *mapsFolder,
                 const MapsNames *mapsNames = nullptr);

} // namespace KeloCef
