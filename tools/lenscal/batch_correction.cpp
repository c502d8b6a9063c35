#include "tools/lenscal/batch_correction.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

#include "tools/lenscal/exif_reader.h"
#include "tools/lenscal/float_image.h"
#include "tools/lenscal/photo_input.h"
#include "tools/lenscal/lens_errors.h"
#include "utils/escaped_exception.h"
#include "utils/file_replacement.h"
#include "utils/pending_writes.h"
#include "utils/thread_manager.h"

using KUtils::ErrorChain;

bool exifFocalLength(const char *path, float &focal) {
  ExifReader reader;
  if (!photoInputReadable(path)) return false; // the load refuses it, with the reason
  reader.open(path);
  float plain = 0, tag35 = 0, computed35 = 0;
  const int found = reader.readExifLensInfo(plain, tag35, computed35);
  if (found & ExifReader::kFocal35FromTag)
    focal = tag35;
  else if (found & ExifReader::kFocal35Computed)
    focal = computed35;
  else if (found & ExifReader::kFocalLength)
    focal = plain;
  else
    return false;
  return true;
}

BatchCorrection::BatchCorrection(const OutputFormats *formats, int threadCount) : formats_(formats) {
  threadProgress_.setCount(std::max(threadCount, 1));
  for (int i = 0; i < threadProgress_.count(); ++i) threadProgress_[i] = 0.0f;
}

namespace {

// The job the thread pool runs once on each of its threads.
class WorkerThread : public KUtils::MultiThreaded {
public:
  explicit WorkerThread(BatchCorrection *boss) : boss_(boss) {}
  int runThread(int *, int *, int threadIndex, int) override {
    // An image that throws is that image's failure (processImages); what is
    // left to reach here (not even its record could be made) ends this worker
    // with the reason on standard error, and the others go on.
    return KUtils::runCatchingAll("lenscal batch", 1, [&] {
      WorkerCallback worker(boss_, threadIndex);
      worker.processImages();
      return 0;
    });
  }
  const char *getThreadName() override { return "lenscal batch"; }

private:
  BatchCorrection *boss_;
};

} // namespace

void BatchCorrection::addImages(const std::vector<std::string> &names) {
  for (const std::string &name : names)
    if (needsFocal && noExifChoice.mode == 0 &&
        std::find(noExifNames.begin(), noExifNames.end(), name) != noExifNames.end())
      leftOut.push_back(name);
    else
      images.append(KUtils::CharString(name.c_str()));
}

void BatchCorrection::run() {
  KUtils::ThreadManager *manager = makeThreadManager();
  if (!manager) {
    aborted = 1;
    finished = 1;
    return;
  }
  manager->setLowPriority(settings.low_priority != 0);
  { const ImageWriterWrapper applySettings(settings); } // the workers' writers only read them
  beginNamingTurns();
  WorkerThread job(this);
  manager->run(threadCount(), &job, nullptr, false);
  KUtils::deleteThreadManager(manager);
  // A temporary that a failed save could not remove from a folder that refused it for a
  // while (a save finds what an earlier one left, but the batch saves no more).
  KUtils::retryStrandedRemovals();
  finished = 1;
}

float BatchCorrection::progress() {
  const int n = images.count();
  if (n == 0) return 1.0f; // nothing to do is all done (and no division by zero)
  std::lock_guard<KUtils::SpinLock> hold(progressLock_);
  float sum = static_cast<float>(doneImages.load());
  for (int i = 0; i < threadProgress_.count(); ++i) sum += threadProgress_[i];
  return std::min(sum / n, 1.0f);
}

void BatchCorrection::setThreadProgress(int thread, float fraction) {
  std::lock_guard<KUtils::SpinLock> hold(progressLock_);
  threadProgress_[thread] = fraction;
}

bool BatchCorrection::recordFailure(int image, const ErrorChain &error) {
  char text[512];
  error.getText(text, sizeof text);
  if (!text[0]) std::snprintf(text, sizeof text, " (error code %d)", error.getCode(0));
  // The writers give the system's reason in its words only (the number is not kept).
  const bool full = std::strstr(text, std::strerror(ENOSPC)) || std::strstr(text, std::strerror(EDQUOT));
  const bool folder = error.getCode(0) == kLensFolderNotWritable;
  errorLock_.enter();
  const bool recorded = !outOfSpace && !folderUnwritable;
  if (recorded) {
    errorTexts.append(KUtils::CharString(text));
    failedImages.append(image);
    if (full) outOfSpace = 1;
    if (folder) folderUnwritable = 1;
    if (full || folder) aborted = 1;
  }
  errorLock_.leave();
  return recorded;
}

void BatchCorrection::beginNamingTurns() {
  // The images that compete for one output name take their turns in list order.
  const int count = images.count();
  std::vector<int> after(static_cast<size_t>(count), -1);
  std::map<std::string, int> lastOfKey;
  const std::vector<OutputFormatDesc> &writable = formats().writable;
  const int format = settings.output_format;
  const bool chosen = format >= 1;
  const char *extension = chosen && format <= static_cast<int>(writable.size())
                              ? writable[static_cast<size_t>(format - 1)].firstExtension
                              : "";
  for (int i = 0; i < count; ++i) {
    auto found = lastOfKey.emplace(processedNameKey(images[i].ptr(), chosen, extension), i);
    if (!found.second) {
      after[static_cast<size_t>(i)] = found.first->second;
      found.first->second = i;
    }
  }
  std::lock_guard<std::mutex> hold(namingLock_);
  namingEnded_.assign(static_cast<size_t>(count), 0);
  namingAfter_ = std::move(after);
}

void BatchCorrection::awaitNamingTurn(int image) {
  std::unique_lock<std::mutex> hold(namingLock_);
  if (image < 0 || image >= static_cast<int>(namingAfter_.size())) return;
  namingTurn_.wait(hold, [&] {
    for (int before = namingAfter_[static_cast<size_t>(image)]; before >= 0;
         before = namingAfter_[static_cast<size_t>(before)])
      if (!namingEnded_[static_cast<size_t>(before)]) return false;
    return true;
  });
}

void BatchCorrection::endNamingTurn(int image) {
  std::lock_guard<std::mutex> hold(namingLock_);
  if (image < 0 || image >= static_cast<int>(namingEnded_.size())) return;
  namingEnded_[static_cast<size_t>(image)] = 1;
  namingTurn_.notify_all();
}

void BatchCorrection::imageDone(int thread) {
  std::lock_guard<KUtils::SpinLock> hold(progressLock_);
  threadProgress_[thread] = 0.0f;
  ++doneImages;
}

bool BatchCorrection::endImage(int thread, int image, const ErrorChain &error) {
  // An image that failed once the batch was stopped (cancelled, or another image found the disk
  // full) is neither recorded nor counted. One written whole is on the disk and counts, even
  // when another worker stopped the batch while it was written: the full-disk message said
  // "0 of 10 images written" beside an image that was.
  // Two workers can fail on the same lost folder at once: the one that finds the batch already
  // stopped when it records its failure is not counted either, or the stop's message would count
  // its image among those written.
  if (error.isError() && (aborted || !recordFailure(image, error))) return false;
  imageDone(thread);
  return !aborted;
}

WorkerCallback::WorkerCallback(BatchCorrection *boss, int threadIndex)
    : boss_(boss), threadIndex_(threadIndex),
      distortion_(boss->entries, boss->settings.direction, boss->settings.quality, 0.0f, nullptr) {
  distortion_.slowAlgorithm = boss->settings.slowalgo;
}

void WorkerCallback::processImages() {
  distortion_.direction = boss_->settings.direction;
  distortion_.quality = boss_->settings.quality;
  distortion_.entries = boss_->entries;
  distortion_.progress = this;
  distortion_.distortionMap = boss_->settings.gen_distortion_map;
  distortion_.mapDownscale = boss_->settings.map_downscale;
  for (;;) {
    const int i = boss_->nextImage++;
    if (i >= boss_->images.count()) break;
    ErrorChain err;
    try {
      err = doSingleImage(boss_->images[i].ptr(), i);
    } catch (...) {
      // Out of memory (a picture larger than the memory at hand) or any other
      // exception: this image failed, with the reason, and the batch goes on.
      err = lensErrorOfException("WorkerCallback::doSingleImage");
    }
    // Its naming turn ends also when it ended before it took a name.
    boss_->endNamingTurn(i);
    if (!boss_->endImage(threadIndex_, i, err)) break;
  }
}

ErrorChain WorkerCallback::doSingleImage(const char *path, int image) {
  static const char kContext[] = "WorkerCallback::doSingleImage";
  const DistortSettings &settings = boss_->settings;
  if (settings.output_format == 0)
    if (const OutputFormatDesc *refused = findUnwritableFormat(boss_->formats(), path))
      return makeLensError(kContext, kLensFormatNotWritable, refused->description.substr(0, 255).c_str());

  // Read nothing of a pipe or device (the EXIF lookup would wait on it too).
  ErrorChain refused = checkPhotoInput(kContext, path);
  if (refused.isError()) return refused;
  float focal = 0.0f;
  if (!exifFocalLength(path, focal) && boss_->needsFocal) {
    const NoExifChoice &choice = boss_->noExifChoice;
    switch (choice.mode) {
    case 0: {
      // The images the check before the batch found without a focal length were left out of
      // it (addImages). One that lacks it now has changed since: it fails, with the reason, and
      // so does anything that is no picture, rather than pass as done with nothing written.
      ErrorChain unreadable = source_.load(path);
      return unreadable.isError() ? unreadable : makeLensError(kContext, kLensNoFocalLength);
    }
    case 1:
    case 2: focal = choice.focalLength; break;
    default: {
      int position = -1;
      for (int k = static_cast<int>(boss_->noExifNames.size()) - 1; k >= 0; --k)
        if (boss_->noExifNames[k] == path) {
          position = k;
          break;
        }
      if (position < 0) {
        // Not among the pictures without a focal length: most likely no picture at all.
        ErrorChain unreadable = source_.load(path);
        return unreadable.isError() ? unreadable : makeLensError(kContext, kLensExifMissingList);
      }
      int found = -1;
      for (int k = 0; k < boss_->focalMap.count(); ++k)
        if (boss_->focalMap[k].nameIndex == position) {
          found = k;
          break;
        }
      if (found < 0) return makeLensError(kContext, kLensExifMissingMap);
      focal = boss_->focalMap[found].focalLength;
    }
    }
  }

  ErrorChain err = source_.load(path);
  if (err.isError()) return err;
  distortion_.focalLength = focal;
  const bool streamed = StreamedCorrection::handles(distortion_);
  KUtils::PixelBufferInterface *pixels = &result_;
  if (streamed) {
    err = streamed_.start(source_, distortion_);
    pixels = &streamed_;
  } else {
    FPImage *floats = nullptr;
    err = source_.toFloats(floats) ? runImageDistorter(*floats, distortion_, result_) : makeLensMemoryError(kContext);
  }
  if (err.isError()) return err;

  int formatIndex = -1;
  const char *extension = "";
  if (settings.output_format >= 1) {
    const std::vector<OutputFormatDesc> &writable = boss_->formats().writable;
    if (settings.output_format > static_cast<int>(writable.size()))
      return makeLensError(kContext, kLensBadFormatIndex, settings.output_format);
    formatIndex = writable[settings.output_format - 1].writerIndex;
    extension = writable[settings.output_format - 1].firstExtension;
  }
  std::string outPath;
  if (image >= 0) boss_->awaitNamingTurn(image);
  err = generateProcessedFilename(path, boss_->outputDir.ptr(), distortion_, outPath, settings.output_format >= 1,
                                  extension);
  if (image >= 0) boss_->endNamingTurn(image);
  if (err.getCode(0) != 0) return err;
  bool written = false, cancelled = false;
  try {
    const KUtils::NewFilesOnlyHold newFileOnly; // the name is taken by the whole image only
    err = writer_.saveImage(outPath.c_str(), formatIndex, pixels);
    written = !err.isError();
  } catch (...) {
    err = lensErrorOfException(kContext);
  }
  if (streamed) {
    // The rows are made while the writer takes them: what stopped them is
    // the image's error, and a cancel keeps the image from being written at
    // all, as it would have before the writer started.
    if (streamed_.error().isError()) {
      err = streamed_.error();
    } else if (aborted()) {
      err = makeLensError("ImageDistorter::doIt", kLensAborted);
      cancelled = true;
    }
  }
  // An image stopped on the way is not kept. One cancelled once whole, whose folder refuses
  // its removal, is on the disk whole and counts as written, not as a failure beside it.
  if (err.isError() && written && unlink(outPath.c_str()) != 0 && errno != ENOENT && cancelled) err = ErrorChain();
  releaseProcessedFilename(outPath);
  return err;
}
