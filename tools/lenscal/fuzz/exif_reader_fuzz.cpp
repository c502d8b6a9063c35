// The EXIF reader on any bytes, as a JPEG scan or a TIFF walk: never a
// crash, a hang or a huge allocation; every entry it keeps can be shown.

#include <cstdint>
#include <cstdlib>

#include "utils/fuzz_input_file.h"
#include "tools/lenscal/exif_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = fuzzinput::writeInput("input.jpg", data, size);
  if (in.empty()) return 0;
  ExifReader reader;
  reader.open(in.c_str());
  float focal = 0, focal35 = 0, computed = 0, aperture = 0;
  reader.readExifLensInfo(focal, focal35, computed);
  reader.readAperture(aperture);
  reader.findText(0x010F);
  for (int i = 0; i < reader.entryCount(); ++i) {
    int tag;
    KUtils::CharString text;
    if (!reader.entryText(i, tag, text)) abort();
  }
  // The same bytes as an APP1 payload held in memory.
  ExifReader direct;
  direct.parseApp1(data, static_cast<int>(size));
  return 0;
}
