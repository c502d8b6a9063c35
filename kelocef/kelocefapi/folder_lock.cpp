#include "kelocef/kelocefapi/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/file_lookup.h"

namespace KeloCef {

namespace {

const std::chrono::seconds kGiveUp(30);
const std::chrono::milliseconds kRetry(5);

} // namespace

void FolderLock::release() {
  if (fd_ >= 0) close(fd_); // closing the descriptor lets the lock go
  fd_ = -1;
}

bool FolderLock::take(const std::string &folder, bool make, std::string &reason, bool *madeIt) {
  release();
  const auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
  for (;;) {
    struct stat existing {};
    const bool missing = lstat(folder.c_str(), &existing) != 0;
    if (madeIt != nullptr) *madeIt = missing && make;
    if (make) {
      errno = 0;
      if (!makeFolders(folder)) {
        reason = "cannot make the folder \"" + folder + "\": " + lastSystemErrorText();
        return false;
      }
    }
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      reason = "cannot open the folder \"" + folder + "\": " + lastSystemErrorText();
      return false;
    }
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        reason = "cannot lock the folder \"" + folder + "\": " + lastSystemErrorText();
        release();
        return false;
      }
      if (std::chrono::steady_clock::now() > giveUp) {
        reason = "the folder \"" + folder + "\" is held by another save";
        release();
        return false;
      }
      std::this_thread::sleep_for(kRetry);
    }
    // The holder before may have removed the folder (and another made it anew): the folder
    // held must be the one of that name.
    struct stat held {
    }, named{};
    if (fstat(fd_, &held) == 0 && stat(folder.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return true;
    release();
    if (madeIt != nullptr) *madeIt = false; // made by another, who may still use it
    if (std::chrono::steady_clock::now() > giveUp) {
      reason = "the folder \"" + folder + "\" keeps changing";
      return false;
    }
  }
}

} // namespace KeloCef
