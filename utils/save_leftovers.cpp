#include "utils/save_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "utils/debug_output.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

// The letters and digits mkstemp puts in place of XXXXXX.
constexpr size_t kUniqueLength = 6;

bool lockWhole(int fd, short type, bool wait = false) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0; // to the end, however the file grows
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && wait && errno == EINTR);
  return rc == 0;
}

bool isLeftoverName(const char *name, const std::string &stem, const std::string &suffix) {
  const size_t n = std::strlen(name);
  if (n != stem.size() + kUniqueLength + suffix.size()) return false;
  if (std::strncmp(name, stem.c_str(), stem.size()) != 0) return false;
  if (std::strcmp(name + stem.size() + kUniqueLength, suffix.c_str()) != 0) return false;
  for (size_t i = stem.size(); i < stem.size() + kUniqueLength; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Whether name, in the folder open as folder, is a save's temporary of any target that its
// writer gave up while the folder refused its removal: emptied, with kAbandonedTemporaryMode
// and no other name (utils/pending_writes.h). Nothing else is: the waiting temporaries and the old
// files that a set keeps for its recovery keep their content and permissions.
bool isMarkedAbandoned(int folder, const char *name) {
  struct stat st {};
  return (isSaveTemporaryName(name) || isSaveCopyingName(name)) &&
         fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
         (st.st_mode & 07777) == kAbandonedTemporaryMode && st.st_nlink == 1 && st.st_uid == geteuid();
}

// Removes the file name of the folder open as folder when it is a leftover (see the
// header); false when it stays.
bool removeIfAbandoned(int folder, const char *name) {
  const uid_t user = geteuid();
  struct stat seen {};
  if (fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != user)
    return false;
  // Opened for writing, which the exclusive lock needs; O_NOFOLLOW and O_NONBLOCK: what
  // came under the name since (a link, a pipe) is neither followed nor waited for.
  const int fd = openat(folder, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held {};
  bool removed = false;
  if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == user && lockWhole(fd, F_WRLCK)) {
    // Locked: no writer holds it, and none can take it while this holds it. The name is
    // removed only if it still leads to that file.
    struct stat now {};
    if (fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      removed = unlinkat(folder, name, 0) == 0;
      if (!removed) debugPrintf("[SaveLeftovers] cannot remove %s: %s\n", name, std::strerror(errno));
    }
  }
  ::close(fd);
  return removed;
}

// The name of the folder's file (the target) that the copying file name says it is being
// copied into: a name of the folder that starts as name does before its unique letters, is
// neither a temporary nor a copying file, and leads to a regular file (no link followed)
// of that inode on device. Empty when there is none. The folder is listed again here, as
// only a copy cut short by a kill comes this far: the sweep of every save keeps no names.
std::string copyTargetOf(int folder, const std::string &name, dev_t device, ino_t inode) {
  const size_t unique = name.rfind('.', name.rfind('.', name.size() - sizeof ".copy") - 1);
  if (unique == std::string::npos || unique < 1) return std::string();
  const std::string stem = name.substr(0, unique);
  const int listFd = fcntl(folder, F_DUPFD_CLOEXEC, 3);
  DIR *list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!list) {
    if (listFd >= 0) ::close(listFd);
    return std::string();
  }
  // A duplicate shares its place in the listing with the folder's descriptor, which the
  // sweep's own listing left at the end.
  rewinddir(list);
  std::string found;
  while (const dirent *entry = readdir(list)) {
    const char *other = entry->d_name;
    if (std::strncmp(other, stem.c_str(), stem.size()) != 0 || isSaveTemporaryName(other) || isSaveCopyingName(other))
      continue;
    struct stat st {};
    if (fstatat(folder, other, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_dev == device &&
        st.st_ino == inode) {
      found = other;
      break;
    }
  }
  closedir(list);
  return found;
}

// A copying file (isSaveCopyingName) whose writer is gone is copied into its target again
// and removed; true when it was. Only a file this user's save made for it is trusted: a
// regular file of this user (no link followed) with one name and kSaveCopyingMode, whose
// lock nobody holds; and only into the very file of the inode its name says, a regular
// file under a name of the folder. Anything else stays as it is: another user who may
// write the folder but not the target gets nothing of theirs into it.
bool rollForwardIfAbandoned(int folder, const std::string &name, ino_t inode) {
  const uid_t user = geteuid();
  auto trusted = [&](const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == user && st.st_nlink == 1 && (st.st_mode & 07777) == kSaveCopyingMode;
  };
  struct stat seen {};
  if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !trusted(seen)) return false;
  const int fd = openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat held {
  }, now{};
  bool done = false;
  // Locked: no writer holds it, and no other sweep copies it meanwhile.
  if (fstat(fd, &held) == 0 && trusted(held) && lockWhole(fd, F_WRLCK) &&
      fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino) {
    const std::string target = copyTargetOf(folder, name, held.st_dev, inode);
    int to = target.empty() ? -1 : openat(folder, target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (to < 0 && !target.empty() && errno == EACCES)
      to = openat(folder, target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat into {};
    if (to >= 0 && fstat(to, &into) == 0 && S_ISREG(into.st_mode) && into.st_dev == held.st_dev &&
        into.st_ino == inode) {
      const int code = copyContentInto(fd, to);
      if (code == 0)
        done = unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
      else
        debugPrintf("[SaveLeftovers] cannot copy %s into %s: %s\n", name.c_str(), target.c_str(),
                    fileWriteErrorText(code).c_str());
    }
    if (to >= 0) ::close(to);
  }
  ::close(fd);
  return done;
}

} // namespace

bool holdSaveTemporary(int fd) {
  const int mode = fcntl(fd, F_GETFL);
  if (mode < 0) return false;
  return lockWhole(fd, (mode & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK);
}

bool waitForSaveTemporary(int fd) { return lockWhole(fd, F_WRLCK, true); }

std::vector<std::string> sweepSaveLeftovers(const std::string &prefix, const std::string &suffix) {
  std::vector<std::string> removed;
  const size_t slash = prefix.rfind('/');
  const std::string folderName = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
  const std::string stem = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  // The folder and its listing are closed however the sweep ends: running out of memory
  // for a name on the way leaves the save's own error to say so.
  struct Closing {
    int folder = -1;
    DIR *list = nullptr;
    ~Closing() {
      if (list) closedir(list);
      if (folder >= 0) ::close(folder);
    }
  } opened;
  opened.folder = ::open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened.folder < 0) return removed;
  const int folder = opened.folder;
  const int listFd = fcntl(folder, F_DUPFD_CLOEXEC, 3);
  opened.list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (!opened.list) {
    if (listFd >= 0) ::close(listFd);
    return removed;
  }
  const auto pathOf = [&](const std::string &name) {
    return slash == std::string::npos ? name : prefix.substr(0, slash + 1) + name;
  };
  std::vector<std::string> candidates, copying;
  while (dirent *entry = readdir(opened.list)) {
    if (isLeftoverName(entry->d_name, stem, suffix) || isMarkedAbandoned(folder, entry->d_name))
      candidates.push_back(entry->d_name);
    else if (isSaveCopyingName(entry->d_name))
      copying.push_back(entry->d_name);
  }
  closedir(opened.list);
  opened.list = nullptr;
  // A copy into a target that a killed writer left torn is finished first.
  for (const std::string &name : copying) {
    ino_t inode = 0;
    if (!isSaveCopyingName(name.c_str(), &inode) || !rollForwardIfAbandoned(folder, name, inode)) continue;
    const std::string path = pathOf(name);
    debugPrintf("[SaveLeftovers] copied %s into its target: left by a save whose writer is gone\n", path.c_str());
    removed.push_back(path);
  }
  for (const std::string &name : candidates) {
    if (!removeIfAbandoned(folder, name.c_str())) continue;
    const std::string path = pathOf(name);
    debugPrintf("[SaveLeftovers] removed %s: left by a save whose writer is gone\n", path.c_str());
    removed.push_back(path);
  }
  return removed;
}

} // namespace KUtils
