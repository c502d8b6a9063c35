/*
 * Parses a text of the form "name=value; name=value" and inserts each pair into an EXR header as a
 * typed attribute. AttrParser walks the buffer once, cutting it into strings in place, and picks
 * the type from the look of the value: integer, float, tuple or matrix, and string for the rest.
 * ExrHeaderWrapper turns that choice into the matching OpenEXR attribute. Parsing stops at the
 * first error, and pairs inserted before it stay in the header.
 */
#include "imagefiles/exr_extra_attributes.h"

#include <OpenEXR/ImfBoxAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <locale.h>

using KUtils::ErrorChain;

namespace {

// One "C" locale object for the whole process: strtod_l then reads '.' as the
// decimal point whatever setlocale says, without the data race of switching
// the process locale while other threads format numbers.
locale_t cLocale() {
  // Initialised once, even with several threads, and kept for the life of the process. If
  // newlocale fails it stays null, and toFloat falls back to plain strtod.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// strchr also finds the terminating zero, so without the first test the end of a string would
// count as a member of every set.
bool inSet(char c, const char *set) { return c != 0 && std::strchr(set, c) != nullptr; }

const char kFirstNumber[] = "-+0123456789";
const char kIntegerRest[] = "0123456789";
const char kRealRest[] = "-+0123456789.e";

// A sign is accepted in first place alone: "-12" passes, "1-2" does not. An empty string fails at
// the first character.
bool isInteger(const char *s) {
  if (!inSet(s[0], kFirstNumber)) return false;
  for (const char *p = s + 1; *p; ++p)
    if (!inSet(*p, kIntegerRest)) return false;
  return true;
}

// Checks characters, not grammar, so "1.2.3" passes and toFloat reads its beginning. ".5" and
// "1E5" fail, because of the leading point and the capital E, and end up as strings.
bool isReal(const char *s) {
  if (!inSet(s[0], kFirstNumber)) return false;
  for (const char *p = s + 1; *p; ++p)
    if (!inSet(*p, kRealRest)) return false;
  return true;
}

// The C library's text-to-int conversion, kept defined for values beyond int.
int toInt(const char *s) {
  // strtol itself stops at the limits of long; the two tests bring a wider long into int range, so
  // "3000000000" gives 2147483647.
  long v = std::strtol(s, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The longest valid beginning, as strtod reads it ("1.2.3" gives 1.2).
float toFloat(const char *s) {
  locale_t loc = cLocale();
  double v = loc ? strtod_l(s, nullptr, loc) : std::strtod(s, nullptr);
  return static_cast<float>(v);
}

// The target that the parser inserts attributes into.
class ExrHeaderWrapper {
public:
  // Keeps a reference, so the header must outlive the wrapper.
  explicit ExrHeaderWrapper(Imf::Header &h) : header(h) {}

  void addIntAttribute(const char *name, int v) { header.insert(name, Imf::IntAttribute(v)); }
  void addFloatAttribute(const char *name, float v) { header.insert(name, Imf::FloatAttribute(v)); }
  void addStringAttribute(const char *name, const char *v) { header.insert(name, Imf::StringAttribute(v)); }
  void addIntTuple(const char *name, int count, const int *v) {
    switch (count) {
    case 1: header.insert(name, Imf::IntAttribute(v[0])); break;
    case 2: header.insert(name, Imf::V2iAttribute(Imath::V2i(v[0], v[1]))); break;
    case 3: header.insert(name, Imf::V3iAttribute(Imath::V3i(v[0], v[1], v[2]))); break;
    default:
      // Four values are a box, minimum corner first: (0,0,99,49) has its corners at (0,0) and
      // (99,49).
      header.insert(name, Imf::Box2iAttribute(Imath::Box2i(Imath::V2i(v[0], v[1]), Imath::V2i(v[2], v[3]))));
      break;
    }
  }
  void addFloatTuple(const char *name, int count, const float *v) {
    switch (count) {
    case 1: header.insert(name, Imf::FloatAttribute(v[0])); break;
    case 2: header.insert(name, Imf::V2fAttribute(Imath::V2f(v[0], v[1]))); break;
    case 3: header.insert(name, Imf::V3fAttribute(Imath::V3f(v[0], v[1], v[2]))); break;
    default:
      header.insert(name, Imf::Box2fAttribute(Imath::Box2f(Imath::V2f(v[0], v[1]), Imath::V2f(v[2], v[3]))));
      break;
    }
  }
  void addFloatMatrix(const char *name, int count, const float *v) {
    // addTuple passes 9 or 16 values, row by row, so the other branch can count on sixteen.
    if (count == 9) {
      header.insert(name, Imf::M33fAttribute(Imath::M33f(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8])));
    } else {
      header.insert(name, Imf::M44fAttribute(Imath::M44f(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9],
                                                         v[10], v[11], v[12], v[13], v[14], v[15])));
    }
  }

private:
  Imf::Header &header;
};

template <class Target> class AttrParser {
public:
  static ErrorChain WriteEXRExtraAttributes(Target &target, char *text);

private:
  static bool addTuple(Target &target, const char *name, const char *value);
  // The function is static and has no hidden first argument, so the format is argument 2 and its
  // values start at 3.
  static ErrorChain fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
};

template <class Target> ErrorChain AttrParser<Target>::fail(int code, const char *format, ...) {
  ErrorChain err;
  va_list args;
  va_start(args, format);
  err.addV("<unnamed>::AttrParser<<unnamed>::ExrHeaderWrapper>::WriteEXRExtraAttributes", code, format, args);
  va_end(args);
  return err;
}

// A value that passes every tuple rule is inserted and true comes back;
// otherwise nothing is inserted and the caller writes a string.
template <class Target> bool AttrParser<Target>::addTuple(Target &target, const char *name, const char *value) {
  if (value[0] != '(') return false;
  const char *close = std::strchr(value, ')');
  if (!close) return false;
  for (const char *p = close + 1; *p; ++p)
    if (!isSpace(*p)) return false;
  int count = 1;
  for (const char *p = value + 1; p < close; ++p)
    if (*p == ',') ++count;
  // Besides choosing the type, this keeps count within the 16 entries of parts and f.
  if (count != 1 && count != 2 && count != 3 && count != 4 && count != 9 && count != 16) return false;

  // Components, trimmed, each in its own small buffer.
  char parts[16][64];
  const char *start = value + 1;
  for (int i = 0; i < count; ++i) {
    const char *end = start;
    while (end < close && *end != ',') ++end;
    const char *a = start, *b = end;
    while (a < b && isSpace(*a)) ++a;
    while (b > a && isSpace(b[-1])) --b;
    // An empty component, as in "(1,,2)", or one of 64 characters or more makes the whole value a
    // string; 63 characters and the closing zero fit.
    if (a == b || b - a >= static_cast<long>(sizeof parts[i])) return false;
    std::memcpy(parts[i], a, static_cast<size_t>(b - a));
    parts[i][b - a] = 0;
    // Steps over the comma. After the last component it lies beyond the bracket, but the loop has
    // ended by then.
    start = end + 1;
  }

  // Integers stay integers up to four values; nine or sixteen become a float matrix. "(1,2)" gives
  // a V2i, "(1,2.5)" a V2f.
  bool allInt = count <= 4;
  for (int i = 0; allInt && i < count; ++i) allInt = isInteger(parts[i]);
  if (allInt) {
    int v[4];
    for (int i = 0; i < count; ++i) v[i] = toInt(parts[i]);
    target.addIntTuple(name, count, v);
    return true;
  }
  float f[16];
  // All components are converted before anything is inserted, so a bad one late in the list leaves
  // the header untouched.
  for (int i = 0; i < count; ++i) {
    if (!isReal(parts[i])) return false;
    f[i] = toFloat(parts[i]);
    if (!std::isfinite(f[i])) return false; // kept as the text it is, never an infinity
  }
  if (count <= 4)
    target.addFloatTuple(name, count, f);
  else
    target.addFloatMatrix(name, count, f);
  return true;
}

// Overwrites text with string ends as it goes, so the buffer must be writable and can't be parsed
// twice. Null or blank text is no error. The codes are -1 for an empty name, -2 for an empty
// value, -3 for a missing '=', -4 for a misplaced ';' or '=' and -5 for a number too large for a
// float.
template <class Target> ErrorChain AttrParser<Target>::WriteEXRExtraAttributes(Target &target, char *text) {
  if (!text) return ErrorChain();
  char *p = text;
  while (isSpace(*p)) ++p;
  // Positions in the messages count from the first character that isn't white space, not from the
  // start of text.
  const char *base = p;
  for (;;) {
    char *nameStart = p;
    while (*p && *p != '=' && *p != ';') ++p;
    if (*p == ';') return fail(-4, "Unexpected token '%c' at position %d", ';', static_cast<int>(p - base));
    if (*p == 0) return fail(-3, "Unexpected end of stream at position %d", static_cast<int>(p - base));
    *p = 0;
    for (char *e = p; e > nameStart && isSpace(e[-1]); --e) e[-1] = 0;
    if (*nameStart == 0) return fail(-1, "attribute name expected at position %d", static_cast<int>(nameStart - base));
    ++p;
    while (isSpace(*p)) ++p;

    char *valueStart = p;
    // Quotes don't shield anything in this scan: a ';' inside them ends the value, and a '=' is an
    // error. "a=b=c" fails at position 3.
    while (*p && *p != ';') {
      if (*p == '=') return fail(-4, "Unexpected token '%c' at position %d", '=', static_cast<int>(p - base));
      ++p;
    }
    // Noted now, because the string end written next wipes out the separator.
    const bool more = *p == ';';
    *p = 0;
    for (char *e = p; e > valueStart && isSpace(e[-1]); --e) e[-1] = 0;
    if (*valueStart == 0)
      return fail(-2, "attribute value expected at position %d", static_cast<int>(valueStart - base));

    // Integers are tried first because each of them also passes isReal: "5" becomes an int
    // attribute, "5.0" a float.
    if (isInteger(valueStart)) {
      target.addIntAttribute(nameStart, toInt(valueStart));
    } else if (isReal(valueStart)) {
      // A number a float cannot hold ("1e999") would become an infinity in the file.
      if (!std::isfinite(toFloat(valueStart)))
        return fail(-5, "attribute \"%s\": %s is out of the range of a float at position %d", nameStart, valueStart,
                    static_cast<int>(valueStart - base));
      target.addFloatAttribute(nameStart, toFloat(valueStart));
    } else if (!addTuple(target, nameStart, valueStart)) {
      char *value = valueStart;
      size_t length = std::strlen(value);
      // The value isn't empty at this point, so length - 1 is a valid index. Quotes turn a number
      // into text: '12' in quotes is stored as the string 12.
      if ((value[0] == '\'' || value[0] == '"') && value[length - 1] == value[0]) {
        // One quote alone is both the opening and the closing one.
        if (length == 1) {
          value[0] = 0;
        } else {
          value[length - 1] = 0;
          ++value;
        }
      }
      target.addStringAttribute(nameStart, value);
    }

    if (!more) return ErrorChain();
    // Runs of separators and white space count as one, so "a=1;; b=2;" is valid and the closing
    // ';' starts no new pair.
    ++p;
    while (isSpace(*p) || *p == ';') ++p;
    if (*p == 0) return ErrorChain();
  }
}

} // namespace

// An exception from Header::insert, such as for a name already present with another attribute
// type, passes through to the caller.
ErrorChain applyExtraAttributes(Imf::Header &header, char *text) {
  ExrHeaderWrapper target(header);
  return AttrParser<ExrHeaderWrapper>::WriteEXRExtraAttributes(target, text);
}
