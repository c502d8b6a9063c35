/*
 * Cuts, splits, edits in place, searches and converts zero-terminated byte texts. The functions
 * keep no state between calls, so they need no order. The cutting functions find a start and an
 * end pointer in the caller's text and build the result from that span. The in-place functions run
 * a read and a write position over one buffer, which works because the write position never
 * overtakes the read position. The number parsers filter the first character, let the C library
 * convert, and then judge success by errno and by where the conversion stopped.
 */
#include "utils/string_utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "utils/text_buffer.h"

namespace KUtils {

namespace {

// The span between the first `open` and the last `close`; false when the end
// comes before the start.
bool findBetween(const char *text, char open, char close, const char *&start, const char *&end) {
  // An `open` or `close` of 0 means no limit on that side. It must not reach strchr, which would
  // find the terminator and put the start behind it.
  const char *o = open ? strchr(text, open) : nullptr;
  start = o ? o + 1 : text;
  // Taking the last `close` keeps inner ones: with '(' and ')', "a(b)c)d" gives "b)c".
  const char *c = close ? strrchr(text, close) : nullptr;
  end = c ? c : text + strlen(text);
  // When both characters are the same and occur once, as the bar in "ab|cd", start is 3 and end is
  // 2, so the span is refused.
  return end >= start;
}

CharString textOf(const char *start, size_t length) { return CharString(start, int(length)); }

// strtol and strtod would skip leading white space, so this test is what refuses " 5". It also
// refuses ".5", which has no digit in front.
bool startsNumber(const char *text) { return (*text >= '0' && *text <= '9') || *text == '+' || *text == '-'; }

} // namespace

CharString textBetweenChars(const char *text, char open, char close) {
  if (!text) return CharString();
  const char *start, *end;
  if (!findBetween(text, open, close, start, end)) return CharString();
  return textOf(start, size_t(end - start));
}

int copyBetweenChars(const char *text, char open, char close, char *out, int size) {
  if (!text || !out || size < 1) return 0;
  const char *start, *end;
  // On a 0 return `out` is not touched, not even terminated, so the caller must check the result
  // before reading it.
  if (!findBetween(text, open, close, start, end)) return 0;
  size_t n = size_t(end - start);
  // One byte stays for the terminator: with size 4, a span of 5 characters is cut to 3 and the
  // result is still 1.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  memcpy(out, start, n);
  out[n] = 0;
  return 1;
}

CharString textBetween(const char *text, const char *startMarker, const char *endMarker) {
  if (!text) return CharString();
  const char *start = text;
  if (startMarker) {
    const char *found = strstr(text, startMarker);
    if (!found) return CharString();
    // The end marker is looked for only from here on, so one that stands before the start marker
    // is ignored and both markers may be the same text.
    start = found + strlen(startMarker);
  }
  size_t length = strlen(start);
  if (endMarker) {
    const char *found = strstr(start, endMarker);
    if (!found) return CharString();
    length = size_t(found - start);
  }
  return textOf(start, length);
}

CharStringPair splitAtFirst(const char *text, char c) {
  // A `c` of 0 has to stop here: strchr would find the terminator, and found + 1 below would point
  // past the text.
  if (!text || !*text || !c) return CharStringPair();
  const char *found = strchr(text, c);
  if (!found) return CharStringPair(CharString(text), CharString());
  return CharStringPair(textOf(text, size_t(found - text)), CharString(found + 1));
}

int splitString(const char *text, const char *separators, Table<CharString> &out) {
  if (!text || !*text || !separators || !*separators) return 0;
  out.setCount(0);
  int pieces = 0;
  const char *p = text;
  while (*p) {
    // Skipping the whole run of separators is what leaves out empty pieces: ",a,,b," gives "a" and
    // "b". A text of separators only returns 0 with the table already emptied.
    p += strspn(p, separators);
    if (!*p) break;
    const size_t n = strcspn(p, separators);
    out.appendGrowing(textOf(p, n));
    ++pieces;
    p += n;
  }
  return pieces;
}

namespace {

// Calls piece(start, length) for every piece between separators, empty ones
// included; a separator of 0 never occurs inside the text.
template <typename F> int forEachPiece(const char *text, char separator, F piece) {
  int pieces = 0;
  const char *p = text;
  for (;;) {
    const char *q = p;
    while (*q && (separator == 0 || *q != separator)) ++q;
    piece(p, size_t(q - p));
    ++pieces;
    // The end is tested after the piece is reported, so a separator at the very end still yields
    // an empty last piece: "a,,b," gives "a", "", "b" and "", 4 in all.
    if (!*q) break;
    p = q + 1;
  }
  return pieces;
}

} // namespace

int splitAtChar(const char *text, char separator, Table<CharString> &out) {
  if (!text || !*text) return 0;
  out.setCount(0);
  return forEachPiece(text, separator,
                      [&](const char *start, size_t n) { out.appendGrowing(n ? textOf(start, n) : CharString("")); });
}

int splitAtCharWithLengths(const char *text, char separator, Table<StringPiece> &out) {
  if (!text || !*text) return 0;
  out.setCount(0);
  return forEachPiece(text, separator, [&](const char *start, size_t n) {
    StringPiece piece;
    piece.text = n ? textOf(start, n) : CharString("");
    piece.length = int(n);
    out.appendGrowing(piece);
  });
}

bool isSeparator(char c, const char *set, int setLength) {
  if (c == 0) return true;
  if (!set) return false;
  // The length bounds the scan, so `set` needs no terminator.
  for (int i = 0; i < setLength; ++i)
    if (set[i] == c) return true;
  return false;
}

int trimSpaces(char *text) {
  if (!text) return 0;
  const size_t length = strlen(text);
  size_t first = 0;
  while (first < length && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  size_t last = length;
  while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
  // The second loop stops at `first`, so a text of white space only keeps 0 characters. For "  ab
  // ", first is 2, last is 4, 2 characters are kept and 3 is returned.
  const size_t kept = last - first;
  if (first > 0) memmove(text, text + first, kept);
  text[kept] = 0;
  return int(length - kept);
}

int stripLineEnd(char *text) {
  if (!text) return 0;
  size_t n = strlen(text);
  const size_t length = n;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  return int(length - n);
}

int removeChar(char *text, char c, int maxCount) {
  if (!text) return -1;
  if (c == 0) return 0;
  int removed = 0;
  char *w = text;
  for (const char *r = text; *r; ++r) {
    // Once maxCount is reached, further occurrences are copied like other characters: "banana"
    // without its first 2 'a' becomes "bnna".
    if (*r == c && (maxCount < 0 || removed < maxCount)) {
      ++removed;
      continue;
    }
    *w++ = *r;
  }
  *w = 0;
  return removed;
}

int unescapeChars(char *text, char escape, const char *set) {
  if (!text || !set) return -1;
  int dropped = 0;
  char *w = text;
  const char *r = text;
  while (*r) {
    // The r[1] test is needed because strchr also matches the terminator: an escape at the very
    // end would otherwise move r past the text.
    if (*r == escape && r[1] && strchr(set, r[1])) {
      // The escape goes; the character it protects stays (for an escaped
      // escape, that is one escape character).
      *w++ = r[1];
      // Stepping over both characters keeps the protected one from being read as an escape itself.
      // With escape '^' and set "^,", "a^^,b" becomes "a^,b" and 1 is returned.
      r += 2;
      ++dropped;
      continue;
    }
    *w++ = *r++;
  }
  *w = 0;
  return dropped;
}

int squeezeChars(char *text, char c, const char *set, int fromEnd) {
  if (!text || !*text) return -1;
  const char single[2] = {c, 0};
  const char *members = set ? set : single;
  // The test for 0 keeps the terminator out of the set, since strchr would report it as found.
  auto inSet = [members](char ch) { return ch != 0 && strchr(members, ch) != nullptr; };
  // After keeping x, does the character y start a run to drop, and does it
  // belong to that run?
  auto drops = [&](char x, char y) {
    if (c != 0) return x == c && inSet(y);
    return false;
  };

  const long length = long(strlen(text));
  int dropped = 0;
  if (!fromEnd) {
    long r = 0, w = 0;
    while (r < length) {
      const char x = text[r++];
      text[w++] = x;
      if (r >= length) break;
      if (c != 0) {
        while (r < length && drops(x, text[r])) {
          ++r;
          ++dropped;
        }
      } else if (text[r] == x) {
        // With `c` 0 a run starts only at a doubled character, but then takes in members of `set`
        // too: with set "x", "aaxb" becomes "ab", while "axb" stays as it is.
        while (r < length && (text[r] == x || inSet(text[r]))) {
          ++r;
          ++dropped;
        }
      }
    }
    text[w] = 0;
  } else {
    // The direction decides which side of `c` is cleaned. With c ',' and set ", ", "a ,b" is
    // unchanged going forward, but becomes "a,b" from the end.
    long r = length - 1, w = length - 1;
    while (r >= 0) {
      const char x = text[r--];
      text[w--] = x;
      if (r < 0) break;
      if (c != 0) {
        while (r >= 0 && drops(x, text[r])) {
          --r;
          ++dropped;
        }
      } else if (text[r] == x) {
        while (r >= 0 && (text[r] == x || inSet(text[r]))) {
          --r;
          ++dropped;
        }
      }
    }
    // The kept characters sit at the end; move them to the start.
    const long kept = length - 1 - w;
    memmove(text, text + w + 1, size_t(kept));
    text[kept] = 0;
  }
  return dropped;
}

CharString escapeChar(const char *text, char c, char escape) {
  if (!text) return CharString();
  if (c == 0 || !strchr(text, c)) return CharString(text);
  size_t occurrences = 0;
  // Counting first gives the full length before the buffer is requested: "a,b,c" with ',' has 5
  // characters and 2 occurrences, so 7 are written before the terminator.
  for (const char *p = text; *p; ++p) occurrences += *p == c;
  const size_t length = strlen(text);
  CharString result;
  result.reserve(int(length + occurrences), false);
  char *w = result.getBuffer();
  if (!w) return CharString();
  for (const char *p = text; *p; ++p) {
    if (*p == c) *w++ = escape;
    *w++ = *p;
  }
  *w = 0;
  return result;
}

CharString replaceAll(const char *text, const Table<CharStringPair> &pairs) {
  if (!text) return CharString();
  Table<TextMatch> matches(100);
  int64_t resultLength = int64_t(strlen(text));
  for (int i = 0; i < pairs.count(); ++i) {
    const char *from = pairs[i].first.ptr();
    // An empty text to find would match at one place for ever.
    if (!from || !*from) continue;
    const size_t lf = strlen(from);
    const size_t lt = size_t(pairs[i].second.length());
    // The search goes on behind the match, so matches of one pair never overlap: "aa" is found
    // once in "aaa". Matches of different pairs still can.
    for (const char *p = strstr(text, from); p; p = strstr(p + lf, from)) {
      matches.appendGrowing(TextMatch{p, i});
      resultLength += int64_t(lt) - int64_t(lf);
    }
  }
  if (matches.count() == 0) return CharString(text);
  // Matches were collected pair by pair. The copy loop below walks the text once from left to
  // right and needs them by position.
  quickSort(matches.data(), matches.count());

  // Overlapping matches make the sum above an underestimate; the buffer
  // grows as needed.
  TextBuffer buffer(resultLength > 0 ? resultLength + 1 : 1);
  const char *first = static_cast<const char *>(matches[0].key);
  buffer.append(text, int(first - text));
  const char *end = text + strlen(text);
  for (int k = 0; k < matches.count(); ++k) {
    const char *pos = static_cast<const char *>(matches[k].key);
    const CharStringPair &pair = pairs[int(matches[k].payload)];
    buffer.append(pair.second);
    const char *after = pos + strlen(pair.first.ptr());
    const char *next = k + 1 < matches.count() ? static_cast<const char *>(matches[k + 1].key) : end;
    // When the next match begins inside this one there is no text between them to copy. In "abc"
    // with ab to X and bc to Y, both replacements are written and the result is "XY".
    if (next > after) buffer.append(after, int(next - after));
  }
  return buffer.toCharString();
}

bool charSetTest(const char *a, const char *b, int kind) {
  // A null or empty side counts as sharing nothing, so only kind 2 is true, and kind 1 is false
  // even for an empty b.
  if (!a || !*a || !b || !*b) return kind == 2;
  bool inA[256] = {};
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(a); *p; ++p) inA[*p] = true;
  bool shared = false, allInA = true;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(b); *p; ++p) {
    if (inA[*p])
      shared = true;
    else
      allInA = false;
  }
  switch (kind) {
  case 0: return shared;
  case 1: return allInA;
  case 2: return !shared;
  default: return false;
  }
}

int utf8CharLength(const char *text) {
  if (!text || !*text) return 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  if (s[0] < 0x80) return 1;
  // k counts the leading one bits of the first byte, which give the sequence length: 0xE2 is
  // 11100010, so k is 3. A continuation byte has k 1 and is refused as a start.
  int k = 0;
  while (k < 8 && (s[0] & (0x80 >> k))) ++k;
  if (k < 2 || k > 4) return 0;
  for (int i = 1; i < k; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0; // the terminator stops here too
  return k;
}

bool parseInt(int *out, const char *text) {
  if (!out || !text || !startsNumber(text)) return false;
  // The C library sets errno on overflow but does not clear it on success, so an older error would
  // look like a failure here.
  errno = 0;
  char *end = const_cast<char *>(text);
  const long value = strtol(text, &end, 10);
  // `end` equals `text` for a lone sign, and *end is not 0 when something follows the number, as
  // in "12a".
  if (errno != 0 || value < INT_MIN || value > INT_MAX || end == text || *end) return false;
  *out = int(value);
  return true;
}

bool parseUnsigned(int *out, const char *text, int base) {
  // strtoul takes 0 and 2 to 36; base 1 is no base at all.
  if (!out || !text || !*text || base < 0 || base == 1 || base > 36) return false;
  // For bases up to 10, and for 0 where the prefix picks the base, a digit must come first, which
  // refuses signs and white space. "0x1F" with base 0 passes and gives 31. Higher bases may begin
  // with a letter, so they are not tested.
  if (base <= 10 && !(*text >= '0' && *text <= '9')) return false;
  errno = 0;
  char *end = const_cast<char *>(text);
  const unsigned long value = strtoul(text, &end, base);
  // The upper limit is that of 32 unsigned bits, not of int: "4294967295" is accepted and stored
  // as -1, to be read back as unsigned.
  if (errno != 0 || value > UINT32_MAX || end == text || *end) return false;
  *out = int(uint32_t(value));
  return true;
}

namespace {

// Converts and stores; returns where the number ends, null on a range error
// (of the double, or of the float it is narrowed to).
const char *convertFloat(float *out, const char *text) {
  errno = 0;
  char *end = const_cast<char *>(text);
  const double value = strtod(text, &end);
  const bool rangeError = errno == ERANGE;
  *out = float(value);
  // A number such as 1e39 fits a double but not a float, so it is refused, although *out has
  // already been written.
  if (rangeError || (std::isfinite(value) && !std::isfinite(*out)) || end == text) return nullptr;
  return end;
}

} // namespace

bool parseFloat(float *out, const char *text) {
  if (!out || !text || !startsNumber(text)) return false;
  const char *end = convertFloat(out, text);
  return end && !*end;
}

bool parseFloatN(float *out, const char *text, int length) {
  if (!out || !text || !startsNumber(text)) return false;
  const char *end = convertFloat(out, text);
  if (!end) return false;
  const long used = long(end - text);
  // strtod knows nothing of `length`, so the limit is checked afterwards. With length 2, "12,7"
  // passes and "1234" fails because 4 characters were used. With length 5, "12" passes because the
  // text ends there.
  return used <= length && (used == length || !*end);
}

} // namespace KUtils
