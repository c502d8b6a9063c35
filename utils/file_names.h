#pragma once

#include "utils/char_string.h"

// File names, ';'-separated lists, path texts in caller buffers, frame-number
// patterns, and simple file copy, move and delete. Names are UTF-8 and go to
// the system as they are; '/' and '\\' both separate, '/' is what we write.
// Every helper that writes into a caller's buffer takes its size, cuts at
// size - 1 characters and always terminates (unless noted otherwise).

namespace KUtils {

// The longest path the system takes, its terminating NUL included (PATH_MAX): a buffer of this
// size holds every name a program can open; a longer one fails with ENAMETOOLONG.
constexpr int kMaxPathBytes = 4096;

// The names of the directory entries that match a wildcard pattern ('*' and
// '?'; every other character, '[' included, stands for itself), each with the
// pattern's folder part in front, sorted by byte value.
class FileNameList {
public:
  FileNameList() = default;
  explicit FileNameList(const char *pattern);
  ~FileNameList();
  FileNameList(const FileNameList &) = delete;
  FileNameList &operator=(const FileNameList &) = delete;

  // Adds every matching entry; "." and ".." and every name beginning with two
  // dots are skipped, and so is, for a mask with a wildcard, the temporary file of a
  // save that a killed process left ("<name>.XXXXXX.part", utils/file_replacement.h).
  // Returns 1, or 0 with the list unchanged when nothing matched or the folder cannot
  // be read.
  int find(const char *pattern);

  // Ascending by unsigned byte comparison; a null name sorts first.
  void sort();

  int count() const { return count_; }
  bool empty() const { return count_ == 0; }
  const char *operator[](int i) const { return (i >= 0 && i < count_) ? names_[i] : nullptr; }
  const char *next() { return cursor_ < count_ ? names_[cursor_++] : nullptr; }
  void rewind() { cursor_ = 0; }
  void freeMem();

private:
  char **names_ = nullptr;
  int count_ = 0;
  int cursor_ = 0;
};

// Splits a ';'-separated list into its non-empty pieces, one per call.
class ListTokenizer {
public:
  static constexpr int kMaxLength = 51200;
  static constexpr int kMaxToken = 1023;

  int setText(const char *list);
  const char *first(const char *list);
  // The next piece (cut to 1023 characters), valid until the next call; null
  // when none is left.
  const char *next();

private:
  const char *text_ = nullptr;
  char token_[1028] = {};
  int pos_ = 0;
  int length_ = 0;
};

// Appends "/" (unless path is empty or ends with a separator) and name (without
// its leading separator). Returns the number of characters of name copied.
int appendPath(char *path, const char *name, int size);
void ensureTrailingSeparator(char *path, int size);
// Drops every separator that is directly followed by another one.
void collapseSeparators(char *path);
// Removes trailing separators but keeps the first character; returns the new
// length (size when the buffer holds no terminator within size).
int stripTrailingSeparators(char *path, int size);
// name with text put before its extension ("img.exr" + "0001" -> "img.0001.exr"
// with addDot, "img0001.exr" without).
void insertBeforeExtension(const char *name, const char *text, char *out, int size, bool addDot);
// Puts the zero-padded frame number in place of every '#', or before the
// extension when there is none.
void makeFrameFileName(const char *pattern, int padding, int frame, char *out, int size, bool addDot);
// Every character other than 0-9, A-Z, a-z becomes '_'. The two-argument form
// is unbounded (out must hold strlen(text) + 1 bytes).
void makeIdentifier(const char *text, char *out);
void makeIdentifier(const char *text, char *out, int size);
// Copies text with every occurrence of find replaced; 1 when something was
// replaced or the output was cut, else 0.
int replaceText(char *out, int size, const char *text, const char *find, const char *replacement, bool dotBefore);

// Replaces each printf-style integer field (%d, %04i, %u ...) and each tag
// "<frame>" / "<frame04>" by the frame number.
CharString expandFramePattern(const char *pattern, int frame);
// Rewrites each printf integer field into the equivalent "<frame..>" tag.
CharString toFramePattern(const char *printfPattern);

bool isDirectory(const char *name);
// Makes every folder on the way to the last separator of path; 1 on success.
int createFolders(const char *path);
// Makes the folder of fileName the current folder and writes it (absolute,
// with a trailing '/') into outDir. 1 on success, 0 on failure.
int changeDirToFile(const char *fileName, char *outDir, int size);
// Copies the bytes of a regular file; 1 on success, 0 when a file cannot be opened or
// a read or write fails (errno set). The target is replaced only by a whole copy (see
// file_replacement.h): a failed copy keeps the file that was there, and a target that
// is no regular file is refused. Never over the source itself.
int copyFileData(const char *from, const char *to);
// Non-zero on success, 0 on failure with errno set. copyFile replaces an existing
// target as copyFileData does and keeps the source's modification time (a new file
// also its permissions); moveFile refuses an existing target.
int copyFile(const char *from, const char *to);
int moveFile(const char *from, const char *to);
int deleteFile(const char *name);

} // namespace KUtils
