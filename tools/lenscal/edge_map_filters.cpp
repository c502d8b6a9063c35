#include "tools/lenscal/edge_map_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "utils/multi_threaded_for.h"
#include "utils/thread_manager.h"

namespace {

// Runs job over count items on the filters' pool, on all processors. The pool
// is made once and kept for the process: making one per call cost more than
// the filters themselves on a photo of the working size. It runs the jobs of
// several callers at once. Without a pool the items run on this thread.
void runRows(KUtils::MultiThreadedFor &job, int count) {
  if (count <= 0) return;
  static KUtils::ThreadManager *const pool = KUtils::newThreadManager();
  if (!pool) {
    for (int i = 0; i < count; ++i) job.body(i, nullptr, 0, 1);
    return;
  }
  job.run(pool, count, 0, nullptr, false);
}

inline unsigned char toByte(long v) {
  v = std::labs(v);
  return static_cast<unsigned char>(v > 255 ? 255 : v);
}

// One item is the row of kernel positions whose top row is source row `item`.
class ApplyConvolutionMatrixFor : public KUtils::MultiThreadedFor {
public:
  int halfWidth = 0;
  int halfHeight = 0;
  int imageWidth = 0;
  int kernelWidth = 0;
  int kernelHeight = 0;
  const Color8Bit *source = nullptr;
  Color8Bit *destination = nullptr;
  const float *kernel = nullptr;

  const char *getThreadName() override { return "Convolution"; }
  void body(int item, int *, int, int) override { processItem(item); }

  void processItem(int b) {
    const unsigned char *src = source->data;
    unsigned char *out = destination->data + (static_cast<size_t>(b + halfHeight) * imageWidth) * 3;
    for (int c = halfWidth; c <= imageWidth - halfWidth - 1; ++c) {
      long sum = 0;
      for (int i = 0; i < kernelWidth; ++i) {
        const int x = c - halfWidth + i;
        for (int k = 0; k < kernelHeight; ++k) {
          const unsigned char s = src[(static_cast<size_t>(b + k) * imageWidth + x) * 3 + 2];
          // Each product is truncated toward zero before it is added.
          sum += static_cast<long>(kernel[k * kernelWidth + i] * static_cast<float>(s));
        }
      }
      const unsigned char v = toByte(sum);
      out[c * 3] = out[c * 3 + 1] = out[c * 3 + 2] = v;
    }
  }
};

// One item is one destination row.
class ResizeFor : public KUtils::MultiThreadedFor {
public:
  int newWidth = 0;
  double scaleX = 1;
  double scaleY = 1;
  Color8Bit *destination = nullptr;
  const Color8Bit *source = nullptr;

  const char *getThreadName() override { return "Resize"; }
  void body(int item, int *, int, int) override { processItem(item); }

  void processItem(int y) {
    const int sy = std::min(static_cast<int>(y / scaleY), source->height - 1);
    const unsigned char *row = source->data + static_cast<size_t>(sy) * source->width * 3;
    unsigned char *out = destination->data + static_cast<size_t>(y) * newWidth * 3;
    for (int x = 0; x < newWidth; ++x) {
      const int sx = std::min(static_cast<int>(x / scaleX), source->width - 1);
      std::memcpy(out + x * 3, row + sx * 3, 3);
    }
  }
};

} // namespace

bool Color8Bit::copyFrom(const Color8Bit &other) {
  deallocate();
  setSize(other.width, other.height);
  if (!other.data || !allocate()) return false;
  std::memcpy(data, other.data, static_cast<size_t>(width) * 3 * height);
  return true;
}

void Color8Bit::copyGreyTo(ImgBuffer &destination) const {
  destination.deallocate();
  destination.setSize(width, height);
  if (!data || !destination.allocate()) return;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned char *p = data + (static_cast<size_t>(y) * width + x) * 3;
      const uint32_t g = (p[0] + p[1] + p[2]) / 3u;
      destination.setPixel(x, y, g * 0x010101u);
    }
}

void Color8Bit::convolve(Color8Bit &destination, const float *kernel, unsigned char kw, unsigned char kh) const {
  destination.deallocate();
  destination.setSize(width, height);
  if (width <= 0 || height <= 0 || !destination.allocate()) return;
  destination.clear();
  if (!data || kw == 0 || kh == 0 || width < kw || height < kh) return;
  ApplyConvolutionMatrixFor job;
  job.halfWidth = kw / 2;
  job.halfHeight = kh / 2;
  job.imageWidth = width;
  job.kernelWidth = kw;
  job.kernelHeight = kh;
  job.source = this;
  job.destination = &destination;
  job.kernel = kernel;
  runRows(job, height - kh + 1);
}

bool Color8Bit::combineMagnitude(const Color8Bit &other) {
  if (other.width != width || other.height != height) return false;
  if (!data || !other.data) return true;
  const size_t n = static_cast<size_t>(width) * 3 * height;
  for (size_t i = 0; i < n; ++i) {
    const double a = data[i], b = other.data[i];
    const int v = static_cast<int>(std::sqrt(a * a + b * b));
    data[i] = static_cast<unsigned char>(v > 255 ? 255 : v);
  }
  return true;
}

void Color8Bit::resize(int newWidth, int newHeight) {
  if (newWidth <= 0 || newHeight <= 0 || !data || width <= 0 || height <= 0) return;
  Color8Bit resized;
  resized.setSize(newWidth, newHeight);
  if (!resized.allocate()) return;
  ResizeFor job;
  job.newWidth = newWidth;
  job.scaleX = static_cast<double>(newWidth) / width;
  job.scaleY = static_cast<double>(newHeight) / height;
  job.destination = &resized;
  job.source = this;
  runRows(job, newHeight);
  copyFrom(resized);
}

namespace edge_map {

const float kSobelHorizontal[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};
const float kSobelVertical[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
const float kGaussian[5] = {0.0025704659f, 0.16579524f, 0.66490376f, 0.16579524f, 0.0025704659f};

void detectEdges(const Color8Bit &image, Color8Bit &edges) {
  Color8Bit grey;
  image.copyGreyTo(grey);
  Color8Bit vertical;
  grey.convolve(edges, kSobelHorizontal, 3, 3);
  grey.convolve(vertical, kSobelVertical, 3, 3);
  edges.combineMagnitude(vertical);
}

void blurEdges(Color8Bit &edges) {
  Color8Bit copy;
  copy.copyFrom(edges);
  copy.convolve(edges, kGaussian, 5, 1);
  copy.copyFrom(edges);
  copy.convolve(edges, kGaussian, 1, 5);
}

void workingSize(int width, int height, int &outWidth, int &outHeight) {
  const double w = width, h = height;
  double s = 1;
  if (w > 1600 || h > 1200) s = w / h <= 1 ? 1200 / h : 1600 / w;
  outWidth = static_cast<int>(w * s);
  outHeight = static_cast<int>(h * s);
}

} // namespace edge_map
