#pragma once

#include "utils/file_names.h"
#include "utils/table.h"

// One calibration photo of a lens profile: the distortion parameters found for
// it, the photo's path and the focal length it was taken at.
struct CalibrationEntry {
  // Every name the system opens (PATH_MAX with its terminator): a photo path is never cut.
  static constexpr int kPathSize = KUtils::kMaxPathBytes;

  // Bits of `flags`.
  static constexpr int kFitted = 1; // the parameters come from a fit
  static constexpr int kManual = 2; // ... made by the manual analysis

  double k0 = 1.0;
  double k1 = 0.0;
  double k2 = 0.0;
  double squeeze = 1.0;
  double lambda_x = 0.0;
  double lambda_y = 0.0;
  char calibrationPhotoFile[kPathSize] = {};
  float focalLength = 0.0f; // millimetres, 35 mm film equivalent
  int flags = 0;
};

// A lens profile: the entries in the order the user arranged them.
using DistortionProfile = KUtils::Table<CalibrationEntry, 100>;
