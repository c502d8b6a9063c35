#pragma once

// One photo of the printed calibration chart in, the six distortion
// parameters of its calibration entry out: load as grey, even out the
// lighting, binarise, find the central bud and the cells, walk the grid,
// check the shot and fit the lens model to the grid points.

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/calibration_point.h"
#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "utils/error_chain.h"

// What the analysis shows of its work; the pointers live only during the call.
struct ShowImageData {
  char text[CalibrationEntry::kPathSize + 512] = {}; // the file name, or the name and the error
  const Gray8bit *image = nullptr;                   // the black-and-white working image
  const CalibrationPoints *points = nullptr;         // pixel positions; null after a failure
};

class ShowImageInterface {
public:
  virtual ~ShowImageInterface() {}
  virtual void showImage(const ShowImageData *data) = 0;
};

// On success writes the six parameters into the entry, sets its fitted flag
// and clears its manual flag; on failure leaves the entry as it was. The
// quality measures start at -1 and keep what was reached. show may be null.
KUtils::ErrorChain analyzePhoto(CalibrationEntry &entry, AnalysisQuality &quality, ShowImageInterface *show);

// Finds the cells, the line width and the bud in a black-and-white image and
// walks the grid, appending one point per intersection (pixel positions).
KUtils::ErrorChain detectFeatures(Gray8bit &image, CalibrationPoints &points);

// Image helpers.
void flattenBrightness(Gray8bit &image);
int percentileThreshold(const Gray8bit &image, float fraction);
int otsuThreshold(const Gray8bit &image);
// 4-neighbourhood fill of the region of oldValue around (x, y).
void floodFill(int x, int y, Gray8bit &image, unsigned char newValue, unsigned char oldValue);

struct BlobMeasure {
  int width = 0;  // median width of the rows holding the value
  int height = 0; // median height of the columns holding it
  int centreX = 0;
  int centreY = 0;
};
BlobMeasure measureBlob(const Gray8bit &image, unsigned char value);

// Turns the grey image into black (0) and white (255) at the threshold:
// pixels of `grey` above it become white.
void binarise(const Gray8bit &grey, int threshold, Gray8bit &out);
