#pragma once

// A photo corrected row by row while an image writer takes the rows, for the
// correction batch: no destination image is held, only the rows still under
// way. The pixels are those runImageDistorter gives for the same source and
// settings, computed with the same arithmetic in the same order, so a file
// written from here has the bytes of one written from its FPImage.
//
// The fast corrections spread every source pixel over the destination pixels
// around its corrected position; a destination row is final once no source
// row still to come can reach it. Which rows those are is worked out before
// the first row (and kept for the next photo of the same size and lens), so
// only the band of rows between the source row under way and the lowest row it
// reaches is held, in floats. The other paths compute a destination row from
// the source alone.
//
// Rows are given in any order: a writer that goes back to a row already
// dropped makes the correction start over once, which costs time but gives
// the same pixels, and from then on every row made is kept: a writer that
// goes up the image (BMP's, SGI's) would otherwise start it over for every
// row. Such a writer holds the whole image, as it did at its first row.

#include <cstdint>
#include <memory>
#include <vector>

#include "imagefiles/pixel_buffer.h"
#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/source_image.h"
#include "utils/error_chain.h"
#include "utils/plugin_base.h"

class StreamedCorrection : public PluginBase, public KUtils::PixelBufferInterface {
public:
  StreamedCorrection() = default;
  StreamedCorrection(const StreamedCorrection &) = delete;
  StreamedCorrection &operator=(const StreamedCorrection &) = delete;

  // Whether the settings ask for one of the paths given here: every image
  // path (distortion maps are not images).
  static bool handles(const DistortionSettings &settings);

  // Prepares the correction of `source` (which must stay unchanged while rows
  // are taken); the refusals are those of runImageDistorter.
  KUtils::ErrorChain start(const SourceImage &source, const DistortionSettings &settings);
  // What stopped the rows (a cancel, no memory); no error while nothing did.
  const KUtils::ErrorChain &error() const { return error_; }
  // Destination rows held at most so far (for the tests).
  int peakRowsHeld() const { return peakRows_; }
  // How often the rows were started over since start() (for the tests).
  int timesStartedOver() const { return startsOver_; }

  // PixelBufferInterface, as FPImage gives it.
  PluginBase *getPlugin() override { return this; }
  int getWidth() override { return w_; }
  int getHeight() override { return h_; }
  int getChannelPixels(int channel, int alphaChannel, const KUtils::PixelRect *rect, int format, int bufferBytes,
                       void *buffer, int bgrOrder, int filterCount, void **filters) override;
  int getNumChannels() override { return 2; }
  int getChannelInfo(int index, KUtils::PixelChannelInfo *out) override;
  int findChannel(int id) override;

private:
  enum Mode { kSpreadBilinear, kSpreadNearest, kBackwardBilinear, kBackwardNearest, kBackwardArea };
  // How the bilinear spread's rows hold a pixel: its four sums and, in a row
  // of their own, its weight sum; or, for a writer that takes no alpha, its
  // colour sums and its weight sum in the fourth float (less memory to go
  // through for every source pixel).
  enum RowLayout { kSumsAndWeights, kColourAndWeight };

  void giveBackHeldRows(); // the held rows to spare_
  void restart();
  bool produceThrough(int row);
  template <class Source> void spreadSourceRow(const Source &source, int y);
  template <class Source> void finishRow(const Source &source, int row);
  template <class Source> void backwardRow(const Source &source, int row);
  int pixelFloats() const;   // the floats a pixel takes in a held row
  size_t markFloats() const; // the floats a held spread row's segment marks take
  size_t rowStride() const;  // the floats from one held row to the next
  float *heldRow(int row);   // null when out of memory
  static float *heldRowOf(void *self, int row) { return static_cast<StreamedCorrection *>(self)->heldRow(row); }
  void dropRowsBefore(int row);
  bool reportRow(int rowsDone);
  void computeFirstReachable();
  void reachChunk(int chunk, int *lowestRows); // lowestRows[y + 1]: the lowest row source row y reaches

  const SourceImage *source_ = nullptr;
  DistortionSettings settings_;
  KUtils::MeasuredCameraDistortion model_;
  double params_[KUtils::MeasuredCameraDistortion::kParamCount] = {};
  Mode mode_ = kSpreadBilinear;
  RowLayout layout_ = kSumsAndWeights;
  int w_ = 0, h_ = 0;
  int progressStep_ = 10;
  KUtils::ErrorChain error_;

  // firstReachable_[y + 1]: the lowest destination row that source rows y
  // and below (up to h) reach, h when none; for y = -1 .. h, and h + 1.
  std::vector<int> firstReachable_;
  // What firstReachable_ was computed for.
  int reachWidth_ = 0, reachHeight_ = 0;
  Mode reachMode_ = kSpreadBilinear;
  double reachKey_[KUtils::MeasuredCameraDistortion::kParamCount + 3] = {};

  std::vector<KUtils::DVector2> mapped_;
  // The same positions, their x (x = -1 .. w) then their y, as the wider
  // builds spread rows that carry their weights.
  std::vector<double> mappedSplit_;
  // The pixels of a row the bilinear spread left (too little weight), and
  // where they are in the source.
  std::vector<KUtils::DVector2> leftPixels_, leftSources_;
  // The area path: the source positions of the pixel corners above and below
  // row areaRow_ (-1: none yet).
  std::vector<KUtils::DVector2> areaAbove_, areaBelow_;
  int areaRow_ = -1;
  // Destination rows under way: four floats a pixel, then the weights (or
  // the marks of the nearest path; none where the weights ride in the fourth
  // floats); the bilinear spread's rows then a mark per segment of pixels
  // that holds its zeros. A final row of the bilinear spread keeps its sums
  // and weights: they are divided as the row is given.
  // rowAt_ holds them by row: rows firstHeld_ .. firstHeld_ + heldCount_ - 1,
  // null for the others.
  std::vector<float *> rowAt_;
  std::vector<float *> spare_;                   // rows given back, for reuse
  std::vector<std::unique_ptr<float[]>> blocks_; // the storage of the held rows and spare_
  size_t spareStride_ = 0;                       // the stride of the rows in blocks_
  // Rows of the bilinear spread given back zeroed, their segments marked, for
  // rows zeroedWidth_ wide of zeroedPixelFloats_ floats a pixel.
  std::vector<float *> zeroed_;
  int zeroedWidth_ = 0, zeroedPixelFloats_ = 0;
  int firstHeld_ = 0, heldCount_ = 0;
  int finished_ = 0;    // destination rows before this one are final
  int nextSource_ = -1; // the next source row to spread
  int lastSource_ = 0;  // the last source row to spread
  int peakRows_ = 0;
  int startsOver_ = 0;
  bool keepsRows_ = false; // the writer went back once: no row is dropped again
};
