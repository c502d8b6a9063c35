#pragma once

// The lens parameters a user types (the large view's tuning fields, the parameter dialog):
// a value is taken only when the lens model can use it and a saved profile can hold it. Not a
// number, infinity or a size no lens has would be saved as it is ("squeeze=nan") and make the
// whole profile unreadable when it is opened again.

#include <string>

// The largest size of a parameter that a field takes; the fitted and imported parameters of
// real lenses are far inside it.
constexpr double kLargestParamValue = 1000.0;

// Reads parameter `param` (0 k0, 1 k1, 2 k2, 3 squeeze, 4 lambda_x, 5 lambda_y) from the text
// as "%lf" reads it. Empty when value holds a usable number; else why the text is refused,
// naming the parameter as `name` (k0 and squeeze scale the image, so they are above 0).
std::string paramValueProblem(int param, const char *name, const char *text, double &value);
