// The .kllens reader on any bytes: an error or a profile, never a crash. A
// profile that loads is written and read back to the same entries.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/fuzz_input_file.h"
#include "tools/lenscal/distortion_profile_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in = fuzzinput::writeInput("input.kllens", data, size);
  if (in.empty()) return 0;
  DistortionProfile profile;
  KUtils::ErrorChain err = KUtils::loadDistortionProfile(in.c_str(), profile);
  if (err.isError() || profile.count() == 0) return 0;
  const std::string out = fuzzinput::scratchPath("output.kllens");
  if (KUtils::saveDistortionProfile(out.c_str(), profile).isError()) return 0; // a path with a line break is refused
  DistortionProfile back;
  if (KUtils::loadDistortionProfile(out.c_str(), back).isError() || back.count() != profile.count()) abort();
  for (int i = 0; i < back.count(); ++i)
    if (back[i].flags != profile[i].flags || strcmp(back[i].calibrationPhotoFile, profile[i].calibrationPhotoFile))
      abort();
  return 0;
}
