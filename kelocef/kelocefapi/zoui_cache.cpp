#include "kelocef/kelocefapi/zoui_cache.h"

#include <mutex>

#include "kelocef/kelocefapi/file_lookup.h"

namespace KeloCef {

namespace {
std::mutex cacheMutex;
std::string cacheFile;
bool cacheFileSet = false;
} // namespace

void ZouiCache::setPath(const std::string &fileName)
{
    std::lock_guard<std::mutex> guard(cacheMutex);
    if (cacheFileSet)
        return;
    cacheFileSet = true;
    cacheFile = fileName;
    const std::string folder = folderOf(fileName);
    if (!folder.empty())
        makeFolders(folder);
}

std::string ZouiCache::path()
{
    std::lock_guard<std::mutex> guard(cacheMutex);
    return cacheFile;
}

std::string userCacheFolder(const std::string &hostAppName)
{
    std::string base;
    std::string value;
    if (getEnvironmentVariable("XDG_DATA_HOME", value) && !value.empty())
        base = value;
    else if (getEnvironmentVariable("HOME", value) && !value.empty())
        base = value + "/.local/share";
    else
        return std::string();
    return base + "/Marvane/" + hostAppName + "/cache";
}

} // namespace KeloCef
