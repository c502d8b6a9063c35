#pragma once

#include <string>

// Plugin names are paths: they begin with "/", and a plugin's children are named
// below it after a further "/". Values that refer to plugins hold these names, so the
// name rule keeps out every character that JSON or the list form would have to escape.

namespace KeloCef {

// The name rule: every code point below U+0020, from U+007F to U+009F, and each of
// " ' , : ; @ \ becomes "_". Text that is not valid UTF-8 cannot be decoded and is
// refused (false, out untouched), so such a name is never stored.
bool normalizePluginName(const std::string &name, std::string &out);

// A normalised name that a plugin may carry: longer than one byte, beginning with "/".
bool isValidPluginName(const std::string &normalised);

// The suffix rule of unique names: trailing decimal digits are the number (number is
// left as the caller set it when there are none or all code points are digits), and
// the stem is the name before them, less a "#" just before the digits.
// "/Mat#3" gives "/Mat" and 3, "/Mat12" gives "/Mat" and 12, "/Mat#" gives "/Mat".
std::string splitNameNumber(const std::string &name, int &number);

// The part of a name before the first "/" at byte index 1 or later; empty for names
// of one byte or less.
std::string rootName(const std::string &name);

// Rewrites one reference: a value equal to oldName becomes newName, one that begins
// with oldName + "/" gets newName in place of that beginning. Empty values and values
// equal to newName stay. True when the value changed.
bool renameReference(std::string &value, const std::string &oldName, const std::string &newName);

// Whether child lies below parent ("/a/b" below "/a"; "/ab" is not).
bool isChildName(const std::string &child, const std::string &parent);

} // namespace KeloCef
