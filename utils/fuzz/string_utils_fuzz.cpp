// Arbitrary texts through the in-place cleaners, the splitters and the
// replacement: the cleaners never lengthen a text, the splitters' pieces
// rebuild it, and nothing reads or writes outside the text.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/string_utils.h"
#include "utils/text_conversion.h"

namespace {

// Runs one cleaner on a copy, so each starts from the same text. Its return value is not checked.
void checkInPlace(const std::string &text, int (*clean)(char *)) {
  std::string copy = text;
  copy.push_back('\0');
  clean(copy.data());
  // The cleaner cannot resize the string, only move the terminator, so the length is measured with
  // strlen.
  if (strlen(copy.c_str()) > text.size()) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first bytes choose the characters the functions work with.
  const char c = char(data[0]);
  const char escape = char(data[1]);
  std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);
  // The functions take terminated texts. Without this cut, the comparison with joined would
  // include bytes that they never saw.
  text.resize(strnlen(text.c_str(), text.size()));

  checkInPlace(text, KUtils::trimSpaces);
  // A lambda without captures converts to the plain function pointer and fixes the further
  // arguments.
  checkInPlace(text, [](char *t) { return KUtils::removeChar(t, 'a', -1); });
  checkInPlace(text, [](char *t) { return KUtils::unescapeChars(t, '\\', ",\\"); });
  checkInPlace(text, [](char *t) { return KUtils::squeezeChars(t, '/', " \t", 1); });
  checkInPlace(text, [](char *t) { return KUtils::squeezeChars(t, '\0', nullptr, 0); });

  KUtils::Table<KUtils::CharString> pieces;
  const int n = KUtils::splitAtChar(text.c_str(), c, pieces);
  // The separator goes back only between pieces, so two pieces "a" and "b" split at ',' must give
  // "a,b". A null piece counts as empty.
  if (!text.empty() && c != 0) {
    std::string joined;
    for (int i = 0; i < n; ++i) {
      if (i) joined += c;
      joined += pieces[i].ptr() ? pieces[i].ptr() : "";
    }
    if (joined != text) abort();
  }
  // One array serves as two texts: from its start both characters, from index 1 the second alone.
  const char separators[3] = {c, escape, 0};
  KUtils::splitString(text.c_str(), separators, pieces);

  // From here on the results are dropped; the calls only have to stay within their memory.
  const KUtils::CharString escaped = KUtils::escapeChar(text.c_str(), c, escape);
  KUtils::Table<KUtils::CharStringPair> pairs;
  pairs.append(KUtils::CharStringPair(KUtils::CharString(separators), KUtils::CharString("xy")));
  pairs.append(KUtils::CharStringPair(KUtils::CharString(&separators[1]), KUtils::CharString("")));
  KUtils::replaceAll(escaped.ptr(), pairs);

  char buffer[40];
  KUtils::copyBetweenChars(text.c_str(), c, escape, buffer, sizeof buffer);
  KUtils::textBetween(text.c_str(), separators, &separators[1]);
  KUtils::utf8CharLength(text.c_str());

  // At most 31 characters are taken, so the 32 bytes end with a zero.
  std::string inBuffer = text.substr(0, 31);
  inBuffer.resize(32, '\0');
  KUtils::replaceSubstringsInBuffer(inBuffer.data(), 32, separators, "abc");

  int i = 0;
  float f = 0;
  KUtils::parseInt(&i, text.c_str());
  // The masks turn a char that may be negative into a length from 0 to 63 here, and from 0 to 31
  // for parseFloatN.
  KUtils::parseUnsigned(&i, text.c_str(), escape & 0x3F);
  KUtils::parseFloat(&f, text.c_str());
  KUtils::parseFloatN(&f, text.c_str(), c & 0x1F);
  return 0;
}
