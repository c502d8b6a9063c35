#pragma once

// Numbers that a user types into a window. The window shows numbers the C way ("0.500");
// a user of a language that writes a decimal comma types "0,5". Both are read, whole and
// finite; which separator a text was read with comes back, for a window that says so. Files
// keep the C form whatever the locale (utils/c_locale_scope.h): this is for typed text only.

#include "utils/program_options.h"

namespace KUtils {

// The decimal separator of the user's locale, as the environment names it (LC_ALL,
// LC_NUMERIC, LANG), whatever the process's own locale is now: ',' under de_DE.UTF-8,
// '.' under C and for a locale that is not installed.
char userDecimalSeparator();

// The whole text as a number in range: the C form, or the same with the user's decimal
// separator in place of the point ("0,5" under de_DE). A text holding both a point and the
// user's separator ("1.000,5"), or anything readRealValue refuses, is no number.
// *readWithUserSeparator (when given) tells whether the user's separator was read.
// A typed number other than zero that is too small to tell from zero ("1e-400") is out of
// range: it never becomes the 0 the user did not type.
ValueReading readUserNumber(const char *text, const RealRange &range, double *out,
                            bool *readWithUserSeparator = nullptr);

// readUserNumber for a value held in a float: a number other than zero that a float holds as 0
// ("1e-50"), or one beyond a float's range ("1e39"), is out of range, whatever the range.
ValueReading readUserFloat(const char *text, const RealRange &range, float *out, bool *readWithUserSeparator = nullptr);

} // namespace KUtils
