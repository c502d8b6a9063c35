// Opening bitmap files with the bounded retry, and the small file helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/img_error.h"

namespace {

using bitmap_test::TempDir;

// Replaces the file system and the clock: open fails each time with openErrno, and sleepMs records
// the delay instead of waiting. SetUp does not reset openErrno, so a test that opens files sets it
// first.
struct Injected {
  static inline int opens = 0;
  static inline int openErrno = EINVAL;
  static inline uint32_t tick = 0;
  static inline std::vector<unsigned> sleeps;
  static FILE *open(const char *, const char *) {
    ++opens;
    tick += 337; // a clock that moves between attempts
    errno = openErrno;
    return nullptr;
  }
  static uint32_t tickCount() { return tick; }
  static void sleepMs(unsigned ms) { sleeps.push_back(ms); }
};

class RetryTest : public ::testing::Test {
protected:
  void SetUp() override {
    Injected::opens = 0;
    Injected::tick = 0;
    Injected::sleeps.clear();
    KUtils::BitmapOpenHooks hooks;
    hooks.open = Injected::open;
    hooks.tickCount = Injected::tickCount;
    hooks.sleepMs = Injected::sleepMs;
    KUtils::setBitmapOpenHooks(&hooks);
  }
  // Puts the real functions back, which the BitmapFile tests below need to open actual files.
  void TearDown() override { KUtils::setBitmapOpenHooks(nullptr); }
};

// The sleep follows the tenth attempt as well, hence ten sleeps and not nine.
TEST_F(RetryTest, InvalidArgumentIsTriedTenTimesWithASleepAfterEach) {
  Injected::openErrno = EINVAL;
  EXPECT_EQ(KUtils::openFileWithRetry("busy.png", "rb"), nullptr);
  EXPECT_EQ(Injected::opens, 10);
  ASSERT_EQ(Injected::sleeps.size(), 10u);
  // 304 and 5000 are the shortest and longest delays that DelayFollowsTheMillisecondClock pins
  // down.
  for (unsigned ms : Injected::sleeps) {
    EXPECT_GE(ms, 304u);
    EXPECT_LE(ms, 5000u);
  }
  KUtils::ErrorChain result;
  KUtils::reportOpenFailure(result, "LoadPNGFile");
  // 22 is the number of EINVAL.
  EXPECT_STREQ(result.getText().ptr(), "[LoadPNGFile] Failed to open file: 22 (0)");
  EXPECT_EQ(result.getCode(0), 1);

  // The readers report it under their own name.
  Injected::sleeps.clear();
  bitmap_test::TestImage image;
  IMGINFO info;
  result = LoadImageHeader("/", &info); // exists, so the loaders are asked
  EXPECT_EQ(result.getCode(0), 1);
  EXPECT_STREQ(result.getText().ptr(), "[detectImageTypeInternal] Failed to open file: 22 (0)");
  // Ten sleeps mean a single round of attempts, made by the detection step named in the text.
  EXPECT_EQ(Injected::sleeps.size(), 10u);
}

TEST_F(RetryTest, OtherFailuresGiveUpAtOnce) {
  Injected::openErrno = ENOENT;
  EXPECT_EQ(KUtils::openFileWithRetry("missing.png", "rb"), nullptr);
  EXPECT_EQ(Injected::opens, 1);
  EXPECT_TRUE(Injected::sleeps.empty());
  KUtils::ErrorChain result;
  KUtils::reportOpenFailure(result, "LoadJPGFile");
  EXPECT_STREQ(result.getText().ptr(), "[LoadJPGFile] Failed to open file: 2 (0)");
}

// The three results fit 5000 - 4.7 x (tick mod 1000), cut to a whole number: 12999 leaves 999, and
// 5000 - 4695.3 = 304.7 gives 304.
TEST_F(RetryTest, DelayFollowsTheMillisecondClock) {
  Injected::tick = 7000;
  EXPECT_EQ(KUtils::retryDelayMs(), 5000u);
  Injected::tick = 12999;
  EXPECT_EQ(KUtils::retryDelayMs(), 304u);
  Injected::tick = 500;
  EXPECT_EQ(KUtils::retryDelayMs(), 2650u);
}

TEST(BitmapFile, RealOpenAndBigEndianNumbers) {
  TempDir dir;
  const std::string name = dir / "be.bin";
  FILE *f = KUtils::openFileWithRetry(name.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Only the low byte of 0x1AB is expected in the file. The 32-bit value below has its top bit
  // set, so reading it back also shows that no sign creeps in.
  KUtils::writeByte(f, 0x1AB);
  KUtils::writeBE16(f, 0x1234);
  KUtils::writeBE32(f, int(0x89ABCDEFu));
  std::fclose(f);
  EXPECT_EQ(files_test::readFile(name), std::string("\xAB\x12\x34\x89\xAB\xCD\xEF", 7));
  f = KUtils::openFileWithRetry(name.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(KUtils::readByte(f), 0xAB);
  EXPECT_EQ(KUtils::readBE16(f), 0x1234);
  EXPECT_EQ(KUtils::readBE32(f), 0x89ABCDEFu);
  std::fclose(f);
  // Cleared so that the ENOENT below can only come from this call.
  errno = 0;
  EXPECT_EQ(KUtils::openFileWithRetry((dir / "none").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// The limit is on the area, 16384 x 16384 = 2^28 pixels, and not on a side: a single row of 2^28
// passes, while one more column of 16384 fails.
TEST(BitmapFile, SizeLimits) {
  EXPECT_TRUE(KUtils::isBitmapSizeValid(1, 1));
  EXPECT_TRUE(KUtils::isBitmapSizeValid(16384, 16384));
  EXPECT_TRUE(KUtils::isBitmapSizeValid(int64_t(1) << 28, 1));
  EXPECT_FALSE(KUtils::isBitmapSizeValid(16385, 16384));
  EXPECT_FALSE(KUtils::isBitmapSizeValid(0, 10));
  EXPECT_FALSE(KUtils::isBitmapSizeValid(10, -1));
  // In 32 bits this product would wrap to 1 and look valid, so the area has to be computed wider.
  EXPECT_FALSE(KUtils::isBitmapSizeValid(0x7FFFFFFF, 0x7FFFFFFF));
  EXPECT_STREQ(KUtils::getImgErrorText(9), "unknown error");
}

} // namespace
