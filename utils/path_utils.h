#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "utils/char_string.h"

// File and path helpers over UTF-8 file names. Names go to the system as they
// are (the kernel takes the bytes). The text operations accept both '/' and
// '\\' as separators and always write '/'; a path that begins with a separator
// is absolute, and drive letters have no meaning here, so "C:dir" is just a
// relative name. A consequence: a literal backslash inside a file name cannot
// be expressed through these helpers.

namespace KUtils {

// --- file system ---------------------------------------------------------

// fopen on a UTF-8 name. A folder is refused (EISDIR), so a caller that expects
// a file never gets a stream that fails on its first read. Null on failure,
// errno telling why.
FILE *fopenUtf8(const char *name, const char *mode);

// Size of the file as a 32-bit int; sizes of 2 GiB and more are reported as
// INT_MAX. 0 when the file cannot be examined.
int getFileSize(const char *name);
// The full size; -1 when the file cannot be examined.
int64_t getFileSize64(const char *name);

// Last-write and last-access times; 0 when the file cannot be examined.
time_t getFileModificationTime(const char *name);
time_t getFileAccessTime(const char *name);

// Sets only the last-write time of a file or folder (whole seconds).
bool setFileModificationTime(const char *name, time_t t);

// True for files and folders alike.
bool fileExists(const char *name);

// Makes one folder (its parent must exist); 1 when it was made or already
// existed, else 0.
int createDirectory(const char *name);

// The process's current folder; out is left empty when it cannot be had.
void getCurrentDirectory(CharString &out);

// Creates a new, empty file named prefix + six random characters + suffix
// (exclusively, mode 0600) and returns its name in out; out is empty when no
// such file could be created. A null prefix or suffix counts as empty.
void makeTempFileName(CharString &out, const char *prefix, const char *suffix);

// --- path texts ----------------------------------------------------------

// Separators unified to '/', runs of them shrunk to one (a leading pair
// stays two), "." components dropped and ".." resolved against the component
// before it. ".." never removes the first component of a relative path, and
// leading ".." components stay. Empty for a null or empty path.
void normalizePath(CharString &out, const char *path);

// The part of the normalised path after its last '/'; all of it without one.
void getFileName(CharString &out, const char *path);

// The part of the normalised path before its last '/'; empty when there is
// none or it is the first character.
void getDirectory(CharString &out, const char *path);

// The part of the file name after its last '.'; empty without one.
void getExtension(CharString &out, const char *path);

// path joined to base unless path is absolute; both normalised.
void makeAbsolutePath(CharString &out, const char *base, const char *path);

// Normalised paths compared without regard to ASCII case. Null equals only
// null, and the empty text only the empty text.
bool pathsEqual(const char *a, const char *b);

// A path that begins with '/' (or '\\') is absolute.
bool isAbsolutePath(const char *path);
bool isRelativePath(const char *path);

// In place: every '/' and '\\' becomes sep ('/' when sep is 0), then from the
// second character on every run of sep shrinks to one. Returns the number of
// characters changed or removed.
int unifyPathSeparators(char *path, char sep);

// In place: trims white space at both ends and before each separator and
// unifies the separators as above. Returns the number of characters changed
// or removed.
int cleanPath(char *path);

} // namespace KUtils
