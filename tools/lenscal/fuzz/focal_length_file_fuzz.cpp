// The focal-length file reader on any bytes: a clear answer, matches only
// for names of the list, each matched once, focal lengths in range.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lenscal/focal_length_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<std::string> names = {"/photos/a.jpg", "/photos/b.jpg", "/other/a.jpg", "c d.png"};
  if (size == 0) return 0;
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (!f) return 0;
  NoExifFocals out;
  std::string message;
  const bool ok = readFocalLengthStream(f, names, out, &message);
  std::fclose(f);
  std::vector<bool> seen(names.size(), false);
  for (int i = 0; i < out.count(); ++i) {
    const NoExifFocal &e = out[i];
    if (e.nameIndex < 0 || e.nameIndex >= static_cast<int>(names.size()) || seen[e.nameIndex] ||
        !(e.focalLength > 0.0f && e.focalLength < 1000000.0f))
      std::abort();
    seen[e.nameIndex] = true;
  }
  if (ok != (message.empty() && out.count() == static_cast<int>(names.size()))) std::abort();
  return 0;
}
