// The strip plan on made-up device limits, the per-device buffer cache and
// buffer writes on the OpenCL runtime's device, and the embedded kernel text.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/ocl/ocl_engine.h"
#include "tools/kdenoise/ocl/strip_plan.h"
#include "tools/kdenoise/opencl_runtime.h"
#include "tools/kdenoise/tests/denoise_test_support.h"
#include "utils/tests/recording_progress.h"

namespace {

// The ull suffix makes the shift and its multiples 64-bit: 4 * kGiB is already 2^32 and would not
// fit in 32 bits.
constexpr uint64_t kGiB = 1ull << 30;

// Ample limits as a common starting point. Tests that need a tighter device lower globalMemSize on
// their copy, so a changed plan comes from that field alone.
OCLDeviceLimits plenty() {
  OCLDeviceLimits l;
  l.globalMemSize = 16 * kGiB;
  l.maxAllocSize = 4 * kGiB;
  l.localMemSize = 65536;
  l.computeUnits = 8;
  l.clockMHz = 2000;
  return l;
}

TEST(OclStripsTest, FilterMargin) {
  // With a last argument of 0 the margin is the radius rounded up plus 2: 10 gives 12, and 2.5
  // gives 3 + 2 = 5. With 1 the radius is worked out from the first two arguments before the 2 is
  // added, so 20 gives 22.
  EXPECT_EQ(filterMargin(10.0f, 0.5f, 0), 12);
  EXPECT_EQ(filterMargin(2.5f, 0.5f, 0), 5);
  EXPECT_EQ(filterMargin(2.0f, 0.0001f, 1), 7); // the automatic radius is at least 5
  EXPECT_EQ(filterMargin(10.0f, 0.08f, 1), 22); // sqrt(100 x 0.08 / 0.02) = 20
}

TEST(OclStripsTest, Plans) {
  struct Case {
    int w, h, strips;
    float memLimit;
    uint64_t global;
    int useRegion, rx, ry, rw, rh;
    int expectCount, expectStripRows;
  };
  // With strips at -1 the large images are cut into 36-row strips: 1080 / 36 = 30 and 4320 / 36 =
  // 120. A count of 0, or one above the image height such as 481 for 480 rows, gives a single
  // strip. Asking for 7 gives floor(480 / 7) = 68 rows, and the 4 rows left after seven strips
  // need an eighth.
  const Case cases[] = {
      {1920, 1080, -1, 0, 16 * kGiB, 0, 0, 0, 0, 0, 30, 36},
      {7680, 4320, -1, 0, 64 * kGiB, 0, 0, 0, 0, 0, 120, 36},
      {640, 480, 0, 0, 16 * kGiB, 0, 0, 0, 0, 0, 1, 480},
      {640, 480, 481, 0, 16 * kGiB, 0, 0, 0, 0, 0, 1, 480},
      {640, 480, 7, 0, 16 * kGiB, 0, 0, 0, 0, 0, 8, 68}, // ceil(480 / 68) = 8
      // 0.5 GB of 16: the full half gigabyte is usable, so the 30 strips fit.
      {1920, 1080, -1, 0.5f, 16 * kGiB, 0, 0, 0, 0, 0, 30, 36},
      // Little memory narrows the strips: floor(75 % of 8 MiB / (120 x 1920)) - 24 = 3 rows.
      {1920, 1080, -1, 0, 8ull << 20, 0, 0, 0, 0, 0, 360, 3},
      {1920, 1080, -1, 0, 16 * kGiB, 1, 5000, 100, 500, 200, 34, 6}, // ceil(200 / 6) = 34
  };
  for (const Case &c : cases) {
    DenoiseOptions o;
    o.strips = c.strips;
    o.memLimit = c.memLimit;
    o.useRegion = c.useRegion;
    o.regionX = c.rx, o.regionY = c.ry, o.regionWidth = c.rw, o.regionHeight = c.rh;
    OCLDeviceLimits l = plenty();
    l.globalMemSize = c.global;
    std::vector<DenoiseRegion> regions;
    // The 10 passed here leads to a margin of 12, as in filterMargin(10.0f, 0.5f, 0); the checks
    // below rely on that number.
    ASSERT_EQ(planRegions(o, 10, regions, 0.001f, l, c.w, c.h), 1) << c.w << "x" << c.h;
    // This has to be a fatal check, because regions[0] is read next and would be out of range in
    // an empty plan.
    ASSERT_EQ(static_cast<int>(regions.size()), c.expectCount) << c.w << "x" << c.h << " global " << c.global;
    EXPECT_EQ(regions[0].innerY1 - regions[0].innerY0, c.expectStripRows);
    // The strips cover the work rectangle's rows once, margins clipped to the image.
    int next = regions[0].innerY0;
    for (const DenoiseRegion &r : regions) {
      EXPECT_EQ(r.innerY0, next);
      next = r.innerY1;
      EXPECT_EQ(r.y, std::max(0, r.innerY0 - 12));
      EXPECT_EQ(r.y + r.height, std::min(c.h, r.innerY1 + 12));
      EXPECT_EQ(r.x, std::max(0, r.innerX0 - 12));
    }
    // Only a plan without a rectangle has to end at the image's bottom row; the rectangle case
    // starts at row 100 and ends at row 300 of 1080.
    if (!c.useRegion) {
      EXPECT_EQ(next, c.h);
    }
  }
  // The first strip of the 1920 x 1080 plan.
  DenoiseOptions o;
  std::vector<DenoiseRegion> regions;
  planRegions(o, 10, regions, 0.001f, plenty(), 1920, 1080);
  // The first strip owns rows 0 to 36. Its upper margin is clipped away, so it reads 36 + 12 = 48
  // rows. The second owns rows 36 to 72 and has both margins: it starts at 36 - 12 = 24 and reads
  // 12 + 36 + 12 = 60 rows.
  EXPECT_EQ(regions[0].y, 0);
  EXPECT_EQ(regions[0].height, 48);
  EXPECT_EQ(regions[1].y, 24);
  EXPECT_EQ(regions[1].height, 60);
  // A region rectangle beyond the width moves to x 0.
  o.useRegion = 1, o.regionX = 5000, o.regionY = 100, o.regionWidth = 500, o.regionHeight = 200;
  // The vector still holds the previous plan, so these checks also need planRegions to replace its
  // contents rather than append to them.
  planRegions(o, 10, regions, 0.001f, plenty(), 1920, 1080);
  EXPECT_EQ(regions[0].innerX0, 0);
  EXPECT_EQ(regions[0].innerX1, 500);
  EXPECT_EQ(regions[0].innerY0, 100);
}

// At 120 bytes a pixel, 75 % of 1 MiB holds only 3 rows of 1920 pixels, fewer than the 24 rows
// that the two margins take. No strip height is left, so the planner returns 0 and logs a warning.
TEST(OclStripsTest, NothingFitsInTinyMemory) {
  RecordingProgress log;
  DenoiseOptions o;
  o.progress = &log;
  OCLDeviceLimits l = plenty();
  l.globalMemSize = 1 << 20;
  std::vector<DenoiseRegion> regions;
  EXPECT_EQ(planRegions(o, 10, regions, 0.001f, l, 1920, 1080), 0);
  // Checked before the second plan runs, since that one fails as well and uses the same log.
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_WARNING), "KDenoise: Cannot fit any region in memory!");
  o.memLimit = 0.0005f; // about 0.5 MB
  EXPECT_EQ(planRegions(o, 10, regions, 0.001f, plenty(), 1920, 1080), 0);
}

// Opens in binary mode so that line ends are not translated and the size matches the embedded
// bytes. A file that cannot be opened gives an empty string, which the caller must check for.
std::string readFile(const std::string &name) {
  std::ifstream f(name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(OclKernelTextTest, EmbeddedTextUnscramblesToTheSource) {
  const std::string source = readFile(std::string(KELO_SOURCE_DIR) + "/tools/kdenoise/ocl/kernel.cl");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(loadKernelSource("kernel", ".cl"), source);
  size_t length = 0;
  const unsigned char *bytes = findEmbeddedFile("kernel.cl", &length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(length, source.size());
  EXPECT_NE(std::string(reinterpret_cast<const char *>(bytes), length), source); // stored scrambled
  // length still holds the size of kernel.cl here, so the zero expected next shows that a failed
  // lookup resets it.
  EXPECT_EQ(findEmbeddedFile("other.cl", &length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(unscramble(bytes, 0, "key"), "");
  EXPECT_EQ(unscramble(nullptr, 5, "key"), "");
}

// Gives each test a freshly initialised device. A skip or a fatal failure in SetUp keeps the test
// body from running, so the bodies can use the device's queue and cache without checking them
// again.
class OclDeviceTest : public testing::Test {
protected:
  void SetUp() override {
    // The runtime has to be loaded before the device list is built.
    if (loadOpenCL() != 0) GTEST_SKIP() << "no OpenCL runtime";
    OCLDeviceList list(0);
    if (list.count() == 0) GTEST_SKIP() << "no OpenCL device";
    device.init(list.device(0), 0.45f, nullptr);
    ASSERT_NE(device.context, nullptr);
  }
  OCLDevice device;
};

TEST_F(OclDeviceTest, BufferCacheHandsOutRecyclesAndReuses) {
  OCLBufferCache &cache = *device.bufferCache;
  const DenoiseRegion a{0, 0, 10, 10, 0, 10, 0, 10}, b{0, 5, 10, 10, 0, 10, 5, 15};
  // Both ints hold 0 on purpose: the cache tells channels apart by the address it is given, not by
  // the value stored there.
  const int k1 = 0, k2 = 0;
  OCLBuffer *first = cache.get(a, &k1, 1200, true);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(cache.get(a, &k1, 1200, true), first); // the same key: the same buffer
  OCLBuffer *second = cache.get(a, &k2, 1200, true);
  EXPECT_NE(second, first);                           // another channel
  EXPECT_EQ(cache.get(b, &k1, 1200, false), nullptr); // not made without create
  EXPECT_EQ(cache.usedCount(), 2);
  // Recycling moves both buffers from used to free without releasing them, so the counts swap from
  // 2 and 0 to 0 and 2.
  cache.recycle();
  EXPECT_EQ(cache.usedCount(), 0);
  EXPECT_EQ(cache.freeCount(), 2);
  EXPECT_EQ(cache.get(a, &k1, 1200, false), nullptr); // recycling forgets the keys
  OCLBuffer *again = cache.get(b, &k1, 800, true);    // a free buffer large enough is reused
  EXPECT_TRUE(again == first || again == second);
  EXPECT_EQ(cache.freeCount(), 1);
  // The one buffer still free was made for 1200 bytes, too few for 4000, so the cache has to
  // allocate.
  OCLBuffer *bigger = cache.get(b, &k2, 4000, true); // none is large enough: a new one
  EXPECT_NE(bigger, first);
  EXPECT_NE(bigger, second);
  EXPECT_GE(bigger->size, 4000u);
  cache.releaseAll();
  EXPECT_EQ(cache.freeCount(), 0);
}

// ensureBuffer records in zeroFlag that the device already holds a zero and then skips writing
// another. The test changes device memory directly to make that skip visible.
TEST_F(OclDeviceTest, ARepeatedZeroIsNotWrittenAgain) {
  OCLBuffer buffer;
  const uint32_t zero = 0, seven = 7;
  ASSERT_EQ(device.ensureBuffer("z", buffer, 0, 4, &zero), 0);
  EXPECT_EQ(buffer.zeroFlag, 1);
  // Change the device's copy behind the record's back: a second zero is
  // skipped, so the 7 stays; another value is written.
  ASSERT_EQ(ocl().clEnqueueWriteBuffer(device.queue, buffer.mem, CL_TRUE, 0, 4, &seven, 0, nullptr, nullptr), 0);
  ASSERT_EQ(device.ensureBuffer("z", buffer, 0, 4, &zero), 0);
  uint32_t seen = 0;
  // The read blocks, so seen is filled when the call returns. It started at 0, so a 7 can only
  // have come from the device.
  ocl().clEnqueueReadBuffer(device.queue, buffer.mem, CL_TRUE, 0, 4, &seen, 0, nullptr, nullptr);
  EXPECT_EQ(seen, 7u);
  // Writing a value other than zero must clear the flag; otherwise the zero that follows would be
  // skipped and the device would keep the 7.
  ASSERT_EQ(device.ensureBuffer("z", buffer, 0, 4, &seven), 0);
  EXPECT_EQ(buffer.zeroFlag, 0);
  ASSERT_EQ(device.ensureBuffer("z", buffer, 0, 4, &zero), 0);
  ocl().clEnqueueReadBuffer(device.queue, buffer.mem, CL_TRUE, 0, 4, &seen, 0, nullptr, nullptr);
  EXPECT_EQ(seen, 0u);
  // Size 0: a one-byte buffer is made.
  OCLBuffer empty;
  EXPECT_EQ(device.ensureBuffer("e", empty, 2, 0, nullptr), 0);
  EXPECT_NE(empty.mem, nullptr);
  EXPECT_EQ(empty.size, 0u);
  // These buffers were made outside the cache, so the test releases them itself.
  for (OCLBuffer *b : {&buffer, &empty}) ocl().clReleaseMemObject(b->mem);
}

TEST(OclEngineTest, ABuildErrorIsReportedAndTheProcessorTakesOver) {
  if (loadOpenCL() != 0) GTEST_SKIP() << "no OpenCL runtime";
  RecordingProgress log;
  // The replacement source must be in place before createDenoiser, which builds the kernel, and is
  // removed right after so that later tests get the embedded text again.
  setKernelSourceForTests("__kernel void denoiseRegion(__global float *p) { p[0] = undefined_name; }\n");
  std::unique_ptr<KUtils::Denoiser> broken(createDenoiser(1, "", nullptr, &log));
  setKernelSourceForTests(nullptr);
  EXPECT_EQ(broken->getEngineState(), 2);
  const std::string errors = log.textsAt(KUtils::LEVEL_ERROR);
  EXPECT_NE(errors.find("Failed finding OpenCL devices for KDenoise: [OCLDenoiseImpl::loadKernel] Device 0: "),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Error building OpenCL program (error -11, build status -2): "), std::string::npos) << errors;
  EXPECT_NE(errors.find("undefined_name"), std::string::npos) << errors;

  // Values run from 0.3 to 0.7 in steps of 0.1: pixel (1, 0) of component 0 gives 7 % 5 = 2, so
  // 0.5. Regions a and b are filled alike, so any difference after the passes comes from the
  // denoisers.
  auto colour = [](int x, int y, int c) { return 0.3f + 0.1f * ((x * 7 + y * 3 + c) % 5); };
  KUtils::KLRegionData a, b;
  makeTestRegion(a, 12, 9, {{2, 126, "RGB color", colour}});
  makeTestRegion(b, 12, 9, {{2, 126, "RGB color", colour}});
  DenoiseOptions o;
  o.newOutput = 1;
  o.threshold = 0.05f;
  o.radius = 3.0f;
  KUtils::ErrorChain err;
  broken->denoiseSingle(err, o, &a);
  EXPECT_FALSE(err.isError());
  std::unique_ptr<KUtils::Denoiser> processor(createDenoiser(0, "", nullptr, nullptr));
  processor->denoiseSingle(err, o, &b);
  // Compared exactly, not within a tolerance: the fallback must give the same floats as a denoiser
  // created for the processor.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) EXPECT_EQ(pixelOf(a, 126, x, y, 1), pixelOf(b, 126, x, y, 1));
  // With -abortOnOpenCLError the pass is refused and the colour stays.
  o.abortOnOpenCLError = 1;
  KUtils::KLRegionData c;
  makeTestRegion(c, 12, 9, {{2, 126, "RGB color", colour}});
  broken->denoiseSingle(err, o, &c);
  EXPECT_TRUE(err.isError());
  // (4 x 7 + 4 x 3 + 0) % 5 is 0, so the untouched pixel still holds 0.3.
  EXPECT_EQ(pixelOf(c, 126, 4, 4, 0), colour(4, 4, 0));
}

} // namespace
