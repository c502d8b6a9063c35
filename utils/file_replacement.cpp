#include "utils/file_replacement.h"

#include <fcntl.h>
#include <pthread.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/char_string.h"
#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

// Temporary files that a signal ending the process removes. The handler only reads
// slots that are marked full after their name was stored, and calls unlink alone.
constexpr int kSlots = 16;
struct PendingFile {
  std::atomic<bool> used{false};
  char name[PATH_MAX + 16];
};
PendingFile pending[kSlots];
std::mutex pendingLock;
// Threads between making a temporary file and registering it. Such a thread has the
// ending signals blocked, so a signal that arrives then runs its handler on another
// thread, which waits for the registration to finish before it removes the files.
std::atomic<int> creating{0};
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removePendingAndEnd(int sig) {
  while (creating.load() > 0) {
  }
  for (PendingFile &p : pending)
    if (p.used.load()) unlink(p.name);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Installed once, and only over the default action: a program with handlers of its own
// keeps them.
void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kSignals) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = removePendingAndEnd;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, nullptr);
    }
  });
}

void addPending(const std::string &name) {
  if (name.size() >= sizeof(pending[0].name)) return;
  std::lock_guard<std::mutex> hold(pendingLock);
  for (PendingFile &p : pending) {
    if (p.used.load()) continue;
    memcpy(p.name, name.c_str(), name.size() + 1);
    p.used.store(true);
    return;
  }
}

void dropPending(const std::string &name) {
  std::lock_guard<std::mutex> hold(pendingLock);
  for (PendingFile &p : pending)
    if (p.used.load() && name == p.name) p.used.store(false);
}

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

FileReplacement::~FileReplacement() { discard(); }

int FileReplacement::open(const char *fileName, PFileStream &stream) {
  discard();
  writingInPlace = false;
  replacesFile = false;
  if (!fileName || !*fileName) return EINVAL;
  targetName = followFileLinks(fileName);

  struct stat st {};
  if (stat(targetName.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    // Replacing the file through its folder would get round its own permissions.
    if (!mayWrite(targetName)) return EACCES;
    replacesFile = true;
    replacedMode = st.st_mode & 07777;
    replacedOwner = st.st_uid;
    replacedGroup = st.st_gid;
  }

  // The ending signals wait until the new file is registered for removal: one that came
  // in between would leave it behind.
  installHandlers();
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int sig : kSignals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &previous);
  creating.fetch_add(1);
  CharString made;
  makeTempFileName(made, (targetName + ".").c_str(), ".part");
  const int madeError = errno;
  if (!made.isEmpty()) addPending(made.ptr());
  creating.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (made.isEmpty()) {
    const int code = madeError ? madeError : EIO;
    // A folder the user may not add files to can still hold a file they may write.
    if (!replacesFile || (code != EACCES && code != EPERM && code != EROFS)) return code;
    writingInPlace = true;
    return stream.open(targetName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, KFILE_CREATE_ALWAYS);
  }
  tempName = made.ptr();
  const int rc = stream.open(tempName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, KFILE_CREATE_ALWAYS);
  if (rc != 0) discard();
  return rc;
}

int FileReplacement::commit() {
  if (writingInPlace) return 0;
  if (tempName.empty()) return EINVAL;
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
    const int code = errno ? errno : EIO;
    discard();
    return code;
  }
  dropPending(tempName);
  tempName.clear();
  return 0;
}

void FileReplacement::discard() {
  if (tempName.empty()) return;
  unlink(tempName.c_str());
  dropPending(tempName);
  tempName.clear();
}

} // namespace KUtils
