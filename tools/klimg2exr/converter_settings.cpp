/*
 * Holds the one settings record and maps compression names to table positions and back.
 */
#include "tools/klimg2exr/converter_settings.h"

#include <strings.h>

#include <cstdlib>

#include "imagefiles/exr_attributes.h"

namespace Klimg2Exr {

ConverterSettings &settings() {
  static ConverterSettings s;
  return s;
}

void resetSettings() {
  // Freed first, since assigning the defaults overwrites the only pointer to the owned string.
  std::free(settings().channelName);
  settings() = ConverterSettings();
}

namespace {
// Order matters: the output casts the index to Imf::Compression, so the default 3 must stay "zip".
const char *const kNames[kCompressionCount] = {"none",  "rle", "zips", "zip",  "piz",
                                               "pxr24", "b44", "b44a", "dwaa", "dwab"};
}

const char *compressionName(int index) { return index >= 0 && index < kCompressionCount ? kNames[index] : ""; }

// The table index is OpenEXR's compression value.
int compressionLinesPerBlock(int index) { return exrLinesPerBlock(index); }

int findCompression(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < kCompressionCount; ++i)
    if (strcasecmp(kNames[i], name) == 0) return i;
  return -1;
}

} // namespace Klimg2Exr
