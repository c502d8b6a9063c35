#pragma once

#include "utils/error_chain.h"

// The numbered errors of the lens calibration program's image work (photo
// analysis, correction, distortion maps, output files). The code is the
// index of the message format, and the record keeps it so that callers can
// test for one.
enum LensErrorCode {
  kLensNoError = 0,
  kLensAborted = 1,
  kLensNoMemory = 2,
  kLensNotImplemented = 3,
  kLensTooDark = 4,
  kLensCellsSkewed = 5,
  kLensCellsDiffer = 6,
  kLensNoBud = 7,
  kLensBrokenGrid = 8,
  kLensCursorLost = 9,
  kLensMissingIntersections = 10,
  kLensOffCentre = 11,
  kLensVerticalPerspective = 12,
  kLensHorizontalPerspective = 13,
  kLensRotated = 14,
  kLensNotSquare = 15,
  kLensExifMissingList = 16,
  kLensExifMissingMap = 17,
  kLensImageTooSmall = 18,
  kLensCannotProcess = 19,
  kLensCannotLoad = 20,
  kLensEmptyImage = 21,
  kLensFormatNotWritable = 22,
  kLensBadFormatIndex = 23,
  kLensCannotCreateFolder = 24,
  kLensTargetExists = 25,
  kLensBadFileName = 26,
  kLensMapImageTooSmall = 27,
  kLensMapDownscale = 28,
  kLensNoFocalLength = 29,
  kLensFolderDeclined = 30,
  kLensFolderNotWritable = 31,
  kLensErrorCount = 32,
};

// A one-record chain with the context, the code and the code's message
// formatted with the arguments. The formatted text is kept as it is: percent
// signs that the arguments bring in stay ordinary characters.
KUtils::ErrorChain makeLensError(const char *context, int code, ...);

// kLensNoMemory with its reason: "Not enough memory available (out of memory)".
KUtils::ErrorChain makeLensMemoryError(const char *context);

// The error of work that threw, for a catch block (call it only there): for
// std::bad_alloc (or a container's std::length_error) kLensNoMemory, its message
// followed by "(out of memory)"; for anything else kLensCannotProcess with the
// exception's reason. Throws (std::bad_alloc) only when not even the record can
// be made, for the thread's own last catch.
KUtils::ErrorChain lensErrorOfException(const char *context);
