#pragma once

#include <string>

#include <picojson.h>

#include "kelocef/kelocefapi/folder_lock.h"

// The interface's cache file in the per-user cache folder. Start-up records its name
// once; nothing reads it at start-up.
namespace KeloCef {

class ZouiCache {
public:
  // Records the file name (only the first call counts) and creates its folder.
  static void setPath(const std::string &fileName);
  static std::string path();

  // The document of one cache file: a JSON object whose members belong to several
  // owners (the interface application writes the same file, and so do the other hosts
  // running at once), so each get and set reads the file again and a set writes the whole
  // document back. The hosts' changes take turns: a set holds the file's folder (a lock
  // between threads and processes) from its read to its write, so that none replaces what
  // another wrote meanwhile.
  explicit ZouiCache(std::string fileName);

  // Holds the file's folder until the object goes, for a change of several steps (a get,
  // then a set made from what it read). False, with the reason, when it cannot be had.
  bool hold(std::string &reason);
  // A missing or empty file is an empty object; false for a file that does not parse
  // or whose top level is not an object (and for no file name).
  bool load();
  // The file replaced whole (a temporary file beside it, then a rename).
  bool save();
  // True also when the key is absent (value untouched then).
  bool get(const std::string &key, picojson::value &value);
  // Stores the member and writes the file; false when either fails.
  bool set(const std::string &key, const picojson::value &value);

private:
  std::string file_;
  FolderLock lock_;
  picojson::value document_{picojson::object()};
};

// $XDG_DATA_HOME (else $HOME/.local/share) + "/Marvane/" + host name + "/cache";
// empty when neither variable is set.
std::string userCacheFolder(const std::string &hostAppName);

} // namespace KeloCef
