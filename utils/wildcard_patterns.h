#pragma once

// The file-type filters of the windows' file choosers, in the toolkit's wildcard form
// ("JPEG image file (*.jpg *.jpeg)|*.jpg;*.jpeg|All files (*.*)|*.*": a description, then its
// ';'-separated patterns, and so on).

#include <string>

namespace KUtils {

// The wildcard with every pattern made to match names in any case ("*.jpg" becomes
// "*.[jJ][pP][gG]"): the choosers here match patterns as written, and a camera names its photos
// "IMG_0001.JPG". The descriptions stay as they are.
std::string anyCaseWildcard(const std::string &wildcard);

// The wildcard with a filter of every file: "All files (*)|*" after its own filters, unless one
// of them already is that filter. A "*.*" pattern becomes "*": these choosers match "*.*" only
// to names with a dot, and "All files" must list a file named "focals" too.
std::string withAllFilesFilter(const std::string &wildcard);

// The extension (".exr") that the filter at index gives a name: that of its first pattern of
// the form "*.ext" with no other wildcard; empty for "*.*", "*" or an index past the list.
std::string filterExtension(const std::string &wildcard, int index);

// path with extension appended when its file name has none (no dot after its last '/', other
// than a leading one); the path unchanged otherwise, or when extension is empty.
std::string withDefaultExtension(const std::string &path, const std::string &extension);

} // namespace KUtils
