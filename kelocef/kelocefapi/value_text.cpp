/*
 * Turns parameter texts into typed values and writes typed values back as text. Single numbers go
 * through one stream reader and one stream writer, both held to the classic locale. The composite
 * readers look for a marker such as "Matrix(", cut the text at brackets and commas, and judge it
 * by how many pieces read as numbers, so nested forms need no parser of their own. The functions
 * share no state.
 */
#include "kelocef/kelocefapi/value_text.h"

#include <locale>
#include <sstream>

namespace KeloCef {

namespace {

// One value of type T read back from a fresh stream holding the text; failure or
// loss of integrity after the read makes the reading fail.
template <typename T> bool streamRead(const std::string &text, T &out) {
  std::istringstream in(text);
  // A new stream starts with the process's global locale; under one with a decimal comma, "0.5"
  // would stop after the 0.
  in.imbue(std::locale::classic());
  T value{};
  in >> value;
  if (in.fail() || in.bad()) return false;
  // Assigned only after the check, because a failed extraction can still store 0 or the type's
  // limit in value. Reading "3000000000" as an int32_t fails this way and leaves the caller's out
  // as it was.
  out = value;
  return true;
}

template <typename T> std::string streamWrite(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// The marker word needs no stripping: "Vector(1, 2, 3)" is cut into "Vector", "1", " 2" and " 3",
// the first does not read, and three numbers remain. The count must match exactly, so a matrix
// text, which also contains "Vector(", yields nine and is refused as a vector. out is written only
// on success.
bool readCount(const std::string &text, const char *marker, size_t count, float *out) {
  if (text.find(marker) == std::string::npos) return false;
  const std::vector<float> numbers = compositeNumbers(text);
  if (numbers.size() != count) return false;
  for (size_t i = 0; i < count; ++i) out[i] = numbers[i];
  return true;
}

std::string trimmed(const std::string &text) {
  const char *blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

} // namespace

bool readInt(const std::string &text, int32_t &out) { return streamRead(text, out); }

bool readFloat(const std::string &text, float &out) { return streamRead(text, out); }

bool readDouble(const std::string &text, double &out) { return streamRead(text, out); }

// Goes through readInt, so "1.5" stops at the point and reads as true, while "-1" is refused.
bool readBool(const std::string &text, bool &out) {
  int32_t value = 0;
  if (!readInt(text, value) || (value != 0 && value != 1)) return false;
  out = value == 1;
  return true;
}

bool writeInt(int64_t value, std::string &out) {
  out = streamWrite(value);
  return true;
}

void splitAtChars(const std::string &text, const std::string &delimiters, std::vector<std::string> &out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && delimiters.find(text[i]) != std::string::npos) ++i;
    const size_t start = i;
    while (i < n && delimiters.find(text[i]) == std::string::npos) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
}

std::vector<float> compositeNumbers(const std::string &text) {
  std::vector<std::string> pieces;
  splitAtChars(text, "(),", pieces);
  std::vector<float> numbers;
  for (const std::string &piece : pieces) {
    float value = 0;
    // A piece that does not read is dropped, not taken as zero: "Vector(1, x, 3)" yields two
    // numbers and so fails the count in readVector.
    if (readFloat(piece, value)) numbers.push_back(value);
  }
  return numbers;
}

std::vector<std::string> compositeNumberTexts(const std::string &text) {
  std::vector<std::string> pieces;
  splitAtChars(text, "(),", pieces);
  std::vector<std::string> numbers;
  for (const std::string &piece : pieces) {
    double value = 0;
    if (readDouble(piece, value)) numbers.push_back(formatDouble(value));
  }
  return numbers;
}

bool readColor(const std::string &text, float out[3]) {
  // A buffer of four, because readColorAlpha also writes alpha, even when it then fails, and the
  // caller's array has room for three.
  float rgba[4];
  if (!readColorAlpha(text, rgba)) return false;
  for (int i = 0; i < 3; ++i) out[i] = rgba[i];
  return true;
}

bool readColorAlpha(const std::string &text, float out[4]) {
  if (text.empty() || text.find("Color(") == std::string::npos) return false;
  out[3] = 1.0f;
  const std::vector<float> numbers = compositeNumbers(text);
  if (numbers.size() < 3 || numbers.size() > 4) return false;
  for (size_t i = 0; i < numbers.size(); ++i) out[i] = numbers[i];
  return true;
}

bool readVector(const std::string &text, float out[3]) { return readCount(text, "Vector(", 3, out); }

bool readMatrix(const std::string &text, float out[9]) { return readCount(text, "Matrix(", 9, out); }

bool readTransform(const std::string &text, float out[12]) { return readCount(text, "Transform(", 12, out); }

bool readList(const std::string &text, std::vector<std::string> &out) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  // With the brackets reversed, as in ")(", the unsigned length computed below would wrap around.
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  const std::string inner = text.substr(open + 1, close - open - 1);
  std::vector<std::string> pieces;
  splitAtChars(inner, ",", pieces);
  // Cleared only once the brackets are found, so a refused text leaves the caller's list alone.
  // "List()" gets here too and reads as an empty list.
  out.clear();
  for (const std::string &piece : pieces) out.push_back(trimmed(piece));
  return true;
}

// 0.1f is written as "0.1" and 1234567 as "1.23457e+06", which reads back as 1234570.
std::string formatFloat(float value) { return streamWrite(value); }

std::string formatDouble(double value) { return streamWrite(value); }

std::string formatBool(bool value) { return value ? "1" : "0"; }

std::string formatColor(const float rgb[3]) {
  return "Color(" + formatFloat(rgb[0]) + ", " + formatFloat(rgb[1]) + ", " + formatFloat(rgb[2]) + ")";
}

std::string formatVector(const float xyz[3]) {
  return "Vector(" + formatFloat(xyz[0]) + ", " + formatFloat(xyz[1]) + ", " + formatFloat(xyz[2]) + ")";
}

// Each group of three floats becomes one nested vector. compositeNumbers ignores the nesting, so
// readMatrix gets the nine back in the same order.
std::string formatMatrix(const float m[9]) {
  return "Matrix(" + formatVector(m) + ", " + formatVector(m + 3) + ", " + formatVector(m + 6) + ")";
}

std::string formatTransform(const float t[12]) {
  return "Transform(" + formatMatrix(t) + ", " + formatVector(t + 9) + ")";
}

std::string formatList(const std::vector<std::string> &items) {
  std::string out = "List(";
  bool first = true;
  for (const std::string &item : items) {
    // first changes only when an item is written, so a skipped one leaves no stray comma: "", "a",
    // "b" becomes "List(a,b)".
    if (item.empty()) continue;
    if (!first) out += ",";
    out += item;
    first = false;
  }
  out += ")";
  return out;
}

std::string refusedValueReason(const std::string &plugin, const std::string &entry, const std::string &text,
                               const std::string &what) {
  const std::string shown = text.size() > 40 ? text.substr(0, 40) + "..." : text;
  return "Parameter \"" + entry + "\" of " + plugin + ": \"" + shown + "\" is not " + what;
}

} // namespace KeloCef
