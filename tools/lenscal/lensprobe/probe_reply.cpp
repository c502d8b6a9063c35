/*
 * Prints lensprobe's error replies and reads its numeric arguments through the shared option
 * readers, turning their result into true only when the value was taken.
 */
#include "tools/lenscal/lensprobe/probe_reply.h"

#include <cfloat>
#include <cstdio>

#include "utils/console.h"
#include "utils/program_options.h"

namespace LensProbe {

int fail(int code, const char *text) {
  // Earlier results go out before the error line. The code appears only in the text: fail(4, ...)
  // still returns 1.
  KUtils::flushStandardOutput();
  std::fprintf(stderr, "error %d %s\n", code, text ? text : "");
  std::fflush(stderr);
  return 1;
}

bool number(const char *text, double &out) {
  return KUtils::readRealValue(text, KUtils::RealRange{-DBL_MAX, DBL_MAX}, &out) == KUtils::ValueReading::Taken;
}

bool number(const char *text, float &out) {
  return KUtils::readFloatValue(text, KUtils::kAnyFloat, &out) == KUtils::ValueReading::Taken;
}

bool focalLength(const char *text, float &out) {
  return KUtils::readFloatValue(text, KUtils::kPositiveFloat, &out) == KUtils::ValueReading::Taken;
}

bool wholeNumber(const char *text, long long low, long long high, int &out) {
  long long v = 0;
  if (KUtils::readIntegerValue(text, low, high, &v) != KUtils::ValueReading::Taken) return false;
  // The cast keeps the value only if low and high lie within int.
  out = static_cast<int>(v);
  return true;
}

} // namespace LensProbe
