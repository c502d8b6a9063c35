#pragma once

// Writing an output file so that a run that fails keeps the file that was there before:
// the data go to a temporary file beside the file they replace, which takes its place
// only once complete. What the user sees of the output stays as if it had been written
// in place: a symbolic link keeps pointing at its target and the target is replaced, a
// file the user may not write is refused, the replaced file's permissions stay, and a
// folder that takes no new file gets the file written in place. The temporary file is
// removed on every failure, and when the process is ended by SIGINT, SIGTERM or SIGHUP.

#include <sys/types.h>

#include <string>

class PFileStream;

namespace KUtils {

class FileReplacement {
public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;
  // Removes the temporary file of a write that was not committed.
  ~FileReplacement();

  // Opens stream (read and write) for a new content of fileName. 0, or the errno value
  // of the failure: EACCES for an existing file the user may not write.
  int open(const char *fileName, PFileStream &stream);
  // Once the stream is closed: the new content takes the target's place. 0 or errno;
  // after a failure the temporary file is gone and the target is as it was.
  int commit();
  // Drops the new content (nothing is undone when the file was written in place).
  void discard();

  // The file that is replaced: the name given, with symbolic links followed.
  const std::string &target() const { return targetName; }
  // The target's folder takes no new file, so the data go straight into the target.
  bool inPlace() const { return writingInPlace; }

private:
  std::string targetName;
  std::string tempName;
  bool writingInPlace = false;
  bool replacesFile = false;
  mode_t replacedMode = 0;
  uid_t replacedOwner = 0;
  gid_t replacedGroup = 0;
};

// The name with every symbolic link of its last component followed (a link's relative
// target counts from the link's folder). A name that is no link comes back unchanged,
// and so does one whose links go round in a circle.
std::string followFileLinks(const char *fileName);

} // namespace KUtils
