#pragma once

// Writing an output file so that a run that fails keeps the file that was there before:
// the data go to a temporary file, which takes the file's place only once complete and
// flushed to the disk. What the user sees of the output stays as if it had been written
// in place: a symbolic link keeps pointing at its target and the target is replaced, a
// file the user may not write is refused, and the replaced file keeps its owner, group,
// permissions, ACL and other extended attributes.
//
// The temporary file lies beside the file it replaces, under a name cut short enough for
// the folder (the file's name, ".XXXXXX.part"), and is renamed over it. Where a new file
// cannot keep what the old one had (another user's file that the user may write, an
// attribute that only its owner or a privileged user sets, a file with other hard links)
// the new content is copied into the file itself instead: room for the whole of it is
// reserved on the disk first, and the ending signals wait until the copy is done, so a
// full disk, a size limit or Ctrl-C still keeps the old content. In a folder that takes
// no new file the temporary file lies in the user's private temporary folder and is
// copied in the same way.
//
// An existing output that is no regular file (a folder, device, pipe or socket) is
// refused before anything is opened: renaming over it would destroy a device node, and
// opening a pipe would wait for a reader for ever. The temporary file is removed on
// every failure, and when a program ends by a signal or an abort (utils/process_start.h);
// one that its folder would not let go at the moment of the failure (its permissions taken
// away for a while) is removed as soon as the folder lets it (utils/pending_writes.h,
// removePendingFile).
//
// Every failure comes back as an errno value (or kNotRegularFile); fileWriteErrorText
// turns it into the words a message shows.

#include <sys/stat.h>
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

// Whether a file name has the form of a save's temporary file ("<name>.XXXXXX.part",
// the Xs letters and digits). Such a file is left only by a process killed outright in the
// middle of a save; a pattern of input names never picks it up (utils/file_names.h).
bool isSaveTemporaryName(const char *name);

// Whether a file name has the form of a save's complete temporary file that is being
// copied into its target's own bytes ("<name>.XXXXXX.<inode>.copy", the inode the
// target's): a process killed during that copy leaves the target torn and this file
// whole, and the next save into the folder copies it into the target again
// (utils/save_leftovers.h). The target's inode, when it is one, in *inode.
bool isSaveCopyingName(const char *name, ino_t *inode = nullptr);

// The permissions such a file gets from its writer: readable and writable by its owner,
// with the sticky bit, which no save gives a file of its own.
inline constexpr mode_t kSaveCopyingMode = S_ISVTX | S_IRUSR | S_IWUSR;

// The name the temporary file temporary (a path) takes while its content is copied into
// the file of inode target: the same folder and unique letters, the name cut where the
// whole would be longer than the folder takes.
std::string saveCopyingName(const std::string &temporary, ino_t target);

// Copies the whole content of the regular file open as from over the bytes of the one
// open as to (for writing), which keeps its inode and every name: another copy into to
// is waited for, the room for the content is reserved before anything of the old one
// changes, and the ending signals wait until the copy is done and on the disk. beforeCopy,
// when given, runs once the room is reserved and the signals wait, just before the first
// byte changes; a value other than 0 from it stops there, the file as it was. 0 or the
// errno value.
int copyContentInto(int from, int to, int (*beforeCopy)(void *) = nullptr, void *context = nullptr);

// For tests: hook runs in copyContentInto after each piece written into the file (null
// removes it).
void setCopyProgressHookForTests(void (*hook)(off_t written));

// What a save's temporary file beside target is named from (the path, then ".XXXXXX.part"):
// the target's own name, cut where the whole name would be longer than its folder takes, so
// that a name as long as the system allows still saves.
std::string saveTemporaryPrefix(const std::string &target);

// Opens the input fileName for reading without waiting: a pipe would hold the open (or the
// first read) until a writer came, a device such as /dev/zero would be read without end, so
// only a regular file is opened (links followed). 0 and the descriptor (close-on-exec, in
// blocking mode again) in fd, or the errno value (ENOENT for a missing file), EISDIR or
// kNotRegularFile; fd is -1 then. fileOpenErrorText words each code for a message.
int openRegularInput(const char *fileName, int &fd);
// openRegularInput as a stdio stream, for readers that read lines: the stream, or null
// with the code (as openRegularInput gives it) in code.
FILE *fopenRegularInput(const char *fileName, int &code);
// The reason an input could not be opened, as text: strerror, or "not a regular file".
inline std::string fileOpenErrorText(int code) { return fileWriteErrorText(code); }

// The whole content of the regular file fileName (a program's own settings or state,
// read back at its start). Nothing else is read, and nothing waits: the open does not
// block (a pipe would wait for a writer for ever) and a pipe, device or folder is refused.
// 0, or the errno value (ENOENT for a missing file), EISDIR or kNotRegularFile.
int readRegularFile(const char *fileName, std::string &content);

// The file a name leads to, symbolic links followed: the device and inode that every
// name of one file shares (a symbolic or hard link, another spelling of its path).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity &o) const { return device == o.device && inode == o.inode; }
  bool operator<(const FileIdentity &o) const { return device != o.device ? device < o.device : inode < o.inode; }
};
// False when nothing (or a dangling link) is at the name.
bool identifyFile(const char *fileName, FileIdentity &identity);
// True when both names lead to one existing file: a program that wrote its output there
// would destroy its input. A name that leads nowhere yet is no input's.
bool sameFile(const char *output, const char *input);

// While one is held, every FileReplacement prepared on this thread makes only a new file,
// as with newFileOnly: for a writer (an image library) that names its outputs itself, so
// that a name its caller chose is taken only by a whole file and never replaces one that
// came there meanwhile. Holds nest.
class NewFilesOnlyHold {
public:
  NewFilesOnlyHold();
  ~NewFilesOnlyHold();
  NewFilesOnlyHold(const NewFilesOnlyHold &) = delete;
  NewFilesOnlyHold &operator=(const NewFilesOnlyHold &) = delete;
};

class FileReplacement {
public:
  FileReplacement() = default;
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;
  // Removes the temporary file of a write that was not committed.
  ~FileReplacement();

  // Makes the empty temporary file for a new content of fileName, for a writer that
  // opens files by name (a library): it writes into temporary(). 0 or the errno value
  // of the failure: EACCES (or EROFS) for an existing file the user may not write,
  // EISDIR or kNotRegularFile for an existing output of another kind, EACCES for a new
  // file in a folder that takes none, ENOENT for a missing folder.
  // With newFileOnly nothing is ever replaced: EEXIST when something (a dangling link
  // too) is at fileName now or comes there before the commit.
  int prepare(const char *fileName, bool newFileOnly = false);
  // prepare, with the temporary file holding a copy of what fileName holds now (nothing
  // when it is not there yet), for a writer that adds to it. The copy is written into the
  // temporary file itself: a copy renamed over it would leave the name with a file that
  // neither the lock against other saves' sweeps nor the removal at an ending signal
  // holds.
  int prepareCopy(const char *fileName);
  // prepare, then the temporary file opened as stream (read and write).
  int open(const char *fileName, PFileStream &stream);
  // prepare, then the temporary file opened as a C stream for writing ("wb"); null on
  // failure, with the reason in *code. The stream belongs to this object: commit and
  // discard close it.
  FILE *openFile(const char *fileName, int *code = nullptr, bool newFileOnly = false);
  // Once the data are written (a PFileStream closed by the caller, a C stream of
  // openFile still open): the data are flushed to the disk and the new content takes
  // the target's place, by a rename or copied into it. 0 or errno; after a failure (a
  // write error of the C stream, a full disk at the flush or when the room for a copy is
  // reserved) the temporary file is gone and the target is as it was.
  int commit();
  // The first half of the commit, for a set of files put in place together: the data
  // flushed to the disk and the temporary file given the target's attributes, so that
  // the commit that follows only puts it in place. 0 or errno; after a failure the
  // temporary file is gone, as after a failed commit.
  int seal();
  // Drops the new content; the target was not touched.
  void discard();

  // The file that is replaced: the name given, with symbolic links followed.
  const std::string &target() const { return targetName; }
  // Where the data go until the commit.
  const std::string &temporary() const { return tempName; }
  // Once sealed: the commit copies the new content into the target (which keeps its
  // inode, and whose temporary goes only once the copy is done) instead of renaming it.
  bool copiesInPlace() const { return copyInPlace; }
  // The errno value of the first write that failed through the C stream of openFile,
  // or of a failed commit; 0 when none failed. Kept after the commit or discard, so
  // that a writer whose own code only saw that a write failed can say why.
  int writeError() const { return failure; }

private:
  int prepareWith(const char *fileName, bool newFileOnly, bool copyTarget);
  int closeFile();
  bool keepAttributes(int fd);
  int copyIntoTarget();

  std::string targetName;
  std::string tempName;
  FILE *file = nullptr;
  bool copyInPlace = false;
  bool replacesFile = false;
  bool newFileOnly = false;
  bool sealed = false;
  int failure = 0;
  mode_t replacedMode = 0;
  uid_t replacedOwner = 0;
  gid_t replacedGroup = 0;
  nlink_t replacedLinks = 0;
};

// The whole new content of fileName in one call, through a FileReplacement. 0 or the
// errno value (or kNotRegularFile) of the failure; the old file stays on failure.
int replaceFileContent(const char *fileName, const void *data, size_t size);

// A copy of the regular file from as the new content of to, the same way. 0 or the
// errno value (or kNotRegularFile, for either name). With newFileOnly the copy is only
// ever a new file: EEXIST when something is at to (see prepare).
int copyFileReplacing(const char *from, const char *to, bool newFileOnly = false);

// The name with every symbolic link of its last component followed (a link's relative
// target counts from the link's folder). A name that is no link comes back unchanged,
// and so does one whose links go round in a circle.
std::string followFileLinks(const char *fileName);

} // namespace KUtils
