#pragma once

#include <string>

// The interface's cache file in the per-user cache folder. Start-up records its name
// once; nothing reads it at start-up.
namespace KeloCef {

class ZouiCache {
public:
    // Records the file name (only the first call counts) and creates its folder.
    static void setPath(const std::string &fileName);
    static std::string path();
};

// $XDG_DATA_HOME (else $HOME/.local/share) + "/Marvane/" + host name + "/cache";
// empty when neither variable is set.
std::string userCacheFolder(const std::string &hostAppName);

} // namespace KeloCef
