/*
 * Walks the folders with an explicit stack of paths instead of recursion. Each folder is read
 * whole and closed before its names are sorted and examined, so one directory handle is open at a
 * time. Files go into the caller's list at once, while subfolders wait on the stack for their
 * turn.
 */
#include "utils/folder_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

namespace KUtils {

bool FolderWalk::run(const std::string &root, std::vector<std::string> &files) {
  struct stat rootStat;
  if (stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) return false;
  // A folder is known by device and inode, not by path, and the root's pair is there from the
  // start.
  std::set<std::pair<dev_t, ino_t>> seen{{rootStat.st_dev, rootStat.st_ino}};
  std::vector<std::string> pending{root};
  auto stopped = [this] { return stop && stop->load(); };
  bool readRoot = false;
  while (!pending.empty()) {
    if (stopped()) return false;
    const std::string folder = pending.back();
    pending.pop_back();
    DIR *d = opendir(folder.c_str());
    if (!d) continue;
    if (folder == root) readRoot = true;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      // Leaves the loop rather than the function, so that closedir still runs.
      if (stopped()) break;
    }
    closedir(d);
    ++foldersRead;
    std::sort(names.begin(), names.end());
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> subfolders;
    for (const std::string &name : names) {
      if (stopped()) return false;
      if (skipHidden && name[0] == '.') continue;
      const std::string path = prefix + name;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // insert reports false for a folder already seen, which is then not queued again.
        if (recursive && seen.insert({st.st_dev, st.st_ino}).second) subfolders.push_back(path);
      } else if (S_ISLNK(st.st_mode)) {
        // A link is listed when it leads to a regular file; a link to a folder is not followed.
        struct stat target;
        if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode) && (!take || take(name))) files.push_back(path);
      } else if (S_ISREG(st.st_mode) && (!take || take(name))) {
        files.push_back(path);
      }
    }
    // Depth first in name order: the first subfolder is walked next.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  // A subfolder that cannot be opened is passed over without changing the result.
  return readRoot;
}

} // namespace KUtils
