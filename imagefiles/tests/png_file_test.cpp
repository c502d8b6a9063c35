// PNG reading and writing: round trips through the pixel-buffer and raw
// writers, and damaged input that must end in a result code.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/writer/image_writer_settings.h"

namespace {

using bitmap_test::Rgba;
using bitmap_test::TempDir;
using bitmap_test::TestImage;
using bitmap_test::TestPixelBuffer;

// A picture with every value a little different, alpha included.
void fillGradient(TestPixelBuffer &pb) {
  // For the 13 x 7 picture alpha runs from 1 at the top left down to 1 - 18/20 = 0.1 at the bottom
  // right. It never reaches zero, and every component stays within 0..1.
  pb.paint([&](int x, int y) {
    return Rgba{float(x) / float(pb.width), float(y) / float(pb.height), float((x * 7 + y * 3) % 11) / 10.0f,
                1.0f - float(x + y) / float(pb.width + pb.height)};
  });
}

// The writer settings are shared by the whole process, so a test that changes them holds one of
// these. The destructor also runs when a failed ASSERT leaves the test early. Only the two PNG
// fields are put back; a test that changes another field has to add it here.
class PngSettingsGuard {
public:
  PngSettingsGuard() : saved(KUtils::imageWriterSettings()) {}
  ~PngSettingsGuard() {
    KUtils::imageWriterSettings().pngBitsPerChannel = saved.pngBitsPerChannel;
    KUtils::imageWriterSettings().pngCompressionLevel = saved.pngCompressionLevel;
  }

private:
  KUtils::ImageWriterSettings saved;
};

// Bit depth and colour type of the file's header chunk.
std::pair<int, int> ihdr(const std::string &name) {
  // The 8-byte signature, the chunk's length and type (4 bytes each) and the width and height (4
  // bytes each) come first, which puts the depth at offset 24 and the colour type at 25. A file
  // too short to hold both gives {-1, -1}, which matches no expected pair.
  const std::string b = files_test::readFile(name);
  if (b.size() < 26) return {-1, -1};
  return {uint8_t(b[24]), uint8_t(b[25])};
}

bool pngcheckPasses(const std::string &name) {
  // Runs the external pngcheck through the shell, with its output discarded. If the tool is not
  // installed the shell's status is non-zero too, so the expectation fails instead of being
  // skipped.
  return std::system(("pngcheck -q '" + name + "' > /dev/null 2>&1").c_str()) == 0;
}

TEST(PngWriter, PixelBufferRoundTripsAtEightAndSixteenBits) {
  TempDir dir;
  PngSettingsGuard guard;
  for (int bits : {8, 16}) {
    // A negative alpha argument asks for a file without alpha: colour type 2 (RGB) instead of 6
    // (RGBA).
    for (int alpha : {1, -1}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, alpha " + std::to_string(alpha));
      KUtils::imageWriterSettings().pngBitsPerChannel = bits;
      TestPixelBuffer pb(13, 7);
      fillGradient(pb);
      const std::string name = dir / "pb.png";
      ASSERT_FALSE(SavePNGFile_pb(name.c_str(), &pb, 0, alpha, 0x200).isError());
      EXPECT_TRUE(pngcheckPasses(name));
      EXPECT_EQ(ihdr(name), std::make_pair(bits, alpha >= 0 ? 6 : 2));
      // One call per row of the 7-row picture, all through the version 2 interface.
      EXPECT_EQ(pb.version2Calls, 7);
      EXPECT_EQ(pb.plainCalls, 0);
      EXPECT_EQ(pb.lastMode, 0);
      // The hundreds digit follows the presence of alpha and the last digit the depth: 16 bits
      // with alpha is 301, 8 bits without is 200.
      const int format = (alpha >= 0 ? 300 : 200) + (bits == 16 ? 1 : 0);
      EXPECT_EQ(pb.formats, std::vector<int>(7, format));

      TestImage image;
      IMGINFO info;
      ASSERT_FALSE(LoadPNGFile(name.c_str(), &image, &info).isError());
      EXPECT_EQ(info.channels, alpha >= 0 ? 4 : 3);
      EXPECT_EQ(info.bitsPerPixel, bits * info.channels);
      const float scale = bits == 8 ? 255.0f : 65535.0f;
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x)
          for (int c = 0; c < 4; ++c) {
            // The expected value is the source rounded to the file's depth. At 8 bits, red at x =
            // 1 is 1/13 * 255 = 19.6, so 20/255 comes back. Alpha missing from the file must read
            // as opaque.
            const float expected = c == 3 && alpha < 0 ? 1.0f : std::lround(pb.at(x, y)[c] * scale) / scale;
            ASSERT_FLOAT_EQ(image.at(x, y)[c], expected) << x << "," << y << "," << c;
          }
      // Each pixel is delivered once: as bytes from an 8-bit file, as floats from a 16-bit one, so
      // the extra precision survives.
      EXPECT_EQ(bits == 8 ? image.byteCalls : image.floatCalls, 13 * 7);
    }
  }
}

TEST(PngWriter, PlainInterfaceAndModeWithoutCorrections) {
  TempDir dir;
  TestPixelBuffer pb(4, 3);
  fillGradient(pb);
  ASSERT_FALSE(SavePNGFile_pb((dir / "a.png").c_str(), &pb, 0, -1, 0).isError());
  // With flag 0x200 absent the buffer is asked for mode 3; the round-trip test passes the flag and
  // sees mode 0.
  EXPECT_EQ(pb.lastMode, 3);
  // Without version 2 the writer has to fall back to the plain call, again once per row, and the
  // resulting file must be byte for byte the same.
  pb.offerVersion2 = false;
  ASSERT_FALSE(SavePNGFile_pb((dir / "b.png").c_str(), &pb, 0, -1, 0x200).isError());
  EXPECT_EQ(pb.plainCalls, 3);
  EXPECT_EQ(files_test::readFile(dir / "a.png"), files_test::readFile(dir / "b.png"));
}

TEST(PngWriter, FailuresAreReported) {
  TempDir dir;
  TestPixelBuffer pb(4, 3);
  pb.failAtRow = 1;
  EXPECT_EQ(SavePNGFile_pb((dir / "a.png").c_str(), &pb, 0, 1, 0).getCode(0), 7);
  pb.failAtRow = -1;
  EXPECT_EQ(SavePNGFile_pb((dir / "a.png").c_str(), &pb, 5, 1, 0).getCode(0), 7); // no such channel
  // A full disk (a file-size limit in a child process).
  const std::string full = dir / "full.png";
  // Sixteen bytes cannot hold even the signature and header chunk, so any PNG runs into the limit.
  EXPECT_EQ(files_test::runWithFileSizeLimit(16,
                                             [&] {
                                               const KUtils::ErrorChain r = SavePNGFile_pb(full.c_str(), &pb, 0, 1, 0);
                                               // The lambda hands back a single number, so the
                                               // message is compared inside it: the real code is
                                               // returned only if the text matches, otherwise 1,
                                               // which fails the expectation of 7.
                                               return r.getText().ptr() == "[SavePNGFile_pb] Cannot write \"" + full +
                                                                               "\": File too large"
                                                          ? r.getCode(0)
                                                          : 1;
                                             }),
            7);
  KUtils::ErrorChain r = SavePNGFile_pb((dir / "no/such/dir.png").c_str(), &pb, 0, 1, 0);
  EXPECT_EQ(r.getText().ptr(),
            "[SavePNGFile_pb] Failed to open file \"" + (dir / "no/such/dir.png") + "\": No such file or directory");
  {
    // The inner block restores the depth before the raw-buffer saves that follow.
    PngSettingsGuard guard;
    KUtils::imageWriterSettings().pngBitsPerChannel = 12; // not a depth libpng writes
    EXPECT_EQ(SavePNGFile_pb((dir / "a.png").c_str(), &pb, 0, 1, 0).getCode(0), 6);
  }
  std::vector<uint32_t> argb(12, 0xFF102030u);
  IMGINFO info = bitmap_test::sizedInfo(4, 3);
  EXPECT_EQ(
      files_test::runWithFileSizeLimit(16, [&] { return SavePNGFile(full.c_str(), &info, argb.data()).getCode(0); }),
      7);
  // An image without width gets the same code 6 as the unsupported depth, not the 7 of a failed
  // write.
  info.width = 0;
  EXPECT_EQ(SavePNGFile((dir / "zero.png").c_str(), &info, argb.data()).getCode(0), 6);
}

TEST(PngWriter, RawBuffersAreAlwaysEightBitRgba) {
  TempDir dir;
  std::vector<uint32_t> argb(5 * 2);
  // All four arguments stay within a byte for i up to 9: 75, 225, 109 and 63 at the end.
  for (int i = 0; i < 10; ++i) argb[i] = makeArgb(255 - i * 20, i * 25, 100 + i, 7 * i);
  // The declared depth and channel count vary, even to 0/0, while the pixels stay 32-bit; neither
  // the header nor the pixels read back may change with them.
  for (const auto &[bits, channels] : std::vector<std::pair<int, int>>{{32, 4}, {24, 3}, {64, 4}, {0, 0}, {8, 1}}) {
    SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(channels));
    IMGINFO info = bitmap_test::sizedInfo(5, 2);
    info.bitsPerPixel = bits;
    info.channels = channels;
    const std::string name = dir / "raw.png";
    ASSERT_FALSE(SavePNGFile(name.c_str(), &info, argb.data()).isError());
    EXPECT_EQ(ihdr(name), std::make_pair(8, 6));
    EXPECT_TRUE(pngcheckPasses(name));
    TestImage image;
    ASSERT_FALSE(LoadPNGFile(name.c_str(), &image, nullptr).isError());
    EXPECT_EQ(image.argb, argb);
  }
}

// Also leaves small.png in the directory, which callers load by name. The check is an EXPECT
// because gtest's ASSERT macros need a function returning void.
std::string smallPng(const TempDir &dir) {
  TestPixelBuffer pb(9, 6);
  fillGradient(pb);
  const std::string name = dir / "small.png";
  EXPECT_FALSE(SavePNGFile_pb(name.c_str(), &pb, 0, 1, 0).isError());
  return files_test::readFile(name);
}

TEST(PngReader, ArraysAndHeaders) {
  TempDir dir;
  const std::string png = smallPng(dir);
  const uint8_t *data = reinterpret_cast<const uint8_t *>(png.data());
  IMGINFO info;
  ASSERT_FALSE(LoadPNGArrayHeader(data, int(png.size()), &info).isError());
  EXPECT_EQ(info.width, 9);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bitsPerPixel, 32);
  EXPECT_EQ(info.bytesPerPixel, 4);
  TestImage fromArray, fromFile;
  ASSERT_FALSE(LoadPNGArray(data, int(png.size()), &fromArray, nullptr).isError());
  ASSERT_FALSE(LoadPNGFile((dir / "small.png").c_str(), &fromFile, nullptr).isError());
  EXPECT_EQ(fromArray.argb, fromFile.argb);

  KUtils::ErrorChain r = LoadPNGArray(nullptr, 10, &fromArray, nullptr);
  EXPECT_STREQ(r.getText().ptr(), "[LoadPNGArray] Can't read NULL PNG data");
  EXPECT_EQ(r.getCode(0), 4);
  r = LoadPNGArrayHeader(data, 0, &info);
  EXPECT_STREQ(r.getText().ptr(), "[LoadPNGArrayHeader] Can't read NULL PNG data");
  // Seven bytes are one short of the PNG signature; the GIF text below is long enough and fails by
  // its content.
  EXPECT_EQ(LoadPNGArray(data, 7, &fromArray, nullptr).getCode(0), 3);
  const uint8_t text[] = "GIF89a and more bytes";
  EXPECT_EQ(LoadPNGArray(text, sizeof text, &fromArray, nullptr).getCode(0), 3);
  files_test::writeFile(dir / "seven.png", png.substr(0, 7));
  EXPECT_EQ(LoadPNGFile((dir / "seven.png").c_str(), &fromArray, nullptr).getCode(0), 3);
  EXPECT_EQ(LoadPNGHeader((dir / "seven.png").c_str(), &info).getCode(0), 3);
  EXPECT_STREQ(LoadPNGFile((dir / "none.png").c_str(), &fromArray, nullptr).getText().ptr(),
               "[LoadPNGFile] Failed to open file: 2 (0)");
}

TEST(PngReader, DamagedAndTruncatedInputEndsInACode) {
  TempDir dir;
  const std::string png = smallPng(dir);
  const std::string name = dir / "cut.png";
  // The cuts fall after the signature (8), after the header chunk's length (12), inside its data
  // (20), at its end (33) and inside the next chunk's length and type (40). The closing IEND chunk
  // takes 12 bytes, so size - 13 also removes a byte of the chunk before it, and size - 1 only the
  // last checksum byte.
  for (size_t cut : {8ul, 12ul, 20ul, 33ul, 40ul, png.size() / 2, png.size() - 13, png.size() - 1}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string part = png.substr(0, cut);
    files_test::writeFile(name, part);
    TestImage image;
    const int fileCode = LoadPNGFile(name.c_str(), &image, nullptr).getCode(0);
    EXPECT_TRUE(fileCode == 2 || fileCode == 3) << fileCode;
    TestImage image2;
    const int arrayCode =
        LoadPNGArray(reinterpret_cast<const uint8_t *>(part.data()), int(part.size()), &image2, nullptr).getCode(0);
    EXPECT_TRUE(arrayCode == 2 || arrayCode == 3) << arrayCode;
  }
  // A text chunk claiming 112 MB in a file of a few hundred bytes: skipped,
  // never buffered at its declared size.
  std::string text = png.substr(0, 33) + std::string("\x06\xA2\x46\x25tEXtdate:create", 19) + png.substr(33);
  // The text chunk's start is spliced in right after the header chunk, at 33. The short variant
  // ends at 60: 33 + 19 bytes, then 8 more of the original file.
  for (bool whole : {true, false}) {
    const std::string bytes = whole ? text : text.substr(0, 60);
    TestImage image;
    const int code =
        LoadPNGArray(reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()), &image, nullptr).getCode(0);
    EXPECT_TRUE(code == 2 || code == 3) << code;
  }
  // A flipped byte inside the image data fails the chunk's checksum.
  std::string damaged = png;
  // Counting from the end, IEND takes 12 bytes and the preceding chunk's checksum 4, so size - 20
  // lies in that chunk's last four data bytes.
  damaged[png.size() - 20] ^= 0x55;
  TestImage image;
  EXPECT_EQ(
      LoadPNGArray(reinterpret_cast<const uint8_t *>(damaged.data()), int(damaged.size()), &image, nullptr).getCode(0),
      3);
}

TEST(PngReader, AbsurdSizesAreRefusedBeforeAllocating) {
  TempDir dir;
  const std::string png = smallPng(dir);
  const struct {
    uint32_t width, height;
  } sizes[] = {{0, 6}, {9, 0}, {0x7FFFFFFF, 6}, {100000, 100000}, {20000, 20000}};
  for (const auto &s : sizes) {
    std::string bad = png;
    for (int i = 0; i < 4; ++i) {
      // PNG stores integers with the high byte first, width at offset 16 and height at 20; 20000
      // becomes 00 00 4E 20.
      bad[16 + i] = char(s.width >> (24 - 8 * i));
      bad[20 + i] = char(s.height >> (24 - 8 * i));
    }
    TestImage image;
    IMGINFO info;
    const uint8_t *data = reinterpret_cast<const uint8_t *>(bad.data());
    EXPECT_EQ(LoadPNGArray(data, int(bad.size()), &image, nullptr).getCode(0), 3) << s.width << "x" << s.height;
    EXPECT_EQ(LoadPNGArrayHeader(data, int(bad.size()), &info).getCode(0), 3);
    // The image must not have been asked for pixel storage at all.
    EXPECT_EQ(image.allocateCalls, 0);
  }
  TestImage refusing;
  // When the image itself declines the allocation the load ends with code 4 and no pixel is
  // delivered.
  refusing.refuseAllocate = true;
  EXPECT_EQ(LoadPNGFile((dir / "small.png").c_str(), &refusing, nullptr).getCode(0), 4);
  EXPECT_EQ(refusing.byteCalls, 0);
}

} // namespace
