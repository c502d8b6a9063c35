// The correction batch with several workers at once: each worker corrects its
// photos row by row while its writer takes the rows, keeping its rows and the
// lens's reach from one photo to the next, the workers sharing the working out
// of the reach; the files are those one worker writes alone.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "tools/lenscal/batch_correction.h"
#include "tools/lenscal/tests/gradient_image.h"
#include "utils/scratch_folder.h"

namespace {

std::string tempFolder() {
  std::string dir = KUtils::scratchPattern("lenscal-batch-threads");
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

std::string contents(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DistortionProfile strongLens() {
  DistortionProfile p;
  CalibrationEntry e;
  e.k0 = 1.1;
  e.k1 = -0.15;
  e.k2 = 0.04;
  e.squeeze = 1.02;
  e.focalLength = 50;
  e.flags = CalibrationEntry::kFitted;
  p.append(e);
  return p;
}

// Runs a batch over the images into out; true when every image was done
// without an error.
bool runBatch(int threads, int quality, const std::string &out, const std::vector<std::string> &images) {
  const OutputFormats formats = buildOutputFormats();
  BatchCorrection batch(&formats, threads);
  batch.settings.num_threads = threads;
  batch.settings.quality = quality;
  batch.outputDir = KUtils::CharString(out.c_str());
  batch.entries = strongLens();
  for (const std::string &i : images) batch.images.append(KUtils::CharString(i.c_str()));
  mkdir(out.c_str(), 0755);
  batch.run();
  return batch.finished == 1 && batch.doneImages == static_cast<int>(images.size()) && batch.errorTexts.count() == 0;
}

TEST(BatchCorrectionThreads, SeveralWorkersWriteWhatOneWrites) {
  const std::string dir = tempFolder();
  std::vector<std::string> images;
  // Two sizes, so that workers meet a size change between photos too, and
  // workers that need the reach of one size help work it out while others
  // wait for theirs; the taller size has many chunks of rows to share.
  for (int i = 0; i < 6; ++i) {
    images.push_back(dir + "/photo" + std::to_string(i) + ".png");
    lenscal_test::writeGradientImage(images.back(), i % 3 ? 120 : 97, i % 3 ? 80 : 400, 0.1f * i);
  }
  for (const int quality : {0, 1}) {
    const std::string one = dir + "/one" + std::to_string(quality);
    ASSERT_TRUE(runBatch(1, quality, one, images));
    for (const int threads : {3, 6}) {
      const std::string many = dir + "/many" + std::to_string(quality) + "_" + std::to_string(threads);
      ASSERT_TRUE(runBatch(threads, quality, many, images));
      for (int i = 0; i < 6; ++i) {
        const std::string name = "/photo" + std::to_string(i) + "_UnDistorted.png";
        const std::string alone = contents(one + name);
        EXPECT_FALSE(alone.empty()) << name;
        EXPECT_EQ(contents(many + name), alone) << name << " quality " << quality << " threads " << threads;
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(BatchCorrectionThreads, InputsOfOneOutputNameAreNamedInListOrder) {
  // Three inputs named alike in three folders: their outputs are
  // photo_UnDistorted.png, then _000 and _001. The first input is the
  // largest, so that its worker is the last to come to the naming; the names
  // still go by the list, as with one worker.
  const std::string dir = tempFolder();
  std::vector<std::string> images;
  const int sizes[3][2] = {{900, 600}, {40, 30}, {64, 20}};
  for (int i = 0; i < 3; ++i) {
    const std::string folder = dir + "/in" + std::to_string(i);
    mkdir(folder.c_str(), 0755);
    images.push_back(folder + "/photo.png");
    lenscal_test::writeGradientImage(images.back(), sizes[i][0], sizes[i][1], 0.2f * i);
  }
  const std::string one = dir + "/one";
  ASSERT_TRUE(runBatch(1, 1, one, images));
  for (const int threads : {2, 3}) {
    const std::string many = dir + "/many" + std::to_string(threads);
    ASSERT_TRUE(runBatch(threads, 1, many, images));
    for (const char *name : {"/photo_UnDistorted.png", "/photo_UnDistorted_000.png", "/photo_UnDistorted_001.png"}) {
      const std::string alone = contents(one + name);
      EXPECT_FALSE(alone.empty()) << name;
      EXPECT_EQ(contents(many + name), alone) << name << " threads " << threads;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(BatchCorrectionThreads, AnImageWaitsOnlyForEarlierImagesOfItsOutputName) {
  // The second input has a name of its own: it takes it at once, while the first has not
  // taken its own yet (before, it waited for the decoding of every photo before it). The
  // third shares the first one's name and has its turn once the first ended its own.
  const OutputFormats formats = buildOutputFormats();
  BatchCorrection batch(&formats, 3);
  batch.settings.output_format = 0;
  for (const char *name : {"in0/photo.png", "in1/other.png", "in2/photo.png"})
    batch.images.append(KUtils::CharString(name));
  batch.beginNamingTurns();
  batch.awaitNamingTurn(1);
  std::atomic<bool> turned{false};
  std::thread third([&] {
    batch.awaitNamingTurn(2);
    turned = true;
  });
  batch.endNamingTurn(1);
  batch.endNamingTurn(0);
  third.join();
  EXPECT_TRUE(turned);
}

} // namespace
