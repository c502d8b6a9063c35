#pragma once

// Extra EXR header attributes given by users as one line of text:
// name=value pairs separated by ';'. Integers become int attributes, reals
// float attributes, parenthesised tuples of 1-4, 9 or 16 numbers vectors,
// boxes or matrices, and anything else a string (surrounding quotes
// dropped). Numbers are read with '.' as the decimal point whatever the
// process locale is, without touching the locale.

#include <OpenEXR/ImfHeader.h>

#include "utils/error_chain.h"

// Parses text into header. The text is cut up in place (NULs written at the
// separators), so callers hand over a private copy. The first syntax error
// ends the parse with one error record (codes -1 to -4); the attributes
// inserted before it stay. An OpenEXR exception from an insert (a standard
// attribute given with another type) passes through to the caller.
KUtils::ErrorChain applyExtraAttributes(Imf::Header &header, char *text);
