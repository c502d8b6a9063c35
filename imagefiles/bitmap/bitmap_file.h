#pragma once

// What every bitmap codec does with files: open by UTF-8 name with a bounded
// retry, report a failed open, read and write big-endian numbers over C
// files, and check the size a header claims before anything is allocated.

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "utils/error_chain.h"
#include "utils/file_replacement.h"

namespace KUtils {

// Opens an input for reading ("rb") without waiting: only a regular file (links followed)
// is opened, since a pipe would hold the open until a writer came and a device such as
// /dev/zero would be read without end. Null and errno on failure: the system's value,
// EISDIR for a folder, or kNotRegularFile (which reportOpenFailure words "not a regular
// file").
FILE *openInputFile(const char *utf8Name);

// Opens through openInputFile for reading, fopenUtf8 otherwise. A failure with EINVAL (a file briefly held by
// another program on some systems) is retried after retryDelayMs, at most ten
// attempts in all, the last one followed by a sleep as well; any other failure
// returns null at once. errno tells why.
FILE *openFileWithRetry(const char *utf8Name, const char *mode);

// A delay from 304 to 5000 ms taken from the millisecond clock.
unsigned retryDelayMs();

// result = code 1 under context, "Failed to open file: <errno> (0)". The
// second number is a system error code that this platform does not have.
// An input that is no regular file: "Failed to open file: not a regular file".
void reportOpenFailure(ErrorChain &result, const char *context);

// Test seams of the retry: the open call, the millisecond clock and the sleep.
// Null members mean the real ones; setBitmapOpenHooks(nullptr) restores all.
struct BitmapOpenHooks {
  FILE *(*open)(const char *name, const char *mode) = nullptr;
  uint32_t (*tickCount)() = nullptr;
  void (*sleepMs)(unsigned ms) = nullptr;
};
void setBitmapOpenHooks(const BitmapOpenHooks *hooks);

// The hooks' view for the openers of other libraries (libtiff): the clock
// and sleep in force.
uint32_t bitmapTickCount();
void bitmapSleepMs(unsigned ms);

// Big-endian numbers over C files. At the end of a file the read forms
// return what the missing bytes make of EOF (-1 bytes); callers that care
// test feof.
int readByte(FILE *f);
void writeByte(FILE *f, int value);
int readBE16(FILE *f);
void writeBE16(FILE *f, int value);
uint32_t readBE32(FILE *f);
void writeBE32(FILE *f, int value);

// An empty result for code 0, else one carrying that ImgErrorCode.
ErrorChain imgResultFromCode(int code);

// The file a bitmap writer writes: the C stream of output's temporary file, so
// that a save that fails keeps the file that was there. Null when it cannot
// be made (an existing output that is no regular file is refused); result then
// holds the failure under context (code 1).
FILE *openBitmapOutput(FileReplacement &output, const char *fileName, ErrorChain &result, const char *context);
// The same for a library that opens the file by name (libtiff): the name to
// give it, output.temporary(), is made; false and result as above on failure.
bool prepareBitmapOutput(FileReplacement &output, const char *fileName, ErrorChain &result, const char *context);
// Ends a write: with code 0 the data are flushed and take the target's place
// (a failure there gives code 7), any other code drops them. The code.
int finishBitmapOutput(FileReplacement &output, int code);
// The result of a write that ended with code: a write error (code 7) names the file
// and the system's reason, the one given or the one output saw, where it is known.
ErrorChain bitmapWriteResult(const FileReplacement &output, int code, const char *context, int reason = 0);

// Opens fileName in mode ("rb" or "wb") - for reading with openFileWithRetry,
// for writing with openBitmapOutput - runs body(FILE *) -> ImgErrorCode and
// ends with the file closed, a written one through finishBitmapOutput. A
// failed open is reported under context (code 1).
template <class Body>
ErrorChain withBitmapFile(const char *fileName, const char *mode, const char *context, Body body) {
  ErrorChain result;
  if (mode[0] == 'w') {
    FileReplacement output;
    FILE *file = openBitmapOutput(output, fileName, result, context);
    if (!file) return result;
    return bitmapWriteResult(output, finishBitmapOutput(output, body(file)), context);
  }
  FILE *file = openFileWithRetry(fileName, mode);
  if (!file) {
    reportOpenFailure(result, context);
    return result;
  }
  const int code = body(file);
  std::fclose(file);
  return imgResultFromCode(code);
}

// result = code 4 under context, "Can't read NULL <formatName> data": what the
// readers of memory arrays say of a null array or a size that is not positive.
void reportNullBitmapArray(ErrorChain &result, const char *context, const char *formatName);

// For the readers of memory arrays: a null data or a size that is not
// positive is reported with reportNullBitmapArray, otherwise body() ->
// ImgErrorCode is run and its code returned.
template <class Body>
ErrorChain withBitmapArray(const uint8_t *data, int size, const char *context, const char *formatName, Body body) {
  if (!data || size <= 0) {
    ErrorChain result;
    reportNullBitmapArray(result, context, formatName);
    return result;
  }
  return imgResultFromCode(body());
}

// For the run-length coders (TGA, PIC): where a stretch of pixels stored as
// they stand, starting at `first`, ends. That is the first later pixel that
// begins three equal ones (a run is worth coding from three on), or `count`.
// same(a, b) tells whether pixels a and b are equal.
template <class Same> int rawStretchEnd(int first, int count, Same same) {
  for (int k = first + 1; k <= count - 3; ++k)
    if (same(k, k + 1) && same(k, k + 2)) return k;
  return count;
}

// The most pixels a bitmap reader accepts (16384 x 16384): a header claiming
// more is a format error rather than an attempt to allocate it.
constexpr int64_t kMaxBitmapPixels = int64_t(1) << 28;

// True when width and height are both positive and their product is within
// kMaxBitmapPixels (computed in 64 bits).
bool isBitmapSizeValid(int64_t width, int64_t height);
// Whether the rest of a file, from its current position, holds at least
// `bytes`: what a reader checks before allocating for what a header claims,
// so that a short file with a huge header fails at once. A stream whose size
// cannot be told (not a regular file) is given the benefit of the doubt.
bool fileHoldsBytes(FILE *file, uint64_t bytes);
// The bytes of the file after its current position; UINT64_MAX when that
// cannot be told (not a regular file).
uint64_t fileBytesLeft(FILE *file);

// The bytes of a file that a list of stored pieces (offset, byte count) covers, each byte
// counted once however many pieces name it. Readers whose tables point at their data
// (TIFF strips and tiles, SGI rows) hold what the whole picture claims to this, so that
// pieces that all name one stretch of the file cannot make a picture of any size from it.
// Sorts the list.
uint64_t distinctBytes(std::vector<std::pair<uint64_t, uint64_t>> &pieces);

// The same for formats that store sizes in 16-bit fields (SGI, PIC).
inline bool isBitmapSizeValid16(int64_t width, int64_t height) {
  return isBitmapSizeValid(width, height) && width <= 0xFFFF && height <= 0xFFFF;
}

} // namespace KUtils
