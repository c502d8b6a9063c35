// The model's set-up from any file (a .kllens profile or a LensProfile of
// measured points, read and fitted): an error or finite parameters, never a
// crash.

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "utils/fuzz_input_file.h"
#include "tools/lenscal/measured_camera_distortion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = fuzzinput::writeInput("input.lensprofile", data, size);
  if (in.empty()) return 0;
  KUtils::MeasuredCameraDistortion model;
  if (model.init(in.c_str()).isError()) return 0;
  double p[KUtils::MeasuredCameraDistortion::kParamCount];
  model.getParamArray(p);
  for (double v : p)
    if (!std::isfinite(v)) abort();
  return 0;
}
