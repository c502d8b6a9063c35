#pragma once

#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"

// A lens profile as a lensfun lens database of one lens: one poly5 distortion
// element per entry, in the profile's order.

// The texts the user types for the lens; written escaped. The focal range is
// the lens's own (as printed on it), the crop factor that of the camera the
// profile was calibrated on.
struct LensfunLensDescription {
  const char *maker = "";
  const char *model = "";
  const char *focalMin = "";
  const char *focalMax = "";
  const char *cropFactor = "";
};

// lensfun's poly5 k1 and k2 (at aspect ratio 3:2) closest to the entry's
// radial mapping: a linear least-squares fit of r_d = r_u (1 + k1 r_u^2 +
// k2 r_u^4) to the inverse of the entry over corrected radii up to the half
// diagonal, with the entry's k0 divided out. Squeeze and the lambdas are not
// represented. False (and zeros) when the entry cannot be inverted.
bool lensfunPoly5FromEntry(const CalibrationEntry &entry, double &k1, double &k2);

// Why lensfun would refuse or misread the lens as described (an empty maker
// or model, a crop factor that is not a number above 0, focal lengths that
// are not two numbers above 0 with min <= max), or an empty text when it is
// sound. A decimal comma is taken for a decimal point.
std::string lensfunDescriptionProblem(const LensfunLensDescription &lens);

// Writes the database, its numbers in the C locale. The entries' focal
// lengths (35 mm equivalents) are written as the lens's own, divided by the
// crop factor given, so that importing the file gives them back. An entry
// without a focal length (a photo whose EXIF has none) is left out: lensfun
// picks a calibration by focal length, and would apply one at focal 0 to
// every photo of a lens that has no other; the indices of those left out go
// to `leftOut`. False, with the reason in `reason`, when the description or
// an entry cannot be written as lensfun reads it, when every entry lacks a
// focal length (nothing is written then) or the file cannot be opened or
// written.
bool writeLensfunFile(const char *path, const DistortionProfile &entries, const LensfunLensDescription &lens,
                      std::string *reason = nullptr, std::vector<int> *leftOut = nullptr);

// Whether the entry has a focal length lensfun can file a calibration under.
bool hasLensfunFocalLength(const CalibrationEntry &entry);
