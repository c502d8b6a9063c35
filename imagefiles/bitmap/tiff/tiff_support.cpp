#include "imagefiles/bitmap/tiff/tiff_support.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/image_formats.h"
#include "utils/img_error.h"

void silenceTiffMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

bool tiffTileSizeFits(uint32_t tileWidth, uint32_t tileHeight, int width, int height) {
  // The most any tile may hold, and what a tile may always hold (4096 x 4096).
  constexpr int64_t kMaxTilePixels = int64_t(1) << 26;
  constexpr int64_t kAnyTilePixels = int64_t(1) << 24;
  const int64_t pixels = int64_t(tileWidth) * tileHeight;
  if (pixels <= 0 || pixels > kMaxTilePixels) return false;
  return pixels <= std::max(kAnyTilePixels, int64_t(std::max(width, 0)) * std::max(height, 0));
}

TIFF *openTiffWithRetry(const char *utf8Name, const char *mode) {
  if (!utf8Name) return nullptr;
  // The retry is for a file briefly held by another program, which shows in
  // the system's open; libtiff's own failures (a damaged header, which may
  // leave EINVAL in errno) are final, or a bad file would cost ten sleeps.
  FILE *probe = KUtils::openFileWithRetry(utf8Name, mode[0] == 'r' ? "rb" : "wb");
  if (!probe) return nullptr;
  std::fclose(probe);
  errno = 0;
  return TIFFOpen(utf8Name, mode);
}

int readTiffContentHash(const char *fileName, char *buffer, int bufferSize) {
  if (!fileName || !buffer || bufferSize < 41) return 0;
  silenceTiffMessages();
  TiffHandle tiff;
  if (!tiff.open(fileName, "r")) return 0;
  const char *description = nullptr;
  if (TIFFGetField(tiff.handle, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description)
    return extractContentHash(description, buffer);
  return 0;
}

KUtils::ErrorChain tiffOpenFailure(const char *fileName, const char *context) {
  // libtiff reads the first directory when it opens a file: a file that can
  // be read but is refused there is damaged (code 3), not one that cannot be
  // opened.
  KUtils::ErrorChain result;
  const int error = errno;
  if (fileName && access(fileName, R_OK) == 0) return KUtils::imgResultFromCode(KUtils::ImgFormatError);
  errno = error;
  KUtils::reportOpenFailure(result, context);
  return result;
}
