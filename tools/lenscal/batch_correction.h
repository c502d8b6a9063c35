#pragma once

// The correction batch: a list of images corrected (or distorted) through a
// lens profile on the thread pool, each with its focal length from EXIF (or
// from the user's choice for images without it), written under generated
// names. The window side runs `run` on a thread of its own and polls
// `progress`; lensprobe runs it directly.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tools/lenscal/batch_output.h"
#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/distort_settings.h"
#include "tools/lenscal/focal_length_file.h"
#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/source_image.h"
#include "tools/lenscal/streamed_correction.h"
#include "utils/char_string.h"
#include "utils/locks.h"
#include "utils/table.h"
#include "utils/thread_manager.h"

class BatchCorrection {
public:
  BatchCorrection(const OutputFormats *formats, int threadCount);
  BatchCorrection(const BatchCorrection &) = delete;
  BatchCorrection &operator=(const BatchCorrection &) = delete;

  // Filled by the starter before run().
  KUtils::Table<KUtils::CharString, 100> images;
  DistortSettings settings;
  KUtils::CharString outputDir;
  DistortionProfile entries;
  NoExifChoice noExifChoice;
  KUtils::Table<NoExifFocal, 100> focalMap;
  bool needsFocal = false;
  std::vector<std::string> noExifNames;
  // Takes the images into the batch once the fields above are set: an image without a focal
  // length that the user chose to skip goes into leftOut instead, to be reported with the
  // batch's failures (kLensNoFocalLength), never passed over in silence.
  void addImages(const std::vector<std::string> &names);
  std::vector<std::string> leftOut;

  // Results: one text per failed image and the image's index (images left out are in leftOut).
  KUtils::Table<KUtils::CharString, 100> errorTexts;
  KUtils::Table<int, 100> failedImages;

  std::atomic<int> nextImage{0};
  std::atomic<int> doneImages{0};
  std::atomic<int> aborted{0};  // set by the user's cancel (or when no thread pool can be made)
  std::atomic<int> finished{0}; // every worker has returned
  // Set, with aborted, when an image could not be written for want of room on the disk: every
  // image after it would fail the same way, so the batch stops at the first, which is the only
  // failure recorded from then on.
  std::atomic<int> outOfSpace{0};
  // The same when the output folder could not be written into (its permissions changed, it
  // went away): the batch stops at the first image that found it so.
  std::atomic<int> folderUnwritable{0};

  // Runs the workers and returns when they are done.
  void run();
  // Where run() gets its thread pool; a batch that gets none ends aborted,
  // with nothing done and nothing to report.
  KUtils::ThreadManager *(*makeThreadManager)() = &KUtils::newThreadManager;
  // Images done plus the fractions of those under way, over the image count;
  // 1 for an empty list.
  float progress();
  // For the workers.
  void setThreadProgress(int thread, float fraction);
  // False when the batch had already stopped on a full disk or a lost folder: the failure is
  // then that stop's, neither recorded nor counted.
  bool recordFailure(int image, const KUtils::ErrorChain &error);
  void imageDone(int thread);
  // The end of one image on a worker: its failure recorded, the image counted; false once the
  // batch is stopped, when the worker takes no more images.
  bool endImage(int thread, int image, const KUtils::ErrorChain &error);
  // Output names are taken in the order of the images, whichever worker gets
  // there first, so that of two inputs with one output name the first in the
  // list gets the plain name at any thread count. The worker of an image
  // waits for its turn before it takes a name, until every image before it
  // that competes for its name (processedNameKey) has taken one or has ended
  // without one; every image taken ends its turn (once or more), whatever
  // becomes of it. Images of other names do not wait for one another: a
  // worker whose photo was decoded first would otherwise wait for the slowest
  // decoding of every photo before it.
  void awaitNamingTurn(int image);
  // Sets the turns up for the images of the list, none ended (run() does it first).
  void beginNamingTurns();
  void endNamingTurn(int image);
  const OutputFormats &formats() const { return *formats_; }
  int threadCount() const { return threadProgress_.count(); }

private:
  const OutputFormats *formats_;
  KUtils::CriticalSection errorLock_;
  KUtils::SpinLock progressLock_;
  KUtils::Table<float, 100> threadProgress_;
  std::mutex namingLock_;
  std::condition_variable namingTurn_;
  std::vector<char> namingEnded_; // by image
  // By image: the last image before it with its output name's key, -1 for none.
  std::vector<int> namingAfter_;
};

// One worker of a batch: takes images until there are none left.
class WorkerCallback : public ImageProgressCallback {
public:
  WorkerCallback(BatchCorrection *boss, int threadIndex);

  void processImages();
  // Image `image` of the batch's list, its output name taken in its turn; an
  // image of no list (-1) takes its name at once.
  KUtils::ErrorChain doSingleImage(const char *path, int image = -1);

  void progress(float fraction) override { boss_->setThreadProgress(threadIndex_, fraction); }
  bool aborted() override { return boss_->aborted != 0; }

private:
  BatchCorrection *boss_;
  int threadIndex_;
  DistortionSettings distortion_;
  ImageWriterWrapper writer_;
  // Kept from one image to the next: photos of one camera share a size, and
  // an image refilled at its size takes no fresh pages. An 8-bit photo stays
  // 8-bit and is corrected row by row as the writer takes the rows; only
  // distortion maps are made as whole float images.
  SourceImage source_;
  StreamedCorrection streamed_;
  FPImage result_;
};

// The image's focal length from its EXIF data: the 35 mm equivalent of its
// own tag, else the one computed from the sensor size, else the plain focal
// length. False when the file has none of them.
bool exifFocalLength(const char *path, float &focal);
