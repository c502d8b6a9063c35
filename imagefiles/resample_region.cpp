#include "imagefiles/resample_region.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "imagefiles/paged_buffer.h"

namespace {

struct Colour {
  float c[3] = {0, 0, 0};
};

// Where the output pixels come from in the source, and which of them are drawn.
struct Mapping {
  float sx = 1, sy = 1;
  int c0 = 0, c1 = -1, r0 = 0, r1 = -1;
  int originX = 0, originY = 0;
  int width = 0, height = 0;  // source bounds
  int boxC1 = -1, boxR1 = -1; // the last output column and row before the nearest-only pair

  int sourceColumn(int c) const { return static_cast<int>(static_cast<float>(c) * sx + static_cast<float>(originX)); }
  int sourceRow(int r) const { return static_cast<int>(static_cast<float>(r) * sy + static_cast<float>(originY)); }
  bool inside(int sc, int sr) const { return sc >= 0 && sr >= 0 && sc < width && sr < height; }
  int64_t index(int sc, int sr) const { return static_cast<int64_t>(sr) * width + sc; }
};

float clean(float v) { return std::isnan(v) ? 0.0f : v; }

// The three display bytes of a colour: the out-of-range view or the byte of
// each component.
void colourBytes(const float *c, int flags, bool outOfRangeAllowed, uint8_t *out) {
  float v[3] = {clean(c[0]), clean(c[1]), clean(c[2])};
  if (!(flags & kResampleClamp) && (flags & kResampleOutOfRange) && outOfRangeAllowed) {
    const float lo = std::min({v[0], v[1], v[2]}), hi = std::max({v[0], v[1], v[2]});
    const uint8_t b = lo < 0 ? 0 : hi >= 1 ? 255 : 127;
    out[0] = out[1] = out[2] = b;
    return;
  }
  for (int k = 0; k < 3; ++k) out[k] = displayByte(v[k], flags);
}

// The 32-bit id spread over three bytes: bit 3j + k of the value becomes bit
// 7 - j of byte k, so neighbouring ids get far apart colours.
void idBytes(uint32_t v, uint8_t *out) {
  for (int k = 0; k < 3; ++k) {
    int spread = 0;
    for (int j = 0; j < 8; ++j)
      if (v & (1u << (3 * j + k))) spread |= 1 << (7 - j);
    out[k] = static_cast<uint8_t>(std::floor(static_cast<float>(spread) * 0.00390625f * 255.0f));
  }
}

class Source {
public:
  Source(const KUtils::PagedBuffer *pixels, const Mapping &m) : pixels(pixels), m(m) {}

  const float *floats(int sc, int sr) const {
    return static_cast<const float *>(pixels->getElement(static_cast<int>(m.index(sc, sr))));
  }

  // count floats of element (sc, sr), averaged over nx x ny elements when
  // box is set; elements beyond the source take the nearest one inside.
  void sample(int sc, int sr, bool box, int nx, int ny, int count, float *out) const {
    if (!box) {
      std::memcpy(out, floats(sc, sr), sizeof(float) * count);
      return;
    }
    double sum[4] = {0, 0, 0, 0};
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const float *p = floats(std::min(sc + i, m.width - 1), std::min(sr + j, m.height - 1));
        for (int k = 0; k < count; ++k) sum[k] += p[k];
      }
    for (int k = 0; k < count; ++k) out[k] = static_cast<float>(sum[k] / (nx * ny));
  }

private:
  const KUtils::PagedBuffer *pixels;
  const Mapping &m;
};

void mapping(int regionMode, int canvasWidth, int canvasHeight, int x, int y, int w, int h, int outWidth, int outHeight,
             Mapping *m) {
  if (regionMode) {
    m->sx = canvasWidth == outWidth ? 1.0f : static_cast<float>(canvasWidth) / static_cast<float>(outWidth);
    m->sy = canvasHeight == outHeight ? 1.0f : static_cast<float>(canvasHeight) / static_cast<float>(outHeight);
    const int64_t ow = outWidth, oh = outHeight;
    m->c0 = static_cast<int>(static_cast<int64_t>(x) * ow / canvasWidth);
    m->c1 = static_cast<int>((static_cast<int64_t>(x) + w) * ow / canvasWidth - 1);
    m->r0 = static_cast<int>(static_cast<int64_t>(y) * oh / canvasHeight);
    m->r1 = static_cast<int>((static_cast<int64_t>(y) + h) * oh / canvasHeight - 1);
    m->originX = -x;
    m->originY = -y;
    m->width = w;
    m->height = h;
  } else {
    m->sx = static_cast<float>(w) / static_cast<float>(outWidth);
    m->sy = static_cast<float>(h) / static_cast<float>(outHeight);
    m->c0 = m->r0 = 0;
    m->c1 = outWidth;
    m->r1 = outHeight;
    m->originX = x;
    m->originY = y;
    m->width = canvasWidth;
    m->height = canvasHeight;
  }
  m->c0 = std::max(m->c0, 0);
  m->r0 = std::max(m->r0, 0);
  m->c1 = std::min(m->c1, outWidth - 1);
  m->r1 = std::min(m->r1, outHeight - 1);
  m->boxC1 = m->c1;
  m->boxR1 = m->r1;
  if (regionMode) {
    // An output pixel belongs to the region that holds its position on the
    // canvas, (float)c x sx, compared with the region's edges as it stands:
    // neighbouring regions then split the output exactly, whatever order they
    // come in. The range from the edges by integer division can be one pixel
    // off at either end: shrinking, its first pixel can lie in the previous
    // region (drawn black here); enlarging, the position truncated after the
    // origin is added rounds a pixel of the previous region or of the bars
    // before the image into this one.
    auto ownedColumn = [&](int c) {
      const float p = static_cast<float>(c) * m->sx;
      return p >= static_cast<float>(x) && p < static_cast<float>(static_cast<int64_t>(x) + w);
    };
    auto ownedRow = [&](int r) {
      const float p = static_cast<float>(r) * m->sy;
      return p >= static_cast<float>(y) && p < static_cast<float>(static_cast<int64_t>(y) + h);
    };
    m->c0 = std::max(m->c0 - 1, 0);
    m->r0 = std::max(m->r0 - 1, 0);
    m->c1 = std::min(m->c1 + 1, outWidth - 1);
    m->r1 = std::min(m->r1 + 1, outHeight - 1);
    while (m->c0 <= m->c1 && !ownedColumn(m->c0)) ++m->c0;
    while (m->c0 <= m->c1 && !ownedColumn(m->c1)) --m->c1;
    while (m->r0 <= m->r1 && !ownedRow(m->r0)) ++m->r0;
    while (m->r0 <= m->r1 && !ownedRow(m->r1)) --m->r1;
  }
}

// Rows of colours fetched from the source once per source row and handed to
// the processors as whole spans.
void drawProcessedRows(const KUtils::PagedBuffer *pixels, const KUtils::PagedBuffer *alphaPixels, const Mapping &m,
                       uint8_t *rgb, int outWidth, const uint8_t mask[3], int flags, int stereo,
                       PreviewColorProcessor **processors, int processorCount, int pass) {
  for (int i = 0; i < processorCount; ++i)
    if (processors[i]) processors[i]->begin(pass);
  if (m.c0 <= m.c1) {
    const int s0 = m.sourceColumn(m.c0), s1 = m.sourceColumn(m.c1);
    const int n = s1 - s0 + 1;
    const int half = m.width / 2;
    std::vector<Colour> row(std::max(n, 0) + 1), right(stereo ? std::max(n, 0) + 1 : 0);
    std::vector<Colour> alphaRow(alphaPixels ? std::max(n, 0) + 1 : 0);
    const Source source(pixels, m), alpha(alphaPixels, m);
    int fetched = -1;
    bool anyFetched = false;
    // Copies count elements from column first of row sr; columns outside the
    // source stay zero.
    auto fetch = [&](const Source &from, std::vector<Colour> &into, int first, int count, int sr) {
      for (int i = 0; i < count; ++i) {
        into[i] = Colour();
        if (m.inside(first + i, sr)) std::memcpy(into[i].c, from.floats(first + i, sr), sizeof into[i].c);
      }
    };
    auto processAll = [&](std::vector<Colour> &colours, float *alphas, int count, int sr) {
      for (int i = 0; i < processorCount; ++i)
        if (processors[i] && count > 0) processors[i]->process(colours[0].c, alphas, count, s0, sr, pass);
    };
    for (int r = m.r0; r <= m.r1 && n > 0; ++r) {
      const int sr = m.sourceRow(r);
      if ((!anyFetched || sr != fetched) && sr >= 0 && sr < m.height) {
        if (!stereo) {
          fetch(source, row, s0, n, sr);
          if (alphaPixels) fetch(alpha, alphaRow, s0, n, sr);
          processAll(row, alphaPixels ? alphaRow[0].c : nullptr, n, sr);
        } else {
          const int nLeft = std::max(0, std::min(s1, half - 1) - s0 + 1);
          fetch(source, row, s0, nLeft, sr);
          fetch(source, right, s0 + half, nLeft, sr);
          processAll(row, nullptr, nLeft, sr);
          processAll(right, nullptr, nLeft, sr);
          for (int i = 0; i < n; ++i) {
            float *l = row[i].c;
            const float *q = right[i].c;
            if (stereo == 1) {
              const float red = (l[1] + l[2]) * 0.25f + l[0] * 0.5f;
              l[0] = red, l[1] = q[1] * 0.7f + q[0] * 0.3f, l[2] = q[0] * 0.3f + q[2] * 0.7f;
            } else if (stereo == 2) {
              const float green = (l[0] + l[2]) * 0.25f + l[1] * 0.5f;
              l[1] = green, l[0] = q[0] * 0.7f + q[1] * 0.3f, l[2] = q[1] * 0.3f + q[2] * 0.7f;
            } else if ((m.c0 + i) % 2 != 0) {
              std::memcpy(l, q, sizeof row[i].c);
            }
          }
        }
        fetched = sr;
        anyFetched = true;
      }
      if (sr < 0 || sr >= m.height) continue;
      uint8_t *out = rgb + (static_cast<int64_t>(r) * outWidth + m.c0) * 3;
      for (int c = m.c0; c <= m.c1; ++c, out += 3) {
        colourBytes(row[m.sourceColumn(c) - s0].c, flags, true, out);
        for (int k = 0; k < 3; ++k) out[k] &= mask[k];
      }
    }
  }
  for (int i = 0; i < processorCount; ++i)
    if (processors[i]) processors[i]->end(pass);
}

} // namespace

uint8_t displayByte(float v, int flags) {
  if (std::isnan(v)) return 0;
  if (flags & kResampleClamp) {
    if (v <= 0) v = 0;
    if (v >= 1) v = 1;
    return static_cast<uint8_t>(std::min(255, static_cast<int>(v * 256.0f)));
  }
  double low = std::fmod(std::floor(static_cast<double>(v) * 256.0), 256.0);
  if (std::isnan(low)) return 0; // an infinite value
  if (low < 0) low += 256.0;
  return static_cast<uint8_t>(low);
}

int resampleRegion(int regionMode, int channelType, int aliasId, const KUtils::PagedBuffer *pixels,
                   const KUtils::PagedBuffer *alphaPixels, int canvasWidth, int canvasHeight, int x, int y, int w,
                   int h, uint8_t *rgb, int outWidth, int outHeight, const uint8_t mask[3], int flags,
                   PreviewColorProcessor **processors, int processorCount, int pass) {
  if (!pixels || channelType >= 7 || channelType == 3) return -1;
  if (channelType <= 0) return 0;
  // An empty canvas, output or source has nothing to draw (and nothing to divide by).
  if (!rgb || outWidth <= 0 || outHeight <= 0 || canvasWidth <= 0 || canvasHeight <= 0 || w <= 0 || h <= 0) return 0;
  Mapping m;
  mapping(regionMode, canvasWidth, canvasHeight, x, y, w, h, outWidth, outHeight, &m);
  // The buffers must hold every element the source bounds address, with the
  // floats that the type reads: nothing is read beyond them.
  static const int kBytesRead[7] = {0, 4, 12, 0, 4, 12, 12};
  const int64_t elements = static_cast<int64_t>(m.width) * m.height;
  const int bytesRead = channelType == 6 && (flags & kResampleMono) ? 16 : kBytesRead[channelType];
  if (pixels->getCapacity() < elements || pixels->getElementSize() < bytesRead) return -1;
  if (alphaPixels && (alphaPixels->getCapacity() < elements || alphaPixels->getElementSize() < 12))
    alphaPixels = nullptr;

  if (aliasId == 2 || aliasId == 125) {
    flags = kResampleClamp;
    processors = nullptr;
    processorCount = 0;
  }
  const int stereo = (flags >> kResampleStereoShift) & 3;
  const bool mono = flags & kResampleMono;
  const bool shrinking = m.sx > 1 || m.sy > 1;
  const int nx = static_cast<int>(std::ceil(m.sx)), ny = static_cast<int>(std::ceil(m.sy));
  const Source source(pixels, m), alpha(alphaPixels, m);
  auto boxAt = [&](int c, int r) {
    return (flags & kResampleBoxFilter) && shrinking && c < m.boxC1 - 1 && r < m.boxR1 - 1;
  };

  if ((channelType == 2 || channelType == 6) && !mono && processors && processorCount > 0) {
    drawProcessedRows(pixels, alphaPixels, m, rgb, outWidth, mask, flags, stereo, processors, processorCount, pass);
    return 0;
  }

  for (int r = m.r0; r <= m.r1; ++r) {
    const int sr = m.sourceRow(r);
    uint8_t *out = rgb + (static_cast<int64_t>(r) * outWidth + m.c0) * 3;
    for (int c = m.c0; c <= m.c1; ++c, out += 3) {
      const int sc = m.sourceColumn(c);
      if (!m.inside(sc, sr)) {
        out[0] = out[1] = out[2] = 0;
        continue;
      }
      const bool box = boxAt(c, r);
      switch (channelType) {
      case 1: {
        float v = 0;
        source.sample(sc, sr, box, nx, ny, 1, &v);
        out[0] = out[1] = out[2] = displayByte(clean(v), flags);
        break;
      }
      case 4: {
        uint32_t v;
        std::memcpy(&v, source.floats(sc, sr), 4);
        idBytes(v, out);
        break;
      }
      case 5: {
        float v[3];
        source.sample(sc, sr, box, nx, ny, 3, v);
        for (float &f : v) f = f * 0.5f + 0.5f;
        colourBytes(v, flags, true, out);
        for (int k = 0; k < 3; ++k) out[k] &= mask[k];
        break;
      }
      default: { // colour (2) or colour and alpha (6)
        if (mono) {
          float v[4] = {0, 0, 0, 1};
          source.sample(sc, sr, box, nx, ny, channelType == 6 ? 4 : 3, v);
          float a[3] = {1, 1, 1};
          if (channelType == 6)
            a[0] = a[1] = a[2] = v[3];
          else if (alphaPixels)
            alpha.sample(sc, sr, box, nx, ny, 3, a);
          for (int i = 0; i < processorCount && processors; ++i)
            if (processors[i]) processors[i]->process(v, a, 1, sc, sr, pass);
          float grey = 0;
          if (mask[0] == 255 && mask[1] == 255 && mask[2] == 255) {
            grey = (v[0] + v[1] + v[2]) * 0.33333334f;
          } else {
            int used = 0;
            for (int k = 0; k < 3; ++k)
              if (mask[k] == 255) grey += v[k], ++used;
            grey = used ? grey * (1.0f / static_cast<float>(used)) : 0.0f;
          }
          out[0] = out[1] = out[2] = displayByte(clean(grey), flags);
          break;
        }
        const int half = m.width / 2;
        Colour colour;
        if (stereo == 0) {
          std::memcpy(colour.c, source.floats(sc, sr), sizeof colour.c);
        } else if (sc < half) {
          const float *l = source.floats(sc, sr);
          const float *q = source.floats(sc + half, sr);
          if (stereo == 1)
            colour.c[0] = l[0], colour.c[1] = q[1], colour.c[2] = q[2];
          else if (stereo == 2)
            colour.c[1] = l[1], colour.c[0] = q[0], colour.c[2] = q[2];
          else
            std::memcpy(colour.c, source.floats(sc + (sc % 2 ? half : 0), sr), sizeof colour.c);
        }
        colourBytes(colour.c, flags, true, out);
        for (int k = 0; k < 3; ++k) out[k] &= mask[k];
        break;
      }
      }
    }
  }
  return 0;
}
