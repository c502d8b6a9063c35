#pragma once

// Resampling a float image through the lens model: removing the lens's
// distortion from a photo (undistort, the correction) or applying it to a
// straight image (distort), by nearest neighbour, bilinear or area-weighted
// sampling; or writing a distortion map that records, for every pixel, where
// the correction takes it.

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/float_image.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/error_chain.h"

// Progress and cancel of image processing.
class ImageProgressCallback {
public:
  virtual ~ImageProgressCallback() {}
  virtual void progress(float fraction) = 0;
  virtual bool aborted() { return false; }
};

struct DistortionSettings {
  enum Direction { kDistort = 0, kUndistort = 1 };
  enum Quality { kNearest = 0, kBilinear = 1, kArea = 2 };

  DistortionSettings() = default;
  DistortionSettings(const DistortionProfile &entries_, int direction_, int quality_, float focalLength_,
                     ImageProgressCallback *progress_)
      : focalLength(focalLength_), direction(direction_), entries(entries_), quality(quality_), progress(progress_) {}

  float focalLength = 0.0f;
  int direction = kUndistort;
  DistortionProfile entries;
  int quality = kBilinear;
  ImageProgressCallback *progress = nullptr;
  int slowAlgorithm = 0; // 1: no fast undistort paths
  int distortionMap = 0; // 1: write the distortion map instead of an image
  int mapDownscale = 1;  // 1, or 4 for a map at a quarter size
};

class ImageDistorter {
public:
  ImageDistorter(const FPImage &source, const DistortionSettings &settings, FPImage &destination);
  ImageDistorter(const ImageDistorter &) = delete;
  ImageDistorter &operator=(const ImageDistorter &) = delete;

  KUtils::ErrorChain doIt();

  // The steps of doIt; failures go to the distorter's error result.
  void resampleBackward(bool bilinear);
  void undistortNearestFast();
  void undistortBilinearFast();
  void resampleArea();
  void generateDistortionMap();

  int progressStep() const { return progressStep_; }

private:
  // Reports after a row (rowsDone counted from 1); true when the caller should stop.
  bool rowDone(int rowsDone, int rows);
  KUtils::DVector2 sourceOf(int x, int y) const;

  const FPImage &src_;
  DistortionSettings settings_;
  FPImage &dst_;
  KUtils::MeasuredCameraDistortion model_;
  int w_ = 0, h_ = 0;
  int progressStep_ = 10;
  bool stopped_ = false;
  KUtils::ErrorChain result_;
};

KUtils::ErrorChain runImageDistorter(const FPImage &source, const DistortionSettings &settings, FPImage &destination);

// The pixel a position falls in (far-off positions clamped to +-1e15).
long long roundToPixel(double v);

// The bilinear sample of the image at (x, y), transparent black outside.
void sampleBilinear(const FPImage &image, double x, double y, float out[4]);
