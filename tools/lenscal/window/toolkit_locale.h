#pragma once

#include <clocale>

// The toolkit sets the user's locale when it starts, and with it decimal
// commas for printf and scanf in some languages; every file of the program
// (profiles, preferences, charts) writes numbers with a point. Called right
// after the toolkit has started.
inline void useCNumberFormat() { std::setlocale(LC_NUMERIC, "C"); }
