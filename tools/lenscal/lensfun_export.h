#pragma once

#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"

// A lens profile as a lensfun lens database of one lens: one distortion element
// per entry, in the profile's order, in whichever of lensfun's models (ptlens or
// poly5) follows the entry more closely.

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

// One distortion element of lensfun (at aspect ratio 3:2) for an entry.
struct LensfunDistortion {
  bool ptlens = true; // ptlens: a, b, c; else poly5: terms[0] k1, terms[1] k2
  double terms[3] = {0, 0, 0};
  // The most the element's photo radius differs from the entry's over the corrected
  // image, centre to corners, in half diagonals.
  double worst = 0;
};

// The lensfun element closest to the entry's radial mapping, its k0 included: linear
// least squares of lensfun's ptlens (r_d = a r^4 + b r^3 + c r^2 + (1 - a - b - c) r)
// and of its poly5 (r_d = r (1 + k1 r^2 + k2 r^4)) to the inverse of the entry over
// corrected radii up to the corners; the one whose worst difference is smaller. Squeeze
// and the lambdas are not represented. False when the entry cannot be inverted.
bool lensfunDistortionFromEntry(const CalibrationEntry &entry, LensfunDistortion &out);

// Differences above this part of the half diagonal (about a pixel on a photo of 24
// megapixels) are reported by the export.
constexpr double kLensfunExportTolerance = 3e-4;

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
// written. Entries that lensfun's models cannot hold within kLensfunExportTolerance, or
// whose squeeze or lambdas they cannot hold at all, are written as closely as they can
// and named in `warnings`, one line each with the focal length and how far off they are.
bool writeLensfunFile(const char *path, const DistortionProfile &entries, const LensfunLensDescription &lens,
                      std::string *reason = nullptr, std::vector<int> *leftOut = nullptr,
                      std::vector<std::string> *warnings = nullptr);

// Whether the entry has a focal length lensfun can file a calibration under.
bool hasLensfunFocalLength(const CalibrationEntry &entry);
