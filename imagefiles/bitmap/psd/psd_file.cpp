// Photoshop files: the header, colour-mode data, image resources (alpha
// channel names, duotone colours), the merged image, and the choice between
// the merged image and one top-level layer group with its transparency.

#include "imagefiles/bitmap/psd/psd_file.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/psd/psd_document.h"
#include "utils/img_error.h"
#include "utils/path_utils.h"

namespace {

using KUtils::ImgCannotOpenFile;
using KUtils::ImgFormatError;
using KUtils::ImgNotSupported;
using KUtils::ImgOutOfMemory;
using KUtils::ImgReadError;

uint64_t tell(FILE *stream) {
  const long p = std::ftell(stream);
  return p < 0 ? 0 : uint64_t(p);
}

bool seekTo(FILE *stream, uint64_t position) { return std::fseek(stream, long(position), SEEK_SET) == 0; }

// The 26-byte header, tested field by field; 0, ImgNotSupported or ImgFormatError.
int readHeader(FILE *stream, PsdDocument &doc) {
  uint8_t h[26];
  if (std::fread(h, 1, 26, stream) != 26) return ImgFormatError;
  auto u16 = [&](int o) { return uint16_t(h[o] << 8 | h[o + 1]); };
  auto u32 = [&](int o) {
    return uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | uint32_t(h[o + 2]) << 8 | h[o + 3];
  };
  if (!matchSignature(u32(0), "8BPS")) return ImgFormatError;
  // Version 2 is the large document (PSB) layout, whose lengths are wider: a layout not read.
  if (u16(4) == 2) return ImgNotSupported;
  if (u16(4) != 1) return ImgFormatError;
  doc.channelCount = u16(12);
  doc.height = u32(14);
  doc.width = u32(18);
  doc.depth = u16(22);
  doc.mode = u16(24);
  if (doc.channelCount < 1 || doc.channelCount > 56) return ImgFormatError;
  if (doc.height < 1 || doc.height > 30000 || doc.width < 1 || doc.width > 30000) return ImgFormatError;
  if (doc.depth != 1 && doc.depth != 8 && doc.depth != 16 && doc.depth != 32) return ImgFormatError;
  if (doc.mode > 9 || doc.mode == 5 || doc.mode == 6) return ImgFormatError;
  // Beyond the library's image cap, and one bit per sample outside Bitmap
  // mode (its planes would have no bytes), are refused as damaged.
  if (!KUtils::isBitmapSizeValid(int(doc.width), int(doc.height))) return ImgFormatError;
  if (doc.depth == 1 && doc.mode != 0) return ImgFormatError;
  return 0;
}

int readColourModeData(FILE *stream, PsdDocument &doc) {
  const uint32_t length = readU32BE(stream);
  if (doc.mode == 2) {
    if (length != 768) return ImgFormatError;
    doc.palette.resize(768);
    return std::fread(doc.palette.data(), 1, 768, stream) == 768 ? 0 : ImgReadError;
  }
  return seekTo(stream, tell(stream) + length) ? 0 : ImgReadError;
}

int readAlphaNames(FILE *stream, PsdDocument &doc, uint32_t size) {
  uint64_t left = size;
  while (left >= 4) {
    const uint32_t count = readU32BE(stream);
    left -= 4;
    // A string never reaches past its resource.
    if (uint64_t(count) * 2 > left) break;
    std::vector<uint16_t> units(count);
    if (count && readSwapped(units.data(), 2, count, stream) != count) return ImgReadError;
    left -= uint64_t(count) * 2;
    PsdString name;
    if (count > 0) name.points.assign(units.begin(), units.end() - 1);
    doc.alphaNames.push_back(name);
  }
  return 0;
}

int readDuotoneColours(FILE *stream, PsdDocument &doc, uint32_t size) {
  if (size < 4 || readU16BE(stream) != 1) return ImgReadError;
  const uint16_t colours = readU16BE(stream);
  if (!seekTo(stream, tell(stream) + uint64_t(colours) * 10)) return ImgReadError;
  const uint16_t entries = readU16BE(stream);
  // Entries the resource does not give stay black.
  doc.palette.assign(768, 0);
  for (int k = 0; k < entries; ++k) {
    uint8_t lab[3];
    if (std::fread(lab, 1, 3, stream) != 3) return ImgReadError;
    if (k >= 256) continue;
    float rgb[3];
    labToSrgb(float(int(lab[0]) * 100 / 256), float(lab[1]) - 128.0f, float(lab[2]) - 128.0f, rgb);
    for (int c = 0; c < 3; ++c) doc.palette[size_t(c) * 256 + size_t(k)] = uint8_t(255.0f * rgb[c]);
  }
  return 0;
}

int readImageResources(FILE *stream, PsdDocument &doc) {
  const uint32_t length = readU32BE(stream);
  const uint64_t end = tell(stream) + length;
  while (tell(stream) + 4 < end) {
    if (!matchSignature(readU32BE(stream), "8BIM")) return ImgReadError;
    const uint16_t id = readU16BE(stream);
    const uint8_t n = readU8(stream);
    if (!seekTo(stream, tell(stream) + n + ((n % 2 == 0) ? 1 : 0))) return ImgReadError;
    const uint32_t size = readU32BE(stream);
    const uint64_t next = tell(stream) + size + (size & 1);
    // A resource is read no further than the file goes.
    const uint64_t here = tell(stream);
    const uint32_t inFile = uint32_t(std::min<uint64_t>(size, doc.fileSize > here ? doc.fileSize - here : 0));
    int code = 0;
    if (id == 1045)
      code = readAlphaNames(stream, doc, inFile);
    else if (id == 1066)
      code = readDuotoneColours(stream, doc, inFile);
    if (code) return code;
    if (!seekTo(stream, next)) return ImgReadError;
  }
  return seekTo(stream, end) ? 0 : ImgReadError;
}

// What LoadPSDFile is asked for: the picture (a top-level layer group, or "Composite" for the
// merged image) and its transparency, by name, and the alpha channel of that name.
struct PictureChoice {
  PsdString picture, transparency;
  int alpha = -1; // the merged image's channel, or -1
  bool merged = false;
  bool opaqueRgb = false; // the merged RGB image as it stands, no alpha applied
  // Asked for nothing by name: the merged image with the transparency the file gives it.
  bool mergedTransparency = false;
};

PictureChoice choosePicture(const PsdDocument &doc, const PsdString &s1, const PsdString &s2) {
  PictureChoice c;
  if (!s1.isEmpty() && !s2.isEmpty()) {
    c.picture = s1, c.transparency = s2;
  } else {
    c.picture.assignBytes("Composite");
    c.transparency.assignBytes("Transparency");
  }
  const int colourChannels = kPsdColourChannels[doc.mode];
  for (size_t i = 0; i < doc.alphaNames.size(); ++i)
    if (doc.alphaNames[i] == c.transparency) {
      c.alpha = colourChannels + int(i);
      break;
    }
  if (c.alpha >= int(doc.channelCount)) c.alpha = -1;
  c.merged = c.picture.equalsText("Composite");
  if (s1.isEmpty() && s2.isEmpty() && doc.mergedTransparency && int(doc.channelCount) > colourChannels) {
    c.alpha = colourChannels;
    c.mergedTransparency = true;
  }
  const bool alphaApplied =
      c.mergedTransparency || (c.alpha >= 0 && !c.transparency.equalsText("Default") && !s2.isEmpty());
  c.opaqueRgb =
      c.merged && doc.mode == 3 && (doc.depth == 8 || doc.depth == 16) && !alphaApplied && doc.channelCount >= 3;
  return c;
}

// rowsInFile: run-length rows stay in the file (their start and counts recorded) for the
// image to take them row by row; the planes are not made. Of the others only the planes
// the picture is made from (used[k]) are made; the rest are passed over.
int readMergedImage(FILE *stream, PsdDocument &doc, bool rowsInFile, const std::vector<bool> &used) {
  PsdLayer &m = doc.merged;
  m.rect.bottom = int32_t(doc.height);
  m.rect.right = int32_t(doc.width);
  m.channels.resize(doc.channelCount);
  const uint64_t planeBytes =
      doc.mode == 0 ? uint64_t((doc.width + 7) / 8) * doc.height : uint64_t(doc.depth / 8) * doc.height * doc.width;
  for (size_t k = 0; k < m.channels.size(); ++k) {
    m.channels[k].id = int16_t(k < 3 ? k : -1);
    m.channels[k].rect = &m.rect;
  }
  const uint16_t compression = readU16BE(stream);
  if (compression > 3) return ImgNotSupported; // nothing would fill the planes
  if (compression == 2 || compression == 3) return ImgNotSupported;
  const uint64_t left = doc.fileSize > tell(stream) ? doc.fileSize - tell(stream) : 0;
  if (compression == 0) {
    if (planeBytes * doc.channelCount > left) return ImgReadError;
    for (size_t k = 0; k < m.channels.size(); ++k) {
      PsdChannel &c = m.channels[k];
      if (!used[k]) {
        if (!seekTo(stream, tell(stream) + planeBytes)) return ImgReadError;
        continue;
      }
      c.data.resize(size_t(planeBytes));
      if (std::fread(c.data.data(), 1, c.data.size(), stream) != c.data.size()) return ImgReadError;
      c.length = uint32_t(planeBytes);
    }
    return 0;
  }
  // Run-length: every row count first, then the rows; no row can give more
  // than 128 bytes per byte, nor more than its plane has room for. The planes
  // made must be within what the rest of the file can give.
  const uint64_t rows = uint64_t(doc.channelCount) * doc.height;
  const uint64_t usedPlanes = uint64_t(std::count(used.begin(), used.end(), true));
  if (rows * 2 > left || planeBytes > 128 * left || planeBytes * usedPlanes > 128 * left) return ImgReadError;
  std::vector<uint16_t> counts(static_cast<size_t>(rows));
  if (readSwapped(counts.data(), 2, counts.size(), stream) != counts.size()) return ImgReadError;
  if (rowsInFile) {
    // Every row must be in the file, as when they are read here.
    uint64_t total = 0;
    for (uint16_t n : counts) total += n;
    if (total > left - rows * 2) return ImgReadError;
    doc.mergedRowsStart = tell(stream);
    doc.mergedRowCounts.swap(counts);
    return 0;
  }
  std::vector<uint8_t> packed;
  size_t r = 0;
  for (size_t k = 0; k < m.channels.size(); ++k) {
    PsdChannel &c = m.channels[k];
    if (!used[k]) {
      uint64_t stored = 0;
      for (uint32_t y = 0; y < doc.height; ++y, ++r) stored += counts[r];
      if (!seekTo(stream, tell(stream) + stored)) return ImgReadError;
      continue;
    }
    // Every row decodes to a row's bytes exactly: one a byte short or long would move
    // every later row along (a sheared picture).
    const uint64_t rowBytes = doc.height ? planeBytes / doc.height : 0;
    c.data.resize(size_t(planeBytes));
    for (uint32_t y = 0; y < doc.height; ++y, ++r) {
      packed.resize(counts[r]);
      if (std::fread(packed.data(), 1, packed.size(), stream) != packed.size()) return ImgReadError;
      if (unpackedLength(packed.data(), packed.size()) != rowBytes) return ImgReadError;
      unpackBitsInto(packed.data(), packed.size(), c.data.data() + size_t(y * rowBytes), size_t(rowBytes));
    }
    c.length = uint32_t(planeBytes);
  }
  return 0;
}

// Which merged planes a picture is made from: the colour planes for the merged image, and
// the chosen alpha channel for it or a layer group.
std::vector<bool> usedMergedPlanes(const PsdDocument &doc, const PictureChoice &choice) {
  std::vector<bool> used(doc.channelCount, false);
  const int colourChannels = kPsdColourChannels[doc.mode];
  for (size_t k = 0; k < used.size(); ++k)
    used[k] = (choice.merged && int(k) < colourChannels) || int(k) == choice.alpha;
  return used;
}

int parse(PsdDocument &doc, const PsdString &layerName, const PsdString &alphaName) {
  FILE *stream = doc.stream;
  if (int code = readHeader(stream, doc)) return code;
  const bool composite = layerName.equalsText("Composite");
  if (doc.mode == 7) return ImgNotSupported;
  if (doc.mode == 8 && !composite) return ImgNotSupported;
  const bool group = !layerName.isEmpty() && !composite;
  if (doc.depth == 32 && group) return ImgNotSupported;
  if (int code = readColourModeData(stream, doc)) return code;
  if (int code = readImageResources(stream, doc)) return code;
  if (group) {
    if (int code = readLayerAndMaskInfo(stream, doc)) return code;
  } else {
    const uint32_t length = readU32BE(stream);
    const uint64_t end = tell(stream) + length;
    // Only the sign of the layer count is needed: it says whether the merged image's first
    // alpha channel is its transparency.
    if (length >= 6) {
      const uint32_t layerInfo = readU32BE(stream);
      const uint16_t count = readU16BE(stream);
      doc.mergedTransparency = layerInfo >= 2 && int16_t(count) < 0;
    }
    if (!seekTo(stream, end)) return ImgReadError;
  }
  const PictureChoice choice = choosePicture(doc, layerName, alphaName);
  return readMergedImage(stream, doc, !group && choice.opaqueRgb, usedMergedPlanes(doc, choice));
}

int compose(PsdDocument &doc, const PsdString &s1, const PsdString &s2) {
  const PictureChoice choice = choosePicture(doc, s1, s2);
  const PsdString &n1 = choice.picture, &n2 = choice.transparency;
  const int colourChannels = kPsdColourChannels[doc.mode];
  int alpha = choice.alpha;
  const bool merged = choice.merged;
  PsdLayer &canvas = doc.canvas;
  if (!merged) {
    buildLayerTree(doc);
    PsdLayer *group = nullptr;
    for (PsdLayer &l : doc.layers)
      if (l.name == n1 && !l.parent && l.kind == 1) {
        group = &l;
        break;
      }
    if (!group) return ImgReadError;
    group->visible = 1;
    if (!computeGroupBounds(*group, psdMaxLayerArea(doc))) return ImgFormatError;
    if (!group->hasKey("diss")) std::copy_n("norm", 4, group->blendKey);
    initCanvas(doc, group->bounds);
    compositeGroup(doc, *group, canvas);
    if (doc.damagedChannel) return ImgReadError;
    expandCanvasToImage(doc);
    if (alpha >= 0) reduceDepth(doc.merged.channels[size_t(alpha)], doc.depth);
  } else {
    std::vector<PsdChannel> &planes = doc.merged.channels;
    if (choice.opaqueRgb) {
      // Red, green and blue planes as they stand, opaque: the image takes them straight
      // from the merged planes, without a canvas.
      doc.mergedRgb = true;
      return 0;
    }
    initCanvas(doc, doc.merged.rect);
    for (int k = 0; k < colourChannels && size_t(k) < planes.size(); ++k) reduceDepth(planes[size_t(k)], doc.depth);
    if (alpha >= 0) reduceDepth(planes[size_t(alpha)], doc.depth);
    const size_t area = size_t(doc.merged.rect.area());
    if (doc.mode != 0) {
      // Colour sources: missing channels (fewer planes than the mode has) read as 0.
      std::vector<uint8_t> zero(area, 0);
      const uint8_t *base[4] = {};
      for (int k = 0; k < colourChannels; ++k)
        base[k] = size_t(k) < planes.size() && planes[size_t(k)].data.size() >= area ? planes[size_t(k)].data.data()
                                                                                     : zero.data();
      for (size_t i = 0; i < area; ++i) {
        const uint8_t *src[4] = {base[0] + i, base[1] ? base[1] + i : nullptr, base[2] ? base[2] + i : nullptr,
                                 base[3] ? base[3] + i : nullptr};
        uint8_t rgb[3];
        convertPixel(doc.mode, src, rgb, doc.paletteOrNull());
        canvas.channels[0].data[i] = rgb[0];
        canvas.channels[1].data[i] = rgb[1];
        canvas.channels[2].data[i] = rgb[2];
      }
    } else {
      const std::vector<uint8_t> &bits = planes[0].data;
      const size_t rowBytes = (doc.width + 7) / 8;
      for (uint32_t y = 0; y < doc.height; ++y)
        for (uint32_t x = 0; x < doc.width; ++x) {
          const size_t byte = y * rowBytes + x / 8;
          const bool black = byte < bits.size() && (bits[byte] >> (7 - x % 8)) & 1;
          const size_t i = size_t(y) * doc.width + x;
          canvas.channels[0].data[i] = canvas.channels[1].data[i] = canvas.channels[2].data[i] = black ? 0 : 255;
        }
      alpha = -1;
    }
    std::fill(canvas.channels[3].data.begin(), canvas.channels[3].data.end(), 255);
  }
  // Transparency.
  std::vector<uint8_t> &a = canvas.channels[3].data;
  const std::vector<uint8_t> *alphaPlane = alpha >= 0 ? &doc.merged.channels[size_t(alpha)].data : nullptr;
  auto alphaFromChannel = [&](size_t i) {
    if (alphaPlane && i < alphaPlane->size()) a[i] = uint8_t(float((*alphaPlane)[i]) / 255.0f * float(a[i]));
  };
  const bool defaultAlpha = n2.equalsText("Default");
  if (!merged) {
    if (!defaultAlpha) {
      for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == 0)
          for (int k = 0; k < 3; ++k) canvas.channels[size_t(k)].data[i] = 255;
        a[i] = 255;
        alphaFromChannel(i);
      }
    }
  } else if ((!defaultAlpha && !s2.isEmpty()) || choice.mergedTransparency) {
    for (size_t i = 0; i < a.size(); ++i) alphaFromChannel(i);
  }
  return 0;
}

int loadDocument(const char *fileName, const char *layerName, const char *alphaName, PsdDocument &doc) {
  PsdString s1, s2;
  s1.assignUtf8(layerName);
  s2.assignUtf8(alphaName);
  doc.stream = fileName ? KUtils::openInputFile(fileName) : nullptr;
  if (!doc.stream) return ImgCannotOpenFile;
  if (std::fseek(doc.stream, 0, SEEK_END) == 0) doc.fileSize = tell(doc.stream);
  std::rewind(doc.stream);
  try {
    if (int code = parse(doc, s1, s2)) return code;
    return compose(doc, s1, s2);
  } catch (const std::bad_alloc &) {
    return ImgOutOfMemory;
  }
}

// The canvas planes interleaved a row at a time: red, green, blue and alpha bytes.
void handCanvasRows(const PsdDocument &doc, ImgBuffer *image) {
  const std::vector<PsdChannel> &c = doc.canvas.channels;
  const size_t width = doc.width;
  std::vector<uint8_t> row(width * 4);
  for (uint32_t y = 0; y < doc.height; ++y) {
    const size_t first = size_t(y) * width;
    const uint8_t *r = c[0].data.data() + first, *g = c[1].data.data() + first, *b = c[2].data.data() + first,
                  *a = c[3].data.data() + first;
    for (size_t x = 0; x < width; ++x) {
      uint8_t *p = &row[x * 4];
      p[0] = r[x];
      p[1] = g[x];
      p[2] = b[x];
      p[3] = a[x];
    }
    image->setRow(0, int(y), int(width), 4, kImgSampleUInt8, row.data());
  }
}

// Interleaves a row of red, green and blue planes; with a step of 2 (16-bit samples, high
// byte first) each sample gives its high byte.
void interleaveRgb(const uint8_t *r, const uint8_t *g, const uint8_t *b, size_t width, size_t step, uint8_t *row) {
  for (size_t x = 0; x < width; ++x) {
    uint8_t *p = &row[x * 3];
    p[0] = r[x * step];
    p[1] = g[x * step];
    p[2] = b[x * step];
  }
}

// The merged red, green and blue planes interleaved a row at a time. 16-bit samples give
// their high byte, as the canvas would have them.
void handMergedRgbRows(const PsdDocument &doc, ImgBuffer *image) {
  const std::vector<PsdChannel> &c = doc.merged.channels;
  const size_t width = doc.width;
  const size_t step = doc.depth == 16 ? 2 : 1;
  std::vector<uint8_t> row(width * 3);
  for (uint32_t y = 0; y < doc.height; ++y) {
    const size_t first = size_t(y) * width * step;
    const uint8_t *r = c[0].data.data() + first, *g = c[1].data.data() + first, *b = c[2].data.data() + first;
    interleaveRgb(r, g, b, width, step, row.data());
    image->setRow(0, int(y), int(width), 3, kImgSampleUInt8, row.data());
  }
}

// One channel's run-length rows of the merged image, read from the file through a buffer
// and decoded as the one stream of bytes its plane would hold. Every row must decode to
// rowBytes exactly: one a byte short or long would move every later row along.
class PackedPlaneStream {
public:
  PackedPlaneStream(int fd, uint64_t start, const uint16_t *counts, uint32_t rows, uint64_t rowBytes)
      : fd_(fd), position_(start), counts_(counts), rows_(rows), rowBytes_(size_t(rowBytes)),
        decoded_(size_t(rowBytes)), buffer_(size_t(1) << 18) {}

  // The next n bytes of the plane; false when the file gives fewer bytes than it showed,
  // or a row that is not a row's length.
  bool next(uint8_t *out, size_t n) {
    while (n > 0) {
      if (used_ < decodedBytes_) {
        const size_t take = std::min(n, decodedBytes_ - used_);
        std::memcpy(out, decoded_.data() + used_, take);
        used_ += take, out += take, n -= take;
      } else {
        if (row_ >= rows_) return false;
        const size_t count = counts_[row_++];
        const uint8_t *packed = take(count);
        if (!packed || unpackedLength(packed, count) != rowBytes_) return false;
        decodedBytes_ = unpackBitsInto(packed, count, decoded_.data(), rowBytes_);
        used_ = 0;
      }
    }
    return true;
  }

private:
  // The next count bytes of the file, or null.
  const uint8_t *take(size_t count) {
    if (end_ - begin_ < count) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      while (end_ < count) {
        const ssize_t got = pread(fd_, buffer_.data() + end_, buffer_.size() - end_, off_t(position_));
        if (got <= 0) return nullptr;
        end_ += size_t(got);
        position_ += uint64_t(got);
      }
    }
    const uint8_t *p = buffer_.data() + begin_;
    begin_ += count;
    return p;
  }

  int fd_;
  uint64_t position_; // of the first byte not yet in the buffer
  const uint16_t *counts_;
  uint32_t rows_, row_ = 0;
  size_t rowBytes_;
  std::vector<uint8_t> decoded_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0, end_ = 0;
  size_t decodedBytes_ = 0, used_ = 0;
};

// The merged red, green and blue run-length rows straight from the file, a row at a time,
// with no plane made: 16-bit samples by their high byte. 0 or ImgReadError.
int handMergedRgbRowsFromFile(const PsdDocument &doc, ImgBuffer *image) {
  const size_t width = doc.width;
  const size_t step = doc.depth == 16 ? 2 : 1;
  const uint64_t rowBytes = uint64_t(width) * step;
  const int fd = fileno(doc.stream);
  std::vector<PackedPlaneStream> planes;
  uint64_t start = doc.mergedRowsStart;
  for (size_t c = 0; c < 3; ++c) {
    const uint16_t *counts = doc.mergedRowCounts.data() + c * doc.height;
    planes.emplace_back(fd, start, counts, doc.height, rowBytes);
    for (uint32_t y = 0; y < doc.height; ++y) start += counts[y];
  }
  std::vector<uint8_t> samples(width * step * 3);
  std::vector<uint8_t> row(width * 3);
  for (uint32_t y = 0; y < doc.height; ++y) {
    uint8_t *r = samples.data(), *g = r + width * step, *b = g + width * step;
    if (!planes[0].next(r, width * step) || !planes[1].next(g, width * step) || !planes[2].next(b, width * step))
      return ImgReadError;
    interleaveRgb(r, g, b, width, step, row.data());
    image->setRow(0, int(y), int(width), 3, kImgSampleUInt8, row.data());
  }
  return 0;
}

} // namespace

KUtils::ErrorChain LoadPSDFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                               IMGINFO *info) {
  PsdDocument doc;
  const int code = loadDocument(fileName, layerName, alphaName, doc);
  if (code == ImgCannotOpenFile && !doc.stream) {
    KUtils::ErrorChain result;
    KUtils::reportOpenFailure(result, "LoadPSDFile");
    return result;
  }
  if (code) return KUtils::imgResultFromCode(code);
  const int width = int(doc.width), height = int(doc.height);
  image->setSize(width, height);
  if (!image->allocate()) return KUtils::imgResultFromCode(ImgOutOfMemory);
  if (!doc.mergedRowCounts.empty()) {
    if (int read = handMergedRgbRowsFromFile(doc, image)) {
      image->deallocate();
      return KUtils::imgResultFromCode(read);
    }
  } else if (doc.mergedRgb) {
    handMergedRgbRows(doc, image);
  } else {
    handCanvasRows(doc, image);
  }
  if (info) {
    info->width = width;
    info->height = height;
    info->bitsPerPixel = 32;
    info->channels = 4;
    info->bytesPerPixel = 4;
  }
  return KUtils::ErrorChain();
}

KUtils::ErrorChain LoadPSDHeader(const char *fileName, IMGINFO *info) {
  FILE *file = fileName ? KUtils::openFileWithRetry(fileName, "rb") : nullptr;
  if (!file) {
    KUtils::ErrorChain result;
    KUtils::reportOpenFailure(result, "LoadPSDHeader");
    return result;
  }
  PsdDocument doc;
  doc.stream = file;
  // Multichannel and 32-bit files pass: only the header is tested here.
  if (readHeader(file, doc)) return KUtils::imgResultFromCode(ImgFormatError);
  info->width = int(doc.width);
  info->height = int(doc.height);
  info->bitsPerPixel = 32;
  info->channels = 4;
  info->bytesPerPixel = 4;
  return KUtils::ErrorChain();
}
