#include "utils/file_replacement.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"
#include "utils/pending_writes.h"

namespace KUtils {

namespace {

bool mayWrite(const std::string &name) { return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0; }

} // namespace

std::string followFileLinks(const char *fileName) {
  std::string name = fileName ? fileName : "";
  // The kernel gives up after 40 links; a longer chain is left for open to refuse.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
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

FileReplacement::~FileReplacement() { discard(); }

int FileReplacement::prepare(const char *fileName) {
  discard();
  writingInPlace = false;
  replacesFile = false;
  if (!fileName || !*fileName) return EINVAL;
  targetName = followFileLinks(fileName);

  struct stat st {};
  if (stat(targetName.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return kNotRegularFile;
    // Replacing the file through its folder would get round its own permissions.
    if (!mayWrite(targetName)) return EACCES;
    replacesFile = true;
    replacedMode = st.st_mode & 07777;
    replacedOwner = st.st_uid;
    replacedGroup = st.st_gid;
  }

  // Removed when the process ends before the commit (utils/pending_writes.h).
  std::string made;
  const int code = createPendingTemporary(made, targetName + ".", ".part");
  if (code != 0) {
    // A folder the user may not add files to can still hold a file they may write.
    if (!replacesFile || (code != EACCES && code != EPERM && code != EROFS)) return code;
    writingInPlace = true;
    return 0;
  }
  tempName = made;
  return 0;
}

int FileReplacement::open(const char *fileName, PFileStream &stream) {
  int rc = prepare(fileName);
  // The temporary is opened as it was made, never made again: a process ending now has
  // just removed it.
  if (rc == 0)
    rc = stream.open(temporary().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                     writingInPlace ? KFILE_CREATE_ALWAYS : KFILE_OPEN_EXISTING);
  if (rc != 0) discard();
  return rc;
}

FILE *FileReplacement::openFile(const char *fileName, int *code) {
  int rc = prepare(fileName);
  if (rc == 0) {
    file = std::fopen(temporary().c_str(), writingInPlace ? "wb" : "r+b");
    if (!file) rc = errno ? errno : EIO;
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
  int code = flushed ? 0 : (errno ? errno : EIO);
  if (std::fclose(file) != 0 && code == 0) code = errno ? errno : EIO;
  file = nullptr;
  return code;
}

namespace {

// A full disk may show only when the data leave the page cache: they are on the disk
// before the new file takes the old one's place.
int syncToDisk(const std::string &name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno ? errno : EIO;
  int code = 0;
  if (fsync(fd) != 0 && errno != EINVAL && errno != EROFS) code = errno ? errno : EIO;
  ::close(fd);
  return code;
}

} // namespace

int FileReplacement::commit() {
  int code = closeFile();
  if (code == 0 && !writingInPlace && tempName.empty()) code = EINVAL;
  if (code == 0) code = syncToDisk(temporary());
  if (code != 0) {
    discard();
    return code;
  }
  if (writingInPlace) return 0;
  mode_t mode = replacedMode;
  if (replacesFile) {
    // Only a privileged run can give the file back to another owner; a failure leaves
    // the user's own file, which is all an unprivileged run can make.
    if (lchown(tempName.c_str(), replacedOwner, replacedGroup) != 0) {
    }
  } else {
    // What a newly created file would have had.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (chmod(tempName.c_str(), mode) != 0 || rename(tempName.c_str(), targetName.c_str()) != 0) {
    code = errno ? errno : EIO;
    discard();
    return code;
  }
  forgetPendingFile(tempName);
  tempName.clear();
  return 0;
}

void FileReplacement::discard() {
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  if (tempName.empty()) return;
  unlink(tempName.c_str());
  forgetPendingFile(tempName);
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

int copyFileReplacing(const char *from, const char *to) {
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
  FILE *out = replacement.openFile(to, &code);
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
