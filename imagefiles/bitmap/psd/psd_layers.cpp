// The layer and mask information section of a Photoshop file: layer
// records, their masks and names, the layer tree, and the loading of one
// layer's planes as red, green, blue, alpha and mask bytes.

#include <algorithm>
#include <cstring>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/psd/psd_document.h"
#include "utils/img_error.h"

// Zip data shrinks an empty plane about a thousandfold; nothing fills more than this many
// pixels per stored byte.
constexpr uint64_t kLayerExpansion = 2048;

namespace {

using KUtils::ImgFormatError;
using KUtils::ImgReadError;

bool readExact(FILE *stream, void *buffer, size_t n) { return std::fread(buffer, 1, n, stream) == n; }

// The bytes are big-endian and joined as unsigned, so the top bit becomes the sign only in the
// last cast: FF FF FF F6 gives -10. On a short read *v keeps its old value.
bool readI32(FILE *stream, int32_t *v) {
  uint8_t b[4];
  if (!readExact(stream, b, 4)) return false;
  *v = int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
  return true;
}

// The file's order is top, left, bottom, right. A short read stops the chain, leaving the sides
// already read in r, so r is of use only when the answer is true.
bool readRect(FILE *stream, PsdRect &r) {
  return readI32(stream, &r.top) && readI32(stream, &r.left) && readI32(stream, &r.bottom) && readI32(stream, &r.right);
}

// Inverted rectangles, areas beyond the library's image cap and areas that
// no data of this file could fill are refused: every plane is allocated,
// and every pixel composited, at its rectangle's area.
bool isRectSound(const PsdRect &r, int64_t maxArea) {
  if (r.width() < 0 || r.height() < 0) return false;
  // An empty rectangle passes before the size test, so a layer or group without pixels does not
  // refuse the whole file.
  if (r.area() == 0) return true;
  return r.area() <= maxArea && KUtils::isBitmapSizeValid(int(std::min<int64_t>(r.width(), INT32_MAX)),
                                                          int(std::min<int64_t>(r.height(), INT32_MAX)));
}

bool seekTo(FILE *stream, uint64_t position) { return std::fseek(stream, long(position), SEEK_SET) == 0; }

uint64_t tell(FILE *stream) {
  const long p = std::ftell(stream);
  return p < 0 ? 0 : uint64_t(p);
}

// Only 18 bytes are used (rectangle, default colour, flags); the closing seek passes over the
// other 2 or 18. With size 0 the layer keeps a null mask, which maskValue takes as fully open.
int readLayerMaskData(FILE *stream, PsdLayer &layer, int64_t maxArea) {
  const uint32_t size = readU32BE(stream);
  if (size == 0) return 0;
  if (size != 20 && size != 36) return ImgFormatError;
  const uint64_t end = tell(stream) + size;
  auto mask = std::make_unique<PsdLayerMask>();
  if (!readRect(stream, mask->rect)) return ImgReadError;
  if (!isRectSound(mask->rect, maxArea)) return ImgFormatError;
  mask->defaultColour = readU8(stream);
  if (mask->defaultColour != 0 && mask->defaultColour != 255) return ImgFormatError;
  // Bit 2 disables the mask and bit 4 inverts it, so flags of 6 set both.
  const uint8_t flags = readU8(stream);
  mask->disabled = (flags & 2) ? 1 : 0;
  mask->inverted = (flags & 4) ? 1 : 0;
  // The layer gets its mask only after the rectangle and default colour have passed their tests.
  layer.mask = std::move(mask);
  return seekTo(stream, end) ? 0 : ImgReadError;
}

// Walks the tagged blocks at the end of a layer record: signature, key and length, 12 bytes in
// all, then the data. A foreign signature ends the walk without an error, because readLayerRecord
// seeks to the record's end anyway.
int readAdditionalInfo(FILE *stream, PsdLayer &layer, uint64_t recordEnd, uint64_t fileSize) {
  while (tell(stream) + 12 < recordEnd) {
    if (!matchSignature(readU32BE(stream), "8BIM")) break;
    char key[4];
    if (!readExact(stream, key, 4)) return ImgReadError;
    const uint32_t length = readU32BE(stream);
    const uint64_t next = tell(stream) + length;
    if (std::memcmp(key, "luni", 4) == 0) {
      // The count is in 16-bit units. All of them are kept, whereas readAlphaNames drops the last
      // unit of its strings; compose finds the wanted group by comparing this name.
      const uint32_t count = readU32BE(stream);
      // The name stays inside its block and the file.
      if (uint64_t(count) * 2 > length || uint64_t(count) * 2 > fileSize) return ImgFormatError;
      std::vector<uint16_t> units(count);
      if (count && readSwapped(units.data(), 2, count, stream) != count) return ImgReadError;
      layer.name.points.assign(units.begin(), units.end());
    } else if (std::memcmp(key, "iOpa", 4) == 0) {
      // Fill opacity is folded into the layer's opacity, which readLayerRecord has already set.
      // The product is cut down to a whole number: opacity 128 with fill 128 gives 64.
      const uint8_t fill = readU8(stream);
      layer.opacity = uint8_t(float(fill) / 255.0f * float(layer.opacity));
    } else if (std::memcmp(key, "lsct", 4) == 0) {
      // Types 1 and 2 make the record a group and 3 makes it the marker that closes one; with
      // other values the kind stays as it was.
      const uint32_t type = readU32BE(stream);
      if (type == 1 || type == 2)
        layer.kind = 1;
      else if (type == 3)
        layer.kind = 2;
      // Twelve bytes are the type, a signature and a blend key. That key replaces the one from the
      // record, and effectiveMaskValue tests it for "pass".
      if (length == 12) {
        if (!matchSignature(readU32BE(stream), "8BIM")) return ImgFormatError;
        if (!readExact(stream, layer.blendKey, 4)) return ImgReadError;
      }
    }
    // Seeking from the stored length means a block may be read in part, or not at all, without
    // upsetting the next one.
    if (!seekTo(stream, next)) return ImgReadError;
  }
  return 0;
}

// Reads one record and leaves the stream at its end, whatever parts were skipped. The channels get
// only their ids and lengths here; their data follows after the last record, where readLayerInfo
// finds it.
int readLayerRecord(FILE *stream, PsdLayer &layer, uint64_t fileSize, int64_t maxArea) {
  if (!readRect(stream, layer.rect)) return ImgReadError;
  if (!isRectSound(layer.rect, maxArea)) return ImgFormatError;
  uint8_t b[2];
  if (!readExact(stream, b, 2)) return ImgReadError;
  const uint16_t count = uint16_t(b[0] << 8 | b[1]);
  // Each channel entry takes 6 bytes, so a count the file could not hold is refused before the
  // vector is sized by it.
  if (uint64_t(count) * 6 > fileSize) return ImgReadError;
  layer.channels.resize(count);
  for (PsdChannel &c : layer.channels) {
    uint8_t e[6];
    if (!readExact(stream, e, 6)) return ImgReadError;
    c.id = int16_t(e[0] << 8 | e[1]);
    const uint32_t length = uint32_t(e[2]) << 24 | uint32_t(e[3]) << 16 | uint32_t(e[4]) << 8 | e[5];
    // The stored length includes the 2-byte compression code that readLayerInfo reads separately:
    // 1002 becomes 1000 bytes of data, and anything below 2 becomes 0.
    c.length = length >= 2 ? length - 2 : 0;
  }
  if (!matchSignature(readU32BE(stream), "8BIM")) return ImgFormatError;
  if (!readExact(stream, layer.blendKey, 4)) return ImgReadError;
  uint8_t oc[2];
  if (!readExact(stream, oc, 2)) return ImgReadError;
  layer.opacity = oc[0];
  layer.clipping = oc[1];
  const uint8_t flags = readU8(stream);
  // The bit means hidden, so it is turned round.
  layer.visible = (flags & 2) ? 0 : 1;
  readU8(stream);
  const uint32_t extra = readU32BE(stream);
  const uint64_t end = tell(stream) + extra;
  if (int code = readLayerMaskData(stream, layer, maxArea)) return code;
  const uint32_t ranges = readU32BE(stream);
  if (!seekTo(stream, tell(stream) + ranges)) return ImgReadError;
  const uint8_t n = readU8(stream);
  // The name with its length byte is padded to a multiple of 4, and the length byte is already
  // read. For n = 5 the field is 8 bytes, leaving 7 to skip; for n = 0 it leaves 3.
  const uint32_t nameBytes = (1u + n + 3u) / 4u * 4u - 1u;
  if (!seekTo(stream, tell(stream) + nameBytes)) return ImgReadError;
  if (int code = readAdditionalInfo(stream, layer, end, fileSize)) return code;
  return seekTo(stream, end) ? 0 : ImgReadError;
}

// Which rectangle a channel covers: its layer's for ids -1 and above, the
// mask's for -2 (none without mask data), none below.
void placeChannels(PsdLayer &layer) {
  // These pointers aim into the layer itself, so the layer must stay where it is in memory from
  // here on.
  for (PsdChannel &c : layer.channels)
    c.rect = c.id >= -1 ? &layer.rect : (c.id == -2 && layer.mask ? &layer.mask->rect : nullptr);
}

} // namespace

int readLayerInfo(FILE *stream, PsdDocument &doc) {
  uint32_t length = readU32BE(stream);
  if (length == 0) return 0;
  length = (length + 3u) & ~3u;
  const uint64_t end = tell(stream) + length;
  uint8_t b[2];
  if (!readExact(stream, b, 2)) return ImgReadError;
  // The count is taken as 32 bits, so that -32768 turns positive too.
  int32_t count = int16_t(b[0] << 8 | b[1]);
  // Only the magnitude matters for reading the records; the sign speaks of the merged image's
  // transparency.
  if (count < 0) count = -count;
  if (uint64_t(count) * 40 > doc.fileSize) return ImgReadError; // every record has at least 40 bytes
  std::vector<PsdLayer> layers(static_cast<size_t>(count));
  for (PsdLayer &layer : layers)
    if (int code = readLayerRecord(stream, layer, doc.fileSize, psdMaxLayerArea(doc))) return code;
  // Notes where each channel's data starts and steps over it. Nothing is decoded until
  // loadLayerPixels runs, so layers that are not wanted cost no planes.
  for (PsdLayer &layer : layers) {
    for (PsdChannel &c : layer.channels) {
      c.compression = readU16BE(stream);
      c.filePosition = uint32_t(tell(stream));
      if (!seekTo(stream, tell(stream) + c.length)) return ImgReadError;
    }
  }
  // Pixel layers are held, all together, to the bytes their channels have: a layer whose
  // rectangle covers pixels that no channel data fills (no channels, or empty ones) would
  // cost its whole area in compositing for the few bytes of its record.
  uint64_t area = 0, stored = 0;
  for (const PsdLayer &layer : layers) {
    // Groups and end markers have no pixels of their own to composite.
    if (layer.kind != 0) continue;
    area += uint64_t(layer.rect.area());
    for (const PsdChannel &c : layer.channels) stored += uint64_t(c.length) + 2;
  }
  // For a 100 by 100 image with one layer of four empty channels, stored is 8 and the limit 2048 *
  // 8 + 10000 = 26384, so a layer of 200 by 200 (40000) is refused.
  if (area > kLayerExpansion * stored + uint64_t(doc.width) * doc.height) return ImgFormatError;
  doc.layers.swap(layers);
  for (PsdLayer &layer : doc.layers) placeChannels(layer);
  return seekTo(stream, end) ? 0 : ImgReadError;
}

// Reads the main layer list, skips the global mask data, then looks through the tagged blocks for
// further layer lists. It ends at the section's end, where readMergedImage expects the compression
// code.
int readLayerAndMaskInfo(FILE *stream, PsdDocument &doc) {
  const uint32_t length = readU32BE(stream);
  const uint64_t end = tell(stream) + length;
  if (int code = readLayerInfo(stream, doc)) return code;
  const uint32_t global = readU32BE(stream);
  if (!seekTo(stream, tell(stream) + global)) return ImgReadError;
  while (tell(stream) + 12 < end) {
    if (!matchSignature(readU32BE(stream), "8BIM")) break;
    char key[4];
    if (!readExact(stream, key, 4)) return ImgReadError;
    if (std::memcmp(key, "Lr16", 4) == 0 || std::memcmp(key, "Lr32", 4) == 0) {
      // The block's length is left unread, because readLayerInfo takes it as its own length field.
      if (int code = readLayerInfo(stream, doc)) return code;
      continue;
    }
    const uint32_t blockLength = readU32BE(stream);
    const bool fourAligned = std::memcmp(key, "LMsk", 4) == 0 || std::memcmp(key, "Layr", 4) == 0 ||
                             std::memcmp(key, "Mt16", 4) == 0 || std::memcmp(key, "Mtrn", 4) == 0 ||
                             std::memcmp(key, "Alph", 4) == 0;
    // The listed keys are padded to 4 bytes and the others to 2: a length of 5 skips 8 or 6. The
    // sum is made in 64 bits so that rounding up cannot wrap.
    const uint64_t skip =
        fourAligned ? (uint64_t(blockLength) + 3) & ~uint64_t(3) : (uint64_t(blockLength) + 1) & ~uint64_t(1);
    if (!seekTo(stream, tell(stream) + skip)) return ImgReadError;
  }
  return seekTo(stream, end) ? 0 : ImgReadError;
}

// Walks from the top-most layer down, so a group's record comes before its content and its end
// marker after it. File order marker, A, B, group first gives the group the children B, A, marker;
// the second loop drops the marker and reverses the rest to A, B. The links point into doc.layers,
// which must not be resized afterwards.
void buildLayerTree(PsdDocument &doc) {
  PsdLayer *current = nullptr;
  for (size_t i = doc.layers.size(); i-- > 0;) {
    PsdLayer &layer = doc.layers[i];
    layer.parent = current;
    layer.children.clear();
    if (current) current->children.push_back(&layer);
    if (layer.kind == 1)
      current = &layer;
    else if (layer.kind == 2 && current)
      current = current->parent;
  }
  for (PsdLayer &layer : doc.layers) {
    if (layer.children.empty()) continue;
    // The last child added is the group's own end marker, which is not content.
    layer.children.pop_back();
    std::reverse(layer.children.begin(), layer.children.end());
  }
}

int64_t psdMaxLayerArea(const PsdDocument &doc) {
  return int64_t(doc.width) * int64_t(doc.height) + int64_t(kLayerExpansion) * int64_t(doc.fileSize);
}

// Joins the children's rectangles, inner groups first, since a group's content is in bounds and
// not in rect. Hidden layers count too. Top, left, bottom, right of 0, 0, 10, 10 and 5, 5, 20, 30
// join to 0, 0, 20, 30.
bool computeGroupBounds(PsdLayer &group, int64_t maxArea) {
  group.bounds = PsdRect();
  for (PsdLayer *child : group.children) {
    PsdRect r = child->rect;
    if (child->kind == 1) {
      if (!computeGroupBounds(*child, maxArea)) return false;
      r = child->bounds;
    }
    // An empty rectangle would otherwise stretch the bounds to wherever its corner lies.
    if (r.area() == 0) continue;
    if (group.bounds.area() == 0) {
      group.bounds = r;
    } else {
      group.bounds.top = std::min(group.bounds.top, r.top);
      group.bounds.left = std::min(group.bounds.left, r.left);
      group.bounds.bottom = std::max(group.bounds.bottom, r.bottom);
      group.bounds.right = std::max(group.bounds.right, r.right);
    }
  }
  // The union needs its own test: two small layers far apart can span a huge area though each one
  // passed.
  return isRectSound(group.bounds, maxArea);
}

// Replaces the file's channels with fixed planes: red, green, blue, alpha and, with a mask, the
// mask. The file positions and lengths go with the old channels, so a layer can be loaded only
// once.
void loadLayerPixels(PsdLayer &layer, PsdDocument &doc) {
  const int depth = doc.depth;
  for (PsdChannel &c : layer.channels) {
    if (c.id == -3) continue;
    // Damage is only noted here and the work goes on; compose tests the flag after the group is
    // composited.
    if (!decodeChannel(c, doc.stream, depth, doc.fileSize)) doc.damagedChannel = true;
    reduceDepth(c, depth);
  }
  const size_t area = size_t(layer.rect.area());
  std::vector<PsdChannel> planes(layer.mask ? 5 : 4);
  const int16_t ids[5] = {0, 1, 2, -1, -2};
  for (size_t k = 0; k < planes.size(); ++k) {
    planes[k].id = ids[k];
    planes[k].rect = k == 4 ? &layer.mask->rect : &layer.rect;
    planes[k].data.assign(k == 4 ? size_t(layer.mask->rect.area()) : area, 0);
    planes[k].length = uint32_t(planes[k].data.size());
  }
  // A source shorter than its plane (a channel placed elsewhere, a depth
  // that gives fewer bytes) leaves the rest 0.
  auto copyPlane = [](const PsdChannel &from, PsdChannel &to) {
    std::copy_n(from.data.begin(), std::min(from.data.size(), to.data.size()), to.data.begin());
  };
  // Alpha is the record's first channel by position, whatever its id. Without channels the plane
  // stays 0, fully transparent.
  if (!layer.channels.empty()) copyPlane(layer.channels[0], planes[3]);
  if (layer.mask)
    for (const PsdChannel &c : layer.channels)
      if (c.id == -2) {
        copyPlane(c, planes[4]);
        break;
      }
  // In mode 0 the colour planes are left at 0.
  const int n = doc.mode < 10 ? kPsdColourChannels[doc.mode] : 0;
  if (n > 0 && doc.mode != 0) {
    // Colour sources: the record's channels 1 .. n, each at least the
    // layer's area (missing ones read as 0).
    std::vector<std::vector<uint8_t>> sources(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
      sources[size_t(k)].assign(area, 0);
      if (size_t(k + 1) < layer.channels.size()) {
        const std::vector<uint8_t> &d = layer.channels[size_t(k + 1)].data;
        std::copy_n(d.begin(), std::min(d.size(), area), sources[size_t(k)].begin());
      }
    }
    const uint8_t *src[4] = {};
    for (size_t i = 0; i < area; ++i) {
      for (int k = 0; k < n; ++k) src[k] = &sources[size_t(k)][i];
      uint8_t rgb[3];
      convertPixel(doc.mode, src, rgb, doc.paletteOrNull());
      planes[0].data[i] = rgb[0], planes[1].data[i] = rgb[1], planes[2].data[i] = rgb[2];
    }
  }
  layer.channels.swap(planes);
  // The pointer holds only while layer.channels is unchanged; freePlanes clears both together.
  if (layer.mask) layer.mask->plane = layer.channels.size() == 5 ? &layer.channels[4] : nullptr;
}

// Answers 0 to 1 for a pixel in image coordinates, and 1 when there is no mask or it is disabled.
float maskValue(const PsdLayer &layer, int y, int x) {
  const PsdLayerMask *mask = layer.mask.get();
  if (!mask || mask->disabled) return 1.0f;
  float v;
  if (mask->rect.contains(y, x) && mask->plane) {
    // For a mask at top 10, left 20 and 50 wide, pixel y 12, x 25 is at 2 * 50 + 5 = 105.
    const size_t i = size_t(int64_t(y - mask->rect.top) * mask->rect.width() + (x - mask->rect.left));
    v = i < mask->plane->data.size() ? float(mask->plane->data[i]) / 255.0f : 0.0f;
  } else {
    // This also serves a mask whose plane is not loaded, even inside its rectangle.
    v = float(mask->defaultColour) / 255.0f;
  }
  // Inversion covers the default colour as well: outside the rectangle, an inverted mask with
  // default 0 gives 1.
  return mask->inverted ? 1.0f - v : v;
}

float effectiveMaskValue(const PsdLayer &layer, int y, int x) {
  float v = maskValue(layer, y, x);
  // Multiplies in the masks of the enclosing groups as long as they are pass-through, and stops at
  // the first with another blend key, whose own mask is left out. A layer at 0.5 in a pass-through
  // group at 0.5 gives 0.25.
  for (const PsdLayer *a = layer.parent; a && a->hasKey("pass"); a = a->parent) v *= maskValue(*a, y, x);
  return v;
}
