#include "utils/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace KUtils {

namespace {

// The six characters mkdtemp puts in place of XXXXXX.
const size_t kUniqueLength = 6;
// A folder is made under a hidden name first and shown under its own once held, so that
// a sweep never meets one of its names that nobody holds yet; a sweep that removes a hidden
// one before it is held only makes its maker try again.
const char kHiddenMark = '.';
const int kMakeAttempts = 8;

bool isUniquePart(const char *text) {
  for (size_t i = 0; i < kUniqueLength; ++i)
    if (!isalnum(static_cast<unsigned char>(text[i]))) return false;
  return text[kUniqueLength] == '\0';
}

// Whether name is prefixXXXXXX or its hidden form.
bool isFolderName(const char *name, const std::string &prefix) {
  if (name[0] == kHiddenMark) ++name;
  return strncmp(name, prefix.c_str(), prefix.size()) == 0 && strlen(name) == prefix.size() + kUniqueLength &&
         isUniquePart(name + prefix.size());
}

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A process started with its standard input, output or error closed gets the lock on one of
// them, and a child it hands the lock to has those replaced by its own: the child would hold
// nothing, and a folder it still writes into would be swept from under it once the maker is
// gone. So the lock lives above them. fd itself, or its copy (fd closed); -1 when it fails.
int aboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// The names in the folder fd, without "." and ".."; false when they cannot be read.
bool entriesOf(int fd, std::vector<std::string> &entries) {
  const int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *list = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return false;
  }
  while (dirent *entry = readdir(list))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) entries.push_back(entry->d_name);
  closedir(list);
  return true;
}

// Whether a process may still listen on the local socket at path. Only a refusal (nobody
// listens) or a name gone since says it does not; a socket that cannot be tried (its path
// too long for an address, a connect refused for want of rights, a socket of another type
// that a process holds) is taken as in use, so that a live folder is never swept.
bool socketAnswers(const std::string &path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  int result;
  while ((result = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address)) != 0 && errno == EINTR) {
  }
  const bool answers = result == 0 || (errno != ECONNREFUSED && errno != ENOENT);
  ::close(fd);
  return answers;
}

// How deep a held folder may hold sub-folders: its files, and folders of files in it.
const int kSubFolderDepth = 1;

// The first socket in the folder fd at path, or in its sub-folders down to depth levels,
// at which a process still listens; empty when there is none. Links are never followed.
std::string answeringSocket(int fd, const std::string &path, int depth) {
  std::vector<std::string> entries;
  entriesOf(fd, entries);
  for (const std::string &entry : entries) {
    struct stat st {};
    if (fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISSOCK(st.st_mode) && socketAnswers(path + "/" + entry)) return entry;
    if (!S_ISDIR(st.st_mode) || depth == 0) continue;
    const int sub = openat(fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    const std::string inside = answeringSocket(sub, path + "/" + entry, depth - 1);
    ::close(sub);
    if (!inside.empty()) return entry + "/" + inside;
  }
  return std::string();
}

// Removes what the folder fd holds: files, sockets and links (a link itself, never what it
// points at), and sub-folders down to depth levels with what they hold; false with the
// reason of the first entry that stays. where names the folder in the reason.
bool removeEntries(int fd, int depth, const std::string &where, std::string &reason) {
  std::vector<std::string> entries;
  if (!entriesOf(fd, entries)) {
    reason = "its entries" + (where.empty() ? std::string() : " in " + where) + " cannot be read: " + strerror(errno);
    return false;
  }
  for (const std::string &entry : entries) {
    if (unlinkat(fd, entry.c_str(), 0) == 0) continue;
    if (errno == EISDIR && depth > 0) {
      // O_NOFOLLOW: a link put in its place since is not opened.
      const int sub = openat(fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        const bool emptied = removeEntries(sub, depth - 1, where + entry + "/", reason);
        ::close(sub);
        if (!emptied) return false;
        if (unlinkat(fd, entry.c_str(), AT_REMOVEDIR) == 0) continue;
      }
    }
    reason = "its entry " + where + entry + " cannot be removed: " + strerror(errno);
    return false;
  }
  return true;
}

// Removes the held folder fd with what it holds (never through a link) and then the
// folder; false with the reason when it stays.
bool removeHeld(int baseFd, const char *name, int fd, const std::string &path, std::string &reason) {
  // The sockets are asked first: one that answers (or cannot be tried) belongs to a maker
  // that holds no lock.
  const std::string answering = answeringSocket(fd, path, kSubFolderDepth);
  if (!answering.empty()) {
    reason = "its socket " + answering + " still answers";
    return false;
  }
  if (!removeEntries(fd, kSubFolderDepth, std::string(), reason)) return false;
  if (unlinkat(baseFd, name, AT_REMOVEDIR) != 0) {
    reason = std::string("it cannot be removed: ") + strerror(errno);
    return false;
  }
  return true;
}

} // namespace

bool HeldFolder::make(const std::string &base, const std::string &prefix) {
  release();
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string hidden = base + "/" + kHiddenMark + prefix + "XXXXXX";
    if (mkdtemp(&hidden[0]) == nullptr) return false;
    const std::string shown = base + "/" + hidden.substr(base.size() + 2);
    int fd = aboveStandardDescriptors(::open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        renameat2(AT_FDCWD, hidden.c_str(), AT_FDCWD, shown.c_str(), RENAME_NOREPLACE) == 0) {
      fd_ = fd;
      path_ = shown;
      return true;
    }
    // A sweep took the hidden folder before it was held, or the shown name is taken.
    const int error = errno;
    closeFd(fd);
    rmdir(hidden.c_str());
    if (error != ENOENT && error != EEXIST && error != EWOULDBLOCK) {
      errno = error;
      return false;
    }
  }
  errno = EEXIST;
  return false;
}

void HeldFolder::remove() {
  if (fd_ < 0) return;
  std::string reason;
  removeEntries(fd_, kSubFolderDepth, std::string(), reason);
  rmdir(path_.c_str());
  release();
}

void HeldFolder::release() {
  closeFd(fd_);
  path_.clear();
}

std::vector<SweptFolder> sweepAbandonedFolders(const std::string &base, const std::string &prefix) {
  std::vector<SweptFolder> swept;
  const int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (baseFd < 0) return swept;
  std::vector<std::string> names;
  if (entriesOf(baseFd, names))
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string &name) { return !isFolderName(name.c_str(), prefix); }),
                names.end());
  const uid_t user = geteuid();
  for (const std::string &name : names) {
    // O_NOFOLLOW: a link under the name is not opened, so nothing outside is looked at.
    int fd = openat(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != user || (st.st_mode & 077) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd); // another user's, not private, or held by its maker
      continue;
    }
    SweptFolder folder{base + "/" + name, false, std::string()};
    folder.removed = removeHeld(baseFd, name.c_str(), fd, folder.path, folder.reason);
    ::close(fd);
    swept.push_back(std::move(folder));
  }
  ::close(baseFd);
  return swept;
}

} // namespace KUtils
