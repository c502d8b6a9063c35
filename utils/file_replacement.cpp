#include "utils/file_replacement.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"
#include "utils/pending_writes.h"
#include "utils/system_info.h"

namespace KUtils {

namespace {

// Every temporary file of a FileReplacement is made here and ended in endTemporary.
// The name starts with prefix and ends in ".XXXXXX.part" (the Xs made unique); the file
// is empty, readable and writable by its owner only, and registered for removal when
// an ending signal comes. With copyOf it holds a copy of that file instead, written into
// it: the file made is the one entered and locked, never replaced by another of its name.
// The name, or empty with errno set.
std::string makeTemporary(const std::string &prefix, const char *copyOf = nullptr) {
  std::string made;
  const int code = copyOf ? createPendingCopy(made, prefix + ".", ".part", copyOf)
                          : createPendingTemporary(made, prefix + ".", ".part");
  errno = code;
  return code == 0 ? made : std::string();
}

// The temporary file renamed to renameTo (only where nothing is, with noReplace), or
// removed when that is null. 0 or the errno value of a failed rename (the file is then
// still there and registered).
int endTemporary(const std::string &name, const char *renameTo, bool noReplace = false) {
  if (renameTo && noReplace) {
    if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, renameTo, RENAME_NOREPLACE) != 0) {
      // A file system without the flag: a second name made only where none is.
      if (errno != EINVAL && errno != ENOSYS) return errno ? errno : EIO;
      if (link(name.c_str(), renameTo) != 0) return errno ? errno : EIO;
      // The content is in place under the target; a temporary name the folder would not
      // let go just now goes as soon as it does.
      removePendingFile(name);
      return 0;
    }
  } else if (renameTo) {
    if (rename(name.c_str(), renameTo) != 0) return errno ? errno : EIO;
  } else {
    // A folder that refuses for a moment (its permissions taken away): the file stays
    // entered and is removed as soon as the folder lets it (removePendingFile).
    removePendingFile(name);
    return 0;
  }
  forgetPendingFile(name);
  return 0;
}

// 0 when the user may write the file, else the reason (EACCES, EROFS).
int mayWrite(const std::string &name) {
  return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : (errno ? errno : EACCES);
}

constexpr size_t kTemporaryEnding = sizeof(".XXXXXX.part") - 1;

// The start of a temporary file's name for a new content of target, in folder (empty,
// or ending in '/'): the target's own name, cut where the whole name would be longer
// than the folder takes (a name as long as the system allows still saves), at the start
// of a UTF-8 character.
std::string temporaryPrefix(const std::string &folder, const std::string &target) {
  const size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const long folderMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t nameMax = folderMax > 0 ? size_t(folderMax) : size_t(NAME_MAX);
  size_t keep = std::min(name.size(), nameMax > kTemporaryEnding ? nameMax - kTemporaryEnding : 0);
  const size_t pathRoom = PATH_MAX - 1 - kTemporaryEnding;
  keep = std::min(keep, folder.size() < pathRoom ? pathRoom - folder.size() : 0);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return folder + name.substr(0, keep);
}

// The folder part of name with its '/', or empty.
std::string folderOf(const std::string &name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// The names of the extended attributes of a file (a path when fd is -1); empty when it
// has none or the file system keeps none.
std::vector<std::string> attributeNames(const std::string &path, int fd) {
  std::vector<char> list;
  for (;;) {
    const ssize_t size = fd >= 0 ? flistxattr(fd, nullptr, 0) : llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return {};
    list.resize(size_t(size));
    const ssize_t got =
        fd >= 0 ? flistxattr(fd, list.data(), list.size()) : llistxattr(path.c_str(), list.data(), list.size());
    if (got >= 0) {
      list.resize(size_t(got));
      break;
    }
    if (errno != ERANGE) return {};
  }
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::find(list.begin() + long(at), list.end(), '\0') - list.begin();
    if (end > at) names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return names;
}

// The value of one extended attribute; false when it is not there.
bool attributeValue(const std::string &path, int fd, const std::string &name, std::string &value) {
  for (;;) {
    const ssize_t size =
        fd >= 0 ? fgetxattr(fd, name.c_str(), nullptr, 0) : lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.resize(size_t(size));
    const ssize_t got = fd >= 0 ? fgetxattr(fd, name.c_str(), value.data(), value.size())
                                : lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(size_t(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

// The extended attributes of the file at path (its ACL among them) given to the open
// file fd, and those that fd has and path has not (an ACL that the folder's default
// gave it) taken away. False when one cannot be set or taken away; the labels that a
// security module gives every new file stay.
bool copyAttributes(const std::string &path, int fd) {
  const std::vector<std::string> wanted = attributeNames(path, -1);
  for (const std::string &name : wanted) {
    std::string value, present;
    if (!attributeValue(path, -1, name, value)) continue;
    if (attributeValue(std::string(), fd, name, present) && present == value) continue;
    if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  for (const std::string &name : attributeNames(std::string(), fd)) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (fremovexattr(fd, name.c_str()) != 0 && name.compare(0, 9, "security.") != 0) return false;
  }
  return true;
}

// The process's umask, read without changing it: setting it to 0 and back would give
// every file or folder that another thread makes meanwhile no mask, and two threads doing
// so at once could leave it at 0 for good. The system shows it in /proc (since Linux 4.7);
// without that, the two calls are made under a lock of their own.
mode_t processUmask() {
  std::string status;
  if (readRegularFile("/proc/self/status", status) == 0) {
    const size_t at = status.find("\nUmask:");
    if (at != std::string::npos) {
      char *end = nullptr;
      const long mask = std::strtol(status.c_str() + at + 7, &end, 8);
      if (end != status.c_str() + at + 7 && mask >= 0 && mask <= 0777) return mode_t(mask);
    }
  }
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The permissions that creating a file with mode 0666 gives it in folder (empty, or
// ending in '/'): with a default ACL there, 0666 limited by that ACL's owner, group-class
// (its mask, else its owning group) and other entries, the umask left aside as the system
// does; else 0666 without the umask.
mode_t newFileMode(const std::string &folder) {
  std::string acl;
  // The attribute's form: a 4-byte version, then entries of a 16-bit tag, 16-bit
  // permissions and a 32-bit id, little-endian.
  if (attributeValue(folder.empty() ? "." : folder, -1, "system.posix_acl_default", acl) && acl.size() >= 4 &&
      (acl.size() - 4) % 8 == 0) {
    mode_t owner = 0, group = 0, mask = 0, other = 0;
    bool masked = false;
    for (size_t at = 4; at < acl.size(); at += 8) {
      const unsigned tag = static_cast<unsigned char>(acl[at]) | static_cast<unsigned char>(acl[at + 1]) << 8;
      const mode_t bits = static_cast<unsigned char>(acl[at + 2]) & 7;
      if (tag == 0x01) owner = bits;
      if (tag == 0x04) group = bits;
      if (tag == 0x10) {
        mask = bits;
        masked = true;
      }
      if (tag == 0x20) other = bits;
    }
    return 0666 & (owner << 6 | (masked ? mask : group) << 3 | other);
  }
  return 0666 & ~processUmask();
}

// Whether the system, guarding against links laid as traps (fs.protected_symlinks), would
// refuse to follow the link for this user: in a sticky folder that everybody may write
// to (/tmp), a link of a third user, neither the user nor the folder's owner.
bool protectedLink(const std::string &link, const struct stat &st) {
  if (st.st_uid == geteuid()) return false;
  const std::string folder = folderOf(link);
  struct stat dir {};
  if (stat(folder.empty() ? "." : folder.c_str(), &dir) != 0) return false;
  return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) && dir.st_uid != st.st_uid;
}

// followFileLinks, and in *refused whether a link on the way is one the system would not
// follow (the name then comes back as far as it was followed).
std::string followLinks(const char *fileName, bool *refused) {
  std::string name = fileName ? fileName : "";
  // The kernel gives up after 40 links; a longer chain is left for open to refuse.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    if (refused && protectedLink(name, st)) {
      *refused = true;
      return name;
    }
    char target[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), target, sizeof(target) - 1);
    if (n <= 0) return name;
    target[n] = 0;
    if (target[0] == '/' || name.find('/') == std::string::npos)
      name = target;
    else
      name = name.substr(0, name.rfind('/') + 1) + target;
  }
  return fileName ? fileName : "";
}

} // namespace

std::string followFileLinks(const char *fileName) { return followLinks(fileName, nullptr); }

std::string saveTemporaryPrefix(const std::string &target) { return temporaryPrefix(folderOf(target), target); }

std::string fileWriteErrorText(int code) {
  if (code == kNotRegularFile) return "not a regular file";
  return std::strerror(code > 0 ? code : EIO);
}

int checkOutputFile(const char *fileName) {
  struct stat st {};
  if (!fileName || stat(followFileLinks(fileName).c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  return S_ISREG(st.st_mode) ? 0 : kNotRegularFile;
}

bool isSaveTemporaryName(const char *name) {
  const size_t n = name ? std::strlen(name) : 0;
  if (n < kTemporaryEnding || std::strcmp(name + n - 5, ".part") != 0 || name[n - kTemporaryEnding] != '.')
    return false;
  for (size_t i = n - kTemporaryEnding + 1; i < n - 5; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

int openRegularInput(const char *fileName, int &fd) {
  fd = -1;
  if (!fileName || !*fileName) return ENOENT;
  int opened;
  do {
    opened = ::open(fileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return errno ? errno : EIO;
  struct stat st {};
  int code = fstat(opened, &st) != 0 ? (errno ? errno : EIO) : 0;
  if (code == 0 && !S_ISREG(st.st_mode)) code = S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  // Reads of a regular file never wait anyway; blocking mode keeps the descriptor ordinary
  // for whoever reads it (a library that checks its flags, a child it is handed to).
  const int flags = code == 0 ? fcntl(opened, F_GETFL) : -1;
  if (code == 0 && (flags < 0 || fcntl(opened, F_SETFL, flags & ~O_NONBLOCK) != 0)) code = errno ? errno : EIO;
  if (code != 0) {
    ::close(opened);
    return code;
  }
  fd = opened;
  return 0;
}

FILE *fopenRegularInput(const char *fileName, int &code) {
  int fd;
  code = openRegularInput(fileName, fd);
  if (code != 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  if (!f) {
    code = errno ? errno : ENOMEM;
    ::close(fd);
  }
  return f;
}

int readRegularFile(const char *fileName, std::string &content) {
  content.clear();
  int fd;
  int code = openRegularInput(fileName, fd);
  char buffer[65536];
  while (code == 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno ? errno : EIO;
    if (n <= 0) break;
    content.append(buffer, size_t(n));
  }
  if (fd >= 0) ::close(fd);
  if (code != 0) content.clear();
  return code;
}

bool identifyFile(const char *fileName, FileIdentity &identity) {
  struct stat st {};
  if (!fileName || !*fileName || stat(fileName, &st) != 0) return false;
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  return true;
}

bool sameFile(const char *output, const char *input) {
  FileIdentity a, b;
  return identifyFile(output, a) && identifyFile(input, b) && a == b;
}

namespace {
thread_local int t_newFilesOnlyDepth = 0;
} // namespace

NewFilesOnlyHold::NewFilesOnlyHold() { ++t_newFilesOnlyDepth; }
NewFilesOnlyHold::~NewFilesOnlyHold() { --t_newFilesOnlyDepth; }

FileReplacement::~FileReplacement() { discard(); }

int FileReplacement::prepare(const char *fileName, bool onlyNew) { return prepareWith(fileName, onlyNew, false); }

int FileReplacement::prepareCopy(const char *fileName) { return prepareWith(fileName, false, true); }

int FileReplacement::prepareWith(const char *fileName, bool onlyNew, bool copyTarget) {
  discard();
  copyInPlace = false;
  replacesFile = false;
  newFileOnly = onlyNew || t_newFilesOnlyDepth > 0;
  failure = 0;
  if (!fileName || !*fileName) return EINVAL;
  struct stat link {};
  if (newFileOnly && lstat(fileName, &link) == 0) return EEXIST;
  // A link that the system would not follow for this user is not followed here either.
  bool refused = false;
  targetName = followLinks(fileName, &refused);
  if (refused) return EACCES;

  struct stat st {};
  if (stat(targetName.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegularFile;
    // Replacing the file through its folder would get round its own permissions.
    if (const int code = mayWrite(targetName)) return code;
    replacesFile = true;
    replacedMode = st.st_mode & 07777;
    replacedOwner = st.st_uid;
    replacedGroup = st.st_gid;
    replacedLinks = st.st_nlink;
  }

  const char *copyOf = copyTarget && replacesFile ? targetName.c_str() : nullptr;
  tempName = makeTemporary(temporaryPrefix(folderOf(targetName), targetName), copyOf);
  if (!tempName.empty()) return 0;
  const int code = errno ? errno : EIO;
  // A folder that takes no new file (or no longer name) can still hold a file the user
  // may write: the new content waits in the private temporary folder and is copied in.
  if (!replacesFile || (code != EACCES && code != EPERM && code != ENAMETOOLONG)) return code;
  char privateFolder[PATH_MAX];
  if (!getPrivateTempFolder(privateFolder, sizeof privateFolder)) return code;
  tempName = makeTemporary(temporaryPrefix(std::string(privateFolder) + "/", targetName), copyOf);
  if (tempName.empty()) return code;
  copyInPlace = true;
  return 0;
}

int FileReplacement::open(const char *fileName, PFileStream &stream) {
  int rc = prepare(fileName);
  // The temporary is opened, never made again: a handler ending the process may have
  // removed it.
  if (rc == 0) rc = stream.open(temporary().c_str(), GENERIC_READ | GENERIC_WRITE, 0, KFILE_OPEN_EXISTING);
  if (rc != 0) discard();
  return rc;
}

namespace {

// The C stream of openFile writes through these, which keep the system's reason of the
// first write that failed: stdio itself keeps only that one failed.
struct StreamFile {
  int fd;
  int *failure;
  size_t unsent = 0; // bytes written since the disk was last asked to take them
};

// The written data are sent on to the disk this many bytes at a time while the writer
// goes on, so that the flush of the commit waits only for the last of them: flushed only
// there, a photo's few megabytes held each save for tens of milliseconds at its end.
constexpr size_t kSendAheadBytes = size_t(1) << 20;

void noteFailure(int *failure, int code) {
  if (*failure == 0) *failure = code;
}

ssize_t streamWrite(void *cookie, const char *data, size_t size) {
  StreamFile *f = static_cast<StreamFile *>(cookie);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(f->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 && errno ? errno : ENOSPC;
      noteFailure(f->failure, code);
      errno = code;
      break;
    }
    done += size_t(n);
  }
  f->unsent += done;
  if (f->unsent >= kSendAheadBytes) {
    f->unsent = 0;
    // Only started here: what fails on the way to the disk shows at the commit's flush.
    sync_file_range(f->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  return ssize_t(done);
}

int streamSeek(void *cookie, off64_t *offset, int whence) {
  StreamFile *f = static_cast<StreamFile *>(cookie);
  const off64_t at = lseek64(f->fd, *offset, whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}

int streamClose(void *cookie) {
  StreamFile *f = static_cast<StreamFile *>(cookie);
  const int rc = ::close(f->fd);
  if (rc != 0 && errno != EINTR) noteFailure(f->failure, errno ? errno : EIO);
  delete f;
  return rc != 0 && errno != EINTR ? -1 : 0;
}

} // namespace

FILE *FileReplacement::openFile(const char *fileName, int *code, bool onlyNew) {
  int rc = prepare(fileName, onlyNew);
  if (rc == 0) {
    const int fd = ::open(temporary().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    StreamFile *cookie = fd < 0 ? nullptr : new (std::nothrow) StreamFile{fd, &failure, 0};
    const cookie_io_functions_t io = {nullptr, streamWrite, streamSeek, streamClose};
    file = cookie ? fopencookie(cookie, "wb", io) : nullptr;
    if (!file) {
      rc = errno ? errno : ENOMEM;
      if (fd >= 0) ::close(fd);
      delete cookie;
    }
  }
  if (rc != 0) discard();
  if (code) *code = rc;
  return file;
}

// The buffered rest of a C stream reaches the file only here; a write that failed
// earlier shows in the stream's error flag.
int FileReplacement::closeFile() {
  if (!file) return 0;
  errno = 0;
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  int code = flushed ? 0 : (failure ? failure : (errno ? errno : EIO));
  if (std::fclose(file) != 0 && code == 0) code = failure ? failure : (errno ? errno : EIO);
  file = nullptr;
  return code;
}

// Gives the temporary file (open as fd) what the replaced file had besides its bytes:
// owner, group, permissions, ACL and other extended attributes. False when any of it
// cannot be given (a user who is not the owner, or not in the group; an attribute that
// only a privileged user sets): the new content then goes into the file itself.
bool FileReplacement::keepAttributes(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if ((st.st_uid != replacedOwner || st.st_gid != replacedGroup) && fchown(fd, replacedOwner, replacedGroup) != 0)
    return false;
  // The ACL sets the group's bits, and the permissions set again after it keep its mask
  // as the old file had it; a change of owner took the set-user-ID bits away.
  if (fchmod(fd, replacedMode) != 0 || !copyAttributes(targetName, fd) || fchmod(fd, replacedMode) != 0) return false;
  // The system drops a set-group-ID bit that the user may not set without a word.
  return fstat(fd, &st) == 0 && st.st_uid == replacedOwner && st.st_gid == replacedGroup &&
         (st.st_mode & 07777) == replacedMode;
}

namespace {
void (*copyProgressHook)(off_t written) = nullptr;

// What the commit does once the target is locked and the room reserved: the sealed
// temporary, open as fd, is made this user's own file with kSaveCopyingMode (what a sweep
// trusts: another user who may write the folder may rename a file of this user there, but
// neither give it these permissions nor make it theirs) and takes the name that says it is
// being copied into the target of inode, still entered and locked. A file system that
// keeps no such permissions leaves the file untrusted: should the copy be cut short, it
// stays for the user instead of being copied in.
struct Marking {
  std::string *name;
  int fd;
  ino_t inode;
};

int markCopying(void *context) {
  Marking &m = *static_cast<Marking *>(context);
  struct stat st {};
  if (fstat(m.fd, &st) != 0) return errno ? errno : EIO;
  if (st.st_uid != geteuid() && fchown(m.fd, geteuid(), gid_t(-1)) != 0) {
  }
  if (fchmod(m.fd, kSaveCopyingMode) != 0) {
  }
  const std::string marked = saveCopyingName(*m.name, m.inode);
  if (const int code = renamePendingFile(*m.name, marked)) return code;
  *m.name = marked;
  // The new name is on the disk before the target's bytes change: after a power cut the
  // content is found under it, not under a name that the sweep takes for a leftover.
  const std::string folder = folderOf(marked);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int code = dir < 0 || fsync(dir) == 0 || errno == EINVAL || errno == EROFS ? 0 : (errno ? errno : EIO);
  if (dir >= 0) ::close(dir);
  return code;
}
} // namespace

void setCopyProgressHookForTests(void (*hook)(off_t written)) { copyProgressHook = hook; }

bool isSaveCopyingName(const char *name, ino_t *inode) {
  static constexpr char kEnding[] = ".copy";
  const size_t n = name ? std::strlen(name) : 0;
  const size_t endingLength = sizeof kEnding - 1;
  if (n <= endingLength || std::strcmp(name + n - endingLength, kEnding) != 0) return false;
  size_t digits = n - endingLength;
  size_t first = digits;
  while (first > 0 && std::isdigit(static_cast<unsigned char>(name[first - 1]))) --first;
  // "." + six letters or digits + "." + 1 to 20 digits.
  if (first == digits || digits - first > 20 || first < 8 || name[first - 1] != '.' || name[first - 8] != '.')
    return false;
  for (size_t i = first - 7; i < first - 1; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long long value = std::strtoull(name + first, &end, 10);
  if (errno != 0 || end != name + digits) return false;
  if (inode) *inode = ino_t(value);
  return true;
}

std::string saveCopyingName(const std::string &temporary, ino_t target) {
  const std::string folder = folderOf(temporary);
  std::string base = temporary.substr(folder.size());
  // "<stem>.XXXXXX.part": the stem and the unique part kept, the ending replaced.
  if (base.size() >= 5 && base.compare(base.size() - 5, 5, ".part") == 0) base.resize(base.size() - 5);
  const size_t uniqueLength = std::min<size_t>(base.size(), 7);
  const std::string unique = base.substr(base.size() - uniqueLength);
  const std::string stem = base.substr(0, base.size() - uniqueLength);
  const std::string ending = unique + "." + std::to_string(static_cast<unsigned long long>(target)) + ".copy";
  const long folderMax = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const size_t nameMax = folderMax > 0 ? size_t(folderMax) : size_t(NAME_MAX);
  size_t keep = std::min(stem.size(), nameMax > ending.size() ? nameMax - ending.size() : 0);
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return folder + stem.substr(0, keep) + ending;
}

// The new content written over the target's own bytes. Nothing of the old content
// changes before the room for the whole new content is reserved on the disk, and the
// ending signals wait until the copy is done and on the disk: a full disk, a size limit
// or Ctrl-C keeps the old file as it was. A save of the same file by another process
// waits for this one (and this one for it): one whole content wins.
int copyContentInto(int from, int to, int (*beforeCopy)(void *), void *context) {
  struct stat source {
  }, old{};
  int code = fstat(from, &source) != 0 ? (errno ? errno : EIO) : 0;
  if (code == 0 && fstat(to, &old) != 0) code = errno ? errno : EIO;
  if (code == 0 && !S_ISREG(old.st_mode)) code = kNotRegularFile;
  while (code == 0 && flock(to, LOCK_EX) != 0)
    if (errno != EINTR) code = errno ? errno : EIO;
  if (code == 0 && fstat(to, &old) != 0) code = errno ? errno : EIO;
  if (code != 0) return code;
  EndingHold wait;
  if (source.st_size > 0) code = posix_fallocate(to, 0, source.st_size);
  if (code == 0 && beforeCopy) code = beforeCopy(context);
  if (code != 0) {
    // A reservation that failed half way (or was not used) may have made the file longer.
    struct stat now {};
    if (fstat(to, &now) == 0 && now.st_size != old.st_size && ftruncate(to, old.st_size) != 0) {
    }
    return code;
  }
  char buffer[65536];
  for (off_t at = 0; code == 0 && at < source.st_size;) {
    const ssize_t n = pread(from, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      code = n < 0 && errno ? errno : EIO;
      break;
    }
    for (ssize_t done = 0; code == 0 && done < n;) {
      const ssize_t w = pwrite(to, buffer + done, size_t(n - done), at + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        code = w < 0 && errno ? errno : EIO;
      else
        done += w;
    }
    at += n;
    if (code == 0 && copyProgressHook) copyProgressHook(at);
  }
  if (code == 0 && source.st_size < old.st_size && ftruncate(to, source.st_size) != 0) code = errno ? errno : EIO;
  if (code == 0 && fsync(to) != 0 && errno != EINVAL && errno != EROFS) code = errno ? errno : EIO;
  return code;
}

// The sealed temporary copied into the target. Before the first byte of the target
// changes, the temporary takes the name that says it is complete and being copied into
// that target (see isSaveCopyingName): a process killed during the copy leaves the target
// torn, and that file whole for the next save into the folder to copy in again. Only once
// the copy is on the disk does the file go (by the caller, with the temporary).
int FileReplacement::copyIntoTarget() {
  // Read access lets the C library reserve the room where the file system cannot (it
  // looks at each block before it writes there); a file the user may only write does
  // without.
  int to = ::open(targetName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (to < 0 && errno == EACCES) to = ::open(targetName.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (to < 0) return errno ? errno : EIO;
  const int from = ::open(tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int code = from < 0 ? (errno ? errno : EIO) : 0;
  struct stat target {};
  if (code == 0 && fstat(to, &target) != 0) code = errno ? errno : EIO;
  if (code == 0) {
    Marking marking{&tempName, from, target.st_ino};
    code = copyContentInto(from, to, markCopying, &marking);
  }
  if (from >= 0) ::close(from);
  if (::close(to) != 0 && code == 0 && errno != EINTR) code = errno ? errno : EIO;
  return code;
}

int FileReplacement::seal() {
  if (sealed) return 0;
  int code = closeFile();
  if (code == 0 && tempName.empty()) code = EINVAL;
  // A full disk may show only when the data leave the page cache: they are on the disk
  // before the new content takes the old one's place.
  const int fd = code == 0 ? ::open(tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (code == 0 && fd < 0) code = errno ? errno : EIO;
  if (code == 0 && fsync(fd) != 0 && errno != EINVAL && errno != EROFS) code = errno ? errno : EIO;
  if (code == 0) {
    // A rename would give other hard links of the file the old content, and a file the
    // user does not own (or with attributes only a privileged user sets) to the user.
    if (replacesFile && !copyInPlace) copyInPlace = replacedLinks > 1 || !keepAttributes(fd);
    // What a newly created file would have had.
    if (!replacesFile && fchmod(fd, newFileMode(folderOf(targetName))) != 0) code = errno ? errno : EIO;
  }
  if (fd >= 0) ::close(fd);
  if (code != 0) {
    discard();
    tempName.clear();
    if (failure == 0) failure = code;
    return code;
  }
  sealed = true;
  return 0;
}

int FileReplacement::commit() {
  int code = seal();
  if (code != 0) return code;
  sealed = false;
  if (copyInPlace) {
    code = copyIntoTarget();
  } else {
    code = endTemporary(tempName, targetName.c_str(), newFileOnly);
  }
  if (code != 0 || copyInPlace) discard();
  tempName.clear();
  if (code != 0 && failure == 0) failure = code;
  return code;
}

void FileReplacement::discard() {
  sealed = false;
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (tempName.empty()) return;
  endTemporary(tempName, nullptr);
  tempName.clear();
}

int replaceFileContent(const char *fileName, const void *data, size_t size) {
  FileReplacement replacement;
  int code = 0;
  FILE *f = replacement.openFile(fileName, &code);
  if (!f) return code;
  if (size > 0 && std::fwrite(data, 1, size, f) != size) {
    code = errno ? errno : EIO;
    replacement.discard();
    return code;
  }
  return replacement.commit();
}

int copyFileReplacing(const char *from, const char *to, bool newFileOnly) {
  if (!from || !to) return EINVAL;
  // The source is opened without waiting (a pipe would wait for a writer) and read
  // only when it is a regular file.
  const int in = ::open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno ? errno : EIO;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile;
  }
  FileReplacement replacement;
  int code = 0;
  FILE *out = replacement.openFile(to, &code, newFileOnly);
  char buffer[65536];
  while (out && code == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno ? errno : EIO;
    if (n <= 0) break;
    if (std::fwrite(buffer, 1, size_t(n), out) != size_t(n)) code = errno ? errno : EIO;
  }
  ::close(in);
  if (!out) return code;
  if (code != 0) {
    replacement.discard();
    return code;
  }
  return replacement.commit();
}

} // namespace KUtils
