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
ValueReading readUserNumber(const char *text, const RealRange &range, double *out,
                            bool *readWithUserSeparator = nullptr);

} // namespace KUtils
