#pragma once

#include "utils/char_string.h"
#include "utils/quick_sort.h"
#include "utils/table.h"

// Cutting, splitting, cleaning and converting 8-bit texts. Functions that
// return a CharString build a new string; functions that take a char* change
// the text in place and never make it longer. Character tests are on bytes;
// only trimSpaces knows white space (the C library's isspace).

namespace KUtils {

// A piece of a split with its length (0 for an empty piece).
struct StringPiece {
  CharString text;
  int length = 0;
};

// A match of replaceAll: the position in the text as the sort key and the
// index of the replacement pair as the payload.
using TextMatch = SortRecord;

// --- Cutting -------------------------------------------------------------

// The text after the first `open` up to the last `close` (the start or end of
// the text when the character does not occur); empty when the end comes
// before the start.
CharString textBetweenChars(const char *text, char open, char close);

// The same into `out` of `size` bytes (cut to size - 1 characters). Returns 1
// when something was written, 0 for null arguments, size 0 or an end before
// the start.
int copyBetweenChars(const char *text, char open, char close, char *out, int size);

// The part after the first start marker (the whole text without one), cut at
// the first end marker after it (to the end without one). A marker that does
// not occur gives the empty text.
CharString textBetween(const char *text, const char *startMarker, const char *endMarker);

// The parts before and after the first `c`; the whole text and the empty text
// when `c` does not occur.
CharStringPair splitAtFirst(const char *text, char c);

// --- Splitting -----------------------------------------------------------
// Each returns the number of pieces appended. The table is emptied first,
// except that a null or empty text returns 0 and leaves it as it was.

// Pieces between characters of `separators`; empty pieces are skipped.
int splitString(const char *text, const char *separators, Table<CharString> &out);
// Every piece between separators, empty ones included.
int splitAtChar(const char *text, char separator, Table<CharString> &out);
int splitAtCharWithLengths(const char *text, char separator, Table<StringPiece> &out);

// True when c is one of the first setLength characters of set, or the
// terminator.
bool isSeparator(char c, const char *set, int setLength);

// --- Cleaning in place ---------------------------------------------------

// Removes white space at both ends; returns the number of characters removed.
int trimSpaces(char *text);

// Removes every CR and LF at the end (a line as fgets reads it, from a file
// made on any platform); returns the number removed, 0 for a null text.
int stripLineEnd(char *text);

// Removes the first maxCount occurrences of c (all when maxCount is
// negative); returns the number removed, -1 for a null text.
int removeChar(char *text, char c, int maxCount);

// Drops each `escape` that precedes a character of `set`; an escaped escape
// leaves one. Returns the number of escapes dropped, -1 for null arguments.
int unescapeChars(char *text, char escape, const char *set);

// Shrinks runs: after each `c` (or, with c the terminator, after each
// character that repeats) the following run of characters of `set` (null:
// just c) is dropped. fromEnd scans from the last character towards the
// first. Returns the number dropped, -1 for a null or empty text.
int squeezeChars(char *text, char c, const char *set, int fromEnd);

// --- Building ------------------------------------------------------------

// A copy of text with `escape` inserted before every `c`.
CharString escapeChar(const char *text, char c, char escape);

// Every occurrence of each pair's first text replaced by its second text, all
// pairs at once (a replacement is never searched again). Pairs with an empty
// first text are ignored.
CharString replaceAll(const char *text, const Table<CharStringPair> &pairs);

// --- Testing -------------------------------------------------------------

// On the sets of byte values of a and b: kind 0, they share a value; kind 1,
// every byte of b occurs in a; kind 2, no byte of b occurs in a.
bool charSetTest(const char *a, const char *b, int kind);

// The byte length of the UTF-8 sequence that begins text, 0 when it is not a
// complete sequence (overlong forms and the code-point range are not tested).
int utf8CharLength(const char *text);

// --- Numbers -------------------------------------------------------------
// Each converts the whole text; nothing may follow the number. On failure
// `out` is left unchanged (parseFloat stores before checking).

bool parseInt(int *out, const char *text);
bool parseUnsigned(int *out, const char *text, int base);
bool parseFloat(float *out, const char *text);
// The number must end within the first `length` characters and either fill
// them or be followed by the end of the text.
bool parseFloatN(float *out, const char *text, int length);

} // namespace KUtils
