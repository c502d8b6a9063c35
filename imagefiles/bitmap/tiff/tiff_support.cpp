#include "imagefiles/bitmap/tiff/tiff_support.h"

#include <cerrno>
#include <mutex>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/image_formats.h"

namespace {

constexpr int kOpenAttempts = 10;

}  // namespace

void silenceTiffMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

TIFF *openTiffWithRetry(const char *utf8Name, const char *mode) {
  if (!utf8Name) return nullptr;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    errno = 0;
    TIFF *t = TIFFOpen(utf8Name, mode);
    if (t) return t;
    if (errno != EINVAL) return nullptr;
    KUtils::bitmapSleepMs(KUtils::retryDelayMs());
    errno = EINVAL;
  }
  return nullptr;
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
