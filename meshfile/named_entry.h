#pragma once

// A name with a number: the shader of a material id, or a table entry. Copies share the
// name, so a shader name handed out by a mesh file stays valid after the file moves on.

#include "utils/char_string.h"

namespace KUtils {

struct NamedEntry {
  CharString name;
  int value = 0;

  NamedEntry() = default;
  NamedEntry(const CharString &n, int v) : name(n), value(v) {}
};

} // namespace KUtils
