/*
 * Tests existence, kind and permissions in that order and words the first failure.
 */
#include "utils/folder_write_problem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace KUtils {

std::string folderWriteProblem(const char *folder) {
  struct stat st;
  if (!folder || !*folder) return std::strerror(ENOENT);
  if (stat(folder, &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  // A new entry needs search permission on the folder besides write permission.
  if (access(folder, W_OK | X_OK) != 0) return std::strerror(errno);
  return std::string();
}

} // namespace KUtils
