/*
 * Indexes folder trees by file name and wraps small path, environment and copy operations. The
 * functions share no state: the index belongs to the caller, and indexFolder hands it down its own
 * recursion. A failure shows as false, an empty text or entries left out of the index.
 */
#include "kelocef/kelocefapi/file_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "sdk/module_dir.h"
#include "utils/file_replacement.h"

namespace KeloCef {

void indexFolder(const std::string &folder, FileIndex &index, int depth) {
  if (folder.empty() || depth <= 0) return;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order, so this sort decides between equal names: with a/x.png, x.png and
  // z/x.png, z/x.png stays in the index. The stream is already closed, so nested levels do not
  // each hold a descriptor.
  std::sort(names.begin(), names.end());
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (const std::string &name : names) {
    const std::string path = prefix + name;
    struct stat st {};
    // lstat sees the link itself, so a link back to a parent folder cannot make the recursion
    // circle.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      indexFolder(path, index, depth - 1);
      continue;
    }
    // A link counts by what it points at, but a link to a folder is not followed.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) index[name] = path;
  }
}

std::string fileNameWithExtension(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string &path) { return folderOfPath(path); }

bool getEnvironmentVariable(const std::string &name, std::string &out) {
  const char *value = std::getenv(name.c_str());
  if (value == nullptr) return false;
  out = value;
  return true;
}

bool getTempFolder(std::string &out) {
  bool found = false;
  for (const char *name : {"TMPDIR", "TMP", "TEMP", "HOME"}) {
    // A variable set to an empty text counts as found; when none is set, out keeps its old
    // content.
    found = getEnvironmentVariable(name, out);
    if (found) break;
  }
  return found;
}

bool makeFolders(const std::string &path) {
  if (path.empty()) return false;
  std::string native = path;
  std::replace(native.begin(), native.end(), '\\', '/');
  std::error_code ec;
  std::filesystem::create_directories(native, ec);
  // This test decides, since create_directories also returns false for a folder that already
  // exists.
  return std::filesystem::is_directory(native, ec);
}

bool copyFile(const std::string &from, const std::string &to) {
  struct stat a {
  }, b{};
  if (stat(from.c_str(), &a) != 0) return false;
  // Copying a file onto itself would empty it.
  if (stat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  // A copy that fails half way keeps the file that was there.
  const int code = KUtils::copyFileReplacing(from.c_str(), to.c_str());
  // Leaves the cause in errno, as the failed stat of the source does above.
  if (code != 0) errno = KUtils::writeErrorErrno(code);
  return code == 0;
}

std::string fullPath(const std::string &path, const std::string &baseFolder) {
  if (path.empty()) return std::string();
  try {
    std::filesystem::path value(path);
    // With base /scenes/a, ../tex/x.png becomes /scenes/tex/x.png; the dots are resolved as text,
    // without regard to links.
    if (value.is_relative()) value = std::filesystem::path(baseFolder.empty() ? getCurrentDir() : baseFolder) / value;
    return value.lexically_normal().string();
  } catch (const std::exception &) {
    return std::string();
  }
}

} // namespace KeloCef
