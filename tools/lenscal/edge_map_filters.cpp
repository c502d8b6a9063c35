#include "tools/lenscal/edge_map_filters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

// The same for a callable body(item).
template <class Body> void runRows(int count, Body body) {
  class Loop : public KUtils::MultiThreadedFor {
  public:
    explicit Loop(Body &b) : body_(b) {}
    const char *getThreadName() override { return "Edge map"; }
    void body(int item, int *, int, int) override { body_(item); }

  private:
    Body &body_;
  } loop(body);
  runRows(loop, count);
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

// One item is one destination row; sourceColumn holds each destination
// column's source column.
class ResizeFor : public KUtils::MultiThreadedFor {
public:
  int newWidth = 0;
  double scaleY = 1;
  const int *sourceColumn = nullptr;
  Color8Bit *destination = nullptr;
  const Color8Bit *source = nullptr;

  const char *getThreadName() override { return "Resize"; }
  void body(int item, int *, int, int) override { processItem(item); }

  void processItem(int y) {
    const int sy = std::min(static_cast<int>(y / scaleY), source->height - 1);
    const unsigned char *row = source->data + static_cast<size_t>(sy) * source->width * 3;
    unsigned char *out = destination->data + static_cast<size_t>(y) * newWidth * 3;
    for (int x = 0; x < newWidth; ++x) {
      const unsigned char *p = row + sourceColumn[x] * 3;
      out[x * 3] = p[0];
      out[x * 3 + 1] = p[1];
      out[x * 3 + 2] = p[2];
    }
  }
};

// The edge map's filters on one grey byte per pixel, row by row. They give
// the same bytes as the general convolve() and combineMagnitude() above on
// the blue byte (grey images have three equal bytes): the Sobel sums are
// whole numbers, each Gaussian product is the same float product truncated
// toward zero, and sqrtf of a whole number below 2^24 truncates to the same
// whole number as sqrt in double (no such square root lies closer to a whole
// number than a float's step).

// Rows of bytes without padding; uninitialised until written.
struct Plane {
  int width = 0;
  int height = 0;
  std::unique_ptr<unsigned char[]> bytes;

  bool allocate(int w, int h) {
    width = w;
    height = h;
    bytes.reset(new (std::nothrow) unsigned char[static_cast<size_t>(w) * h]);
    return bytes != nullptr;
  }
  unsigned char *row(int y) const { return bytes.get() + static_cast<size_t>(y) * width; }
};

// Rows handed to a worker at once: enough to keep the shared counter quiet.
constexpr int kRowsPerItem = 8;

template <class RowBody> void runRowBlocks(int height, RowBody rowBody) {
  runRows((height + kRowsPerItem - 1) / kRowsPerItem, [&](int item) {
    const int end = std::min(height, (item + 1) * kRowsPerItem);
    for (int y = item * kRowsPerItem; y < end; ++y) rowBody(y);
  });
}

inline unsigned char clip255(int v) { return static_cast<unsigned char>(v > 255 ? 255 : v); }

// The magnitude of both Sobel sums of row y (1 .. height - 2) of the grey
// plane, each clipped to 0..255 first; the first and last byte are 0.
void sobelMagnitudeRow(const Plane &grey, int y, unsigned char *out) {
  const int w = grey.width;
  const unsigned char *up = grey.row(y - 1), *mid = grey.row(y), *down = grey.row(y + 1);
  out[0] = out[w - 1] = 0;
  for (int x = 1; x < w - 1; ++x) {
    const int gx = (up[x - 1] + 2 * mid[x - 1] + down[x - 1]) - (up[x + 1] + 2 * mid[x + 1] + down[x + 1]);
    const int gy = (up[x - 1] + 2 * up[x] + up[x + 1]) - (down[x - 1] + 2 * down[x] + down[x + 1]);
    const int a = clip255(std::abs(gx)), b = clip255(std::abs(gy));
    out[x] = clip255(static_cast<int>(std::sqrt(static_cast<float>(a * a + b * b))));
  }
}

// The Gaussian as 5 x 1 over one row of `width` bytes; two bytes at each end are 0.
void blurRow(const unsigned char *in, int width, unsigned char *out, const float *taps) {
  const int edge = std::min(2, width);
  std::memset(out, 0, static_cast<size_t>(edge));
  std::memset(out + width - edge, 0, static_cast<size_t>(edge));
  for (int x = 2; x < width - 2; ++x) {
    int sum = 0;
    for (int i = 0; i < 5; ++i) sum += static_cast<int>(taps[i] * static_cast<float>(in[x - 2 + i]));
    out[x] = clip255(sum);
  }
}

// The Gaussian as 1 x 5 for row y (2 .. height - 3) of the plane.
void blurColumnsRow(const Plane &in, int y, unsigned char *out, const float *taps) {
  const unsigned char *rows[5] = {in.row(y - 2), in.row(y - 1), in.row(y), in.row(y + 1), in.row(y + 2)};
  for (int x = 0; x < in.width; ++x) {
    int sum = 0;
    for (int k = 0; k < 5; ++k) sum += static_cast<int>(taps[k] * static_cast<float>(rows[k][x]));
    out[x] = clip255(sum);
  }
}

// One grey byte to the three of an edge map's pixel.
void spreadRow(const unsigned char *in, int width, unsigned char *out) {
  for (int x = 0; x < width; ++x) out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = in[x];
}

// The grey plane of an image: (r + g + b) / 3, or its blue byte when `blueOnly`.
bool greyPlane(const Color8Bit &image, bool blueOnly, Plane &grey) {
  if (!grey.allocate(image.width, image.height)) return false;
  runRowBlocks(image.height, [&](int y) {
    const unsigned char *p = image.data + static_cast<size_t>(y) * image.width * 3;
    unsigned char *out = grey.row(y);
    if (blueOnly)
      for (int x = 0; x < image.width; ++x) out[x] = p[x * 3 + 2];
    else
      for (int x = 0; x < image.width; ++x)
        out[x] = static_cast<unsigned char>((p[x * 3] + p[x * 3 + 1] + p[x * 3 + 2]) / 3u);
  });
  return true;
}

// Whether the row filters can take the image: some pixels and their bytes.
bool fitsRowFilters(const Color8Bit &image) { return image.data && image.width > 0 && image.height > 0; }

// Sobel magnitude (and, with `blurred`, the 5 x 1 Gaussian) of the grey plane
// row by row into `out`, a plane or an edge map image.
void sobelRows(const Plane &grey, bool blurred, Plane *plane, Color8Bit *image) {
  const int w = grey.width, h = grey.height;
  runRowBlocks(h, [&](int y) {
    std::vector<unsigned char> magnitude(static_cast<size_t>(w), 0), blurredRow;
    if (y > 0 && y < h - 1 && w >= 3) sobelMagnitudeRow(grey, y, magnitude.data());
    const unsigned char *row = magnitude.data();
    if (blurred) {
      blurredRow.resize(static_cast<size_t>(w));
      blurRow(row, w, blurredRow.data(), edge_map::kGaussian);
      row = blurredRow.data();
    }
    if (plane) std::memcpy(plane->row(y), row, static_cast<size_t>(w));
    if (image) spreadRow(row, w, image->data + static_cast<size_t>(y) * w * 3);
  });
}

// The 1 x 5 Gaussian of the plane into the edge map image.
void blurColumns(const Plane &in, Color8Bit &edges) {
  const int w = in.width, h = in.height;
  runRowBlocks(h, [&](int y) {
    std::vector<unsigned char> row(static_cast<size_t>(w), 0);
    if (y >= 2 && y < h - 2) blurColumnsRow(in, y, row.data(), edge_map::kGaussian);
    spreadRow(row.data(), w, edges.data + static_cast<size_t>(y) * w * 3);
  });
}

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
  const double scaleX = static_cast<double>(newWidth) / width;
  std::vector<int> sourceColumn(static_cast<size_t>(newWidth));
  for (int x = 0; x < newWidth; ++x) sourceColumn[x] = std::min(static_cast<int>(x / scaleX), width - 1);
  ResizeFor job;
  job.newWidth = newWidth;
  job.scaleY = static_cast<double>(newHeight) / height;
  job.sourceColumn = sourceColumn.data();
  job.destination = &resized;
  job.source = this;
  runRows(job, newHeight);
  // The resized pixels become this image's: the photo's buffer goes with `resized`.
  std::swap(data, resized.data);
  setSize(newWidth, newHeight);
}

namespace edge_map {

const float kSobelHorizontal[9] = {1, 0, -1, 2, 0, -2, 1, 0, -1};
const float kSobelVertical[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
const float kGaussian[5] = {0.0025704659f, 0.16579524f, 0.66490376f, 0.16579524f, 0.0025704659f};

// The general filters above give the same bytes; the row filters (grey
// planes, no copies, one pass for the Sobel pair and the first blur) take
// every image that has pixels.
void detectEdges(const Color8Bit &image, Color8Bit &edges) {
  Plane grey;
  if (fitsRowFilters(image) && greyPlane(image, false, grey)) {
    edges.deallocate();
    edges.setSize(image.width, image.height);
    if (edges.allocate()) sobelRows(grey, false, nullptr, &edges);
    return;
  }
  Color8Bit greyImage;
  image.copyGreyTo(greyImage);
  Color8Bit vertical;
  greyImage.convolve(edges, kSobelHorizontal, 3, 3);
  greyImage.convolve(vertical, kSobelVertical, 3, 3);
  edges.combineMagnitude(vertical);
}

void blurEdges(Color8Bit &edges) {
  Plane plane, rows;
  if (fitsRowFilters(edges) && greyPlane(edges, true, plane) && rows.allocate(edges.width, edges.height)) {
    runRowBlocks(edges.height, [&](int y) { blurRow(plane.row(y), edges.width, rows.row(y), kGaussian); });
    blurColumns(rows, edges);
    return;
  }
  Color8Bit copy;
  copy.copyFrom(edges);
  copy.convolve(edges, kGaussian, 5, 1);
  copy.copyFrom(edges);
  copy.convolve(edges, kGaussian, 1, 5);
}

void buildEdgeMap(const Color8Bit &image, Color8Bit &edges) {
  Plane grey, rows;
  if (fitsRowFilters(image) && greyPlane(image, false, grey) && rows.allocate(image.width, image.height)) {
    sobelRows(grey, true, &rows, nullptr);
    edges.deallocate();
    edges.setSize(image.width, image.height);
    if (edges.allocate()) blurColumns(rows, edges);
    return;
  }
  detectEdges(image, edges);
  blurEdges(edges);
}

void workingSize(int width, int height, int &outWidth, int &outHeight) {
  const double w = width, h = height;
  double s = 1;
  if (w > 1600 || h > 1200) s = w / h <= 1 ? 1200 / h : 1600 / w;
  outWidth = static_cast<int>(w * s);
  outHeight = static_cast<int>(h * s);
}

} // namespace edge_map
