#pragma once

#include <string>

#include <picojson.h>

// The interface's cache file in the per-user cache folder. Start-up records its name
// once; nothing reads it at start-up.
namespace KeloCef {

class ZouiCache {
public:
  // Records the file name (only the first call counts) and creates its folder.
  static void setPath(const std::string &fileName);
  static std::string path();

  // The document of one cache file: a JSON object whose members belong to several
  // owners (the interface application writes the same file), so each get and set reads
  // the file again and a set writes the whole document back.
  explicit ZouiCache(std::string fileName);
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
  picojson::value document_{picojson::object()};
};

// $XDG_DATA_HOME (else $HOME/.local/share) + "/Marvane/" + host name + "/cache";
// empty when neither variable is set.
std::string userCacheFolder(const std::string &hostAppName);

} // namespace KeloCef
