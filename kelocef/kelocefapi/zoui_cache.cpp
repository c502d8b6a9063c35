#include "kelocef/kelocefapi/zoui_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "utils/file_replacement.h"
#include "utils/file_stream.h"

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/file_lookup.h"

namespace KeloCef {

namespace {

struct CachePath {
  std::mutex mutex;
  std::string file;
  bool set = false;
};

// Never destroyed, like the manager that reads it: the bridge's threads may still ask for
// the path while the process exits.
CachePath &cachePath() {
  static CachePath *path = new CachePath;
  return *path;
}

} // namespace

void ZouiCache::setPath(const std::string &fileName) {
  CachePath &cache = cachePath();
  std::lock_guard<std::mutex> guard(cache.mutex);
  if (cache.set) return;
  cache.set = true;
  cache.file = fileName;
  const std::string folder = folderOf(fileName);
  if (!folder.empty()) makeFolders(folder);
}

std::string ZouiCache::path() {
  CachePath &cache = cachePath();
  std::lock_guard<std::mutex> guard(cache.mutex);
  return cache.file;
}

ZouiCache::ZouiCache(std::string fileName) : file_(std::move(fileName)) {}

bool ZouiCache::load() {
  if (file_.empty()) return false;
  std::string text;
  // A file that is not there yet, or empty, is an empty document; one that is there but
  // cannot be read is no document (a save would replace what others keep in it).
  struct stat info;
  if (!readWholeFile(file_, text) && !(stat(file_.c_str(), &info) != 0 && errno == ENOENT)) return false;
  if (text.empty()) text = "{}";
  picojson::value document;
  std::string error;
  try {
    picojson::parse(document, text.begin(), text.end(), &error);
  } catch (const std::exception &) {
    return false; // a number beyond a double's range
  }
  if (!error.empty() || !document.is<picojson::object>()) return false;
  document_ = std::move(document);
  return true;
}

bool ZouiCache::save() {
  // The interface application reads the same file: it is replaced whole, never seen half
  // written.
  const std::string text = document_.serialize();
  PFileStream stream;
  KUtils::FileReplacement replacement;
  if (replacement.open(file_.c_str(), stream) != 0) return false;
  int written = 0;
  const bool wrote = stream.write(text.data(), static_cast<int>(text.size()), &written) == 0 &&
                     written == static_cast<int>(text.size());
  const bool closed = stream.close() == 0;
  if (!wrote || !closed) {
    replacement.discard();
    return false;
  }
  return replacement.commit() == 0;
}

bool ZouiCache::get(const std::string &key, picojson::value &value) {
  if (!load()) return false;
  const picojson::object &members = document_.get<picojson::object>();
  auto it = members.find(key);
  if (it != members.end()) value = it->second;
  return true;
}

bool ZouiCache::hold(std::string &reason) {
  if (lock_.held()) return true;
  if (file_.empty()) {
    reason = "no cache file";
    return false;
  }
  // The folder is made at start-up; a missing one is not made again here.
  return lock_.take(folderOf(file_), false, reason);
}

bool ZouiCache::set(const std::string &key, const picojson::value &value) {
  // Held from the read to the write, unless the caller holds it already.
  const bool heldBefore = lock_.held();
  std::string reason;
  if (!heldBefore && !hold(reason)) {
    debugLine("The cache file \"" + file_ + "\" is not written: " + reason);
    return false;
  }
  // Read again first, so members others wrote in the meantime stay.
  bool written = load();
  if (written) {
    document_.get<picojson::object>()[key] = value;
    written = save();
  }
  if (!heldBefore) lock_.release();
  return written;
}

std::string userCacheFolder(const std::string &hostAppName) {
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
