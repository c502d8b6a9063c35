// The serialised form of a region (a header, then per channel its type and
// its pixels) and the host-name label that reading it stamps into a channel.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/text_stamp.h"
#include "utils/debug_output.h"

namespace KUtils {

namespace {

// Writes the low byte first whatever the host's byte order, and moves the caller's pointer on, so
// calls in a row lay out fields in a row.
void putInt(unsigned char *&p, uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
}

// Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would not fit a
// signed int.
uint32_t getInt(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Moves n elements between a paged buffer and a flat byte block, page by page.
void copyOut(const PagedBuffer *src, int64_t n, unsigned char *dst) {
  const int e = src->getElementSize();
  for (int p = 0; p < src->getNumPages() && n > 0; ++p) {
    const int64_t k = std::min<int64_t>(n, src->getPerPage());
    std::memcpy(dst, src->getPage(p), static_cast<size_t>(k * e));
    dst += k * e;
    n -= k;
  }
}

void copyIn(PagedBuffer *dst, int64_t n, const unsigned char *src) {
  const int e = dst->getElementSize();
  for (int p = 0; p < dst->getNumPages() && n > 0; ++p) {
    const int64_t k = std::min<int64_t>(n, dst->getPerPage());
    std::memcpy(dst->getPage(p), src, static_cast<size_t>(k * e));
    src += k * e;
    n -= k;
  }
}

// The label's background: a hue from a hash of the host name, dark and saturated.
void labelTint(const char *name, float *rgb) {
  uint32_t h = 0x71E0FC17u, p = 0;
  for (const char *c = name; *c; ++c) {
    // The detour through signed char gives the same hash whether plain char is signed or not; p
    // keeps the previous character's value, so neighbouring characters are mixed.
    const uint32_t x = (p << 8) | static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
    h = (h ^ ((x << 3) | (x >> 7))) * (x + 0x2370CEFCu) + 0x7761001Fu;
    p = x;
  }
  // The low 16 bits are scaled by 360 / 65536 to degrees below 360: 0x8000 gives 180, so sector 3
  // with f = 0, and the colour is 0, 0.18, 0.18.
  const double hue = (h & 0xFFFF) * 0.0054931640625;
  const int s = static_cast<int>(std::floor(hue / 60.0));
  const float f = static_cast<float>(hue / 60.0 - s);
  const float v = 0.18f;
  switch (s) {
  case 0: rgb[0] = v, rgb[1] = f * v, rgb[2] = 0; break;
  case 1: rgb[0] = (1 - f) * v, rgb[1] = v, rgb[2] = 0; break;
  case 2: rgb[0] = 0, rgb[1] = v, rgb[2] = f * v; break;
  case 3: rgb[0] = 0, rgb[1] = (1 - f) * v, rgb[2] = v; break;
  case 4: rgb[0] = f * v, rgb[1] = 0, rgb[2] = v; break;
  default: rgb[0] = v, rgb[1] = 0, rgb[2] = (1 - f) * v; break;
  }
}

} // namespace

// Counts pixels for channels without storage too, though getBuffer writes only the type for those,
// so the data written can be shorter than this. Negative sides count as 0.
int64_t KLRegionData::getBufferSize() const {
  int64_t elementBytes = 0;
  for (int i = 0; i < channels.count(); ++i) elementBytes += bytesPerChannelType(channels[i].type);
  return 60 + 4 * static_cast<int64_t>(channels.count()) +
         static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0) * elementBytes;
}

int KLRegionData::getBuffer(void *buffer, int64_t size) {
  const int64_t needed = getBufferSize();
  // A null buffer asks for the size; 0 then means that it does not fit an int, as the size itself
  // is at least 60.
  if (!buffer) return needed > 0x7FFFFFFF ? 0 : static_cast<int>(needed);
  if (size < needed) {
    debugPrintf("[KLRegionData::getBuffer] buffer not large enough\n");
    return 0;
  }
  unsigned char *p = static_cast<unsigned char *>(buffer);
  putInt(p, kBufferMagic);
  std::memset(p, 0, kHostNameSize);
  // The field is zeroed first and the copy stops one byte short of its end, so the stored name
  // keeps a closing zero.
  std::memcpy(p, hostName, strnlen(hostName, kHostNameSize - 1));
  p += kHostNameSize;
  putInt(p, static_cast<uint32_t>(x0));
  putInt(p, static_cast<uint32_t>(y0));
  putInt(p, static_cast<uint32_t>(x1));
  putInt(p, static_cast<uint32_t>(y1));
  putInt(p, static_cast<uint32_t>(channels.count()));
  const int64_t area = static_cast<int64_t>(width) * height;
  for (int i = 0; i < channels.count(); ++i) {
    putInt(p, static_cast<uint32_t>(channels[i].type));
    // Nothing in the data marks a channel without pixels, so reader and writer must agree on which
    // channels have storage, or later fields are read from the wrong place.
    if (!hasPixels(channels[i])) continue;
    copyOut(channels[i].data, area, p);
    p += area * channels[i].data->getElementSize();
  }
  return 1;
}

int KLRegionData::setBuffer(const void *buffer, int64_t size) {
  const unsigned char *b = static_cast<const unsigned char *>(buffer);
  if (!b || size < kBufferHeaderBytes || getInt(b) != kBufferMagic) return 0;
  const int left = static_cast<int>(getInt(b + 36)), top = static_cast<int>(getInt(b + 40));
  const int right = static_cast<int>(getInt(b + 44)), bottom = static_cast<int>(getInt(b + 48));
  const int n = static_cast<int>(getInt(b + 52));
  const int64_t w = static_cast<int64_t>(right) - left, h = static_cast<int64_t>(bottom) - top;
  if (w < 0 || h < 0 || n < 0 || w * h > 0x7FFFFFFF) return 0;
  const int64_t area = w * h;

  // Before anything changes: every block that the copy below visits must be
  // in the buffer whole, and the rectangle must be one whose pixels the
  // buffer could hold (so a small buffer cannot make the region allocate).
  // Which channels will have storage: all that can, when allocating makes
  // the storage anew; otherwise those that have it now.
  const bool fresh = allocatedPixels < area;
  // Foretells what hasPixels will answer after allocateBuffers, so that the checking walk and the
  // copying walk advance pos alike; a change to the storage rules has to be made here too.
  auto willHavePixels = [&](const KLRegionChannel &c) {
    const int e = bytesPerChannelType(c.type);
    if (fresh) return !(c.flags & 2) && e > 0;
    return c.data && e > 0 && c.data->getElementSize() == e && c.data->getUsed() >= area;
  };
  const int visit = std::min(n, channels.count());
  int64_t pos = kBufferHeaderBytes;
  bool anyPixels = false;
  for (int j = 0; j < visit; ++j) {
    const KLRegionChannel &c = channels[j];
    if (pos + 4 > size) return 0;
    if (static_cast<int>(getInt(b + pos)) != c.type) break;
    pos += 4;
    if (!willHavePixels(c)) continue;
    anyPixels = true;
    if (area * bytesPerChannelType(c.type) > size - pos) return 0;
    pos += area * bytesPerChannelType(c.type);
  }
  for (int j = 0; j < channels.count() && !anyPixels; ++j) anyPixels = willHavePixels(channels[j]);
  // A rectangle of 1000 x 1000 pixels needs a buffer of at least 4,000,000 bytes, even when the
  // channels with storage lie past those visited.
  if (anyPixels && area * 4 > size) return 0;

  setRect(left, top, right, bottom);
  allocateBuffers();
  pos = kBufferHeaderBytes;
  int label = -1;
  for (int j = 0; j < visit; ++j) {
    KLRegionChannel &c = channels[j];
    // Noted before the type test, so the label channel is stamped even when its own type ends the
    // walk.
    if (c.aliasId == REGION_ALIAS_HOST_LABEL) label = j;
    if (static_cast<int>(getInt(b + pos)) != c.type) break;
    pos += 4;
    if (!hasPixels(c)) continue;
    copyIn(c.data, area, b + pos);
    pos += area * c.data->getElementSize();
  }
  // Stamped after the copy, because the label overwrites every pixel of the channel.
  if (label >= 0 && hasPixels(channels[label])) {
    char name[kHostNameSize] = {};
    std::memcpy(name, b + 4, kHostNameSize - 1);
    stampHostLabel(label, name);
  }
  return 1;
}

void KLRegionData::stampHostLabel(int index, const char *name) {
  KLRegionChannel &c = channels[index];
  if (c.data->getElementSize() < 12) return; // the label needs three floats a pixel
  int mode = 1;
  if (c.source) {
    PluginInterface *layout = c.source->getInterface(RegionLayoutInterface::kInterfaceId);
    if (layout) mode = static_cast<RegionLayoutInterface *>(layout)->getLayoutMode();
  }
  int textWidth = 0, textHeight = 0;
  unsigned char *text = renderText(name, &textWidth, &textHeight, mode == 3 ? width - 4 : 0xFFFFFF);
  float tint[3];
  labelTint(name, tint);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Mode 1 sets the text to the right with one free column: at width 100 and textWidth 40, x =
      // 59 gives column 0 and x = 98 column 39. Wider text loses its left part. Other modes start
      // at x = 2.
      const int64_t tx = mode == 1 ? static_cast<int64_t>(x) + textWidth - width + 1 : x - 2;
      const int64_t ty = y - 2;
      const float ink = tx >= 0 && tx < textWidth && ty >= 0 && ty < textHeight ? text[ty * textWidth + tx] : 0;
      float *p = static_cast<float *>(c.data->getElement(x + y * width));
      // Ink 0 leaves the tint and ink 1 gives 1; a fourth float in the element stays as it was.
      for (int k = 0; k < 3; ++k) p[k] = tint[k] * (1 - ink) + ink;
    }
  delete[] text;
}

} // namespace KUtils
