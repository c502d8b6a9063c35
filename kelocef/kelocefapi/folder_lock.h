#pragma once

#include <string>

// An exclusive hold on a folder, shared by the threads and the processes that take it the
// same way: the saves that change what several hosts keep in one folder (the maps of the
// materials saved there, the interface's cache file) take turns, so that none replaces or
// takes back what another has just written. The hold is a lock on the folder itself, so it
// leaves no file behind, and it goes with its holder (a process that ends, however, lets it
// go).
namespace KeloCef {

class FolderLock {
public:
  FolderLock() = default;
  FolderLock(const FolderLock &) = delete;
  FolderLock &operator=(const FolderLock &) = delete;
  ~FolderLock() { release(); }

  // Takes the folder, waiting while another holds it. With make, a missing folder is made
  // (madeIt, when given, tells whether this call made it). False, with the reason, when the
  // folder cannot be had: missing (without make), or held by another for longer than a save
  // takes (30 s), or changing all the while (another removes and makes it anew).
  bool take(const std::string &folder, bool make, std::string &reason, bool *madeIt = nullptr);
  bool held() const { return fd_ >= 0; }
  void release();

private:
  int fd_ = -1;
};

} // namespace KeloCef
