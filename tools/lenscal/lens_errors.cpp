/*
 * Turns numbered failures and caught exceptions into one-record error chains for the lens
 * calibration code. A code picks its printf format from a table, the caller's arguments fill it,
 * and the finished text is stored with the context and the code. Exceptions take the same path
 * once they are sorted into memory failures and everything else.
 */
#include "tools/lenscal/lens_errors.h"

#include <cstdarg>
#include <cstdio>

#include <new>
#include <stdexcept>

#include "utils/char_string.h"
#include "utils/escaped_exception.h"

namespace {

// Order must match LensErrorCode, since the code is the index. A message left out would shift
// those after it and leave a null at the end, which still compiles. The conversions in each format
// fix the types and order of the arguments callers must pass.
const char *const kLensErrorFormats[kLensErrorCount] = {
    "No Error",
    "Aborted",
    "Not enough memory available",
    "Not implemented",
    "Invalid image (probably too dark?)",
    "Cells are too skewed (try to remove any unnatural stretching?)",
    "Consecutive cells are too different (dirty/dark image?)",
    "Cannot find the central bud in the image",
    "Broken grid pattern at (x = %d, y = %d), status %i",
    "Cursor failed to reach position (1, -1)",
    "There are some undetected grid intersections. Expected: %d, got: %d",
    "The grid center is too far from image center",
    "Too much (vertical) perspective deformation of the grid (%.1lf%%, tolerable: <%.1lf%%)\n",
    "Too much (horizontal) perspective deformation of the grid (%.1lf%%, tolerable: <%.1lf%%)\n",
    "Grid is rotated too much",
    "The angle between horizontal and vertical lines of the grid isn't straight",
    "(internal) A file without Exif is not found in the missing files list",
    "(internal) A file without Exif is not found in the focal length map",
    "The image is too small. It should be at least %d pixels on the shorter side",
    "Unable to process the image\n Error: %s",
    "Unable to load the image\n Error: %s",
    "Empty image",
    "%s is not supported for writing",
    "Unsupported file format index : %i",
    "Unable to create folder : %s",
    "Unable to save because the target file already exists : %s",
    "Invalid filename : %s",
    "Image too small - width and height must be more than 1 pixel \nCurrent values [W,H] -> [%i,%i]",
    "Distortion Map Downscale parameter is out of range",
    "Left out: the image's EXIF data holds no focal length",
    "Nothing was processed: the folder \"%s\" was not created, as you chose",
    "Cannot write into the output folder \"%s\": %s",
};

} // namespace

KUtils::ErrorChain makeLensError(const char *context, int code, ...) {
  char text[512];
  // An out-of-range code, such as 32, never indexes the table: its extra arguments stay unread,
  // but the record still keeps the number.
  if (code < 0 || code >= kLensErrorCount) {
    std::snprintf(text, sizeof text, "Unknown error %d", code);
  } else {
    va_list args;
    va_start(args, code);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    KUtils::formatKeepingEnds(text, sizeof text, kLensErrorFormats[code], args);
#pragma GCC diagnostic pop
    va_end(args);
  }
  // The text goes in as an argument because it may hold bare percent signs: "%.1lf%%" with 12.5
  // has already become "12.5%".
  return KUtils::ErrorChain(context, code, "%s", text);
}

KUtils::ErrorChain makeLensMemoryError(const char *context) {
  return KUtils::ErrorChain(context, kLensNoMemory, "%s (out of memory)", kLensErrorFormats[kLensNoMemory]);
}

KUtils::ErrorChain lensErrorOfException(const char *context) {
  char reason[256];
  KUtils::currentExceptionReason(reason, sizeof reason);
  bool memory = false;
  try {
    // Rethrows the exception being handled to sort it by type; with none active this would end the
    // program.
    throw;
  } catch (const std::bad_alloc &) {
    memory = true;
  } catch (const std::length_error &) {
    memory = true;
  } catch (...) {
  }
  if (memory) return makeLensMemoryError(context);
  return makeLensError(context, kLensCannotProcess, reason);
}
