/*
 * Turns the channel data of a Photoshop file into planes of bytes and single pixels of those
 * planes into RGB. decodeChannel comes first: it seeks to the channel, undoes its coding and
 * leaves a plane of the full size whether or not the file could fill it. reduceDepth then brings
 * samples of 16 or 32 bits down to one byte, which is the form convertPixel expects its sources
 * in. The PackBits functions follow the same rules about control bytes, so a change to one has to
 * be made in the others. Samples of more than one byte are held high byte first until they are
 * reduced.
 */
#include "imagefiles/bitmap/psd/psd_channels.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imagefiles/bitmap/psd/psd_stream.h"

const int kPsdColourChannels[10] = {1, 1, 1, 3, 4, 0, 0, 4, 1, 3};

namespace {

// Inflates into output, whose size the caller has already set to the plane's and which does not
// grow. exact becomes true only when the input is used up and the output is full at the same
// moment; left-over bytes on either side count as a mismatch.
void inflateInto(const std::vector<uint8_t> &input, std::vector<uint8_t> &output, bool *exact) {
  *exact = false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return;
  z.next_in = const_cast<Bytef *>(input.data());
  z.avail_in = uInt(input.size());
  z.next_out = output.data();
  z.avail_out = uInt(output.size());
  int rc = Z_OK;
  // Stops as soon as either side runs out, so inflate is not called again without input or room.
  while (z.avail_in > 0 && z.avail_out > 0) {
    rc = inflate(&z, Z_PARTIAL_FLUSH);
    if (rc != Z_OK) break;
  }
  *exact = z.avail_in == 0 && z.avail_out == 0 && (rc == Z_OK || rc == Z_STREAM_END);
  inflateEnd(&z);
}

// Each sample is stored as the difference from its left neighbour, starting afresh in every row.
// Going left to right matters, as the neighbour must already be restored. In bytes, 10, 5, 255
// becomes 10, 15, 14, since sums wrap at 256.
void undoPrediction(std::vector<uint8_t> &data, int depth, int64_t width, int64_t height) {
  if (depth == 8) {
    for (int64_t y = 0; y < height; ++y) {
      uint8_t *row = data.data() + y * width;
      for (int64_t x = 1; x < width; ++x) row[x] = uint8_t(row[x] + row[x - 1]);
    }
  } else if (depth == 16) {
    for (int64_t y = 0; y < height; ++y) {
      uint8_t *row = data.data() + y * width * 2;
      for (int64_t x = 1; x < width; ++x) {
        // The carry of the low bytes goes into the high byte: after 01 FF the difference 00 01
        // gives low 256, so the bytes become 02 00.
        const unsigned low = unsigned(row[2 * x + 1]) + row[2 * x - 1];
        row[2 * x + 1] = uint8_t(low);
        row[2 * x] = uint8_t(row[2 * x] + row[2 * x - 2] + (low >> 8));
      }
    }
  }
}

} // namespace

// A control byte of 0..127 copies that many bytes plus one, -1..-127 repeats the next byte 1 - h
// times, and -128 does nothing. So 02 41 42 43 FE 58 gives 41 42 43 58 58 58.
std::vector<uint8_t> unpackBits(const uint8_t *input, size_t inputLength) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < inputLength) {
    const int h = int(static_cast<int8_t>(input[i++]));
    if (h >= 0) {
      const size_t n = std::min(size_t(h) + 1, inputLength - i);
      out.insert(out.end(), input + i, input + i + n);
      i += n;
    } else if (h != -128) {
      if (i >= inputLength) break;
      out.insert(out.end(), size_t(1 - h), input[i++]);
    }
  }
  return out;
}

size_t unpackBitsInto(const uint8_t *input, size_t inputLength, uint8_t *out, size_t room) {
  size_t i = 0;
  size_t n = 0;
  while (i < inputLength && n < room) {
    const int h = int(static_cast<int8_t>(input[i++]));
    if (h >= 0) {
      const size_t count = std::min(size_t(h) + 1, inputLength - i);
      // Limited by the room left as well as by the input, so a long literal cannot write past out.
      const size_t take = std::min(count, room - n);
      std::memcpy(out + n, input + i, take);
      n += take;
      i += count;
    } else if (h != -128) {
      if (i >= inputLength) break;
      const size_t take = std::min(size_t(1 - h), room - n);
      std::memset(out + n, input[i++], take);
      n += take;
    }
  }
  return n;
}

size_t unpackedLength(const uint8_t *input, size_t inputLength) {
  size_t i = 0;
  size_t n = 0;
  while (i < inputLength) {
    const int h = int(static_cast<int8_t>(input[i++]));
    if (h >= 0) {
      // i never exceeds inputLength, so the subtraction cannot wrap.
      if (size_t(h) + 1 > inputLength - i) return SIZE_MAX;
      n += size_t(h) + 1;
      i += size_t(h) + 1;
    } else if (h != -128) {
      if (i >= inputLength) return SIZE_MAX;
      n += size_t(1 - h);
      ++i;
    }
  }
  return n;
}

// A channel without a rectangle has a plane of 0 bytes.
bool decodeChannel(PsdChannel &channel, FILE *stream, int depth, uint64_t fileSize) {
  const long back = std::ftell(stream);
  const int64_t width = channel.rect ? channel.rect->width() : 0;
  const int64_t height = channel.rect ? channel.rect->height() : 0;
  const int64_t area = channel.rect ? channel.rect->area() : 0;
  const int sampleBytes = depth >= 8 ? depth / 8 : 1;
  // One-bit rows are padded to whole bytes: a width of 10 takes (10 + 7) / 8 = 2 bytes.
  const uint64_t planeBytes = depth == 1 ? uint64_t((width + 7) / 8) * uint64_t(std::max<int64_t>(height, 0))
                                         : uint64_t(area) * uint64_t(sampleBytes);
  const uint64_t rowBytes = height > 0 ? planeBytes / uint64_t(height) : 0;
  std::vector<uint8_t> data;
  bool whole = true;
  if (std::fseek(stream, long(channel.filePosition), SEEK_SET) == 0) {
    if (channel.compression == 0) {
      // The smallest of the claimed length, the plane and the file, so a false length cannot cause
      // a huge allocation.
      const uint64_t n = std::min<uint64_t>({channel.length, planeBytes, fileSize});
      data.resize(size_t(n));
      data.resize(std::fread(data.data(), 1, data.size(), stream));
      whole = data.size() == planeBytes;
    } else if (channel.compression == 1 && height > 0) {
      std::vector<uint16_t> counts(static_cast<size_t>(height));
      // The coded rows are preceded by a table of one two-byte length per row; 100 rows need 200
      // bytes of it.
      whole = uint64_t(height) * 2 <= fileSize && readSwapped(counts.data(), 2, counts.size(), stream) == counts.size();
      std::vector<uint8_t> row;
      // Every row must decode to a row's bytes exactly: a row a byte short or long
      // would move every later row along (a sheared picture).
      if (whole) data.resize(size_t(planeBytes));
      for (int64_t y = 0; whole && y < height; ++y) {
        // The table gives the coded size of the row, which differs from row to row; only the
        // decoded size is fixed.
        row.resize(counts[size_t(y)]);
        whole = std::fread(row.data(), 1, row.size(), stream) == row.size() &&
                unpackedLength(row.data(), row.size()) == rowBytes;
        if (whole) unpackBitsInto(row.data(), row.size(), data.data() + size_t(y) * rowBytes, size_t(rowBytes));
      }
    } else if ((channel.compression == 2 || channel.compression == 3) && channel.length <= fileSize) {
      std::vector<uint8_t> packed(channel.length);
      if (std::fread(packed.data(), 1, packed.size(), stream) == packed.size()) {
        data.assign(size_t(planeBytes), 0);
        bool exact = false;
        inflateInto(packed, data, &exact);
        // Undone only on a complete plane, since the sums need every difference of a row.
        if (channel.compression == 3 && exact) undoPrediction(data, depth, width, height);
        // Zip data that does not fill the plane exactly is no plane of this layer.
        whole = exact || planeBytes == 0;
      } else {
        whole = false;
      }
    } else {
      // Zip data larger than the file, or a coding nothing decodes.
      whole = planeBytes == 0;
    }
  } else {
    whole = false;
  }
  // Reached on every path, also after a failed seek, and pads with zeros whatever is missing.
  data.resize(size_t(planeBytes), 0);
  channel.data.swap(data);
  // From here on length counts decoded bytes, so a zip channel cannot be decoded again unless its
  // length in the file is put back.
  channel.length = uint32_t(channel.data.size());
  std::fseek(stream, back, SEEK_SET);
  return whole;
}

void reduceDepth(PsdChannel &channel, int depth) {
  std::vector<uint8_t> &d = channel.data;
  if (depth == 16) {
    const size_t n = d.size() / 2;
    // Keeps the high byte, so 80 FF becomes 80. Working in place is possible because the write
    // position i never passes the read position 2 * i.
    for (size_t i = 0; i < n; ++i) d[i] = d[2 * i];
    d.resize(n);
  } else if (depth == 32) {
    const size_t n = d.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t bits =
          uint32_t(d[4 * i]) << 24 | uint32_t(d[4 * i + 1]) << 16 | uint32_t(d[4 * i + 2]) << 8 | d[4 * i + 3];
      float f;
      std::memcpy(&f, &bits, 4);
      // NaN is caught first because it would pass through min and max, and converting it to a byte
      // is undefined. The rest is clamped and truncated: 0.5 gives 127.5 and then 127.
      const float v = std::isnan(f) ? 0.0f : std::min(std::max(f * 255.0f, 0.0f), 255.0f);
      d[i] = uint8_t(v);
    }
    d.resize(n);
  } else {
    return;
  }
  channel.length = uint32_t(d.size());
}

// Goes from Lab through XYZ to linear RGB and then applies the sRGB curve. L = 100 with a = b = 0
// makes fx, fy and fz 1, and every component comes out at about 1.
void labToSrgb(float L, float a, float b, float rgb[3]) {
  const float fy = (L + 16.0f) / 116.0f;
  const float fx = a / 500.0f + fy;
  const float fz = fy - b / 200.0f;
  auto inverse = [](float f) {
    const float t = f * f * f;
    return t <= 0.008856f ? (f - 0.137931f) / 7.787f : t;
  };
  const float X = inverse(fx) * 0.95047f;
  const float Y = inverse(fy);
  const float Z = inverse(fz) * 1.08883f;
  const float lin[3] = {3.24079f * X - 1.53715f * Y - 0.498535f * Z, -0.969256f * X + 1.875992f * Y + 0.041556f * Z,
                        0.055648f * X - 0.204043f * Y + 1.057311f * Z};
  for (int c = 0; c < 3; ++c) {
    const float v = lin[c];
    // Negative values from out-of-range colours take the linear branch, so pow gets no negative
    // base; the clamp below then makes them 0.
    const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 0.416667f) - 0.055f;
    rgb[c] = std::min(std::max(s, 0.0f), 1.0f);
  }
}

// Sources are one pointer per channel, each to the byte of the same pixel. A mode without a case
// gives black.
void convertPixel(int mode, const uint8_t *const *sources, uint8_t rgb[3], const uint8_t *palette) {
  switch (mode) {
  case 1: rgb[0] = rgb[1] = rgb[2] = *sources[0]; break;
  case 2:
  case 8:
    if (palette) {
      const uint8_t i = *sources[0];
      // The palette holds all reds, then all greens, then all blues: entry 5 is at 5, 261 and 517.
      rgb[0] = palette[i], rgb[1] = palette[256 + i], rgb[2] = palette[512 + i];
    } else {
      rgb[0] = rgb[1] = rgb[2] = *sources[0];
    }
    break;
  case 3: rgb[0] = *sources[0], rgb[1] = *sources[1], rgb[2] = *sources[2]; break;
  case 4: {
    const float k = float(*sources[3]) / 255.0f;
    for (int c = 0; c < 3; ++c) {
      // Equals the colour times k, both as fractions of 255, so 255 stands for no ink: four bytes
      // of 255 give white, and a fourth of 0 gives black.
      const float v = k - (1.0f - float(*sources[c]) / 255.0f) * k;
      rgb[c] = uint8_t(std::min(std::max(v, 0.0f), 1.0f) * 255.0f);
    }
    break;
  }
  case 9: {
    float out[3];
    // The bytes are stretched to Lab's ranges: 255 becomes L = 100, and 128 becomes a or b = 0.
    labToSrgb(float(*sources[0]) * 100.0f / 255.0f, float(*sources[1]) - 128.0f, float(*sources[2]) - 128.0f, out);
    for (int c = 0; c < 3; ++c) rgb[c] = uint8_t(out[c] * 255.0f);
    break;
  }
  default: rgb[0] = rgb[1] = rgb[2] = 0; break;
  }
}
