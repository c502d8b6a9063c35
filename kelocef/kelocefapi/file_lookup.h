#pragma once

#include <map>
#include <string>

// Finding files that scenes name by stale paths, and the small file utilities of the
// packing and cache code.

namespace KeloCef {

// File name with extension -> full path.
using FileIndex = std::map<std::string, std::string>;

// Indexes the files of folder down to depth levels (1: the folder's own files). The
// entries are visited sorted by name, so of two equal file names the later one wins
// in a fixed way; entries that are neither files nor folders are skipped, and
// symbolic links to folders are not descended. A folder that cannot be listed adds
// nothing.
void indexFolder(const std::string &folder, FileIndex &index, int depth);

// The last component of a path ("/" and "\" both separate).
std::string fileNameWithExtension(const std::string &path);

// The folder part of a path, without a trailing separator.
std::string folderOf(const std::string &path);

// The path made absolute against baseFolder (the working folder when empty) and
// normalised, without touching the file system; the empty text stays empty.
std::string fullPath(const std::string &path, const std::string &baseFolder);

// False when the variable is not set.
bool getEnvironmentVariable(const std::string &name, std::string &out);

// The first of TMPDIR, TMP, TEMP and HOME that is set; the result is that of the last
// variable tried.
bool getTempFolder(std::string &out);

// Creates the folder with its missing parents; true also when it exists.
bool makeFolders(const std::string &path);

// Copies one file over the target. A file copied onto itself stays as it is (true).
bool copyFile(const std::string &from, const std::string &to);

} // namespace KeloCef
