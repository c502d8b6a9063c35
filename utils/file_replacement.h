#pragma once

// Writing an output file so that a run that fails keeps the file that was there before:
// the data go to a temporary file beside the file they replace, which takes its place
// only once complete and flushed to the disk. What the user sees of the output stays as
// if it had been written in place: a symbolic link keeps pointing at its target and the
// target is replaced, a file the user may not write is refused, the replaced file's
// permissions stay, and a folder that takes no new file gets the file written in place.
// An existing output that is no regular file (a folder, device, pipe or socket) is
// refused before anything is opened: renaming over it would destroy a device node, and
// opening a pipe would wait for a reader for ever. The temporary file is removed on
// every failure, and when a program ends by a signal or an abort (utils/process_start.h).
//
// Every failure comes back as an errno value (or kNotRegularFile); fileWriteErrorText
// turns it into the words a message shows.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

class PFileStream;

namespace KUtils {

// What open refuses an existing output with when it is neither a regular file nor a
// folder (a folder gives EISDIR). Outside the range of errno values.
inline constexpr int kNotRegularFile = 0x10000;

// The reason of a failed write as text: strerror, or the words for kNotRegularFile.
std::string fileWriteErrorText(int code);

// The errno value of a failed write, for a caller that reports through errno: a
// kNotRegularFile reads as EINVAL.
inline int writeErrorErrno(int code) { return code == kNotRegularFile ? EINVAL : code; }

// 0 when nothing is at fileName (links followed) or a regular file is, else EISDIR or
// kNotRegularFile. Never opens the file.
int checkOutputFile(const char *fileName);

class FileReplacement {
public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;
  // Removes the temporary file of a write that was not committed.
  ~FileReplacement();

  // Makes the empty temporary file for a new content of fileName, for a writer that
  // opens files by name (a library): it writes into temporary(). 0 or the errno value
  // of the failure: EACCES for an existing file the user may not write, EISDIR or
  // kNotRegularFile for an existing output of another kind.
  int prepare(const char *fileName);
  // prepare, then the temporary file opened as stream (read and write).
  int open(const char *fileName, PFileStream &stream);
  // prepare, then the temporary file opened as a C stream for writing ("wb"); null on
  // failure, with the reason in *code. The stream belongs to this object: commit and
  // discard close it.
  FILE *openFile(const char *fileName, int *code = nullptr);
  // Once the data are written (a PFileStream closed by the caller, a C stream of
  // openFile still open): the data are flushed to the disk and the new content takes
  // the target's place. 0 or errno; after a failure (a write error of the C stream, a
  // full disk at the flush) the temporary file is gone and the target is as it was.
  int commit();
  // Drops the new content (nothing is undone when the file was written in place).
  void discard();

  // The file that is replaced: the name given, with symbolic links followed.
  const std::string &target() const { return targetName; }
  // Where the data go: the temporary file, or the target when written in place.
  const std::string &temporary() const { return writingInPlace ? targetName : tempName; }
  // The target's folder takes no new file, so the data go straight into the target.
  bool inPlace() const { return writingInPlace; }

private:
  int closeFile();

  std::string targetName;
  std::string tempName;
  FILE *file = nullptr;
  bool writingInPlace = false;
  bool replacesFile = false;
  mode_t replacedMode = 0;
  uid_t replacedOwner = 0;
  gid_t replacedGroup = 0;
};

// The whole new content of fileName in one call, through a FileReplacement. 0 or the
// errno value (or kNotRegularFile) of the failure; the old file stays on failure.
int replaceFileContent(const char *fileName, const void *data, size_t size);

// A copy of the regular file from as the new content of to, the same way. 0 or the
// errno value (or kNotRegularFile, for either name).
int copyFileReplacing(const char *from, const char *to);

// The name with every symbolic link of its last component followed (a link's relative
// target counts from the link's folder). A name that is no link comes back unchanged,
// and so does one whose links go round in a circle.
std::string followFileLinks(const char *fileName);

} // namespace KUtils
