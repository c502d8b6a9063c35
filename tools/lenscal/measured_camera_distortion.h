#pragma once

#include <climits>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/calibration_point.h"
#include "utils/dvector2.h"
#include "utils/error_chain.h"

namespace KUtils {

// The six-parameter lens model. The forward mapping takes a position in the
// photo as the lens recorded it ("distorted") to where it lies in the ideal,
// straight-line image ("corrected"):
//
//   x, y   = (p - centre) / R, R the half diagonal (corners at distance 1)
//   fx     = ((1 + lambda_x) y^2 + x^2) k1 + k0 + k2 r^4
//   fy     = ((x^2 + (1 + lambda_y) y^2) k1 + k2 r^4) squeeze + k0
//   result = (x fx, y fy) R + centre
//
// The inverse has no closed form and is solved by a fixed number of Newton
// steps. Besides the parameters the model carries the image geometry, the grid
// bounds of the grid fitter, the centre offset of measured data and the
// entries of a lens profile.
//
// A plain value without locks: each thread uses its own instance.
class MeasuredCameraDistortion {
public:
  static constexpr int kParamCount = 6;
  // The parameters in model order, as every table, file and dialog lists them.
  static constexpr double kDefaultParams[kParamCount] = {1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  // Newton steps of the inverse mapping; no convergence test, so every pixel
  // costs the same.
  static constexpr int kNewtonSteps = 16;
  // Grid bounds that leave out no point (grid indices are kept well inside
  // the int range by every reader).
  static constexpr int kNoMinBound = INT_MIN;
  static constexpr int kNoMaxBound = INT_MAX;

  MeasuredCameraDistortion() = default;
  MeasuredCameraDistortion(const MeasuredCameraDistortion &) = delete;
  MeasuredCameraDistortion &operator=(const MeasuredCameraDistortion &) = delete;

  // --- geometry and mappings ------------------------------------------------

  // Centre (w/2, h/2); the half diagonal is kept in single precision, as is its
  // inverse. Call before the pixel mappings.
  void setImageSize(int width, int height);

  DVector2 undistortPoint(const DVector2 &p) const { return undistortPoint(p, currentParams().v); }
  DVector2 distortPoint(const DVector2 &p) const { return distortPoint(p, currentParams().v); }
  // The same with the six parameters taken from `params` and only the geometry
  // from the model.
  DVector2 undistortPoint(const DVector2 &p, const double *params) const;
  DVector2 distortPoint(const DVector2 &p, const double *params) const;
  // undistortPoint of the pixels (x0, y) .. (x0 + count - 1, y) into out: one
  // call per row, so that the mapping of a whole image costs no call per pixel.
  void undistortRow(int y, int x0, int count, DVector2 *out, const double *params) const;
  // The same positions with their x in xs and their y in ys.
  void undistortRow(int y, int x0, int count, double *xs, double *ys, const double *params) const;
  // distortPoint of count points into out, several at a time: the same doubles.
  void distortPoints(const DVector2 *in, int count, DVector2 *out) const;
  // The forward polynomial alone, on a normalised point.
  static DVector2 undistortNormalized(const DVector2 &p, const double *params);

  // --- parameters -------------------------------------------------------------

  void setDefaultParams() { setParamArray(kDefaultParams); }
  void getParams(CalibrationEntry &entry) const;
  void setParams(const CalibrationEntry &entry);
  void getParamArray(double *out) const;
  void setParamArray(const double *in);

  // --- lens profile -----------------------------------------------------------

  // The model's entries become a copy of the profile.
  void setEntries(const DistortionProfile &profile) { entries = profile; }
  // Parameters for a focal length: an entry at exactly that length, else a
  // blend of the nearest fitted entries below and above, else the nearest on
  // one side; with none the parameters stay as they are.
  void selectParamsForFocalLength(float focalLength);
  // Reads a .kllens file into the model's entries (see loadDistortionProfile).
  ErrorChain loadDistortionProfile(const char *path);

  // --- measured distortion ----------------------------------------------------

  // Sets the model up from a file: a .kllens profile (first line "version...")
  // is loaded into the entries; a LensProfile file of measured grid positions
  // is read and fitted, leaving the parameters in the model.
  ErrorChain init(const char *path);
  // Reads a LensProfile file into `points`, centred on the screen, normalised
  // by its half diagonal and turned so that the measured grid lines up with
  // the ideal one.
  ErrorChain readLensProfile(const char *path, CalibrationPoints &points);
  // Fits the parameters to normalised points, keeping the grid bounds the
  // model holds. Held parameters start at their identity values.
  void fit(const CalibrationPoints &points, bool fixK0, bool fixSqueezeAndLambdas);

  // --- diagnostics ------------------------------------------------------------

  void setVerbose(bool on) { verbose = on; }
  // printf-style; only while verbose is on: to the debugger output and stdout.
  void log(const char *format, ...) const __attribute__((format(printf, 2, 3)));

  // --- state ------------------------------------------------------------------

  double k0 = 1.0;
  double k1 = 0.0;
  double k2 = 0.0;
  double squeeze = 1.0;
  double lambda_x = 0.0;
  double lambda_y = 0.0;

  // Extreme grid indices of the fitted points; points on them are left out of
  // the grid error while excludeBorder is set.
  int minColumn = kNoMinBound;
  int maxColumn = kNoMaxBound;
  int minRow = kNoMinBound;
  int maxRow = kNoMaxBound;
  int excludeBorder = 1;

  float halfDiagonal = 0.0f;
  float invHalfDiagonal = 0.0f;
  DVector2 centre;
  // Offset from the measured to the expected grid centre, normalised.
  DVector2 centreOffset;
  bool verbose = false;

  DistortionProfile entries;

private:
  struct ParamArray {
    double v[kParamCount];
  };
  ParamArray currentParams() const {
    ParamArray a;
    getParamArray(a.v);
    return a;
  }
};

} // namespace KUtils
