// A rectangle of one region channel converted into a pixel format: grey, RGB
// or RGBA with 8-bit, 16-bit, half-float or float components, optionally in
// BGR order, with alpha from another channel and through optional filters.

#include <Imath/half.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "utils/img_error.h"

namespace KUtils {

namespace {

// Stored channel elements are turned into tightly packed output pixels. getChannelPixels decodes
// the format code and checks rectangle, buffer size and channel before it writes anything. For
// each pixel it then reads the element, finds an alpha, runs the filters on colour data, and lets
// store, storeColor or storeId write the result, depending on the channel type. BGR order applies
// to integer samples; half and float output stays in RGB order. The filters' begin and end calls
// enclose the whole pixel loop.
enum Sample { SAMPLE_8, SAMPLE_16, SAMPLE_INT32, SAMPLE_HALF, SAMPLE_FLOAT };

struct Format {
  int components = 0; // 1, 3 or 4
  Sample sample = SAMPLE_8;
};

// An unknown code makes getChannelPixels return 0. The 32-bit integer sample exists with one
// component only, so the colour paths need not handle it.
bool describeFormat(int code, Format *f) {
  switch (code) {
  case 100: *f = {1, SAMPLE_8}; return true;
  case 101: *f = {1, SAMPLE_16}; return true;
  case 102: *f = {1, SAMPLE_INT32}; return true;
  case 103: *f = {1, SAMPLE_HALF}; return true;
  case 104: *f = {1, SAMPLE_FLOAT}; return true;
  case 200: *f = {3, SAMPLE_8}; return true;
  case 201: *f = {3, SAMPLE_16}; return true;
  case 202: *f = {3, SAMPLE_HALF}; return true;
  case 203: *f = {3, SAMPLE_FLOAT}; return true;
  case 300: *f = {4, SAMPLE_8}; return true;
  case 301: *f = {4, SAMPLE_16}; return true;
  case 302: *f = {4, SAMPLE_HALF}; return true;
  case 303: *f = {4, SAMPLE_FLOAT}; return true;
  default: return false;
  }
}

bool isFloatSample(Sample s) { return s == SAMPLE_FLOAT || s == SAMPLE_HALF; }

uint8_t to8(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  // Scaling by 256 gives the output values equally wide input ranges: 0.5 becomes 128. An input of
  // 1.0 would reach 256 and is held at 255.
  return static_cast<uint8_t>(std::min(255.0f, std::floor(c * 256.0f)));
}

uint16_t to16(float c) {
  c = std::clamp(c, 0.0f, 1.0f);
  return static_cast<uint16_t>(std::min(65535.0f, std::floor(c * 65536.0f)));
}

// Writes n components (already in output order) in the format's sample type.
void store(unsigned char *dst, const float *v, int n, Sample s) {
  for (int k = 0; k < n; ++k) {
    switch (s) {
    case SAMPLE_8: dst[k] = to8(v[k]); break;
    case SAMPLE_16: {
      const uint16_t x = to16(v[k]);
      std::memcpy(dst + 2 * k, &x, 2);
      break;
    }
    case SAMPLE_HALF: {
      const uint16_t x = Imath::half(v[k]).bits();
      std::memcpy(dst + 2 * k, &x, 2);
      break;
    }
    case SAMPLE_FLOAT: std::memcpy(dst + 4 * k, &v[k], 4); break;
    // Whole ids are written by storeId, so nothing is stored here.
    case SAMPLE_INT32: break;
    }
  }
}

// A colour and alpha in the format: grey is the mean of the three.
void storeColor(unsigned char *dst, const Format &f, int bgr, float r, float g, float b, float a) {
  // A grey pixel has no place for alpha, and the component order does not matter to it.
  if (f.components == 1) {
    const float grey = (r + g + b) * 0.33333334f;
    store(dst, &grey, 1, f.sample);
    return;
  }
  if (bgr && !isFloatSample(f.sample)) std::swap(r, b);
  const float v[4] = {r, g, b, a};
  store(dst, v, f.components, f.sample);
}

// The low 24 bits of an id spread over three 8-bit components, bit 3k + c
// becoming bit 7 - k of component c, so that neighbouring ids differ widely.
void idColor(int32_t id, int *rgb) {
  // Id 1 gives (128, 0, 0), id 2 gives (0, 128, 0) and id 8 gives (64, 0, 0). Bits from 24 up are
  // dropped, so ids that differ only there look alike.
  rgb[0] = rgb[1] = rgb[2] = 0;
  const uint32_t u = static_cast<uint32_t>(id);
  for (int k = 0; k < 8; ++k)
    for (int c = 0; c < 3; ++c)
      if (u & (1u << (3 * k + c))) rgb[c] |= 1 << (7 - k);
}

void storeId(unsigned char *dst, const Format &f, int bgr, int32_t id, float a) {
  if (f.components == 1) {
    switch (f.sample) {
    // Grey formats keep the number itself, cut to the sample's width: id 300 becomes 44 in 8 bits.
    case SAMPLE_8: dst[0] = static_cast<uint8_t>(id); return;
    case SAMPLE_16: {
      const uint16_t x = static_cast<uint16_t>(id);
      std::memcpy(dst, &x, 2);
      return;
    }
    case SAMPLE_INT32: std::memcpy(dst, &id, 4); return;
    default: {
      const float v = static_cast<float>(id);
      store(dst, &v, 1, f.sample);
      return;
    }
    }
  }
  int rgb[3];
  idColor(id, rgb);
  if (bgr && !isFloatSample(f.sample)) std::swap(rgb[0], rgb[2]);
  for (int k = 0; k < 3; ++k) {
    switch (f.sample) {
    case SAMPLE_8: dst[k] = static_cast<uint8_t>(rgb[k]); break;
    case SAMPLE_16: {
      // The factor 256 here and the division by 256 below put a component at the same level in
      // each format: 128 becomes 32768 or 0.5.
      const uint16_t x = static_cast<uint16_t>(rgb[k] * 256);
      std::memcpy(dst + 2 * k, &x, 2);
      break;
    }
    default: {
      const float v = rgb[k] / 256.0f;
      store(dst + (f.sample == SAMPLE_HALF ? 2 : 4) * k, &v, 1, f.sample);
      break;
    }
    }
  }
  if (f.components == 4) {
    const int bytes = f.sample == SAMPLE_8 ? 1 : f.sample == SAMPLE_FLOAT ? 4 : 2;
    store(dst + 3 * bytes, &a, 1, f.sample);
  }
}

} // namespace

int KLRegionData::getChannelPixels(int index, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                                   void *buffer, int bgrOrder, int filterCount, void **filters) {
  // Callers without a mode get 1, which moves vector channels from -1..1 into 0..1; mode 2 would
  // return them raw.
  return getChannelPixels(index, alphaChannel, rect, format, bufferBytes, buffer, bgrOrder, filterCount, filters, 1);
}

int KLRegionData::getChannelPixels(int index, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                                   void *buffer, int bgrOrder, int filterCount, void **filters, int mode) {
  Format f;
  if (!rect || !buffer || !describeFormat(format, &f)) return 0;
  // The size must agree with the edges, and the edges lie within the region.
  if (rect->x0 < 0 || rect->y0 < 0 || rect->x1 > width || rect->y1 > height || rect->width < 0 || rect->height < 0 ||
      rect->width != rect->x1 - rect->x0 || rect->height != rect->y1 - rect->y0)
    return 0;
  const int bpp = getBytesPerPixel(format);
  // Rows are packed without padding, and the product is taken in 64 bits so that a large rectangle
  // cannot wrap. An empty rectangle passes and writes no pixels.
  if (static_cast<int64_t>(bufferBytes) < static_cast<int64_t>(bpp) * rect->width * rect->height) return 0;
  const KLRegionChannel *c = channel(index);
  if (!c || !hasPixels(*c) || c->type < 1 || c->type > 6) return 0;
  // A 32-bit grey sample is an id's own value; no other channel has one.
  if (f.sample == SAMPLE_INT32 && c->type != REGION_CHANNEL_ID) return 0;

  // Alpha, read by the alpha channel's own element size: one float, or the
  // mean of three.
  const KLRegionChannel *alpha = channel(alphaChannel);
  // An index out of range, a channel without pixels, or elements too small for three floats, such
  // as ids, make the output opaque with alpha 1.
  if (alpha && (!hasPixels(*alpha) || (alpha->type != REGION_CHANNEL_FLOAT && alpha->data->getElementSize() < 12)))
    alpha = nullptr;
  auto alphaAt = [&](int k, float *triple) {
    if (!alpha) {
      triple[0] = triple[1] = triple[2] = 1.0f;
      return;
    }
    const float *p = static_cast<const float *>(alpha->data->getElement(k));
    if (alpha->type == REGION_CHANNEL_FLOAT)
      triple[0] = triple[1] = triple[2] = p[0];
    else
      triple[0] = p[0], triple[1] = p[1], triple[2] = p[2];
  };

  const bool filtered = (c->type == REGION_CHANNEL_COLOR || c->type == REGION_CHANNEL_RGBA) && !(c->flags & 16) &&
                        c->aliasId != REGION_ALIAS_ALPHA && filterCount > 0 && filters;
  // The array is reinterpreted without conversion, so its entries must have been stored as
  // PixelFilter pointers. Null entries are skipped.
  PixelFilter **pf = reinterpret_cast<PixelFilter **>(filters);
  // The checks that can refuse the request are done by now, so a filter that is begun is also
  // ended.
  if (filtered)
    for (int i = 0; i < filterCount; ++i)
      if (pf[i]) pf[i]->begin(1);

  unsigned char *out = static_cast<unsigned char *>(buffer);
  for (int i = 0; i < rect->height; ++i) {
    const int y = rect->y0 + i;
    for (int j = 0; j < rect->width; ++j) {
      const int x = rect->x0 + j;
      // rect is relative to the region, so the region's own origin plays no part: column 4 of row
      // 2 at width 100 is element 204.
      const int k = x + y * width;
      unsigned char *dst = out + (static_cast<int64_t>(i) * rect->width + j) * bpp;
      const float *p = static_cast<const float *>(c->data->getElement(k));
      float a3[3];
      alphaAt(k, a3);
      float a = (a3[0] + a3[1] + a3[2]) / 3.0f;
      switch (c->type) {
      case REGION_CHANNEL_FLOAT: {
        if (f.components == 1) {
          store(dst, p, 1, f.sample);
        } else {
          // The three components are equal, so BGR order makes no difference.
          const float v[4] = {p[0], p[0], p[0], a};
          store(dst, v, f.components, f.sample);
        }
        break;
      }
      case REGION_CHANNEL_COLOR:
      case REGION_CHANNEL_RGBA: {
        // A copy, because filters change the colour in place and the stored pixel must stay as it
        // is.
        float color[3] = {p[0], p[1], p[2]};
        // The element's own fourth float replaces the value from the alpha channel.
        if (c->type == REGION_CHANNEL_RGBA) a3[0] = a3[1] = a3[2] = p[3];
        if (filtered)
          for (int n = 0; n < filterCount; ++n)
            if (pf[n]) pf[n]->apply(color, a3, 1, x, y, mode != 0);
        // Worked out again because the stored alpha or a filter may have replaced a3.
        a = (a3[0] + a3[1] + a3[2]) / 3.0f;
        storeColor(dst, f, bgrOrder, color[0], color[1], color[2], a);
        break;
      }
      case REGION_CHANNEL_FLOAT2: {
        const float u = p[0], v = p[1];
        if (f.components == 1) {
          // Integer samples move the mean from -1..1 into 0..1, so 0.5 and -0.5 give 0.5. Float
          // samples get the plain mean, or the sum in mode 2.
          const float g = !isFloatSample(f.sample) ? (u + v) * 0.5f + 0.5f : mode == 2 ? u + v : (u + v) * 0.5f;
          store(dst, &g, 1, f.sample);
        } else {
          const bool raw = isFloatSample(f.sample) && mode == 2;
          // The added half puts zero in the middle of the range: -0.5 becomes 0 and 0.5 becomes 1.
          float r = raw ? u : u + 0.5f, g = raw ? v : v + 0.5f, b = 0.0f;
          if (bgrOrder && !isFloatSample(f.sample)) std::swap(r, b);
          const float w[4] = {r, g, b, a};
          store(dst, w, f.components, f.sample);
        }
        break;
      }
      case REGION_CHANNEL_ID: {
        int32_t id;
        // The element holds an integer's bits, so they are copied and not converted from float.
        std::memcpy(&id, p, 4);
        storeId(dst, f, bgrOrder, id, a);
        break;
      }
      case REGION_CHANNEL_VECTOR: {
        float v[3] = {p[0], p[1], p[2]};
        // A component of 0 becomes 0.5, which is 128 in 8 bits. In mode 2 the values stay signed,
        // and integer samples clamp negative ones to 0.
        if (mode != 2)
          for (float &e : v) e = e * 0.5f + 0.5f;
        storeColor(dst, f, bgrOrder, v[0], v[1], v[2], a);
        break;
      }
      }
    }
  }
  if (filtered)
    for (int i = 0; i < filterCount; ++i)
      if (pf[i]) pf[i]->end(1);
  return 1;
}

} // namespace KUtils
