#pragma once

#include "tools/lenscal/calibration_entry.h"
#include "utils/error_chain.h"

// The .kllens lens profile: a text file with a version line and one block of
// "key=value" lines per calibration photo. Numbers are written and read the
// same in every locale.
//
//   version 0.2
//   # Calibration photo #0 begin
//   calibrationPhotoFile=/photos/img_0001.jpg
//   focalLength=24.000
//   k0=1.0000000
//   ...
//   flags=1
//   # Calibration photo #0 end

namespace KUtils {

// Error codes of the two functions.
enum DistortionProfileError {
  kProfileCannotOpen = 101,
  kProfileUnsupportedVersion = 102,
  kProfileBadFormat = 103,
  kProfileCut = 104,       // a photo's block without its end mark: the file was cut
  kProfileNoEntries = 105, // no calibration photo at all
  kProfileEmpty = 201,
  kProfileCannotCreate = 202,
  kProfileWriteFailed = 203,
  kProfileBadPath = 204,
};

// Writes the profile; an empty one is refused without creating a file.
ErrorChain saveDistortionProfile(const char *path, const DistortionProfile &profile);

// Empties the profile and reads the file into it. A failed read leaves the
// entries before the failing line, so callers read into a list of their own
// and take it only on success. Every photo's block must end with its end mark
// (a file cut inside a block is refused), and a file must hold at least one
// photo; a value that is no number names its key and line.
ErrorChain loadDistortionProfile(const char *path, DistortionProfile &profile);

} // namespace KUtils
