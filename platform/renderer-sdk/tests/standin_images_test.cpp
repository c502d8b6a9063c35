// The library's images: PNG, JPEG and BMP output read back by readers that are not ours
// (pngcheck and Pillow under the system python3), and the image operations.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/renderer-sdk/tests/standin_library.h"

// Drives the library's image calls through the pointers of sdk() and compares the results with
// what separate programs read, or with values worked out from the float pixels. An encoded image
// goes into a folder made for the test; python3 with Pillow prints its header and its pixels as
// hex, and these bytes are held against the library's floats scaled to 0..255. The fixture makes
// that folder before the test body and removes it afterwards. The tests free what the library
// hands out, since the base fixture fails a test that leaves blocks behind.
extern char **environ;

using standin::sdk;

namespace {

// status is the raw word from waitpid, not an exit code; 0 means a normal exit with code 0. It
// stays -1 when the pipe or the spawn failed, so a check for 0 fails then as well.
struct ProcessResult {
  int status = -1;
  std::string output;
};

// Runs a program with an argument vector (no shell) and collects its standard output.
ProcessResult run(const std::vector<std::string> &argv) {
  ProcessResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char *> args;
  // posix_spawnp takes a char * array ended by a null pointer; the entries point into argv's
  // strings, which outlive the call.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading: read() reports the end only when no
  // writer is left, so the loop below would never finish.
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, std::size_t(n));
    // The wait comes after the output is drained. A child that prints more than the pipe holds
    // blocks until someone reads, and would never exit if the parent waited first.
    waitpid(pid, &result.status, 0);
  }
  close(pipeFds[0]);
  return result;
}

// Pillow's reading of an image file: "mode width height" and the pixel bytes in hex.
const char kDecode[] = "import sys\n"
                       "from PIL import Image\n"
                       "im = Image.open(sys.argv[1])\n"
                       "im.load()\n"
                       "print(im.format, im.mode, im.size[0], im.size[1])\n"
                       "print(im.tobytes().hex())\n";

struct Decoded {
  std::string header;
  std::vector<unsigned char> bytes;
};

// A failed run is recorded as a test failure but does not end the test. Output without a newline
// gives an empty result, so the callers' comparisons fail too.
Decoded decodeWithPillow(const std::string &path) {
  ProcessResult r = run({"/usr/bin/python3", "-c", kDecode, path});
  Decoded d;
  EXPECT_EQ(r.status, 0) << r.output;
  std::size_t line = r.output.find('\n');
  if (line == std::string::npos) return d;
  d.header = r.output.substr(0, line);
  std::string hex = r.output.substr(line + 1);
  // Two hex digits make one byte, so "ff8000" gives 255, 128, 0; the loop ends at the newline that
  // print adds.
  for (std::size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
    d.bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return d;
}

// The image holds four floats per pixel whatever channels is, so the index steps by 4 and a value
// of 3 leaves the alpha out.
std::vector<unsigned char> expectedBytes(KeloImageHandle image, int channels) {
  int64_t count = 0;
  const float *p = sdk().KeloImage_getPixelDataPointerAndPixelCount(image, &count);
  std::vector<unsigned char> bytes;
  for (int64_t i = 0; i < count; ++i)
    for (int c = 0; c < channels; ++c) {
      // Clamps to 0..1, then rounds by adding 0.5 before the cast cuts the fraction off: 0.5 gives
      // 127.5 + 0.5 = 128, 1.5 gives 255 and -1 gives 0.
      float v = std::min(1.0f, std::max(0.0f, p[i * 4 + c]));
      bytes.push_back(static_cast<unsigned char>(v * 255.0f + 0.5f));
    }
  return bytes;
}

class StandinImages : public standin::StandinTest {
protected:
  void SetUp() override {
    standin::StandinTest::SetUp();
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kelosdk-img-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
    // terminator; dir is read back from that copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir = buffer.data();
  }

  void TearDown() override {
    // Removing a file that was never written fails without notice. rmdir takes only an empty
    // folder, so whatever a test writes there has to be named through file().
    for (const std::string &f : files) std::remove(f.c_str());
    rmdir(dir.c_str());
    standin::StandinTest::TearDown();
  }

  // Builds a path in the test's folder and notes it for removal; the file itself is not created
  // here.
  std::string file(const std::string &name) {
    files.push_back(dir + "/" + name);
    return files.back();
  }

  // The rendered gradient of a 40 x 20 renderer.
  KeloImageHandle renderedImage() {
    KeloRendererHandle h = newRenderer();
    sdk().Kelo_KeloRenderer_setImageSizeEx(h, 40, 20, 1, 1);
    // There is no wait between this call and getImage, so renderImage has to return with the image
    // finished. The caller owns the image and frees it.
    EXPECT_EQ(sdk().Kelo_KeloRenderer_renderImage(h), 0);
    return sdk().Kelo_KeloRenderer_getImage(h);
  }

  void writeBuffer(const std::string &path, void *buffer, int64_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(buffer), size);
  }

  std::string dir;
  std::vector<std::string> files;
};

TEST_F(StandinImages, PngInMemoryIsReadByOtherReaders) {
  KeloImageHandle image = renderedImage();
  ASSERT_NE(image, nullptr);
  void *buffer = nullptr;
  int64_t size = sdk().KeloImage_compressToPng(image, 0, &buffer, 0);
  // The comparison below reads eight bytes of buffer, so the test ends here if there are not more
  // than that.
  ASSERT_GT(size, 8);
  EXPECT_EQ(std::memcmp(buffer, "\x89PNG\r\n\x1a\n", 8), 0);
  std::string path = file("preview.png");
  writeBuffer(path, buffer, size);
  sdk().C_memory_free(buffer);

  ProcessResult check = run({"pngcheck", "-q", path});
  EXPECT_EQ(check.status, 0) << check.output;
  Decoded d = decodeWithPillow(path);
  EXPECT_EQ(d.header, "PNG RGB 40 20");
  // PNG is lossless, so the bytes must match exactly.
  EXPECT_EQ(d.bytes, expectedBytes(image, 3));
  sdk().C_memory_free(image);
}

TEST_F(StandinImages, PngFileKeepsAlphaWhenAsked) {
  KeloImageHandle image = sdk().KeloImage_create(3, 2);
  int64_t count = 0;
  // The pointer leads to the image's own pixels: what is written here is what the encoder reads
  // below.
  float *p = sdk().KeloImage_getPixelDataPointerAndPixelCount(image, &count);
  ASSERT_EQ(count, 6);
  for (int64_t i = 0; i < count; ++i) {
    p[i * 4 + 0] = 0.1f * float(i);
    p[i * 4 + 1] = 1.5f;  // clamped
    p[i * 4 + 2] = -1.0f; // clamped
    p[i * 4 + 3] = 0.5f;
  }
  std::string path = file("alpha.png");
  EXPECT_EQ(sdk().KeloImage_compressToPngFile(image, path.c_str(), 1), 1);
  EXPECT_EQ(run({"pngcheck", "-q", path}).status, 0);
  Decoded d = decodeWithPillow(path);
  EXPECT_EQ(d.header, "PNG RGBA 3 2");
  EXPECT_EQ(d.bytes, expectedBytes(image, 4));
  // Byte 3 is the first pixel's alpha, 0.5 rounded to 128; the fixed number checks the rounding
  // without relying on expectedBytes.
  EXPECT_EQ(d.bytes[3], 128);
  // The folder "missing" was never made, so the file cannot be opened.
  EXPECT_EQ(sdk().KeloImage_compressToPngFile(image, (dir + "/missing/x.png").c_str(), 1), 0);
  sdk().C_memory_free(image);
}

TEST_F(StandinImages, JpegAndBmpAreReadByPillow) {
  KeloImageHandle image = renderedImage();
  void *buffer = nullptr;
  int64_t size = sdk().KeloImage_compressToJpeg(image, 95, &buffer, 0);
  ASSERT_GT(size, 2);
  std::string jpeg = file("image.jpg");
  writeBuffer(jpeg, buffer, size);
  sdk().C_memory_free(buffer);
  Decoded d = decodeWithPillow(jpeg);
  EXPECT_EQ(d.header, "JPEG RGB 40 20");
  std::vector<unsigned char> expected = expectedBytes(image, 3);
  ASSERT_EQ(d.bytes.size(), expected.size());
  double error = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) error += std::abs(int(d.bytes[i]) - int(expected[i]));
  // JPEG is lossy, so the mean difference per byte is limited instead: over 40 * 20 * 3 = 2400
  // bytes the sum has to stay below 7200.
  EXPECT_LT(error / double(expected.size()), 3.0);

  std::string jpegFile = file("file.jpg");
  EXPECT_EQ(sdk().KeloImage_compressToJpegFile(image, jpegFile.c_str(), 0), 1);
  EXPECT_EQ(decodeWithPillow(jpegFile).header, "JPEG RGB 40 20");

  for (int alpha : {0, 1}) {
    std::string bmp = file("image" + std::to_string(alpha) + ".bmp");
    EXPECT_EQ(sdk().KeloImage_SaveToBmpFile(image, bmp.c_str(), alpha), 1);
    Decoded b = decodeWithPillow(bmp);
    EXPECT_EQ(b.header, alpha ? "BMP RGBA 40 20" : "BMP RGB 40 20");
    EXPECT_EQ(b.bytes, expectedBytes(image, alpha ? 4 : 3));
  }
  size = sdk().KeloImage_convertToBmp(image, 0, &buffer, 0);
  // 14 bytes of file header and 40 of info header make 54. A row takes 40 * 3 = 120 bytes, already
  // a multiple of 4, so BMP adds no padding: 54 + 2400 = 2454.
  EXPECT_EQ(size, 54 + 40 * 3 * 20);
  sdk().C_memory_free(buffer);

  int64_t bitmapSize = 0;
  auto *bgra = static_cast<unsigned char *>(sdk().KeloImage_toBitmapData(image, &bitmapSize));
  ASSERT_EQ(bitmapSize, 40 * 20 * 4);
  std::vector<unsigned char> rgba = expectedBytes(image, 4);
  // The bitmap data has blue first and red third, so bytes 0 and 2 trade places against RGBA.
  EXPECT_EQ(bgra[0], rgba[2]);
  EXPECT_EQ(bgra[2], rgba[0]);
  sdk().C_memory_free(bgra);
  sdk().C_memory_free(image);
}

TEST_F(StandinImages, EncoderErrorsComeBackAsFailures) {
  // Wider than JPEG allows, and wider than libpng writes by default: both libraries report an
  // error, and the call returns 0 instead of ending the process.
  KeloImageHandle wide = sdk().KeloImage_create(1000001, 1);
  // Creating the image has to work at this width; the encoding is what fails. JPEG stores a width
  // in 16 bits, and libpng's default limit is 1000000.
  ASSERT_NE(wide, nullptr);
  // Starting from a non-null value shows that the failing call itself sets buffer to null.
  void *buffer = reinterpret_cast<void *>(1);
  EXPECT_EQ(sdk().KeloImage_compressToJpeg(wide, 90, &buffer, 0), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(sdk().KeloImage_compressToPng(wide, 0, &buffer, 0), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(sdk().KeloImage_compressToPngFile(wide, file("wide.png").c_str(), 0), 0);
  sdk().C_memory_free(wide);
  // The libraries still work afterwards.
  KeloImageHandle small = sdk().KeloImage_create(2, 2);
  EXPECT_GT(sdk().KeloImage_compressToJpeg(small, 90, &buffer, 0), 0);
  sdk().C_memory_free(buffer);
  sdk().C_memory_free(small);
}

TEST_F(StandinImages, OperationsGiveImagesOfTheExpectedSize) {
  KeloImageHandle image = renderedImage();
  struct Case {
    const char *name;
    KeloImageHandle result;
    int32_t width, height;
  };
  // The images are all made while the table is initialised. Crop over the edge keeps 40 - 35 = 5
  // columns and 20 - 15 = 5 rows. Fit in takes the smaller of the scales 10/40 and 10/20, giving
  // 10 x 5; fit out takes the larger, giving 20 x 10.
  const Case cases[] = {
      {"crop", sdk().KeloImage_crop(image, 5, 5, 10, 4), 10, 4},
      {"crop over the edge", sdk().KeloImage_crop(image, 35, 15, 10, 10), 5, 5},
      {"downscale", sdk().KeloImage_downscale(image, 20, 10), 20, 10},
      {"fit in", sdk().KeloImage_fitIn(image, 10, 10), 10, 5},
      {"fit out", sdk().KeloImage_fitOut(image, 10, 10), 20, 10},
      {"cut in", sdk().KeloImage_cutIn(image, 10, 10), 10, 10},
      {"crop and downscale", sdk().KeloImage_crop_downscale(image, 0, 0, 20, 20, 5, 5), 5, 5},
      {"clone", sdk().KeloImage_clone(image), 40, 20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t w = 0, h = 0;
    ASSERT_EQ(sdk().KeloImage_getSize(c.result, &w, &h), 1);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    sdk().C_memory_free(c.result);
  }
  // Column 40 is the first one past the image, so no pixel is left to crop.
  EXPECT_EQ(sdk().KeloImage_crop(image, 40, 0, 5, 5), nullptr);
  EXPECT_EQ(sdk().KeloImage_create(0, 5), nullptr);
  EXPECT_EQ(sdk().KeloImage_create(1 << 20, 1 << 20), nullptr);
  EXPECT_GE(sdk().KeloImage_getMemorySize(image), 40 * 20 * 16);

  // Pixel values: a crop copies, a 2 x 2 downscale averages, the colour operations apply.
  int64_t count = 0;
  const float *src = sdk().KeloImage_getPixelDataPointerAndPixelCount(image, &count);
  KeloImageHandle crop = sdk().KeloImage_crop(image, 5, 5, 10, 4);
  // Red of the pixel at column 5, row 5: (5 * 40 + 5) * 4 = 820.
  EXPECT_EQ(sdk().KeloImage_getPixelDataPointerAndPixelCount(crop, &count)[0], src[(5 * 40 + 5) * 4]);
  KeloImageHandle half = sdk().KeloImage_downscale(image, 20, 10);
  // The top left 2 x 2 block: floats 0 and 4 are its first row, 160 and 164 its second.
  float average = (src[0] + src[4] + src[40 * 4] + src[41 * 4]) / 4;
  EXPECT_FLOAT_EQ(sdk().KeloImage_getPixelDataPointerAndPixelCount(half, &count)[0], average);
  // c stays valid through the operations below, which change the crop in place. A red of 0.2 would
  // become 0.4, then 0.6, then 1.1, so values above 1 are not clamped.
  float *c = sdk().KeloImage_getPixelDataPointerAndPixelCount(crop, &count);
  float red = c[0];
  EXPECT_EQ(sdk().KeloImage_changeExposure(crop, 1.0f), 1);
  EXPECT_FLOAT_EQ(c[0], red * 2);
  EXPECT_EQ(sdk().KeloImage_makeNegative(crop), 1);
  EXPECT_FLOAT_EQ(c[0], 1 - red * 2);
  KeloSDKAColor add{0.5f, 0, 0, 0};
  EXPECT_EQ(sdk().KeloImage_addColor(crop, &add), 1);
  EXPECT_FLOAT_EQ(c[0], 1.5f - red * 2);
  EXPECT_EQ(sdk().KeloImage_changeGamma(crop, 0.0f), 0);
  EXPECT_EQ(sdk().KeloImage_drawImage(image, crop, 0, 0), 1);
  // src still points into image, so this reads the pixel that drawImage has just overwritten with
  // the crop's first one.
  EXPECT_FLOAT_EQ(src[0], c[0]);
  sdk().C_memory_free(crop);
  sdk().C_memory_free(half);

  // A pointer that is no image of the library is refused.
  float notAnImage[64] = {};
  auto *bogus = reinterpret_cast<KeloImageHandle>(notAnImage);
  void *buffer = nullptr;
  EXPECT_EQ(sdk().KeloImage_compressToPng(bogus, 0, &buffer, 0), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(sdk().KeloImage_getSize(bogus, nullptr, nullptr), 0);
  sdk().C_memory_free(image);
}

} // namespace
