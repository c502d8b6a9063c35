#include "sdk/module_dir.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

std::string folderOfPath(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string getModuleDir() {
  Dl_info info{};
  // Any address inside this module names it; the function itself will do.
  if (dladdr(reinterpret_cast<void *>(&getModuleDir), &info) == 0 || info.dli_fname == nullptr) return std::string();
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) {
    // A program found through PATH has a bare name here; /proc/self/exe
    // names it exactly.
    const ssize_t len = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (len <= 0) return folderOfPath(info.dli_fname);
    resolved[len] = '\0';
  }
  return folderOfPath(resolved);
}

std::string getCurrentDir() {
  char *dir = getcwd(nullptr, 0);
  if (dir == nullptr) return std::string();
  std::string result(dir);
  std::free(dir);
  return result;
}

void setCurrentDir(const std::string &path) {
  if (chdir(path.c_str()) != 0) {
    // Ignored on purpose: see the header.
  }
}
