/*
 * Gives the bitmap codecs their file plumbing: opening with retries, replacing an output,
 * big-endian numbers and size checks. Failures travel in errno or as integer codes, and the
 * reporting functions turn them into an ErrorChain at the end. An output is first opened or
 * prepared, then finished, and only then can its result be worded. The open hooks are state shared
 * by the whole process; the retry loop, the clock and the sleep consult them on each call.
 */
#include "imagefiles/bitmap/bitmap_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "utils/img_error.h"
#include "utils/path_utils.h"

namespace KUtils {

namespace {

constexpr int kOpenAttempts = 10;

uint32_t realTickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Wraps after 2^32 ms, about 49.7 days; retryDelayMs uses only the remainder by 1000, so its
  // range still holds.
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void realSleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

BitmapOpenHooks gHooks;

} // namespace

// The hooks are copied, so the caller's struct need not outlive the call.
void setBitmapOpenHooks(const BitmapOpenHooks *hooks) { gHooks = hooks ? *hooks : BitmapOpenHooks(); }

uint32_t bitmapTickCount() { return gHooks.tickCount ? gHooks.tickCount() : realTickCount(); }

void bitmapSleepMs(unsigned ms) { gHooks.sleepMs ? gHooks.sleepMs(ms) : realSleepMs(ms); }

// The remainder is 0 to 999, so the subtraction cannot go below zero: 0 gives 5000000 / 1000 =
// 5000, and 999 gives 304700 / 1000 = 304.
unsigned retryDelayMs() { return (5000000u - 4700u * (bitmapTickCount() % 1000u)) / 1000u; }

FILE *openInputFile(const char *utf8Name) {
  int fd = -1;
  const int code = openRegularInput(utf8Name, fd);
  if (code == 0) {
    if (FILE *f = fdopen(fd, "rb")) return f;
    // close may overwrite errno, so fdopen's reason is kept across it. The descriptor is still
    // ours here; after a successful fdopen, fclose on the stream closes it.
    const int error = errno;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  errno = code;
  return nullptr;
}

FILE *openFileWithRetry(const char *utf8Name, const char *mode) {
  // "r+" also writes, so it does not count as input and goes to fopenUtf8.
  const bool input = mode[0] == 'r' && !std::strchr(mode, '+');
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Clears the EINVAL left by the previous round, so that an open that fails without setting
    // errno is not retried on a stale value.
    errno = 0;
    FILE *f = gHooks.open ? gHooks.open(utf8Name, mode) : input ? openInputFile(utf8Name) : fopenUtf8(utf8Name, mode);
    if (f) return f;
    if (errno != EINVAL) return nullptr;
    bitmapSleepMs(retryDelayMs());
    errno = EINVAL; // the sleep must not change why the open failed
  }
  return nullptr;
}

// Sorting by offset lets one pass suffice: (0,10), (5,10), (5,10) add 10, then 5, then 0, giving
// 15.
uint64_t distinctBytes(std::vector<std::pair<uint64_t, uint64_t>> &pieces) {
  std::sort(pieces.begin(), pieces.end());
  uint64_t total = 0;
  uint64_t coveredTo = 0; // end of the stretch counted so far
  for (const auto &[offset, bytes] : pieces) {
    // A piece running past the 64-bit range is cut at UINT64_MAX; a wrapped end would look smaller
    // than its start and go uncounted.
    const uint64_t end = bytes > UINT64_MAX - offset ? UINT64_MAX : offset + bytes;
    const uint64_t from = std::max(offset, coveredTo);
    if (end > from) {
      total += end - from;
      coveredTo = end;
    }
  }
  return total;
}

// Reads errno itself, so call it before anything that could change errno.
void reportOpenFailure(ErrorChain &result, const char *context) {
  if (errno == kNotRegularFile)
    makeImgError(result, context, ImgCannotOpenFile, "Failed to open file: %s", fileOpenErrorText(errno).c_str());
  else
    makeImgError(result, context, ImgCannotOpenFile, "Failed to open file: %i (%i)", errno, 0);
}

namespace {

void reportOutputFailure(ErrorChain &result, const char *fileName, const char *context, int code) {
  makeImgError(result, context, ImgCannotOpenFile, "Failed to open file \"%s\": %s", fileName ? fileName : "",
               fileWriteErrorText(code).c_str());
}

} // namespace

FILE *openBitmapOutput(FileReplacement &output, const char *fileName, ErrorChain &result, const char *context) {
  int code = 0;
  FILE *file = output.openFile(fileName, &code);
  if (!file) reportOutputFailure(result, fileName, context, code);
  return file;
}

bool prepareBitmapOutput(FileReplacement &output, const char *fileName, ErrorChain &result, const char *context) {
  const int code = output.prepare(fileName);
  if (code != 0) reportOutputFailure(result, fileName, context, code);
  return code == 0;
}

int finishBitmapOutput(FileReplacement &output, int code) {
  if (code != ImgNoError) {
    output.discard();
    return code;
  }
  // A failed commit becomes ImgWriteError, for which bitmapWriteResult then asks the same output
  // for the reason.
  return output.commit() == 0 ? ImgNoError : ImgWriteError;
}

ErrorChain bitmapWriteResult(const FileReplacement &output, int code, const char *context, int reason) {
  if (code != ImgWriteError) return imgResultFromCode(code);
  if (!reason) reason = output.writeError();
  ErrorChain result;
  if (reason)
    makeImgError(result, context, ImgWriteError, "Cannot write \"%s\": %s", output.target().c_str(),
                 fileWriteErrorText(reason).c_str());
  else
    makeImgError(result, context, ImgWriteError, "Cannot write \"%s\"", output.target().c_str());
  return result;
}

void reportNullBitmapArray(ErrorChain &result, const char *context, const char *formatName) {
  makeImgError(result, context, ImgOutOfMemory, "Can't read NULL %s data", formatName);
}

int readByte(FILE *f) { return std::fgetc(f); }

void writeByte(FILE *f, int value) { std::fputc(value & 0xFF, f); }

// With only the low byte missing, a high byte of 1 gives 256 - 1 = 255, which looks like a real
// value; with both missing the result is -257.
int readBE16(FILE *f) {
  const int hi = std::fgetc(f);
  const int lo = std::fgetc(f);
  return hi * 256 + lo;
}

void writeBE16(FILE *f, int value) {
  std::fputc((value >> 8) & 0xFF, f);
  std::fputc(value & 0xFF, f);
}

uint32_t readBE32(FILE *f) {
  uint32_t v = 0;
  // The mask turns EOF into 0xFF, so a missing byte cannot spill ones over the bytes already
  // gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | uint32_t(std::fgetc(f) & 0xFF);
  return v;
}

void writeBE32(FILE *f, int value) {
  const uint32_t v = uint32_t(value);
  for (int shift = 24; shift >= 0; shift -= 8) std::fputc(int((v >> shift) & 0xFF), f);
}

bool isBitmapSizeValid(int64_t width, int64_t height) {
  // Each side is bounded before multiplying, so the product is at most 2^56 and cannot overflow.
  return width > 0 && height > 0 && width <= kMaxBitmapPixels && height <= kMaxBitmapPixels &&
         width * height <= kMaxBitmapPixels;
}

uint64_t fileBytesLeft(FILE *file) {
  struct stat st;
  if (!file || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return UINT64_MAX;
  const off_t here = ftello(file);
  if (here < 0) return UINT64_MAX;
  const uint64_t size = uint64_t(st.st_size);
  // A position beyond the end gives 0 rather than a wrapped, huge difference.
  return uint64_t(here) <= size ? size - uint64_t(here) : 0;
}

bool fileHoldsBytes(FILE *file, uint64_t bytes) { return bytes <= fileBytesLeft(file); }

ErrorChain imgResultFromCode(int code) {
  ErrorChain result;
  if (code != ImgNoError) makeImgErrorFromCode(result, code);
  return result;
}

} // namespace KUtils
