// Arbitrary bytes through the JPEG readers, from memory and from a file.

#include <cstdint>

#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The cap of 16777216 bytes also keeps the int(size) casts below within range.
  if (size > (1u << 24)) return 0;
  IMGINFO info;
  LoadJPGArrayHeader(data, int(size), &info);
  FuzzImage fromArray;
  LoadJPGArray(data, int(size), &fromArray, &info);
  const std::string name = fuzzinput::writeInput("input.jpg", data, size);
  if (name.empty()) return 0;
  // The same info goes on to the file readers, still holding whatever the array readers left in
  // it.
  LoadJPGHeader(name.c_str(), &info);
  FuzzImage fromFile;
  LoadJPGFile(name.c_str(), &fromFile, &info);
  return 0;
}
