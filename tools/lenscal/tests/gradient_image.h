#pragma once

// The test photo of the correction tests: a smooth w x h picture (red across,
// green down, a fixed blue, opaque) written through the batch's own image
// writer, in the format the path's extension names.

#include <gtest/gtest.h>

#include <string>

#include "tools/lenscal/batch_output.h"
#include "tools/lenscal/distort_settings.h"
#include "tools/lenscal/float_image.h"

namespace lenscal_test {

inline void writeGradientImage(const std::string &path, int w, int h, float blue) {
  FPImage image;
  ASSERT_TRUE(image.create(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, KUtils::AColor(x / float(w), y / float(h), blue, 1.0f));
  DistortSettings settings;
  ImageWriterWrapper writer(settings);
  ASSERT_FALSE(writer.saveImage(path.c_str(), -1, &image).isError());
}

} // namespace lenscal_test
