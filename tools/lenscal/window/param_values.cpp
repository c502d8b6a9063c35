#include "tools/lenscal/window/param_values.h"

#include <cmath>
#include <cstdio>

std::string paramValueProblem(int param, const char *name, const char *text, double &value) {
  const bool scale = param == 0 || param == 3;
  char reason[160];
  if (scale)
    std::snprintf(reason, sizeof reason, "%s must be a number above 0 and at most %g", name, kLargestParamValue);
  else
    std::snprintf(reason, sizeof reason, "%s must be a number from %g to %g", name, -kLargestParamValue,
                  kLargestParamValue);
  double v = 0.0;
  // "%lf" also reads "nan" and "inf", which no lens has.
  if (std::sscanf(text, "%lf", &v) != 1 || !std::isfinite(v) || std::fabs(v) > kLargestParamValue ||
      (scale && !(v > 0.0)))
    return reason;
  value = v;
  return std::string();
}
