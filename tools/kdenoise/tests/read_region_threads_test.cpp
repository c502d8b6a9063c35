// The multi-threaded render-image reader fills a region from several workers
// at once, one lock per channel: one worker and eight give the same region,
// and a bucket stored twice ends with its later copy.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "imagefiles/region_data.h"
#include "imagefiles/ri_file_mt.h"
#include "tools/kdenoise/read_region_data_cb.h"
#include "tools/kdenoise/tests/region_file_support.h"

namespace {

std::vector<unsigned char> readWith(const std::string &path, int workers) {
  KUtils::KLRegionData region;
  RIFileMT reader(nullptr, workers);
  EXPECT_FALSE(reader.Open(path.c_str(), nullptr).isError());
  ReadRegionDataCb callback(&region, nullptr, nullptr, nullptr);
  EXPECT_EQ(reader.readTags(&callback), 0);
  reader.Close();
  EXPECT_EQ(region.getNumChannels(), 8);
  for (int i = 0; i < region.getNumChannels(); ++i) EXPECT_TRUE(region.hasPixels(*region.channel(i))) << i;
  return regionBytes(region);
}

TEST(ReadRegionThreadsTest, OneAndEightWorkersGiveTheSameRegion) {
  const std::string dir = tempFolder();
  const std::string path = dir + "/buckets.klimg";
  ASSERT_TRUE(writeBucketImage(path, 97, 61, 16));
  const std::vector<unsigned char> one = readWith(path, 1);
  for (int run = 0; run < 3; ++run) EXPECT_TRUE(readWith(path, 8) == one) << run;
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(ReadRegionThreadsTest, ABucketStoredTwiceEndsWithItsLaterCopy) {
  const std::string dir = tempFolder();
  const std::string once = dir + "/once.klimg", twice = dir + "/twice.klimg";
  ASSERT_TRUE(writeBucketImage(once, 97, 61, 16));
  ASSERT_TRUE(writeBucketImage(twice, 97, 61, 16, 0, true));
  const std::vector<unsigned char> expected = readWith(once, 1);
  EXPECT_TRUE(readWith(twice, 1) == expected);
  for (int run = 0; run < 3; ++run) EXPECT_TRUE(readWith(twice, 8) == expected) << run;
  std::remove(once.c_str());
  std::remove(twice.c_str());
  rmdir(dir.c_str());
}

} // namespace
