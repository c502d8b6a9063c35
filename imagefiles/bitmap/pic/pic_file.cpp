// Softimage PIC reading and writing. The byte helpers throw the result code;
// the entry points catch it, so every path closes its file.

#include "imagefiles/bitmap/pic/pic_file.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "utils/img_error.h"
#include "utils/table.h"

namespace {

constexpr uint32_t kPicMagic = 0x5380F634;
constexpr uint32_t kPictId = 0x50494354; // "PICT"
constexpr int kMaxPackets = 16;
// Must stay within 80 characters, the size of the header field that writeHeader copies it into.
constexpr char kComment[] = "File written by bitmore/Kelo 1.5";

// The three descriptive bytes of one packet entry in the header: bits per channel, encoding in the
// low four bits of type, and a channel mask (0x80 red, 0x40 green, 0x20 blue, 0x10 alpha).
struct PICChannelPacket {
  int size = 0;
  int type = 0;
  int channels = 0;
};

struct PicError {
  int code;
};

int getByte(FILE *f) {
  // fgetc answers an int, so a data byte of 0xFF stays distinct from EOF.
  const int c = std::fgetc(f);
  if (c == EOF) throw PicError{KUtils::ImgReadError};
  return c;
}
int getBE16(FILE *f) {
  // The high byte is read in its own statement because C++ does not fix which operand of | is
  // evaluated first; a single expression could swap the bytes.
  const int hi = getByte(f);
  return hi << 8 | getByte(f);
}
uint32_t getBE32(FILE *f) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | uint32_t(getByte(f));
  return v;
}
// Writes the low n bytes of value, highest first: 0x1234 with n = 2 gives 0x12, then 0x34.
void putBytes(FILE *f, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (std::fputc(int((value >> (8 * i)) & 0xFF), f) == EOF) throw PicError{KUtils::ImgWriteError};
}

int channelCount(int mask) {
  int n = 0;
  for (int bit = 0x10; bit <= 0x80; bit <<= 1)
    if (mask & bit) ++n;
  return n;
}

// Leaves the file position at the first row's packet data, which loadImage relies on. Width,
// height and channel fields of info are filled; the packets are appended in file order, the order
// in which each row stores them.
void ReadPICHeader(FILE *f, IMGINFO &info, KUtils::Table<PICChannelPacket> &packets) {
  if (getBE32(f) != kPicMagic) throw PicError{KUtils::ImgFormatError};
  // 88 is 4 bytes of magic, 4 that follow it and the 80-byte comment, as writeHeader lays them
  // out.
  if (std::fseek(f, 88, SEEK_SET) != 0) throw PicError{KUtils::ImgReadError};
  if (getBE32(f) != kPictId) throw PicError{KUtils::ImgFormatError};
  info.width = getBE16(f);
  info.height = getBE16(f);
  // Skips pixel aspect (4 bytes), fields (2) and padding (2).
  for (int i = 0; i < 8; ++i) getByte(f);
  int mask = 0;
  int chained = 0;
  do {
    chained = getByte(f);
    const int size = getByte(f);
    const int type = getByte(f);
    const int channels = getByte(f);
    // Masks are ORed, so a channel named by two packets counts once in info.
    mask |= channels;
    if ((type & 0xF0) || size != 8) throw PicError{KUtils::ImgNotSupported};
    // Real files have one packet per channel at most; a long chain would
    // only multiply the work per pixel.
    if (packets.count() >= kMaxPackets) throw PicError{KUtils::ImgNotSupported};
    packets.append(PICChannelPacket{size, type, channels});
  } while (chained);
  // Only the four high bits name channels that shiftsOf can place; a low bit in some packet
  // rejects the file.
  if (mask & ~0xF0) throw PicError{KUtils::ImgNotSupported};
  const int n = channelCount(mask);
  info.bitsPerPixel = 8 * n;
  info.channels = n;
  info.bytesPerPixel = n;
}

// The channel bytes of one pixel ORed in at their shifts.
uint32_t readPixel(FILE *f, const int *shifts, int shiftCount) {
  uint32_t v = 0;
  for (int k = 0; k < shiftCount; ++k) v |= uint32_t(getByte(f)) << shifts[k];
  return v;
}

// Decodes one packet's share of a row. Values are ORed into line, so the bits of these channels
// must be zero on entry, and packets holding different channels combine into one pixel. Counts are
// checked against the pixels left before anything is stored, because line holds exactly width
// values.
void ReadPICPackets(const PICChannelPacket &packet, uint32_t *line, int width, FILE *f, const int *shifts,
                    int shiftCount) {
  switch (packet.type & 0x0F) {
  case 0:
    for (int x = 0; x < width; ++x) line[x] |= readPixel(f, shifts, shiftCount);
    return;
  case 1:
    for (int x = 0; x < width;) {
      // Pure runs: a count byte, then one pixel value to repeat.
      const int count = getByte(f);
      if (count > width - x) throw PicError{KUtils::ImgReadError};
      const uint32_t v = readPixel(f, shifts, shiftCount);
      for (int k = 0; k < count; ++k) line[x++] |= v;
    }
    return;
  case 2:
    for (int x = 0; x < width;) {
      const int c = getByte(f);
      // Mixed runs: heads 0 to 127 announce c + 1 separate pixels, so 4 means five pixels follow.
      if (c < 128) {
        if (c + 1 > width - x) throw PicError{KUtils::ImgReadError};
        for (int k = 0; k <= c; ++k) line[x++] |= readPixel(f, shifts, shiftCount);
      } else {
        // Heads 129 to 255 repeat one pixel 2 to 128 times (130 gives 3); head 128 puts the count
        // in the next two bytes.
        const int count = c == 128 ? getBE16(f) : c - 127;
        if (count > width - x) throw PicError{KUtils::ImgReadError};
        const uint32_t v = readPixel(f, shifts, shiftCount);
        for (int k = 0; k < count; ++k) line[x++] |= v;
      }
    }
    return;
  // The encoding's low four bits are first judged here, so LoadPICHeader accepts a file whose
  // encoding LoadPICFile then refuses.
  default: throw PicError{KUtils::ImgNotSupported};
  }
}

// Shifts of a packet's channels in file order: red, green, blue, alpha.
int shiftsOf(int channels, int shifts[4]) {
  static const int kBits[4] = {0x80, 0x40, 0x20, 0x10};
  static const int kShifts[4] = {16, 8, 0, 24};
  int n = 0;
  for (int k = 0; k < 4; ++k)
    if (channels & kBits[k]) shifts[n++] = kShifts[k];
  return n;
}

void writePixel(FILE *f, uint32_t v, const int *shifts, int shiftCount) {
  for (int k = 0; k < shiftCount; ++k) putBytes(f, (v >> shifts[k]) & 0xFF, 1);
}

// Encodes one row for the channels in shifts as mixed runs, the form that case 2 of ReadPICPackets
// decodes. Runs of three or more equal pixels become a repeat packet, and the pixels between them
// are stored raw.
void WritePICPackets(FILE *f, const uint32_t *line, int width, const int *shifts, int shiftCount) {
  // Comparison covers just the channels being written, so a change in alpha does not break a
  // colour run.
  uint32_t mask = 0;
  for (int k = 0; k < shiftCount; ++k) mask |= 0xFFu << shifts[k];
  auto same = [&](int a, int b) { return ((line[a] ^ line[b]) & mask) == 0; };
  int i = 0;
  while (i < width) {
    int r = 1;
    while (i + r < width && same(i, i + r)) ++r;
    // Two equal pixels stay raw: for a single channel a repeat packet would take two bytes as
    // well.
    if (r >= 3) {
      // A run longer than 65535 continues in the next packet.
      if (r > 0xFFFF) r = 0xFFFF;
      // A run of 3 gets head 130 and a run of 128 gets 255, the largest short head; 129 needs the
      // long form: 128, 0, 129.
      if (r <= 128) {
        putBytes(f, uint32_t(r + 127), 1);
      } else {
        putBytes(f, 128, 1);
        putBytes(f, uint32_t(r), 2);
      }
      writePixel(f, line[i], shifts, shiftCount);
      i += r;
      continue;
    }
    const int end = KUtils::rawStretchEnd(i, width, same);
    // Raw packets hold at most 128 pixels. A stretch of 300 becomes 128, 128 and 44, with heads
    // 127, 127 and 43. Stopping at 128 leaves at least one pixel for the last packet, so its head
    // stays between 0 and 127.
    while (end - i > 128) {
      putBytes(f, 127, 1);
      for (int k = 0; k < 128; ++k) writePixel(f, line[i++], shifts, shiftCount);
    }
    putBytes(f, uint32_t(end - i - 1), 1);
    while (i < end) writePixel(f, line[i++], shifts, shiftCount);
  }
}

void writeHeader(FILE *f, int width, int height) {
  putBytes(f, kPicMagic, 4);
  putBytes(f, 0, 4);
  char comment[80] = {};
  // Copies the text without its terminator; the zeroed array pads the rest of the field.
  std::memcpy(comment, kComment, sizeof kComment - 1);
  if (std::fwrite(comment, 1, 80, f) != 80) throw PicError{KUtils::ImgWriteError};
  putBytes(f, kPictId, 4);
  putBytes(f, uint32_t(width) & 0xFFFF, 2);
  putBytes(f, uint32_t(height) & 0xFFFF, 2);
  putBytes(f, 0x3F800000, 4); // pixel aspect 1.0
  putBytes(f, 3, 2);          // both fields
  putBytes(f, 0, 2);
  // Read as bytes: 01 another entry follows, 08 bits per channel, 02 mixed runs, E0 red, green and
  // blue. The row loops must write colour before alpha to match these two entries.
  putBytes(f, 0x010802E0, 4); // chained: red, green, blue, mixed run-length
  putBytes(f, 0x00080210, 4); // last: alpha, mixed run-length
}

// Runs body and answers the code it raised, or 0.
template <class Body> int raisedCode(Body body) {
  try {
    body();
  } catch (const PicError &e) {
    return e.code;
  }
  return KUtils::ImgNoError;
}

// At most the fewest bytes that can encode one row of a packet: pixels
// stored as they stand, or packets of a head byte and at least one pixel
// that cover at most 255 (runs) or 65535 (mixed runs) pixels each.
uint64_t smallestRowBytes(const PICChannelPacket &packet, int width) {
  int shifts[4];
  const uint64_t n = uint64_t(shiftsOf(packet.channels, shifts));
  // A packet without channels adds nothing, which keeps the sum a lower bound.
  if (n == 0) return 0;
  const uint64_t w = uint64_t(width);
  switch (packet.type & 0x0F) {
  case 0: return w * n;
  // Rounds the number of packets up: 1000 pixels of three channels need 1254 / 255 = 4 packets of
  // 4 bytes, 16 in all.
  case 1: return (w + 254) / 255 * (1 + n);
  default: return (w + 65534) / 65535 * (1 + n);
  }
}

// Parses the header, checks that size and file length are plausible, allocates the image, then
// builds each row in line by merging its packets before handing the pixels over.
void loadImage(FILE *f, ImgBuffer *image, IMGINFO *info) {
  IMGINFO local;
  KUtils::Table<PICChannelPacket> packets;
  ReadPICHeader(f, local, packets);
  // Set before the later checks, so the caller has the header data even when loading then fails.
  if (info) *info = local;
  if (!KUtils::isBitmapSizeValid(local.width, local.height)) throw PicError{KUtils::ImgFormatError};
  // The file must be able to hold the rows its header claims before they are allocated.
  uint64_t rowBytes = 0;
  for (int p = 0; p < packets.count(); ++p) rowBytes += smallestRowBytes(packets[p], local.width);
  if (!KUtils::fileHoldsBytes(f, rowBytes * uint64_t(local.height))) throw PicError{KUtils::ImgReadError};
  image->setSize(local.width, local.height);
  if (!image->allocate()) throw PicError{KUtils::ImgOutOfMemory};
  // A file without an alpha packet is opaque.
  int mask = 0;
  for (int p = 0; p < packets.count(); ++p) mask |= packets[p].channels;
  const uint32_t start = (mask & 0x10) ? 0u : 0xFF000000u;
  try {
    std::vector<uint32_t> line(size_t(local.width));
    for (int y = 0; y < local.height; ++y) {
      // Each row starts afresh because the packets are ORed in; leftovers from the row above would
      // mix with the new values.
      std::fill(line.begin(), line.end(), start);
      for (int p = 0; p < packets.count(); ++p) {
        const PICChannelPacket &packet = packets[p];
        int shifts[4];
        const int n = shiftsOf(packet.channels, shifts);
        ReadPICPackets(packet, line.data(), local.width, f, shifts, n);
      }
      for (int x = 0; x < local.width; ++x) image->setPixel(x, y, line[size_t(x)]);
    }
  } catch (const PicError &) {
    // A row that fails midway gives up the whole image, then passes the same code on to
    // raisedCode.
    image->deallocate();
    throw;
  }
}

} // namespace

KUtils::ErrorChain LoadPICHeader(const char *fileName, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadPICHeader", [&](FILE *file) {
    return raisedCode([&] {
      IMGINFO local;
      KUtils::Table<PICChannelPacket> packets;
      ReadPICHeader(file, local, packets);
      // Copied after the header has parsed completely, so a failed read leaves the caller's info
      // unchanged.
      if (info) *info = local;
    });
  });
}

KUtils::ErrorChain LoadPICFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", "LoadPICFile",
                                [&](FILE *file) { return raisedCode([&] { loadImage(file, image, info); }); });
}

KUtils::ErrorChain SavePICFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags) {
  const int width = pb->getWidth();
  const int height = pb->getHeight();
  // The header keeps 16 bits of each dimension, so 65536 would be stored as 0; such sizes are
  // turned down before the file is opened.
  if (!KUtils::isBitmapSizeValid16(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SavePICFile_pb", [&](FILE *file) {
    return raisedCode([&] {
      // static_cast is needed here: size_t(width) in its place would make this line declare a
      // function called line.
      std::vector<uint32_t> line(static_cast<size_t>(width));
      writeHeader(file, width, height);
      const KUtils::PixelBufferRows rows(pb, flags);
      // Red-first bytes: red at bit 0, green 8, blue 16, alpha 24.
      static const int kColour[3] = {0, 8, 16};
      static const int kAlpha[1] = {24};
      for (int y = 0; y < height; ++y) {
        // The final 0 asks for red first, which the shifts above depend on; a row the buffer
        // cannot deliver ends the save with the write error code.
        if (!rows.read(channel, alphaChannel, y, KUtils::kPixelRGBA8, width * 4, line.data(), 0))
          throw PicError{KUtils::ImgWriteError};
        WritePICPackets(file, line.data(), width, kColour, 3);
        WritePICPackets(file, line.data(), width, kAlpha, 1);
      }
    });
  });
}

KUtils::ErrorChain SavePICFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width;
  const int height = info->height;
  if (!KUtils::isBitmapSizeValid16(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  return KUtils::withBitmapFile(fileName, "wb", "SavePICFile", [&](FILE *file) {
    return raisedCode([&] {
      writeHeader(file, width, height);
      // These pixels are ARGB values, so red sits at bit 16, unlike in SavePICFile_pb.
      static const int kColour[3] = {16, 8, 0};
      static const int kAlpha[1] = {24};
      for (int y = 0; y < height; ++y) {
        // The offset is computed in 64 bits: row 40000 of a 60000-pixel-wide image starts at
        // 2,400,000,000, beyond a 32-bit int.
        const uint32_t *line = pixels + int64_t(y) * width;
        WritePICPackets(file, line, width, kColour, 3);
        WritePICPackets(file, line, width, kAlpha, 1);
      }
    });
  });
}
