#pragma once

// The denoiser's image of one render element: width x height pixels in paged
// storage whose pages hold whole rows, either made by the core (three floats a
// pixel) or borrowed from a region channel (then of that channel's type).
// Pixels are addressed by the storage's element size, so a one-float noise or
// defocus channel is never read as three floats.

#include "utils/char_string.h"

namespace KUtils {
class KLRegionData;
class PagedBuffer;
class ThreadManager;
} // namespace KUtils

struct PreviewTarget;

class DenoiseChannel {
public:
  DenoiseChannel() = default;
  ~DenoiseChannel();
  DenoiseChannel(const DenoiseChannel &) = delete;
  DenoiseChannel &operator=(const DenoiseChannel &) = delete;

  // Sets the sizes and format; unless borrowed, makes zeroed storage of the
  // format's element size with whole rows per page.
  void allocate(int width, int height, int format);
  // A borrowed view of the region's channel `index`. Channels without usable
  // float pixels (no storage, integer ids, rows split across pages) stay
  // without storage, so the core sees them as absent.
  void bindRegionChannel(KUtils::KLRegionData *region, int index);
  // Without storage: takes the other's alias, name and sizes and makes a
  // three-float image. Then copies every pixel, on the threads when given.
  void copyFrom(const DenoiseChannel &other, KUtils::ThreadManager *threads = nullptr);
  // A view of the other's pixels when they are a region's (borrowed storage,
  // as bindRegionChannel makes; else a copy): its name, sizes and format,
  // with this alias id.
  void viewOf(const DenoiseChannel &other, int alias);
  void divideByFilter(const DenoiseChannel &filter);
  // Each pixel becomes clamp(mean(remainder) / mean(this), 0, 1), or 0 where
  // this pixel's mean is not above 1e-12.
  void setRemainderFraction(const DenoiseChannel &remainder);
  void add(const DenoiseChannel &other);
  void subtractClamped(const DenoiseChannel &other);
  // The curve under which pixels are compared: u = max(0, x)^0.625,
  // x' = (0.45u + 1)u / (u + 1). On the threads when given.
  void toneMap(KUtils::ThreadManager *threads = nullptr);
  void clear();
  void clearRect(int x, int y, int w, int h);
  // The overlapping rectangle into the preview as 8-bit sRGB.
  void toPreview(PreviewTarget *preview) const;
  bool isBlack() const;

  void setPixel(int x, int y, const float rgb[3]);
  // Three components: a one-float pixel gives its value three times, a
  // two-float pixel (a, b, 0).
  void getPixel(int x, int y, float rgb[3]) const;
  // The first component three times.
  void getGrey(int x, int y, float rgb[3]) const;
  // The first pixel of row y; null without storage.
  float *row(int y) const;

  bool hasStorage() const { return storage != nullptr; }
  int floatsPerPixel() const { return floatsPerPixel_; }

  int width = 0;
  int height = 0;
  int index = -1;
  int aliasId = -1;
  KUtils::CharString name;
  int format = 2;
  KUtils::PagedBuffer *storage = nullptr;
  KUtils::KLRegionData *owner = nullptr;

private:
  int floatsPerPixel_ = 3;
};

// The 8-bit sRGB word 0x00RRGGBB of a linear colour.
unsigned int previewWord(float r, float g, float b);
