// The files of a -separateFiles conversion are put in place as one set: when a later file
// cannot take its place, the files already put in place get their old content back, and a
// file that had none is removed again.

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tools/klimg2exr/converter_settings.h"
#include "tools/klimg2exr/exr_converter_output.h"
#include "tools/klimg2exr/klimg_callback.h"
#include "tools/klimg2exr/output_set.h"
#include "utils/file_replacement.h"
#include "utils/tests/files_test_support.h"
#include "utils/tests/replaced_operator_new.h"

// The allocation that fails (counted from when failAt is set; 0: none).
static long failAt = 0;
static long allocations = 0;
bool testAllocationFails(size_t, bool) { return failAt > 0 && ++allocations == failAt; }

using namespace Klimg2Exr;
using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;

namespace {

// A completed output of the one channel of a 4 x 4 image, waiting for its commit.
std::unique_ptr<ExrConverterOutput> completedOutput(KLImgCallback &image, const std::string &name) {
  auto out = std::make_unique<ExrConverterOutput>(false, 0, name.c_str(), 0, 0, 3, 3, &image);
  out->startPart();
  out->writeBand(0);
  out->complete();
  EXPECT_EQ(out->error, ExrConverterOutput::kOk) << out->reason;
  return out;
}

// A 4 x 4 image of one depth channel, with the settings reset.
bool depthImage(KLImgCallback &image) {
  resetSettings();
  return image.resolution(4, 4, 1.0f) && image.channelCount(1) && image.channelInfo(0, 1, 117, "Z");
}

// The completed outputs of names, and the set of them that is committed.
struct CompletedSet {
  CompletedSet(KLImgCallback &image, const std::vector<std::string> &names) {
    for (const std::string &name : names) {
      outputs.push_back(completedOutput(image, name));
      set.push_back(outputs.back().get());
    }
  }
  std::vector<std::unique_ptr<ExrConverterOutput>> outputs;
  std::vector<ExrConverterOutput *> set;
};

TEST(OutputSet, ALaterFileThatCannotTakeItsPlacePutsTheEarlierOnesBack) {
  KLImgCallback image;
  ASSERT_TRUE(depthImage(image));
  // Every position of the failing file: the files before it are put back, those after it
  // never touched.
  for (size_t failing = 0; failing < 3; ++failing) {
    SCOPED_TRACE("failing file " + std::to_string(failing));
    TempDir dir;
    // The first file had no old content; the others had.
    const std::vector<std::string> names = {dir.path() + "/new.exr", dir.path() + "/old1.exr",
                                            dir.path() + "/old2.exr"};
    writeFile(names[1], "old one");
    writeFile(names[2], "old two");
    // A file with a second name is written in place, and put back in place too.
    ASSERT_EQ(link(names[1].c_str(), (dir.path() + "/second-name.exr").c_str()), 0);
    CompletedSet made(image, names);
    std::vector<std::unique_ptr<ExrConverterOutput>> &outputs = made.outputs;
    const std::vector<ExrConverterOutput *> &set = made.set;
    // Its completed file gone, the output cannot be put in place.
    ASSERT_NE(set[failing]->fileReplacement(), nullptr);
    ASSERT_EQ(unlink(set[failing]->fileReplacement()->temporary().c_str()), 0);
    std::string failedName;
    EXPECT_EQ(commitOutputSet(set, dir.path() + "/set.journal", &failedName), ENOENT);
    EXPECT_EQ(failedName, names[failing]);
    EXPECT_EQ(access(names[0].c_str(), F_OK), -1);
    EXPECT_EQ(readFile(names[1]), "old one");
    EXPECT_EQ(readFile(names[2]), "old two");
    EXPECT_EQ(readFile(dir.path() + "/second-name.exr"), "old one");
    // Nothing of the save is left beside the files once its outputs are gone.
    outputs.clear();
    const std::set<std::string> left = files_test::folderNames(dir.path());
    EXPECT_EQ(left, (std::set<std::string>{"old1.exr", "old2.exr", "second-name.exr"}));
  }
  // A file that cannot take its place only once the others are in place: a file with a
  // second name was written in place, and its old content goes back under both names.
  {
    TempDir dir;
    const std::vector<std::string> names = {dir.path() + "/linked.exr", dir.path() + "/later.exr"};
    writeFile(names[0], "old linked");
    writeFile(names[1], "old later");
    ASSERT_EQ(link(names[0].c_str(), (dir.path() + "/second-name.exr").c_str()), 0);
    CompletedSet made(image, names);
    std::vector<std::unique_ptr<ExrConverterOutput>> &outputs = made.outputs;
    const std::vector<ExrConverterOutput *> &set = made.set;
    for (ExrConverterOutput *out : set) ASSERT_EQ(out->seal(), 0);
    // Sealed, the later output's file is gone: its rename fails after the first is in place.
    // Without a journal (a folder that takes none), as a journal would name the missing file
    // before the first rename; the putting back is the same either way.
    ASSERT_EQ(unlink(set[1]->fileReplacement()->temporary().c_str()), 0);
    std::string failedName;
    EXPECT_NE(commitOutputSet(set, std::string(), &failedName), 0);
    EXPECT_EQ(failedName, names[1]);
    EXPECT_EQ(readFile(names[0]), "old linked");
    EXPECT_EQ(readFile(dir.path() + "/second-name.exr"), "old linked");
    EXPECT_EQ(readFile(names[1]), "old later");
    outputs.clear();
    EXPECT_EQ(files_test::folderNames(dir.path()),
              (std::set<std::string>{"later.exr", "linked.exr", "second-name.exr"}));
  }
  // Nothing failing, the whole set takes the place of the old files.
  TempDir dir;
  const std::string name = dir.path() + "/old.exr";
  writeFile(name, "old");
  std::unique_ptr<ExrConverterOutput> out = completedOutput(image, name);
  EXPECT_EQ(commitOutputSet({out.get()}, dir.path() + "/set.journal", nullptr), 0);
  EXPECT_EQ(readFile(name).compare(0, 4, "\x76\x2f\x31\x01"), 0);
}

// Running out of memory anywhere on the way to the set's first rename (keeping the old
// files aside, the journal and its name) fails the commit (ENOMEM) and leaves the old
// files as they were and nothing beside them, not the old files kept aside or a journal.
TEST(OutputSet, RunningOutOfMemoryBeforeTheSetIsPutInPlaceKeepsTheOldFiles) {
  KLImgCallback image;
  ASSERT_TRUE(depthImage(image));
  bool committed = false;
  for (long failing = 1; !committed && failing < 2000; ++failing) {
    SCOPED_TRACE("failing allocation " + std::to_string(failing));
    TempDir dir;
    const std::vector<std::string> names = {dir.path() + "/a.exr", dir.path() + "/b.exr"};
    writeFile(names[0], "old a");
    writeFile(names[1], "old b");
    CompletedSet made(image, names);
    for (ExrConverterOutput *out : made.set) ASSERT_EQ(out->seal(), 0);
    allocations = 0;
    failAt = failing;
    // Before anything is made, the exception itself may leave (the program reports it).
    int rc = 0;
    try {
      rc = commitOutputSet(made.set, dir.path() + "/set.journal", nullptr);
    } catch (const std::bad_alloc &) {
      rc = ENOMEM;
    }
    failAt = 0;
    if (rc == 0) {
      // The failing allocation came after the last one: the whole set is in place.
      committed = true;
      EXPECT_EQ(readFile(names[0]).compare(0, 4, "\x76\x2f\x31\x01"), 0);
      continue;
    }
    EXPECT_EQ(rc, ENOMEM);
    EXPECT_EQ(readFile(names[0]), "old a");
    EXPECT_EQ(readFile(names[1]), "old b");
    made.outputs.clear();
    EXPECT_EQ(files_test::folderNames(dir.path()), (std::set<std::string>{"a.exr", "b.exr"}));
  }
  EXPECT_TRUE(committed);
}

} // namespace
