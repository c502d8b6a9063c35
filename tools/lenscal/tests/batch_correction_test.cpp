// The correction batch: each image once, names, refusals, the choices for
// images without EXIF focal length, cancel, and the sound forms of the
// engine's faults (atomic name reservation, empty lists, missing folders,
// Linux name rules). Also the focal-length file.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/lenscal/batch_correction.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/tests/gradient_image.h"
#include "utils/file_replacement.h"
#include "utils/tests/files_test_support.h"
#include "utils/scratch_folder.h"

namespace {

std::string tempFolder() {
  std::string dir = KUtils::scratchPattern("lenscal-batch");
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A small smooth image written as PNG through the image writer.
void writeImage(const std::string &path, int w = 64, int h = 48) { lenscal_test::writeGradientImage(path, w, h, 0.5f); }

DistortionProfile oneEntry() {
  DistortionProfile p;
  CalibrationEntry e;
  e.k0 = 0.97;
  e.k1 = 0.06;
  e.focalLength = 50;
  e.flags = CalibrationEntry::kFitted;
  p.append(e);
  return p;
}

struct Batch {
  OutputFormats formats = buildOutputFormats();
  std::unique_ptr<BatchCorrection> batch;
  Batch(int threads, const std::string &out, const std::vector<std::string> &images) {
    batch = std::make_unique<BatchCorrection>(&formats, threads);
    batch->settings.num_threads = threads;
    batch->outputDir = KUtils::CharString(out.c_str());
    batch->entries = oneEntry();
    for (const std::string &i : images) batch->images.append(KUtils::CharString(i.c_str()));
  }
};

// The writer's formats are named by their whole extension list: a known one is there
// and its index is valid; one name of a list ("tif" of "tif;tiff"), a part of a name or an unknown one is not.
TEST(BatchCorrection, TheWriterKnowsItsFormatsByExtension) {
  ImageWriterWrapper writer;
  for (const char *known : {"png", "tif;tiff", "exr"}) {
    EXPECT_TRUE(writer.hasFormat(known)) << known;
    EXPECT_TRUE(writer.isFormatIndexValid(writer.findFormat(known))) << known;
  }
  EXPECT_NE(writer.findFormat("png"), writer.findFormat("tif;tiff"));
  for (const char *unknown : {"", "pn", "tif", "PNG ", "nosuch"}) {
    EXPECT_FALSE(writer.hasFormat(unknown)) << unknown;
    EXPECT_EQ(writer.findFormat(unknown), -1) << unknown;
  }
}

TEST(BatchCorrection, TwoThreadsThreeImagesEachOnce) {
  const std::string dir = tempFolder();
  std::vector<std::string> images;
  for (const char *name : {"a", "b", "c"}) {
    images.push_back(dir + "/" + name + ".png");
    writeImage(images.back());
  }
  mkdir((dir + "/out").c_str(), 0755);
  Batch b(2, dir + "/out", images);
  b.batch->run();
  EXPECT_EQ(b.batch->finished, 1);
  EXPECT_EQ(b.batch->aborted, 0);
  EXPECT_EQ(b.batch->doneImages, 3);
  EXPECT_EQ(b.batch->errorTexts.count(), 0);
  EXPECT_EQ(b.batch->progress(), 1.0f);
  for (const char *name : {"a", "b", "c"}) {
    EXPECT_TRUE(exists(dir + "/out/" + name + "_UnDistorted.png")) << name;
    EXPECT_FALSE(exists(dir + "/out/" + std::string(name) + "_UnDistorted_000.png")) << name;
  }
  std::system(("rm -rf " + dir).c_str());
}

// A write that failed for want of room on the disk stops the batch: every image after it would
// fail the same way (955 of 1,000 did), so the first such failure is the one told, and what the
// other workers still report is dropped. Other failures are each recorded, and the batch goes on.
TEST(BatchCorrection, AFullDiskStopsTheBatchWithOneFailure) {
  OutputFormats formats = buildOutputFormats();
  BatchCorrection batch(&formats, 2);
  const std::string unreadable = std::string("Could not read \"a.jpg\": ") + std::strerror(EACCES);
  batch.recordFailure(0, KUtils::ErrorChain(nullptr, 7, "%s", unreadable.c_str()));
  EXPECT_EQ(batch.aborted, 0);
  EXPECT_EQ(batch.outOfSpace, 0);
  for (const int reason : {ENOSPC, EDQUOT}) {
    batch.outOfSpace = 0;
    batch.aborted = 0;
    batch.errorTexts.setCount(1);
    batch.failedImages.setCount(1);
    const std::string full = std::string("Could not write \"out/b.jpg\": ") + std::strerror(reason);
    batch.recordFailure(1, KUtils::ErrorChain(nullptr, 7, "%s", full.c_str()));
    batch.recordFailure(2, KUtils::ErrorChain(nullptr, 7, "%s", full.c_str()));
    EXPECT_EQ(batch.aborted, 1) << reason;
    EXPECT_EQ(batch.outOfSpace, 1) << reason;
    ASSERT_EQ(batch.errorTexts.count(), 2) << reason;
    EXPECT_EQ(batch.failedImages[1], 1);
    EXPECT_EQ(std::string(batch.errorTexts[1].ptr()), full);
  }
}

// A failure to write into the output folder (its permissions changed during the batch, as they
// do for a user other than root) stops the batch the same way: the folder's failure is the
// last one told. An image's own failure (a photo it may not read) does not.
TEST(BatchCorrection, AnOutputFolderNoLongerWritableStopsTheBatch) {
  OutputFormats formats = buildOutputFormats();
  BatchCorrection batch(&formats, 2);
  batch.recordFailure(0, KUtils::ErrorChain(nullptr, 7, "Cannot read \"a.jpg\": %s", std::strerror(EACCES)));
  EXPECT_EQ(batch.aborted, 0);
  const KUtils::ErrorChain folder =
      makeLensError("generateProcessedFilename", kLensFolderNotWritable, "/out", std::strerror(EACCES));
  batch.recordFailure(1, folder);
  batch.recordFailure(2, folder);
  EXPECT_EQ(batch.aborted, 1);
  EXPECT_EQ(batch.folderUnwritable, 1);
  EXPECT_EQ(batch.outOfSpace, 0);
  ASSERT_EQ(batch.errorTexts.count(), 2);
  EXPECT_EQ(batch.failedImages[1], 1);
}

// What the full-disk message counts as written (images done less those failed) holds an image
// that another worker finished whole after the disk was found full: it is on the disk.
TEST(BatchCorrection, AnImageWrittenWholeAfterTheDiskFilledIsCounted) {
  OutputFormats formats = buildOutputFormats();
  BatchCorrection batch(&formats, 3);
  const std::string full = std::string("Could not write \"out/a.jpg\": ") + std::strerror(ENOSPC);
  EXPECT_FALSE(batch.endImage(0, 0, KUtils::ErrorChain(nullptr, 7, "%s", full.c_str()))); // stops the batch
  EXPECT_FALSE(batch.endImage(1, 1, KUtils::ErrorChain()));                               // written whole
  EXPECT_FALSE(batch.endImage(2, 2, KUtils::ErrorChain(nullptr, 7, "%s", full.c_str()))); // dropped
  EXPECT_EQ(batch.errorTexts.count(), 1);
  EXPECT_EQ(batch.failedImages[0], 0);
  EXPECT_EQ(batch.doneImages.load() - batch.errorTexts.count(), 1);
  // Until then each image is counted and the worker goes on.
  BatchCorrection running(&formats, 1);
  EXPECT_TRUE(running.endImage(0, 0, KUtils::ErrorChain()));
  EXPECT_TRUE(running.endImage(0, 1, KUtils::ErrorChain(nullptr, 7, "%s", "Could not read \"b.jpg\": denied")));
  EXPECT_EQ(running.doneImages.load(), 2);
  EXPECT_EQ(running.errorTexts.count(), 1);
}

// A save whose output folder lost its write permission after the image's temporary was made
// leaves the temporary, which the folder does not let go either; the batch's end removes it
// once the folder lets it, though the batch saves nothing more. Run as nobody under root,
// which no permission stops.
TEST(BatchCorrection, TheEndOfTheBatchRemovesATemporaryAFolderRefusedToLetGo) {
  const std::string dir = tempFolder();
  chmod(dir.c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(files_test::runUnprivileged([&] {
              std::string temporary;
              {
                KUtils::FileReplacement save;
                FILE *f = save.openFile((dir + "/a_UnDistorted.jpg").c_str(), nullptr, true);
                if (!f) return 1;
                temporary = save.temporary();
                chmod(dir.c_str(), 0555);
                if (save.commit() != EACCES || !exists(temporary)) return 2;
                chmod(dir.c_str(), 0755);
              }
              Batch b(1, dir, {});
              b.batch->run();
              return exists(temporary) ? 3 : 0;
            }),
            0);
  EXPECT_EQ(files_test::folderNames(dir), std::set<std::string>());
  rmdir(dir.c_str());
}

TEST(BatchCorrection, OutputNamesSuffixesCountersAndTheirLimits) {
  const std::string dir = tempFolder();
  DistortionSettings s;
  std::string out;
  s.direction = 1;
  ASSERT_FALSE(generateProcessedFilename("/x/photo.jpg", dir.c_str(), s, out, "png").isError());
  EXPECT_EQ(out, dir + "/photo_UnDistorted.png");
  // Claimed for this process only: no file under the name until its image is whole, so a
  // process killed before that leaves nothing there for the next run to step around.
  EXPECT_FALSE(exists(out));
  ASSERT_FALSE(generateProcessedFilename("/x/photo.jpg", dir.c_str(), s, out, "png").isError());
  EXPECT_EQ(out, dir + "/photo_UnDistorted_000.png");
  ASSERT_FALSE(generateProcessedFilename("/x/photo.jpg", dir.c_str(), s, out, "png").isError());
  EXPECT_EQ(out, dir + "/photo_UnDistorted_001.png");
  s.direction = 0;
  ASSERT_FALSE(generateProcessedFilename("/x/photo.jpg", (dir + "/").c_str(), s, out, false, "png").isError());
  EXPECT_EQ(out, dir + "/photo_Distorted.jpg"); // the input's own extension
  s.distortionMap = 1;
  ASSERT_FALSE(generateProcessedFilename("photo.tif", dir.c_str(), s, out, "exr").isError());
  EXPECT_EQ(out, dir + "/photo_DistortionMap.exr"); // whatever the direction
  s.direction = 1;
  s.distortionMap = 0;
  for (int i = 2; i <= 998; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/photo_UnDistorted_%03d.png", i);
    std::ofstream(dir + name) << "";
  }
  const KUtils::ErrorChain full = generateProcessedFilename("photo.jpg", dir.c_str(), s, out, "png");
  EXPECT_EQ(full.getCode(0), 25);
  EXPECT_NE(std::string(full.getText().ptr()).find("photo_UnDistorted_998"), std::string::npos) << full.getText().ptr();
  // A missing folder is refused without asking anybody (a worker cannot ask).
  const KUtils::ErrorChain gone = generateProcessedFilename("photo.jpg", (dir + "/gone").c_str(), s, out, "png");
  EXPECT_EQ(gone.getCode(0), kLensFolderNotWritable);
  EXPECT_NE(std::string(gone.getText().ptr()).find("/gone\": " + std::string(std::strerror(ENOENT))), std::string::npos)
      << gone.getText().ptr();
  // A folder that takes no new file is refused with the system's reason.
  mkdir((dir + "/closed").c_str(), 0755);
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(files_test::runUnprivileged([&] {
              const KUtils::ErrorChain closed =
                  generateProcessedFilename("photo.jpg", (dir + "/closed").c_str(), s, out, "png");
              const std::string text = closed.getText().ptr();
              return closed.getCode(0) == kLensFolderNotWritable &&
                             text.find("Cannot write into the output folder \"" + dir +
                                       "/closed\": Permission denied") != std::string::npos
                         ? 0
                         : 1;
            }),
            0);
  // Names Linux cannot take.
  EXPECT_EQ(generateProcessedFilename((std::string(256, 'n') + ".jpg").c_str(), dir.c_str(), s, out, "png").getCode(0),
            26);
  EXPECT_EQ(generateProcessedFilename("a\nb.jpg", dir.c_str(), s, out, "png").getCode(0), 26);
  EXPECT_TRUE(isBadOutputPath(""));
  EXPECT_TRUE(isBadOutputPath("/" + std::string(4095, 'a')));
  EXPECT_TRUE(isBadOutputPath(std::string("a\rb")));
  EXPECT_TRUE(isBadOutputPath(std::string("a\0b", 3)));
  EXPECT_FALSE(isBadOutputPath("/tmp/" + std::string(255, 'a')));
  std::system(("rm -rf " + dir).c_str());
}

TEST(BatchCorrection, NamesAreReservedAtomicallyAcrossWorkers) {
  // Eight workers whose inputs share a base name (a.jpg, a.png, two folders)
  // ask for names at once: every one gets its own.
  const std::string dir = tempFolder();
  std::vector<std::string> names(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      DistortionSettings s;
      for (int i = 0; i < 8; ++i) {
        const std::string input = (t % 2 ? "/one/a.jpg" : "/two/a.png");
        EXPECT_FALSE(generateProcessedFilename(input.c_str(), dir.c_str(), s, names[t * 8 + i], "tif").isError());
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 64u);
  std::system(("rm -rf " + dir).c_str());
}

TEST(BatchCorrection, RefusalsSkipsAndTheFocalLengthFileCodes) {
  const std::string dir = tempFolder();
  const std::string png = dir + "/plain.png";
  writeImage(png);
  Batch b(1, dir, {png});
  WorkerCallback worker(b.batch.get(), 0);
  // Keep-format output of a Photoshop file: refused before the file is read.
  const KUtils::ErrorChain psd = worker.doSingleImage((dir + "/missing.PSD").c_str());
  EXPECT_EQ(psd.getCode(0), 22);
  EXPECT_NE(std::string(psd.getText().ptr()).find("Photoshop (*.psd) is not supported for writing"), std::string::npos)
      << psd.getText().ptr();
  // No EXIF and focal lengths matter: with skip chosen, the starter leaves the image out and
  // names it (addImages); one that reaches a worker all the same fails with the reason, and
  // nothing is written.
  b.batch->needsFocal = true;
  EXPECT_EQ(worker.doSingleImage(png.c_str()).getCode(0), kLensNoFocalLength);
  EXPECT_FALSE(exists(dir + "/plain_UnDistorted.png"));
  {
    Batch skip(1, dir, {});
    skip.batch->needsFocal = true;
    skip.batch->noExifNames = {png};
    skip.batch->addImages({dir + "/other.png", png});
    ASSERT_EQ(skip.batch->images.count(), 1);
    EXPECT_STREQ(skip.batch->images[0].ptr(), (dir + "/other.png").c_str());
    EXPECT_EQ(skip.batch->leftOut, std::vector<std::string>{png});
    // Any other choice gives the image a focal length: it stays in the batch.
    Batch assumed(1, dir, {});
    assumed.batch->needsFocal = true;
    assumed.batch->noExifNames = {png};
    assumed.batch->noExifChoice.mode = 2;
    assumed.batch->addImages({png});
    EXPECT_EQ(assumed.batch->images.count(), 1);
    EXPECT_TRUE(assumed.batch->leftOut.empty());
  }
  // From a focal-length file: the image must be listed, and have a focal length.
  b.batch->noExifChoice.mode = 3;
  EXPECT_EQ(worker.doSingleImage(png.c_str()).getCode(0), 16);
  b.batch->noExifNames = {dir + "/other.png", png};
  EXPECT_EQ(worker.doSingleImage(png.c_str()).getCode(0), 17);
  NoExifFocal f;
  f.nameIndex = 1;
  f.focalLength = 50;
  b.batch->focalMap.append(f);
  EXPECT_FALSE(worker.doSingleImage(png.c_str()).isError());
  EXPECT_TRUE(exists(dir + "/plain_UnDistorted.png"));
  // An assumed focal length; a fixed output format.
  b.batch->noExifChoice.mode = 2;
  b.batch->noExifChoice.focalLength = 35;
  b.batch->settings.output_format = 9; // the ninth writable format: TIFF
  EXPECT_FALSE(worker.doSingleImage(png.c_str()).isError());
  EXPECT_TRUE(exists(dir + "/plain_UnDistorted.tif"));
  std::system(("rm -rf " + dir).c_str());
}

TEST(BatchCorrection, EmptyListsCancelsAndMissingFolders) {
  const std::string dir = tempFolder();
  {
    Batch empty(4, dir, {});
    EXPECT_EQ(empty.batch->progress(), 1.0f); // no division by zero
    empty.batch->run();
    EXPECT_EQ(empty.batch->finished, 1);
    EXPECT_EQ(empty.batch->doneImages, 0);
    EXPECT_EQ(empty.batch->errorTexts.count(), 0);
  }
  const std::string png = dir + "/p.png";
  writeImage(png, 400, 300);
  {
    Batch cancelled(2, dir, {png, png, png});
    cancelled.batch->aborted = 1; // as the progress dialog's Cancel does
    cancelled.batch->run();
    EXPECT_EQ(cancelled.batch->finished, 1);
    EXPECT_EQ(cancelled.batch->errorTexts.count(), 0);
    EXPECT_EQ(cancelled.batch->doneImages, 0);
  }
  {
    // No thread pool: aborted and finished, nothing done, nothing to report.
    Batch noPool(2, dir, {png, png});
    noPool.batch->makeThreadManager = []() -> KUtils::ThreadManager * { return nullptr; };
    noPool.batch->run();
    EXPECT_EQ(noPool.batch->aborted, 1);
    EXPECT_EQ(noPool.batch->finished, 1);
    EXPECT_EQ(noPool.batch->doneImages, 0);
    EXPECT_EQ(noPool.batch->errorTexts.count(), 0);
    EXPECT_FALSE(exists(dir + "/p_UnDistorted.png"));
  }
  {
    // The output folder is gone: nobody is asked, and the batch stops at the first image with
    // the folder and the reason (every image failed on it, each with the same words).
    Batch gone(2, dir + "/removed", {png, png, png, png});
    gone.batch->run();
    ASSERT_EQ(gone.batch->errorTexts.count(), 1);
    const std::string told = gone.batch->errorTexts[0].ptr();
    EXPECT_NE(told.find("Cannot write into the output folder \"" + dir + "/removed\": " + std::strerror(ENOENT)),
              std::string::npos)
        << told;
    EXPECT_EQ(gone.batch->folderUnwritable, 1);
    EXPECT_EQ(gone.batch->aborted, 1);
    EXPECT_LT(gone.batch->doneImages, 4);
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(FocalLengthFile, Table) {
  const std::vector<std::string> names = {"/photos/a.jpg", "/photos/b.jpg", "/other/a.jpg"};
  struct Case {
    const char *text;
    bool ok;
    const char *message;
    std::vector<std::pair<int, float>> focals;
  } cases[] = {
      {"\"/photos/a.jpg\" 24\n\"b.jpg\" 35.5\n\"a.jpg\" 50\n", true, "", {{0, 24}, {1, 35.5f}, {2, 50}}},
      // The bare name matches the first unmatched image of that name, so it takes two lines.
      {"\"a.jpg\" 24\n\"a.jpg\" 28\n\"b.jpg\" 35\n", true, "", {{0, 24}, {2, 28}, {1, 35}}},
      // Case-sensitive; lines for unknown names and a third "a.jpg" are ignored.
      {"\"A.jpg\" 24\n\"a.jpg\" 24\n\"a.jpg\" 28\n\"a.jpg\" 99\n\"zzz\" 1\n",
       false,
       "Insufficient data in file. There are 3 unknown images,\nbut only data for 2 of them is present",
       {{0, 24}, {2, 28}}},
      {"\"a.jpg\" 24\n\n\"b.jpg\" 35\n", false, "Bad syntax on line 2", {{0, 24}}},
      {"a.jpg 24\n", false, "Bad syntax on line 1", {}},
      {"\"a.jpg 24\n", false, "Bad syntax on line 1", {}},
      {"\"a.jpg\" 0\n", false, "Bad syntax on line 1", {}},
      {"\"a.jpg\" 1e6\n", false, "Bad syntax on line 1", {}},
      {"\"a.jpg\" 999999.9mm and more\n\"b.jpg\"35\n\"a.jpg\"\t1\r\n", true, "", {{0, 999999.9f}, {1, 35}, {2, 1}}},
      {"\"a.jpg\" 24\n\"a.jpg\" nan\n", false, "Bad syntax on line 2", {{0, 24}}},
      {"\"a.jpg\" 24\n\"b.jpg\" 1e999\n", false, "Bad syntax on line 2", {{0, 24}}},
      {"", false, "Insufficient data in file. There are 3 unknown images,\nbut only data for 0 of them is present", {}},
  };
  for (const Case &c : cases) {
    FILE *f = fmemopen(const_cast<char *>(c.text), std::strlen(c.text), "r");
    NoExifFocals out;
    std::string message = "unset";
    EXPECT_EQ(readFocalLengthStream(f, names, out, &message), c.ok) << c.text;
    std::fclose(f);
    EXPECT_EQ(message, c.message) << c.text;
    ASSERT_EQ(out.count(), static_cast<int>(c.focals.size())) << c.text;
    for (int i = 0; i < out.count(); ++i) {
      EXPECT_EQ(out[i].nameIndex, c.focals[i].first) << c.text;
      EXPECT_EQ(out[i].focalLength, c.focals[i].second) << c.text;
    }
  }
  NoExifFocals out;
  std::string message;
  EXPECT_FALSE(readFocalLengthFile("/nonexistent/focals.txt", names, out, &message));
  EXPECT_EQ(message, "/nonexistent/focals.txt: No such file or directory");
}

TEST(FocalLengthFile, ValidEntriesAndSettingsRanges) {
  DistortionProfile p = oneEntry();
  CalibrationEntry unfitted;
  p.append(unfitted);
  p.append(oneEntry()[0]);
  EXPECT_EQ(validEntryIndices(p), (std::vector<int>{0, 2}));
  DistortSettings s;
  s.quality = 7;
  s.exr_bits = 24;
  s.png_compression = 10;
  s.jpeg_compression = 0;
  s.num_threads = 129;
  s.tiff_bits = 16;
  s.limitToRanges();
  const DistortSettings d;
  EXPECT_EQ(s.quality, 1);
  EXPECT_EQ(s.exr_bits, 16);
  EXPECT_EQ(s.png_compression, 9);
  EXPECT_EQ(s.jpeg_compression, 85);
  EXPECT_EQ(s.num_threads, d.num_threads);
  EXPECT_EQ(s.tiff_bits, 16);
  const OutputFormats formats = buildOutputFormats();
  ASSERT_EQ(formats.writable.size(), 9u);
  EXPECT_EQ(formats.writable[6].description, "OpenEXR image file (*.exr)");
  EXPECT_STREQ(formats.writable[5].firstExtension, "jpg");
  ASSERT_EQ(formats.unwritable.size(), 2u);
  EXPECT_EQ(formats.unwritable[0].description, "Photoshop (*.psd)");
}

} // namespace
