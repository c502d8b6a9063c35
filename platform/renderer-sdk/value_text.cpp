/*
 * Writes property values as text and reads such text back. ValueText::format goes through
 * formatItem, which picks the form by the value's code and calls itself for list elements.
 * ValueText::parse gives the text to a Parser, which starts at list or scalar as the property's
 * definition asks; list cuts its body with splitItems and sends the items back through scalar.
 * Plugins appear in text by name, so both directions depend on callbacks from the caller to turn
 * ids into names and names into ids.
 */
#include "platform/renderer-sdk/value_text.h"

#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

namespace KeloStandin {

namespace {

// Returns a view into the caller's characters, which must outlive it. The casts to unsigned char
// are needed because isspace is undefined for negative char values, which bytes outside ASCII can
// be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string joinFloats(const float *values, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += ValueText::formatFloat(values[i]);
  }
  return text;
}

std::string vectorText(const float *v) { return "Vector(" + joinFloats(v, 3) + ")"; }

// Reads nine floats, three for each Vector.
std::string matrixText(const float *m) {
  return "Matrix(" + vectorText(m) + ", " + vectorText(m + 3) + ", " + vectorText(m + 6) + ")";
}

// Puts a backslash before quotes and backslashes, which lets splitItems find the real end of the
// string and unquote restore it: a"b becomes "a\"b".
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// inList matters for strings alone: at the top level a string is written as it is, in a list it is
// quoted so that its commas and parentheses do not break up the list. The float cases index
// numbers without looking at its size, so a float must carry one number, a vector three, a matrix
// nine and a transform twelve.
std::string formatItem(const PropertyValue &value, const PluginNameOf &nameOf, bool inList) {
  const float *n = value.numbers.data();
  switch (value.code) {
  case KELO_SDK_TYPE_INT:
  case KELO_SDK_TYPE_BOOL: return std::to_string(value.integer);
  case KELO_SDK_TYPE_FLOAT: return ValueText::formatFloat(n[0]);
  case KELO_SDK_TYPE_VECTOR: return vectorText(n);
  case KELO_SDK_TYPE_COLOR: return "Color(" + joinFloats(n, 3) + ")";
  case KELO_SDK_TYPE_ACOLOR: return "AColor(" + joinFloats(n, 4) + ")";
  case KELO_SDK_TYPE_MATRIX: return matrixText(n);
  case KELO_SDK_TYPE_TRANSFORM: return "Transform(" + matrixText(n) + ", " + vectorText(n + 9) + ")";
  case KELO_SDK_TYPE_STRING: return inList ? quoted(value.text) : value.text;
  case KELO_SDK_TYPE_PLUGIN: {
    // No plugin gives an empty text. The output name is added only to a known plugin name, as in
    // noise::color, so a plugin without a name does not leave a bare ::color behind.
    std::string name = value.plugin == -1 || value.plugin == 0 ? std::string() : nameOf(value.plugin);
    if (!name.empty() && !value.text.empty()) name += "::" + value.text;
    return name;
  }
  case KELO_SDK_TYPE_LIST: {
    std::string text = "List(";
    for (std::size_t i = 0; i < value.items.size(); ++i) {
      if (i) text += ", ";
      text += formatItem(value.items[i], nameOf, true);
    }
    return text + ")";
  }
  case KELO_SDK_TYPE_INT_LIST: {
    std::string text = "ListInt(";
    for (std::size_t i = 0; i < value.integers.size(); ++i) {
      if (i) text += ", ";
      text += std::to_string(value.integers[i]);
    }
    return text + ")";
  }
  case KELO_SDK_TYPE_FLOAT_LIST: return "ListFloat(" + joinFloats(n, value.numbers.size()) + ")";
  case KELO_SDK_TYPE_VECTOR_LIST:
  case KELO_SDK_TYPE_COLOR_LIST: {
    bool vector = value.code == KELO_SDK_TYPE_VECTOR_LIST;
    std::string text = vector ? "ListVector(" : "ListColor(";
    // Steps through whole triples and leaves out an incomplete one at the end: with 7 numbers it
    // writes the items at 0 and 3 and stops at 6. Adding to i rather than subtracting from the
    // unsigned size keeps an empty list from wrapping around.
    for (std::size_t i = 0; i + 2 < value.numbers.size(); i += 3) {
      if (i) text += ", ";
      text += vector ? vectorText(n + i) : "Color(" + joinFloats(n + i, 3) + ")";
    }
    return text + ")";
  }
  default: return {};
  }
}

// from_chars accepts neither leading spaces nor a plus sign, so both are removed first. The whole
// text must be used up: 12abc is refused, and so is a number too large for int32_t. value may have
// been written even when the result is false, so callers must go by the result.
bool readInt(std::string_view text, int32_t &value) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Follows the same rules as readInt. from_chars ignores the locale, so the decimal sign is a point
// whatever the host has set, and forms such as 1e3 are accepted.
bool readFloat(std::string_view text, float &value) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The numbers of a text such as "Transform(Matrix(Vector(1, 0, 0), ...), Vector(0, 0, 5))":
// keyword names and separators are skipped, anything else must be a number.
bool readNumbers(std::string_view text, std::vector<float> &numbers) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '(' || c == ')' || c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && text[end] != '(' && text[end] != ')' && text[end] != ',' && text[end] != ';' &&
           !std::isspace(static_cast<unsigned char>(text[end])))
      ++end;
    std::string_view token = text.substr(i, end - i);
    // A word is skipped as a keyword only when the parenthesis follows it directly. In Vector(1,
    // x) the word Vector is passed over, 1 is stored, and x goes to readFloat and fails the text.
    if (std::isalpha(static_cast<unsigned char>(token.front())) && end < text.size() && text[end] == '(') {
      i = end;
      continue;
    }
    float value;
    if (!readFloat(token, value)) return false;
    numbers.push_back(value);
    i = end;
  }
  return true;
}

// Items of a list body, cut at commas outside parentheses and quotes; empty items are dropped.
std::vector<std::string> splitItems(std::string_view body) {
  std::vector<std::string> items;
  std::string current;
  int depth = 0;
  bool inQuote = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Within quotes, commas and parentheses are plain text, and a backslash takes the next
    // character with it so that an escaped quote does not end the string. Quotes and backslashes
    // stay in the item for unquote to remove. The body 1, "a,b", Vector(1, 2, 3) gives three
    // items.
    if (inQuote) {
      current += c;
      if (c == '\\' && i + 1 < body.size())
        current += body[++i];
      else if (c == '"')
        inQuote = false;
      continue;
    }
    if (c == '"')
      inQuote = true;
    else if (c == '(')
      ++depth;
    else if (c == ')')
      --depth;
    else if (c == ',' && depth == 0) {
      // The view points into current, so the item has to be copied into items before current is
      // cleared.
      std::string_view item = trim(current);
      if (!item.empty()) items.emplace_back(item);
      current.clear();
      continue;
    }
    current += c;
  }
  // The last item has no comma after it and is added here.
  std::string_view item = trim(current);
  if (!item.empty()) items.emplace_back(item);
  return items;
}

bool unquote(std::string_view text, std::string &out) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  out.clear();
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return true;
}

// Reads one text into a value. The methods report failure by returning false with a message in
// error_, and they leave value untouched in that case. The references it holds tie it to the call
// of parse that makes it.
class Parser {
public:
  Parser(const PluginIdOf &idOf, std::string &error) : idOf_(idOf), error_(error) {}

  bool fixed(std::string_view text, int32_t code, PropertyValue &value) {
    std::size_t keywordAt = std::string_view::npos;
    std::size_t expected = PropertyValue::floatCount(code);
    switch (code) {
    case KELO_SDK_TYPE_VECTOR: keywordAt = text.find("Vector("); break;
    case KELO_SDK_TYPE_COLOR:
    // Color( is also found inside AColor(, so this search serves both spellings for both colour
    // types.
    case KELO_SDK_TYPE_ACOLOR: keywordAt = text.find("Color("); break;
    case KELO_SDK_TYPE_MATRIX: keywordAt = text.find("Matrix("); break;
    case KELO_SDK_TYPE_TRANSFORM: keywordAt = text.find("Transform("); break;
    default: break;
    }
    // Codes without a keyword above also end here, since keywordAt was never set.
    if (keywordAt == std::string_view::npos) return fail("expected a " + typeName(code) + " text");
    std::vector<float> numbers;
    if (!readNumbers(text.substr(keywordAt), numbers)) return fail("not a number inside " + std::string(text));
    // Three or four numbers do for either colour type: a plain colour drops the fourth, an alpha
    // colour given three gets 1.0 as alpha. The other kinds need exactly the count that floatCount
    // names.
    if (code == KELO_SDK_TYPE_COLOR || code == KELO_SDK_TYPE_ACOLOR) {
      if (numbers.size() != 3 && numbers.size() != 4) return fail("a colour takes 3 or 4 numbers");
      if (code == KELO_SDK_TYPE_COLOR)
        numbers.resize(3);
      else if (numbers.size() == 3)
        numbers.push_back(1.0f);
    } else if (numbers.size() != expected) {
      return fail("a " + typeName(code) + " takes " + std::to_string(expected) + " numbers");
    }
    value = PropertyValue::makeFloats(code, std::move(numbers));
    return true;
  }

  bool plugin(std::string_view text, PropertyValue &value) {
    text = trim(text);
    // Empty text clears the reference and is not an error.
    if (text.empty()) {
      value = PropertyValue::makePlugin(-1);
      return true;
    }
    std::string_view name = text;
    std::string output;
    // The first :: separates the plugin from its output: noise::color looks up noise and keeps
    // color as the output name.
    std::size_t sep = text.find("::");
    if (sep != std::string_view::npos) {
      name = text.substr(0, sep);
      output = std::string(text.substr(sep + 2));
    }
    int64_t id = idOf_(name);
    if (id == -1) return fail("no plugin named " + std::string(name));
    value = PropertyValue::makePlugin(id, std::move(output));
    return true;
  }

  bool scalar(std::string_view text, int32_t type, bool inList, PropertyValue &value) {
    switch (type) {
    case KELO_SDK_TYPE_INT: {
      int32_t v;
      if (!readInt(text, v)) return fail("not an integer: " + std::string(text));
      value = PropertyValue::makeInt(v);
      return true;
    }
    case KELO_SDK_TYPE_BOOL: {
      std::string_view t = trim(text);
      int32_t v;
      // The words are matched in lower case only. Otherwise the text must be a whole number, and
      // one other than 0 is true: 2 is accepted as true, 1.0 is refused.
      if (t == "true")
        v = 1;
      else if (t == "false")
        v = 0;
      else if (!readInt(t, v))
        return fail("not a boolean: " + std::string(text));
      value = PropertyValue::makeBool(v != 0);
      return true;
    }
    case KELO_SDK_TYPE_FLOAT: {
      float v;
      if (!readFloat(text, v)) return fail("not a number: " + std::string(text));
      value = PropertyValue::makeFloat(v);
      return true;
    }
    case KELO_SDK_TYPE_VECTOR:
    case KELO_SDK_TYPE_COLOR:
    case KELO_SDK_TYPE_ACOLOR:
    case KELO_SDK_TYPE_MATRIX:
    case KELO_SDK_TYPE_TRANSFORM: return fixed(text, type, value);
    case KELO_SDK_TYPE_STRING: {
      std::string s;
      // Outside a list the text is stored exactly as given, with its spaces and quotes. In a list
      // a quoted item loses its quotes and escapes, and an unquoted one is kept as it is.
      if (inList && unquote(trim(text), s))
        value = PropertyValue::makeString(std::move(s));
      else
        value = PropertyValue::makeString(std::string(text));
      return true;
    }
    case kTypeTexture: {
      std::string_view t = trim(text);
      // AColor( has to be looked for first, because the search for Color( would match it too and
      // the alpha would be lost: AColor(1, 0, 0, 0.5) would come out as three numbers.
      if (t.find("AColor(") != std::string_view::npos) return fixed(t, KELO_SDK_TYPE_ACOLOR, value);
      if (t.find("Color(") != std::string_view::npos) return fixed(t, KELO_SDK_TYPE_COLOR, value);
      return plugin(t, value);
    }
    case kTypeTextureFloat: {
      float v;
      // A number is tried first; what does not read as one, the empty text included, is taken as a
      // plugin reference.
      if (readFloat(text, v)) {
        value = PropertyValue::makeFloat(v);
        return true;
      }
      return plugin(text, value);
    }
    case KELO_SDK_TYPE_PLUGIN:
    case 14:
    case 15:
    case 16:
    case 17: return plugin(text, value);
    case KELO_SDK_TYPE_LIST: return guess(text, value);
    default: return fail("this property cannot be set from text");
    }
  }

  // An item of a list whose elements may be of any kind.
  bool guess(std::string_view text, PropertyValue &value) {
    std::string_view t = trim(text);
    int32_t i;
    float f;
    // The int is tried before the float, so 3 becomes an int and 3.5 a float. 3000000000 does not
    // fit an int32_t and is therefore read as a float.
    if (readInt(t, i)) {
      value = PropertyValue::makeInt(i);
      return true;
    }
    if (readFloat(t, f)) {
      value = PropertyValue::makeFloat(f);
      return true;
    }
    // rfind with position 0 tests only the start of the text. Since the prefixes include the
    // parenthesis, List( does not match ListInt( and the order of the entries does not matter.
    static const std::pair<const char *, int32_t> lists[] = {{"ListInt(", KELO_SDK_TYPE_INT},
                                                             {"ListFloat(", KELO_SDK_TYPE_FLOAT},
                                                             {"ListVector(", KELO_SDK_TYPE_VECTOR},
                                                             {"ListColor(", KELO_SDK_TYPE_COLOR},
                                                             {"List(", KELO_SDK_TYPE_LIST}};
    for (const auto &[prefix, element] : lists)
      if (t.rfind(prefix, 0) == 0) return list(t, element, value);
    static const std::pair<const char *, int32_t> kinds[] = {{"Transform(", KELO_SDK_TYPE_TRANSFORM},
                                                             {"Matrix(", KELO_SDK_TYPE_MATRIX},
                                                             {"AColor(", KELO_SDK_TYPE_ACOLOR},
                                                             {"Color(", KELO_SDK_TYPE_COLOR},
                                                             {"Vector(", KELO_SDK_TYPE_VECTOR}};
    for (const auto &[prefix, code] : kinds)
      if (t.rfind(prefix, 0) == 0) return fixed(t, code, value);
    // Quoted text is settled before plugin names are tried, so "noise" in quotes stays a string
    // even when a plugin has that name.
    std::string s;
    if (unquote(t, s)) {
      value = PropertyValue::makeString(std::move(s));
      return true;
    }
    // Without :: the find gives npos and substr takes the whole text. An unquoted word becomes a
    // reference only if a plugin has that name; otherwise it is kept as a string, not refused.
    std::string_view name = t.substr(0, t.find("::"));
    if (idOf_(name) != -1) return plugin(t, value);
    value = PropertyValue::makeString(std::string(t));
    return true;
  }

  bool list(std::string_view text, int32_t elementType, PropertyValue &value) {
    std::string_view t = trim(text);
    std::vector<std::string> items;
    // Empty text gives an empty list. Otherwise the body runs from the first opening to the last
    // closing parenthesis, so nested ones stay inside it; the word in front is not compared, as
    // the caller has already chosen the element type.
    if (!t.empty()) {
      std::size_t open = t.find('(');
      std::size_t close = t.rfind(')');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return fail("expected a list text");
      items = splitItems(t.substr(open + 1, close - open - 1));
    }
    // Items are parsed into a separate vector, so one bad item refuses the list before value is
    // changed.
    std::vector<PropertyValue> values(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!scalar(items[i], elementType, true, values[i])) return false;
    switch (elementType) {
    case KELO_SDK_TYPE_INT:
    case KELO_SDK_TYPE_BOOL: {
      // Starts from a fresh value, or the integers would be added to those value already held.
      value = PropertyValue{};
      value.code = KELO_SDK_TYPE_INT_LIST;
      for (const PropertyValue &v : values) value.integers.push_back(v.integer);
      return true;
    }
    case KELO_SDK_TYPE_FLOAT:
    case KELO_SDK_TYPE_VECTOR:
    case KELO_SDK_TYPE_COLOR: {
      std::vector<float> numbers;
      // The elements are laid end to end, so two vectors become six numbers. Colours come out of
      // fixed with exactly three numbers even when written with alpha, which keeps the steps of
      // three in formatItem right.
      for (const PropertyValue &v : values) numbers.insert(numbers.end(), v.numbers.begin(), v.numbers.end());
      int32_t code = elementType == KELO_SDK_TYPE_FLOAT    ? KELO_SDK_TYPE_FLOAT_LIST
                     : elementType == KELO_SDK_TYPE_VECTOR ? KELO_SDK_TYPE_VECTOR_LIST
                                                           : KELO_SDK_TYPE_COLOR_LIST;
      value = PropertyValue::makeFloats(code, std::move(numbers));
      return true;
    }
    // Other element types, textures among them, can mix constants and references, so their items
    // stay separate values.
    default: value = PropertyValue::makeList(std::move(values)); return true;
    }
  }

private:
  static std::string typeName(int32_t code) {
    switch (code) {
    case KELO_SDK_TYPE_VECTOR: return "vector";
    case KELO_SDK_TYPE_COLOR: return "colour";
    case KELO_SDK_TYPE_ACOLOR: return "alpha colour";
    case KELO_SDK_TYPE_MATRIX: return "matrix";
    case KELO_SDK_TYPE_TRANSFORM: return "transform";
    default: return "value";
    }
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  const PluginIdOf &idOf_;
  std::string &error_;
};

} // namespace

std::string ValueText::formatFloat(float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string ValueText::format(const PropertyValue &value, const PluginNameOf &nameOf) {
  return formatItem(value, nameOf, false);
}

bool ValueText::parse(std::string_view text, const PropertyDefinition &definition, const PluginIdOf &idOf,
                      PropertyValue &value, std::string &error) {
  // Outputs are refused before the text is looked at.
  if (definition.isOutput()) {
    error = std::string("property ") + definition.name + " is an output";
    return false;
  }
  Parser parser(idOf, error);
  // For a list property, definition.type is the type of its elements.
  if (definition.isList()) return parser.list(text, definition.type, value);
  return parser.scalar(text, definition.type, false, value);
}

} // namespace KeloStandin
