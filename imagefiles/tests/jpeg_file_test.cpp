// JPEG reading and writing: round trips within a stated quality, the
// memory source, the fixed header description, and failures that must come
// back as codes rather than end the process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/writer/image_writer_settings.h"

namespace {

using bitmap_test::Rgba;
using bitmap_test::TempDir;
using bitmap_test::TestImage;
using bitmap_test::TestPixelBuffer;

// Slow gradients without hard edges, which JPEG keeps well enough for the limit of 35 dB used
// below. Red stays between 0.1 and 0.9 and green ends just under 1, so nothing is clipped and the
// error measured is that of the coding.
void fillSmooth(TestPixelBuffer &pb) {
  // Alpha 0 must not matter.
  pb.paint([&](int x, int y) {
    return Rgba{0.5f + 0.4f * std::sin(float(x) * 0.2f), float(y) / float(pb.height), 0.3f, 0.0f};
  });
}

// Peak signal-to-noise ratio of the decoded image against the source, in dB.
double psnr(const TestImage &image, TestPixelBuffer &pb) {
  double sum = 0;
  for (int y = 0; y < pb.height; ++y)
    for (int x = 0; x < pb.width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Scaled to 8-bit steps to match the peak of 255 used below. Alpha is left out, since JPEG
        // does not store it.
        const double d = (image.at(x, y)[c] - pb.at(x, y)[c]) * 255.0;
        sum += d * d;
      }
  const double mse = sum / (double(pb.width) * pb.height * 3);
  // A mean squared error of 20 gives 65025 / 20 = 3251 and so about 35.1 dB; the limit of 35 thus
  // allows an error of about 4.5 steps in 255. Identical images divide by zero and give infinity,
  // which also passes.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(JpegWriter, PixelBufferRoundTripAboveStatedQuality) {
  TempDir dir;
  TestPixelBuffer pb(64, 48);
  fillSmooth(pb);
  const std::string name = dir / "pb.jpg";
  ASSERT_FALSE(SaveJPGFile_pb(name.c_str(), &pb, 0, 1, 0).isError());
  // One request for each of the 48 rows, all in the same format.
  EXPECT_EQ(pb.formats, std::vector<int>(48, 200));
  EXPECT_EQ(pb.lastMode, 3);
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadJPGFile(name.c_str(), &image, &info).isError());
  EXPECT_EQ(info.channels, 3); // the alpha channel argument is ignored
  EXPECT_EQ(info.bitsPerPixel, 24);
  // Does not follow from the bits: bitsPerPixel describes the file, 8 for each channel, while
  // bytesPerPixel counts 4 for each channel. Three channels give 24 and 12, and the grey file
  // further down gives 8 and 4.
  EXPECT_EQ(info.bytesPerPixel, 12);
  EXPECT_GT(psnr(image, pb), 35.0);
  // The source had alpha 0, so the 1 here is filled in by the reader.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(image.at(x, y)[3], 1.0f);

  // The quality setting is read: a lower quality gives a smaller file.
  const int saved = KUtils::imageWriterSettings().jpegQuality;
  KUtils::imageWriterSettings().jpegQuality = 20;
  ASSERT_FALSE(SaveJPGFile_pb((dir / "low.jpg").c_str(), &pb, 0, -1, 0x200).isError());
  KUtils::imageWriterSettings().jpegQuality = saved;
  // Saved with flags 0x200, where the save with flags 0 above left mode 3.
  EXPECT_EQ(pb.lastMode, 0);
  EXPECT_LT(files_test::readFile(dir / "low.jpg").size(), files_test::readFile(name).size());
}

TEST(JpegWriter, RawBufferRoundTrip) {
  TempDir dir;
  TestPixelBuffer pb(40, 30);
  fillSmooth(pb);
  std::vector<uint32_t> argb(40 * 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const float *p = pb.at(x, y);
      // The alpha of 17 has no place in the file and must not disturb the colours. lround takes
      // halves away from zero, so red at x = 0, 0.5 * 255 = 127.5, becomes 128; rounding costs at
      // most half a step, little beside the coding error.
      argb[y * 40 + x] = makeArgb(17, std::lround(p[0] * 255), std::lround(p[1] * 255), std::lround(p[2] * 255));
    }
  IMGINFO info = bitmap_test::sizedInfo(40, 30);
  ASSERT_FALSE(SaveJPGFile((dir / "raw.jpg").c_str(), &info, argb.data()).isError());
  TestImage image;
  // The description is optional when loading, so null is passed for it.
  ASSERT_FALSE(LoadJPGFile((dir / "raw.jpg").c_str(), &image, nullptr).isError());
  EXPECT_GT(psnr(image, pb), 35.0);
}

TEST(JpegWriter, FailuresComeBackAsCodes) {
  TempDir dir;
  TestPixelBuffer pb(16, 8);
  fillSmooth(pb);
  // A full disk: libjpeg's error exit must not end the process.
  const std::string full = dir / "full.jpg";
  EXPECT_EQ(
      files_test::runWithFileSizeLimit(16, [&] { return SaveJPGFile_pb(full.c_str(), &pb, 0, -1, 0).getCode(0); }), 7);
  std::vector<uint32_t> argb(16 * 8, 0xFF808080u);
  IMGINFO info = bitmap_test::sizedInfo(16, 8);
  // The reason names the file and what the system said.
  EXPECT_EQ(files_test::runWithFileSizeLimit(16,
                                             [&] {
                                               // Only a number comes out of the lambda, so the text
                                               // is compared inside it. A wrong text returns 1,
                                               // which cannot be taken for the expected 7.
                                               const KUtils::ErrorChain r =
                                                   SaveJPGFile(full.c_str(), &info, argb.data());
                                               return r.getText().ptr() == "[SaveJPGFile] Cannot write \"" + full +
                                                                               "\": File too large"
                                                          ? r.getCode(0)
                                                          : 1;
                                             }),
            7);
  // Here the pixel source gives out part of the way through the 8 rows, and the caller sees the
  // same code as for a failed write.
  pb.failAtRow = 3;
  EXPECT_EQ(SaveJPGFile_pb((dir / "a.jpg").c_str(), &pb, 0, -1, 0).getCode(0), 7);
  EXPECT_STREQ(
      SaveJPGFile((dir / "no/dir.jpg").c_str(), &info, argb.data()).getText().ptr(),
      ("[SaveJPGFile] Failed to open file \"" + (dir / "no/dir.jpg") + "\": No such file or directory").c_str());
  // The same description worked up to the file open above; an image without width must be refused
  // with a code.
  info.width = 0;
  EXPECT_EQ(SaveJPGFile((dir / "zero.jpg").c_str(), &info, argb.data()).getCode(0), 7);
}

// Writes a 24 x 16 PPM and has the cjpeg tool encode it, so the reader is tested on files that
// this library's own writer did not make. The tool must be on the path. The file stays in dir as
// grey.jpg or colour.jpg for tests that load by name, and its bytes are returned for those that
// cut or patch them.
std::string smallJpeg(const TempDir &dir, bool grey) {
  const std::string src = dir / "src.ppm";
  std::string ppm = "P6\n24 16\n255\n";
  // The largest samples are 230, 225 and 190, so none wraps around in a byte.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) ppm += std::string{char(x * 10), char(y * 15), char((x + y) * 5)};
  files_test::writeFile(src, ppm);
  const std::string out = dir / (grey ? "grey.jpg" : "colour.jpg");
  const std::string cmd = std::string("cjpeg ") + (grey ? "-grayscale " : "") + "'" + src + "' > '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return files_test::readFile(out);
}

TEST(JpegReader, GreyFilesAndTheFixedHeader) {
  TempDir dir;
  smallJpeg(dir, true);
  IMGINFO header;
  ASSERT_FALSE(LoadJPGHeader((dir / "grey.jpg").c_str(), &header).isError());
  EXPECT_EQ(header.width, 24);
  EXPECT_EQ(header.height, 16);
  // The header call reports 4 channels and 128 bits even for this grey file, while the full load
  // below reports 1 and 8. The real channel count has to be taken from the load.
  EXPECT_EQ(header.channels, 4);
  EXPECT_EQ(header.bitsPerPixel, 128);
  EXPECT_EQ(header.bytesPerPixel, 16);
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadJPGFile((dir / "grey.jpg").c_str(), &image, &info).isError());
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.bitsPerPixel, 8);
  EXPECT_EQ(info.bytesPerPixel, 4);
  for (uint32_t v : image.argb) {
    EXPECT_EQ(v >> 24, 255u);
    // Grey is spread evenly over red, green and blue, each compared with the lowest byte.
    EXPECT_EQ((v >> 16) & 0xFF, v & 0xFF);
    EXPECT_EQ((v >> 8) & 0xFF, v & 0xFF);
  }
}

TEST(JpegReader, MemoryArraysEndInCodeThreeWhenCutShort) {
  TempDir dir;
  const std::string jpeg = smallJpeg(dir, false);
  const uint8_t *data = reinterpret_cast<const uint8_t *>(jpeg.data());
  TestImage whole, fromFile;
  IMGINFO info;
  ASSERT_FALSE(LoadJPGArray(data, int(jpeg.size()), &whole, &info).isError());
  ASSERT_FALSE(LoadJPGFile((dir / "colour.jpg").c_str(), &fromFile, nullptr).isError());
  // Both ways decode the same bytes, so the pixels must be equal and no tolerance is needed.
  EXPECT_EQ(whole.argb, fromFile.argb);
  ASSERT_FALSE(LoadJPGArrayHeader(data, int(jpeg.size()), &info).isError());
  EXPECT_EQ(info.bitsPerPixel, 128);

  // The last two cuts lose only the two-byte end marker or half of it. All the picture data is
  // there, and the load is refused even so.
  for (size_t cut : {1ul, 2ul, 3ul, 20ul, 100ul, jpeg.size() / 2, jpeg.size() - 2, jpeg.size() - 1}) {
    TestImage image;
    EXPECT_EQ(LoadJPGArray(data, int(cut), &image, nullptr).getCode(0), 3) << cut;
  }
  KUtils::ErrorChain r = LoadJPGArray(nullptr, 5, &whole, nullptr);
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGArray] Can't read NULL JPEG data");
  EXPECT_EQ(r.getCode(0), 4);
  // A valid pointer with length 0 counts as no data, just like a null pointer with a length.
  EXPECT_STREQ(LoadJPGArrayHeader(data, 0, &info).getText().ptr(), "[LoadJPGArrayHeader] Can't read NULL JPEG data");

  // Hostile headers: a frame of 0 x 0, one larger than the reader accepts,
  // a marker length running past the data.
  const size_t sof = jpeg.find("\xFF\xC0", 2);
  // The search starts at 2 to step over the start marker. Without this check a missing frame
  // marker would make the offsets below meaningless.
  ASSERT_NE(sof, std::string::npos);
  for (const auto &[height, width] : std::vector<std::pair<int, int>>{{0, 0}, {0xFFFF, 0xFFFF}, {1, 0}}) {
    std::string bad = jpeg;
    // After the two marker bytes come a two-byte length and the precision, then height at 5 and
    // width at 7, high byte first.
    bad[sof + 5] = char(height >> 8);
    bad[sof + 6] = char(height);
    bad[sof + 7] = char(width >> 8);
    bad[sof + 8] = char(width);
    TestImage image;
    EXPECT_EQ(LoadJPGArray(reinterpret_cast<const uint8_t *>(bad.data()), int(bad.size()), &image, nullptr).getCode(0),
              3);
    // The size must be judged before the image is asked for memory.
    EXPECT_EQ(image.allocateCalls, 0);
  }
  std::string bad = jpeg;
  // The high byte of the frame's length: it now claims at least 0x7F00 = 32512 bytes.
  bad[sof + 2] = char(0x7F);
  TestImage image;
  EXPECT_EQ(LoadJPGArray(reinterpret_cast<const uint8_t *>(bad.data()), int(bad.size()), &image, nullptr).getCode(0),
            3);
  const uint8_t text[] = "plain text, no markers";
  EXPECT_EQ(LoadJPGArray(text, sizeof text, &image, nullptr).getCode(0), 3);
  // Sound data but no room for the picture: code 4 keeps this apart from the 3 of damaged data.
  image.refuseAllocate = true;
  EXPECT_EQ(LoadJPGArray(data, int(jpeg.size()), &image, nullptr).getCode(0), 4);
}

TEST(JpegReader, DataThatEndsEarlyIsADamagedFile) {
  TempDir dir;
  const std::string jpeg = smallJpeg(dir, false);
  // Cut inside the entropy-coded data: libjpeg's file source would end the image early and
  // make up the rest; the load fails with libjpeg's reason and keeps no picture.
  files_test::writeFile(dir / "cut.jpg", jpeg.substr(0, jpeg.size() - 40));
  TestImage image;
  KUtils::ErrorChain r = LoadJPGFile((dir / "cut.jpg").c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGFile] Premature end of JPEG file");
  EXPECT_FALSE(image.allocated);
  // The same bytes from memory.
  r = LoadJPGArray(reinterpret_cast<const uint8_t *>(jpeg.data()), int(jpeg.size() - 40), &image, nullptr);
  // The text says data where the load by name says file, so the two sources can be told apart.
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGArray] Premature end of JPEG data");
  // The entropy-coded data cut by a marker: the end of the image where data should be.
  const size_t sos = jpeg.find("\xFF\xDA", 2);
  ASSERT_NE(sos, std::string::npos);
  // The length after the marker counts its own two bytes, so marker plus length lands on the first
  // byte of coded data; a length of 12 gives sos + 14. The casts matter where char is signed, as a
  // byte above 127 would otherwise turn negative and spoil the sum.
  const size_t scan = sos + 2 + (uint8_t(jpeg[sos + 2]) << 8 | uint8_t(jpeg[sos + 3]));
  files_test::writeFile(dir / "marker.jpg", jpeg.substr(0, scan + 20) + "\xFF\xD9");
  r = LoadJPGFile((dir / "marker.jpg").c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGFile] Corrupt JPEG data: premature end of data segment");
  // A frame of 16000 x 16000 over those 20 bytes: refused before the picture is allocated.
  std::string huge = jpeg.substr(0, scan + 20) + "\xFF\xD9";
  const size_t sof = huge.find("\xFF\xC0", 2);
  ASSERT_NE(sof, std::string::npos);
  // Height and width are patched alike: 16000 is 0x3E80, stored as 3E and 80.
  for (size_t at : {sof + 5, sof + 7}) {
    huge[at] = char(16000 >> 8);
    huge[at + 1] = char(16000 & 0xFF);
  }
  files_test::writeFile(dir / "huge.jpg", huge);
  TestImage hugeImage;
  r = LoadJPGFile((dir / "huge.jpg").c_str(), &hugeImage, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGFile] Premature end of JPEG data");
  EXPECT_EQ(hugeImage.allocateCalls, 0);
  // Cut inside the headers: a format error.
  files_test::writeFile(dir / "head.jpg", jpeg.substr(0, 30));
  EXPECT_EQ(LoadJPGFile((dir / "head.jpg").c_str(), &image, nullptr).getCode(0), 3);
  // A 12-bit frame, which this libjpeg does not decode: refused in libjpeg's words (djpeg's too).
  std::string twelve = jpeg;
  // Offset 4 from the marker is the precision byte.
  twelve[twelve.find("\xFF\xC0", 2) + 4] = 12;
  files_test::writeFile(dir / "twelve.jpg", twelve);
  r = LoadJPGFile((dir / "twelve.jpg").c_str(), &image, nullptr);
  EXPECT_EQ(r.getCode(0), 3);
  EXPECT_STREQ(r.getText().ptr(), "[LoadJPGFile] Unsupported JPEG data precision 12");
  IMGINFO info;
  // The header call refuses it too, so a caller learns of it before loading any pixels.
  EXPECT_STREQ(
      LoadJPGArrayHeader(reinterpret_cast<const uint8_t *>(twelve.data()), int(twelve.size()), &info).getText().ptr(),
      "[LoadJPGArrayHeader] Unsupported JPEG data precision 12");
  // Unlike the saver's message for a failed open, this one gives numbers and not the file name.
  EXPECT_STREQ(LoadJPGFile((dir / "none.jpg").c_str(), &image, nullptr).getText().ptr(),
               "[LoadJPGFile] Failed to open file: 2 (0)");
}

} // namespace
