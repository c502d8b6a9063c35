/*
 * Checks one typed lens parameter against its range, giving back either the number and an empty
 * string or the sentence that tells the user what is accepted.
 */
#include "tools/lenscal/window/param_values.h"

#include <cmath>
#include <cstdio>

#include "utils/user_numbers.h"

std::string paramValueProblem(int param, const char *name, const char *text, double &value) {
  // The range passed to the reader extends below zero, so these two need a further test: "0" is
  // taken for param 1 but refused for param 0.
  const bool scale = param == 0 || param == 3;
  char reason[160];
  if (scale)
    std::snprintf(reason, sizeof reason, "%s must be a number above 0 and at most %g", name, kLargestParamValue);
  else
    std::snprintf(reason, sizeof reason, "%s must be a number from %g to %g", name, -kLargestParamValue,
                  kLargestParamValue);
  double v = 0.0;
  // The whole text, finite, with a decimal point or the user's decimal comma.
  if (KUtils::readUserNumber(text, KUtils::RealRange{-kLargestParamValue, kLargestParamValue}, &v) !=
          KUtils::ValueReading::Taken ||
      (scale && !(v > 0.0)))
    return reason;
  value = v;
  return std::string();
}
