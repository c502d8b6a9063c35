/*
 * Creates a uniquely named folder from a template under the temporary directory and deletes its
 * whole tree on destruction; an empty path_ records that creation failed, which makes the
 * destructor do nothing.
 */
#include "utils/scratch_folder.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace KUtils {

std::string scratchPattern(const char *prefix) {
  const char *tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + (prefix ? prefix : "kelo") + "-XXXXXX";
}

ScratchFolder::ScratchFolder(const char *prefix) {
  std::string pattern = scratchPattern(prefix);
  if (mkdtemp(pattern.data())) path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  // Deepest entries first; links are removed, never followed.
  const auto removeEntry = [](const char *name, const struct stat *, int, struct FTW *) {
    std::remove(name);
    // Zero keeps the walk going, so one entry that cannot be removed does not spare the others.
    return 0;
  };
  nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchFolder::file(const std::string &fileName) const {
  return path_.empty() ? std::string() : path_ + "/" + fileName;
}

} // namespace KUtils
