#pragma once

#include <string>

// Conversions between UTF-8 and the 16-bit text that file names pass through on
// their way to wide system calls. Neither throws: bad input falls back or gives
// empty text.

// UTF-8 to UTF-16. Text that is not valid UTF-8 is taken as Latin-1 instead
// (each byte its own code point), so that no file name is lost.
std::u16string utf8ToWide(const std::string &text);

// UTF-8 to UTF-16 without a fallback: false (out unspecified) for text that is not
// valid UTF-8, for callers that must refuse such text rather than guess.
bool utf8ToWideStrict(const std::string &text, std::u16string &out);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string wideToUtf8(const std::u16string &text);
