#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Every parameter of a scene is stored as text. These readings decide which texts
// count as numbers, colours, vectors and lists throughout the library, and the
// writers give each kind its one written form.
//
// Numbers are read the way a C++ input stream reads them (classic locale): leading
// white space is skipped, the value ends at the first character that cannot continue
// it and the rest is ignored, so "12abc" reads as 12, " 7" as 7 and "1,5" as 1.

namespace KeloCef {

bool readInt(const std::string &text, int32_t &out);
bool readFloat(const std::string &text, float &out);
bool readDouble(const std::string &text, double &out);
// A bool is an integer that is 0 or 1 ("01" is true; "2" and "true" do not read).
bool readBool(const std::string &text, bool &out);
bool writeInt(int64_t value, std::string &out);

// A text that contains "Color(" ("AColor(" does too) and yields three or four numbers.
bool readColor(const std::string &text, float out[3]);
// As readColor; alpha becomes 1.0 as soon as the text passed the "Color(" test, and
// stays so for a three-number colour.
bool readColorAlpha(const std::string &text, float out[4]);
// "Vector(" with exactly 3 numbers, "Matrix(" with 9, "Transform(" with 12.
bool readVector(const std::string &text, float out[3]);
bool readMatrix(const std::string &text, float out[9]);
bool readTransform(const std::string &text, float out[12]);
// The text between the first "(" and the last ")", cut at ",", empty pieces dropped,
// each item trimmed of white space (so a blank item reads as an empty one).
bool readList(const std::string &text, std::vector<std::string> &out);

// The numbers of a composite form: each piece between "(", ")" and "," that reads as
// a float, in order.
std::vector<float> compositeNumbers(const std::string &text);
// The same pieces read as doubles and written back as formatDouble writes them: six
// significant digits, so texts that held more lose them.
std::vector<std::string> compositeNumberTexts(const std::string &text);

// Cuts text at any of the delimiter characters; empty pieces never occur and the
// pieces are appended to what out already holds.
void splitAtChars(const std::string &text, const std::string &delimiters, std::vector<std::string> &out);

// Written forms. A float is written as an output stream writes it by default: six
// significant digits, the shorter of fixed and exponent form.
std::string formatFloat(float value);
std::string formatDouble(double value);
std::string formatBool(bool value);
std::string formatColor(const float rgb[3]);
std::string formatVector(const float xyz[3]);
std::string formatMatrix(const float m[9]);
std::string formatTransform(const float t[12]);
// "List(" items joined by "," ")"; empty items are left out.
std::string formatList(const std::vector<std::string> &items);

// The reason a document read gives for an entry's value that cannot be what the entry
// holds: Parameter "entry" of plugin: "text" is not <what> (the text cut at 40 characters).
std::string refusedValueReason(const std::string &plugin, const std::string &entry, const std::string &text,
                               const std::string &what);

} // namespace KeloCef
