// A header that claims a big picture over a file too short to hold it must
// fail before the picture is allocated: a few bytes must not cost gigabytes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "imagefiles/bitmap/bmp/bmp_file.h"
#include "imagefiles/bitmap/dds/dds_file.h"
#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/pic/pic_file.h"
#include "imagefiles/bitmap/sgi/sgi_file.h"
#include "imagefiles/bitmap/tga/tga_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/tests/files_test_support.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// 16384 x 16384 is 2^28 pixels, exactly the default maxPixels of TestImage, so the image itself
// would accept this size. The value also fits the two-byte size fields of the TGA, SGI and PIC
// headers.
constexpr uint32_t kSide = 16384;
const std::string kTail(16, '\x7F');

// Stores the low n bytes of v, lowest first: 16384 over four bytes becomes 00 40 00 00. The string
// must already reach at + n, since nothing grows it.
void putLE(std::string &s, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}
// The same with the highest byte first: 16384 over two bytes becomes 40 00.
void putBE(std::string &s, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s[at + size_t(i)] = char(v >> (8 * (n - 1 - i)));
}

// Palette entries take four bytes, so 8 bits give 4 << 8 = 1024 bytes and 1 bit gives 8. The
// palette is present in full and the pixel offset points behind it, which leaves only the pixels
// short.
std::string bmp(int bits) {
  const uint32_t palette = bits <= 8 ? 4u << bits : 0;
  std::string h(54 + palette, '\0');
  h[0] = 'B';
  h[1] = 'M';
  putLE(h, 10, 54 + palette, 4);
  putLE(h, 14, 40, 4);
  putLE(h, 18, kSide, 4);
  putLE(h, 22, kSide, 4);
  putLE(h, 26, 1, 2);
  putLE(h, 28, uint32_t(bits), 2);
  return h;
}

std::string tga(int type) {
  std::string h(18, '\0');
  h[2] = char(type);
  putLE(h, 12, kSide, 2);
  putLE(h, 14, kSide, 2);
  h[16] = 24;
  return h;
}

// The 512 bytes are the header alone. For run-length storage the row tables that follow it are
// therefore cut short too, not just the pixels.
std::string sgi(int storage) {
  std::string h(512, '\0');
  putBE(h, 0, 474, 2);
  h[2] = char(storage);
  h[3] = 1;
  putBE(h, 4, 3, 2);
  putBE(h, 6, kSide, 2);
  putBE(h, 8, kSide, 2);
  putBE(h, 10, 3, 2);
  return h;
}

std::string dds(uint32_t flags, const char *fourCC, uint32_t bits) {
  std::string h(128, '\0');
  std::memcpy(&h[0], "DDS ", 4);
  putLE(h, 4, 124, 4);
  putLE(h, 12, kSide, 4);
  putLE(h, 16, kSide, 4);
  putLE(h, 76, 32, 4);
  putLE(h, 80, flags, 4);
  // Copies exactly four bytes and no terminator, so a code with zero bytes in it, such as
  // "t\0\0\0", arrives whole. The masked case passes null and leaves the field zero.
  if (fourCC) std::memcpy(&h[84], fourCC, 4);
  putLE(h, 88, bits, 4);
  if (bits == 32) putLE(h, 92, 0xFF0000, 4);
  return h;
}

std::string pic(int type) {
  std::string h(108, '\0');
  putBE(h, 0, 0x5380F634, 4);
  putBE(h, 88, 0x50494354, 4);
  putBE(h, 92, kSide, 2);
  putBE(h, 94, kSide, 2);
  h[104] = 0; // the only packet
  h[105] = 8;
  h[106] = char(type);
  h[107] = char(0xF0);
  return h;
}

using Loader = std::function<KUtils::ErrorChain(const char *, ImgBuffer *, IMGINFO *)>;

TEST(BitmapSizeClaims, ShortFilesFailBeforeTheyAllocate) {
  // LoadBMPFile is overloaded for an image and for a caller's pixel array, so its bare name cannot
  // initialise a Loader; the lambda picks the image overload.
  const Loader loadBmp = [](const char *n, ImgBuffer *i, IMGINFO *f) { return LoadBMPFile(n, i, f); };
  struct Case {
    const char *what;
    std::string header;
    Loader load;
    int code;
  } cases[] = {
      {"bmp 24-bit", bmp(24), loadBmp, 2},
      {"bmp 8-bit palette", bmp(8), loadBmp, 2},
      {"bmp 1-bit palette", bmp(1), loadBmp, 2},
      {"tga raw", tga(2), LoadTGAFile, 2},
      {"tga run-length", tga(10), LoadTGAFile, 2},
      {"sgi verbatim", sgi(0), LoadSGIFile, 2},
      {"sgi run-length", sgi(1), LoadSGIFile, 2},
      {"hdr run-length", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 16384 +X 16384\n", LoadHDRFile, 2},
      {"hdr flat (too wide to be run-length)", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 32768\n", LoadHDRFile, 2},
      {"dds DXT1", dds(0x4, "DXT1", 0), LoadDDSFile, 3},
      {"dds DXT5", dds(0x4, "DXT5", 0), LoadDDSFile, 3},
      {"dds masked", dds(0x40, nullptr, 32), LoadDDSFile, 3},
      {"dds float", dds(0x4, "t\0\0\0", 0), LoadDDSFile, 3},
      {"pic raw", pic(0), LoadPICFile, 2},
      {"pic mixed run-length", pic(2), LoadPICFile, 2},
  };
  TempDir dir;
  for (const Case &c : cases) {
    const std::string name = dir / "claim.bin";
    files_test::writeFile(name, c.header + kTail);
    // A fresh image per case starts the call count at zero. TestImage counts a call to allocate
    // even when it refuses it, so a count of zero means that the loader never asked.
    TestImage image;
    IMGINFO info;
    EXPECT_EQ(c.load(name.c_str(), &image, &info).getCode(0), c.code) << c.what;
    EXPECT_EQ(image.allocateCalls, 0) << c.what;
  }
}

TEST(BitmapSizeClaims, BmpArraysAndCallerBuffersAlike) {
  const std::string data = bmp(24) + kTail;
  TestImage image;
  EXPECT_EQ(LoadBMPArray(reinterpret_cast<const uint8_t *>(data.data()), int(data.size()), &image, nullptr).getCode(0),
            2);
  EXPECT_EQ(image.allocateCalls, 0);

  // The caller's buffer is not touched for a file that cannot fill it.
  TempDir dir;
  const std::string name = dir / "claim.bmp";
  files_test::writeFile(name, data);
  std::vector<uint32_t> pixels(16, 0xABCDEFu);
  // The capacity passed matches the claimed picture, so the result is 2 for the short file and not
  // 4 for a small buffer. Only 16 elements really stand behind the pointer, and they must keep
  // their fill value.
  EXPECT_EQ(LoadBMPFile(name.c_str(), pixels.data(), int64_t(kSide) * kSide, nullptr).getCode(0), 2);
  EXPECT_EQ(pixels, std::vector<uint32_t>(16, 0xABCDEFu));
}

} // namespace
