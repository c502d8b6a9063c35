#pragma once

// What every lensprobe command shares: its failure line and the reading of its numbers.

namespace LensProbe {

// "error <code> <text>" on standard error (a listing on standard output keeps only the
// results); returns the exit status 1.
int fail(int code, const char *text);

// A number argument, whole and finite, in the C form ("2,5", "5abc", "0x10", "inf" are none).
bool number(const char *text, double &out);
bool number(const char *text, float &out);
// A focal length: a positive number that a float holds ("0", "-5", "1e39" are none).
bool focalLength(const char *text, float &out);
// A whole number argument from low to high.
bool wholeNumber(const char *text, long long low, long long high, int &out);

} // namespace LensProbe
