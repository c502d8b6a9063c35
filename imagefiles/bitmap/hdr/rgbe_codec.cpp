// The RGBE codec. Run-length scanlines are decoded into a component buffer
// whose bounds every packet is checked against before a byte is stored.

#include "imagefiles/bitmap/hdr/rgbe_codec.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The codec's messages; perror appends the system's reason.
int readError() {
  std::perror("RGBE read error");
  return -1;
}
int writeError() {
  std::perror("RGBE write error");
  return -1;
}
int formatError(const char *text) {
  std::fprintf(stderr, "RGBE bad file format: %s\n", text);
  return -1;
}
int memoryError() {
  std::fprintf(stderr, "RGBE error: %s\n", "unable to allocate buffer space");
  return -1;
}

// Scanlines outside these widths are stored flat. The upper limit follows from the marker, which
// has 15 bits for the width because the top bit of its third byte must be clear.
constexpr int kMinRleWidth = 8;
constexpr int kMaxRleWidth = 0x7fff;

// A pixel sink: floats (three or four per pixel) or raw words.
struct PixelOut {
  // One of the two pointers is set; when words is set it wins and withAlpha has no effect.
  float *floats = nullptr;
  uint32_t *words = nullptr;
  bool withAlpha = false;

  void put(int64_t index, const uint8_t rgbe[4]) const {
    if (words) {
      // Shifting puts the first stored byte in the low bits on any host: bytes 1, 2, 3, 4 become
      // 0x04030201.
      words[index] = uint32_t(rgbe[0]) | uint32_t(rgbe[1]) << 8 | uint32_t(rgbe[2]) << 16 | uint32_t(rgbe[3]) << 24;
      return;
    }
    float *p = floats + index * (withAlpha ? 4 : 3);
    rgbe2float(p, p + 1, p + 2, rgbe);
    if (withAlpha) p[3] = 1.0f;
  }
};

// Pixels are stored as they arrive, so those read before a failure stay in out.
int readFlat(FILE *fp, const PixelOut &out, int64_t first, int64_t count) {
  uint8_t rgbe[4];
  for (int64_t i = 0; i < count; ++i) {
    if (std::fread(rgbe, 4, 1, fp) != 1) return readError();
    out.put(first + i, rgbe);
  }
  return 0;
}

// Decodes scanline by scanline: the marker is checked, the four components are unpacked into
// buffer one after the other, then they are interleaved again into pixels for out. A scanline that
// fails midway stores none of its pixels, while earlier scanlines remain.
int readRle(FILE *fp, const PixelOut &out, int width, int scanlines) {
  if (width < kMinRleWidth || width > kMaxRleWidth) return readFlat(fp, out, 0, int64_t(width) * scanlines);
  std::unique_ptr<uint8_t[]> buffer;
  int64_t index = 0;
  for (int left = scanlines; left > 0; --left) {
    uint8_t head[4];
    if (std::fread(head, 4, 1, fp) != 1) return readError();
    // The test can tell a pixel made by float2rgbe from a marker: its largest mantissa is at least
    // 128, so a pixel starting 2, 2 has a third byte with the top bit set.
    if (head[0] != 2 || head[1] != 2 || (head[2] & 0x80)) {
      // Not run-length encoded: these bytes are the first flat pixel.
      out.put(index, head);
      // The rest of the image is taken as flat from here on, less the pixel already stored: with
      // width 100 and 3 scanlines left, 299 pixels follow.
      return readFlat(fp, out, index + 1, int64_t(width) * left - 1);
    }
    // The width is stored high byte first: 3, 232 is 3 * 256 + 232 = 1000.
    if ((head[2] << 8 | head[3]) != width) return formatError("wrong scanline width");
    // Allocated at the first run-length scanline and reused for the later ones; flat data never
    // needs it.
    if (!buffer) {
      buffer.reset(new (std::nothrow) uint8_t[size_t(width) * 4]);
      if (!buffer) return memoryError();
    }
    for (int c = 0; c < 4; ++c) {
      uint8_t *ptr = buffer.get() + size_t(c) * width;
      const uint8_t *end = ptr + width;
      while (ptr < end) {
        uint8_t packet[2];
        if (std::fread(packet, 2, 1, fp) != 1) return readError();
        // Above 128 the packet is a run of packet[0] - 128 equal bytes, so 131, 7 gives three
        // sevens. Up to 128 it is a literal of that many bytes.
        if (packet[0] > 128) {
          const int count = packet[0] - 128;
          if (count > end - ptr) return formatError("bad scanline data");
          std::memset(ptr, packet[1], size_t(count));
          ptr += count;
        } else {
          const int count = packet[0];
          // A zero count would consume input without advancing ptr, so it is refused along with a
          // literal that runs past the component's end.
          if (count == 0 || count > end - ptr) return formatError("bad scanline data");
          *ptr++ = packet[1];
          // The first literal byte came with the packet, leaving count - 1 to read. The test for
          // count > 1 is needed because fread of size 0 returns 0, which would look like a
          // failure.
          if (count > 1 && std::fread(ptr, size_t(count - 1), 1, fp) != 1) return readError();
          ptr += count - 1;
        }
      }
    }
    for (int x = 0; x < width; ++x) {
      const uint8_t rgbe[4] = {buffer[size_t(x)], buffer[size_t(x + width)], buffer[size_t(x + 2 * width)],
                               buffer[size_t(x + 3 * width)]};
      out.put(index++, rgbe);
    }
  }
  return 0;
}

bool writeBytes(FILE *fp, const void *data, size_t n) { return std::fwrite(data, 1, n, fp) == n; }

// One component of n bytes as run and literal packets.
bool writeComponent(FILE *fp, const uint8_t *data, int n) {
  // Shorter runs normally stay inside literals, as a run packet takes two bytes and splits the
  // literal around it.
  constexpr int kMinRun = 4;
  int cur = 0;
  while (cur < n) {
    int begRun = cur;
    int runCount = 0;
    int oldRunCount = 0;
    // Steps from run to run until one is long enough or the data ends. Afterwards begRun is the
    // start of the long run, or n, and oldRunCount is the length of the run just before it. Runs
    // stop at 127 so that 128 + runCount fits a byte.
    while (runCount < kMinRun && begRun < n) {
      begRun += runCount;
      oldRunCount = runCount;
      runCount = 1;
      while (begRun + runCount < n && runCount < 127 && data[begRun] == data[begRun + runCount]) ++runCount;
    }
    // A short run just before the long one is worth a packet of its own.
    if (oldRunCount > 1 && oldRunCount == begRun - cur) {
      const uint8_t packet[2] = {uint8_t(128 + oldRunCount), data[cur]};
      if (!writeBytes(fp, packet, 2)) return false;
      cur = begRun;
    }
    while (cur < begRun) {
      int count = begRun - cur;
      if (count > 128) count = 128;
      const uint8_t head = uint8_t(count);
      if (!writeBytes(fp, &head, 1) || !writeBytes(fp, data + cur, size_t(count))) return false;
      cur += count;
    }
    // When the search ended at n, runCount is below kMinRun and the literals above have already
    // covered the rest.
    if (runCount >= kMinRun) {
      const uint8_t packet[2] = {uint8_t(128 + runCount), data[begRun]};
      if (!writeBytes(fp, packet, 2)) return false;
      cur += runCount;
    }
  }
  return true;
}

} // namespace

void float2rgbe(uint8_t rgbe[4], float red, float green, float blue) {
  // RGBE has no negative mantissas: a negative or NaN component is 0 rather
  // than the wrapped byte an unchecked conversion would give, infinity the
  // largest float.
  auto clean = [](float c) { return c > 0 ? std::min(c, FLT_MAX) : 0.0f; };
  red = clean(red);
  green = clean(green);
  blue = clean(blue);
  const double v = std::max(red, std::max(green, blue));
  // The cut-off keeps small values clear of exponent byte 0, which rgbe2float reads as black: at
  // 1e-32 frexp gives e = -106, stored as 22.
  if (v < 1e-32) {
    std::memset(rgbe, 0, 4);
    return;
  }
  int e = 0;
  const float m = float(std::frexp(v, &e));
  // The scale is 256 / 2^e, so the largest component lands in 128 to 255 and the others share its
  // exponent. For 1, 0.5, 0.25, m is 0.5 and e is 1, the scale is 128 and the bytes are 128, 64,
  // 32, 129.
  const float scale = float(double(m) * 256.0 / v);
  rgbe[0] = uint8_t(red * scale);
  rgbe[1] = uint8_t(green * scale);
  rgbe[2] = uint8_t(blue * scale);
  rgbe[3] = uint8_t(e + 128);
}

void rgbe2float(float *red, float *green, float *blue, const uint8_t rgbe[4]) {
  if (rgbe[3] == 0) {
    *red = *green = *blue = 0.0f;
    return;
  }
  // Takes off the exponent bias of 128 and the 8 bits of the mantissa. Exponent byte 129 gives f =
  // 1/128, so mantissa 128 becomes 1 again.
  const float f = float(std::ldexp(1.0, rgbe[3] - (128 + 8)));
  *red = rgbe[0] * f;
  *green = rgbe[1] * f;
  *blue = rgbe[2] * f;
}

int RGBE_WriteHeader(FILE *fp, int width, int height, const RGBEHeaderInfo *info) {
  const char *programType = "RGBE";
  if (info && (info->valid & RGBE_VALID_PROGRAMTYPE)) programType = info->programType;
  if (std::fprintf(fp, "#?%s\n", programType) < 0) return writeError();
  if (info && (info->valid & RGBE_VALID_GAMMA) && std::fprintf(fp, "GAMMA=%g\n", double(info->gamma)) < 0)
    return writeError();
  if (info && (info->valid & RGBE_VALID_EXPOSURE) && std::fprintf(fp, "EXPOSURE=%g\n", double(info->exposure)) < 0)
    return writeError();
  // The second newline makes the empty line at which RGBE_ReadHeader stops looking for header
  // lines. The same format name is written for flat pixels, since readers tell the two apart by
  // the scanline marker.
  if (std::fprintf(fp, "FORMAT=32-bit_rle_rgbe\n\n") < 0) return writeError();
  if (std::fprintf(fp, "-Y %d +X %d\n", height, width) < 0) return writeError();
  return 0;
}

int RGBE_ReadHeader(FILE *fp, int *width, int *height, RGBEHeaderInfo *info) {
  // Lines longer than the buffer arrive in pieces, each taken as a line.
  char buf[128];
  if (info) {
    info->valid = 0;
    info->programType[0] = 0;
    info->gamma = info->exposure = 1.0f;
  }
  if (!std::fgets(buf, sizeof buf, fp)) return readError();
  // A first line without "#?" is not an error; it goes into the loop below as an ordinary header
  // line.
  if (buf[0] == '#' && buf[1] == '?') {
    if (info) {
      info->valid |= RGBE_VALID_PROGRAMTYPE;
      size_t i = 0;
      for (; i < sizeof info->programType - 1; ++i) {
        const char c = buf[i + 2];
        if (c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') break;
        info->programType[i] = c;
      }
      info->programType[i] = 0;
    }
    if (!std::fgets(buf, sizeof buf, fp)) return readError();
  }
  // Runs up to the empty line that ends the header. Lines other than GAMMA and EXPOSURE are passed
  // over, and if one of those two is repeated the last value stays.
  while (buf[0] != '\n') {
    if (buf[0] == 0) return formatError("no FORMAT specifier found");
    float value = 0;
    if (info) {
      if (std::sscanf(buf, "GAMMA=%g", &value) == 1) {
        info->gamma = value;
        info->valid |= RGBE_VALID_GAMMA;
      } else if (std::sscanf(buf, "EXPOSURE=%g", &value) == 1) {
        info->exposure = value;
        info->valid |= RGBE_VALID_EXPOSURE;
      }
    }
    if (!std::fgets(buf, sizeof buf, fp)) return readError();
  }
  if (!std::fgets(buf, sizeof buf, fp)) return readError();
  char s1 = 0;
  char s2 = 0;
  // The first number is the count of scanlines and the second their length, whichever axis comes
  // first. The signs are read into s1 and s2 and not handed to the caller.
  if (std::sscanf(buf, "%cY %d %cX %d", &s1, height, &s2, width) == 4) return 0;
  if (std::sscanf(buf, "%cX %d %cY %d", &s1, height, &s2, width) == 4) return 0;
  return formatError("missing image size specifier");
}

int RGBE_WritePixels(FILE *fp, const float *rgb, int count) {
  uint8_t rgbe[4];
  for (int i = 0; i < count; ++i, rgb += 3) {
    float2rgbe(rgbe, rgb[0], rgb[1], rgb[2]);
    if (!writeBytes(fp, rgbe, 4)) return writeError();
  }
  return 0;
}

int RGBE_WritePixels_RLE(FILE *fp, const float *rgb, int scanlineWidth, int scanlines) {
  const int width = scanlineWidth;
  if (width < kMinRleWidth || width > kMaxRleWidth) return RGBE_WritePixels(fp, rgb, width * scanlines);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(width) * 4]);
  // Without memory for the component buffer the pixels are written flat, which the run-length
  // reader accepts too.
  if (!buffer) return RGBE_WritePixels(fp, rgb, width * scanlines);
  for (int line = 0; line < scanlines; ++line) {
    const uint8_t head[4] = {2, 2, uint8_t(width >> 8), uint8_t(width & 0xFF)};
    if (!writeBytes(fp, head, 4)) return writeError();
    for (int x = 0; x < width; ++x, rgb += 3) {
      uint8_t rgbe[4];
      float2rgbe(rgbe, rgb[0], rgb[1], rgb[2]);
      // Splits the pixels into four planes of width bytes, because equal neighbours are far more
      // common within one component than across whole pixels.
      for (int c = 0; c < 4; ++c) buffer[size_t(x + c * width)] = rgbe[c];
    }
    for (int c = 0; c < 4; ++c)
      if (!writeComponent(fp, buffer.get() + size_t(c) * width, width)) return writeError();
  }
  return 0;
}

int RGBE_ReadPixels(FILE *fp, float *out, int count, bool withAlpha) {
  return readFlat(fp, PixelOut{out, nullptr, withAlpha}, 0, count);
}

int RGBE_ReadPixels_RLE(FILE *fp, float *out, int scanlineWidth, int scanlines, bool withAlpha) {
  return readRle(fp, PixelOut{out, nullptr, withAlpha}, scanlineWidth, scanlines);
}

uint64_t RGBE_SmallestPixelBytes(int width, int height) {
  // Negative sizes count as 0; converted directly they would turn into huge unsigned numbers.
  const uint64_t w = uint64_t(width > 0 ? width : 0);
  const uint64_t h = uint64_t(height > 0 ? height : 0);
  const uint64_t flat = 4 * w * h;
  if (width < kMinRleWidth || width > kMaxRleWidth) return flat;
  // Per scanline, the 4 marker bytes plus, for each of 4 components, two-byte packets covering up
  // to 127 pixels each. Width 1000 needs 8 packets per component, so 4 + 4 * 2 * 8 = 68 bytes.
  const uint64_t runLength = h * (4 + 4 * 2 * ((w + 126) / 127));
  return runLength < flat ? runLength : flat;
}

int RGBE_ReadPixelsRaw(FILE *fp, uint32_t *out, int count) { return readFlat(fp, PixelOut{nullptr, out}, 0, count); }

int RGBE_ReadPixelsRaw_RLE(FILE *fp, uint32_t *out, int scanlineWidth, int scanlines) {
  return readRle(fp, PixelOut{nullptr, out}, scanlineWidth, scanlines);
}
