#pragma once

// A private folder (mode 0700) whose maker holds a lock on it for as long as it lives, so
// that a later process of the same user can tell the folder of a maker that ended without
// removing it (killed, say) from one still in use, and remove it. The lock goes with the
// process, however it ends, and with no process left there is no lock to find.
//
// A held folder holds files (sockets among them) and sub-folders of files, one level deep.

#include <string>
#include <vector>

namespace KUtils {

class HeldFolder {
public:
  HeldFolder() = default;
  ~HeldFolder() { release(); }
  HeldFolder(const HeldFolder &) = delete;
  HeldFolder &operator=(const HeldFolder &) = delete;

  // Makes base/prefixXXXXXX, already held when it appears under that name. False (errno
  // set) when it cannot be made.
  bool make(const std::string &base, const std::string &prefix);
  // Empty while no folder is held.
  const std::string &path() const { return path_; }
  // The descriptor that holds the lock, -1 while no folder is held. A child process that
  // is given it (not closed on exec) holds the folder too for as long as it runs, so that
  // a folder it still writes into is not swept from under it once its maker is gone. It is
  // never one of the standard descriptors, which a child gets replaced.
  int descriptor() const { return fd_; }
  // Removes the folder with what it holds and lets go of it.
  void remove();
  // Lets go of the folder and leaves it where it is.
  void release();

private:
  std::string path_;
  int fd_ = -1;
};

// What a sweep did with one folder it found.
struct SweptFolder {
  std::string path;
  bool removed = false;
  std::string reason; // why it stays, when it was not removed
};

// Removes the folders base/prefixXXXXXX that HeldFolder made whose maker is gone: only
// folders of this user, private to it, not held by any process, with no socket inside that
// still answers, with their files and sub-folders. Symbolic links are never followed: a name
// that is one is left alone, a link inside is removed itself.
// What it removed and what it could not are given back, for the caller's debug output.
std::vector<SweptFolder> sweepAbandonedFolders(const std::string &base, const std::string &prefix);

} // namespace KUtils
