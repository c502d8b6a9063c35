#pragma once

// The working image of the correction path: four floats per pixel (red,
// green, blue, alpha, nominally 0..1). Rows are cut from bands of at most
// 64 MB taken from the system's pages (zeroed, huge pages where offered), so
// that very large photos need no single huge block and do not pay a page
// fault per 4 KiB. The loaders fill it through ImgBuffer; the writers read it
// through the pixel-buffer interface in the format each output file needs.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagefiles/bitmap/img_info.h"
#include "imagefiles/pixel_buffer.h"
#include "utils/color.h"
#include "utils/error_chain.h"
#include "utils/page_block.h"
#include "utils/plugin_base.h"

class FPImage : public ImgBuffer, public PluginBase, public KUtils::PixelBufferInterface {
public:
  FPImage() = default;
  FPImage(const FPImage &other);
  FPImage &operator=(const FPImage &other);
  ~FPImage() override { freeMem(); }

  // ImgBuffer
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  int allocate() override;
  void deallocate() override { freeMem(); }
  void setPixel(int x, int y, uint32_t argb) override;
  void setPixelFloat(int x, int y, const float rgba[4]) override;
  void setPixel(int x, int y, const KUtils::AColor &c) {
    float *p = pixel(x, y);
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  void freeMem();

  // Rows of zeros of the given size (an image of that size already keeps its
  // rows and only clears them); false when out of memory.
  bool create(int w, int h);
  // Working memory of at least `bytes` zeros for whatever fills the image
  // (the weights of the fast bilinear correction), kept with the image so
  // that refilling it at the same size takes no fresh pages; freed with the
  // rows. Null when out of memory.
  void *zeroedScratch(size_t bytes);
  bool hasStorage() const { return rows != nullptr; }
  float *pixel(int x, int y) { return rows[y] + static_cast<long long>(x) * 4; }
  const float *pixel(int x, int y) const { return rows[y] + static_cast<long long>(x) * 4; }

  // PixelBufferInterface
  PluginBase *getPlugin() override { return this; }
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  // Channel 0 colour, 1 alpha, in the formats 100-104, 200-203 and 300-303
  // (grey formats take the mean of red, green and blue; integer formats are
  // clamped to 0..1, float formats not). Returns 0 for another channel, an
  // unknown format or a buffer too small for the rectangle.
  int getChannelPixels(int channel, int alphaChannel, const KUtils::PixelRect *rect, int format, int bufferBytes,
                       void *buffer, int bgrOrder, int filterCount, void **filters) override;
  int getNumChannels() override { return 2; }
  int getChannelInfo(int index, KUtils::PixelChannelInfo *out) override;
  int findChannel(int id) override;

  int width = -1;
  int height = -1;
  float **rows = nullptr;

private:
  static constexpr size_t kBandBytes = size_t(64) << 20;
  std::vector<KUtils::PageBlock> bands_; // the storage the rows point into
  int rowsWidth_ = 0, rowsHeight_ = 0;   // the size the rows were made for
  KUtils::PageBlock scratch_;
};

// How the pixel-buffer formats 100-104, 200-203 and 300-303 lay out a pixel.
struct FloatPixelFormat {
  int components = 0;   // 1 grey, 3 colour, 4 colour and alpha
  int elementBytes = 0; // bytes per component
  bool isFloat = false; // float or half components (integer ones are limited to 0..1 first)
};
// False for a format that is not one of those.
bool floatPixelFormat(int format, FloatPixelFormat &layout);
// `count` pixels of four floats (red, green, blue, alpha) in a writer's
// format, as FPImage::getChannelPixels gives them: channel 0 colour, 1 alpha.
void convertFloatPixels(const float *rgba, int count, int channel, const FloatPixelFormat &layout, int bgrOrder,
                        uint8_t *out);
// The same for pixels held as weighted sums: each pixel's four sums divided
// by its weight, then converted; read once, without a pass that writes the
// quotients back.
void convertWeightedFloatPixels(const float *sums, const float *weights, int count, int channel,
                                const FloatPixelFormat &layout, int bgrOrder, uint8_t *out);
// The same for pixels whose fourth float holds their weight in place of an
// alpha sum: only the colour is theirs to give, so only for a format and
// channel without alpha (see formatNeedsAlpha).
void convertWeightCarryingPixels(const float *sums, int count, int channel, const FloatPixelFormat &layout,
                                 int bgrOrder, uint8_t *out);
// Whether a format and channel give the alpha (channel 1, or four components).
inline bool formatNeedsAlpha(const FloatPixelFormat &layout, int channel) {
  return channel == 1 || layout.components == 4;
}

// The two channels (colour, alpha) of FPImage and of what hands out pixels
// the way it does.
int floatImageChannelInfo(int index, KUtils::PixelChannelInfo *out);
int floatImageFindChannel(int id);

// The file loaded into a new image; null with the loader's error in result.
FPImage *loadFPImage(const char *fileName, KUtils::ErrorChain &result);
// The file loaded into `image` (which keeps its rows when the size matches).
KUtils::ErrorChain loadFPImage(const char *fileName, FPImage &image);
