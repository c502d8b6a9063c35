#pragma once

// The files below a folder, for the windows' "every file of this folder" choices: a folder's
// entries in name order, then those of its subfolders the same way, depth first. Symbolic links
// are not followed into folders (a link to a file is listed as a file), and a folder met a second
// time (a bind mount of a parent) is not walked again, so the walk ends with the data: it never
// loops through /proc or a link to a parent. It can be stopped between any two entries.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace KUtils {

struct FolderWalk {
  // Whether a file (its name without the folder) is listed.
  std::function<bool(const std::string &name)> take;
  bool recursive = false;
  // Names that begin with a dot (hidden files and folders) are passed over.
  bool skipHidden = false;
  // Polled between entries; the walk ends early when it holds.
  const std::atomic<bool> *stop = nullptr;
  // Folders read so far (for a progress display; may be read from another thread).
  std::atomic<long> foldersRead{0};

  // The full paths of the files taken below root. False when the walk was stopped (files holds
  // what was found until then) or root is no folder that can be read.
  bool run(const std::string &root, std::vector<std::string> &files);
};

} // namespace KUtils
