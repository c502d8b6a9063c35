#pragma once

// Encodes an image to PNG (libpng), JPEG (libjpeg) or BMP bytes. Floats are clamped to
// [0, 1] and rounded to 8 bits. Errors of the libraries come back as false, never as an
// exit or an abort.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

class ImageEncoder {
public:
  static bool png(KeloImageHandle image, bool alpha, std::vector<unsigned char> &out);
  // quality outside 1..100 takes 85.
  static bool jpeg(KeloImageHandle image, int32_t quality, std::vector<unsigned char> &out);
  static bool bmp(KeloImageHandle image, bool alpha, std::vector<unsigned char> &out);
  // Top-down rows of 8-bit B, G, R, A.
  static std::vector<unsigned char> bgra(KeloImageHandle image);

  static bool writeFile(const char *path, const std::vector<unsigned char> &bytes);
};

} // namespace KeloStandin
