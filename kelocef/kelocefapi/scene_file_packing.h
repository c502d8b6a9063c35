#pragma once

#include <set>
#include <string>
#include <vector>

// The files a material or a whole scene names (textures and other files in its string
// values), gathered to ship with it: listed, copied into a "maps" folder beside a
// written material, or packed into a ZIP archive by an external archiver.

namespace KeloCef {

class PluginContainer;

// The string values of the plugin's reference closure (every plugin without a name):
// the candidate file names.
void collectStringValues(PluginContainer &container, std::set<std::string> &out, const std::string *pluginName);

// Replaces out with the paths the container's findFile resolves from the candidates,
// each once, in byte order.
void findFiles(PluginContainer &container, std::vector<std::string> &out, const std::string *pluginName);

// Writes the material of that name to path and copies its files into "maps" beside it;
// the file values are written as "./maps/" and the copy's name. Two files of one name
// from different folders get distinct copies ("wood_1.png"). False for a name shorter
// than two bytes, a maps folder that cannot be made, or a file that cannot be written.
bool packMaterial(PluginContainer &container, const std::string &pluginName, const std::string &path,
                  const std::string *preview);

// Removes the temporary folders of packs of this user that ended without removing theirs
// (a host killed outright) and whose archiver has ended too, each named on the debugger
// output. Every pack does it first, and so does the bridge's start.
void sweepLeftPackFolders();

// Packs the files (the scene's found files when the list is empty) and the extra file
// into a ZIP archive at archivePath (".zip" appended unless it ends so) by running the
// archiver as [archiver, "a", "-tzip", temporary archive, "--", files...] without a
// shell, then moving the archive into place. A file whose name another one took is
// packed as "name_1.ext" (and so on). True when the archive was made; what failed goes
// to the debugger output.
bool packScene(PluginContainer &container, const std::string &archiver, const std::string &archivePath,
               const std::string &extraFile, const std::vector<std::string> &files);

} // namespace KeloCef
