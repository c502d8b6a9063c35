/*
 * Turns a typed value into 32-bit words at the end of the caller's array: the type code goes
 * first, then the type picks the shape of the payload. Float records are copied as raw bytes and
 * counts go in as one word, both through small helpers, while a list of values calls the encoder
 * again for each element. A refusal ends the work at once, nested calls included, and takes back
 * nothing already appended.
 */
#include "sdk/value_writer.h"

#include <cstring>
#include <limits>

namespace Kelo {

namespace {

// The count is in floats, one word each, and the bytes are copied unchanged, so NaNs and signed
// zeros survive.
void appendFloats(std::vector<int32_t> &words, const void *data, size_t count) {
  // An empty vector may give a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (count == 0) return;
  const size_t at = words.size();
  words.resize(at + count);
  std::memcpy(words.data() + at, data, count * 4);
}

void appendCount(std::vector<int32_t> &words, size_t count) {
  // Going through uint32_t keeps the bit pattern of counts above the signed range: 3000000000 is
  // stored as -1294967296.
  words.push_back(static_cast<int32_t>(static_cast<uint32_t>(count)));
}

bool fitsAWord(size_t count) { return count <= std::numeric_limits<uint32_t>::max(); }

} // namespace

bool encodeValue(std::vector<int32_t> &words, const Value &value) {
  const Value::Type type = value.type();
  if (value.isEmpty()) return false;
  words.push_back(type);
  if (value.isUntyped()) return false;
  if (Value::isPluginReference(type)) {
    // The library's plugin words are 32 bits wide.
    words.push_back(static_cast<int32_t>(value.getPluginId()));
    return true;
  }
  switch (type) {
  case Value::TypeInt: words.push_back(value.getInt()); return true;
  case Value::TypeFloat: {
    const float f = value.getFloat();
    appendFloats(words, &f, 1);
    return true;
  }
  case Value::TypeBool: words.push_back(value.getBool() ? 1 : 0); return true;
  case Value::TypeVector: {
    const Vector v = value.getVector();
    appendFloats(words, &v, 3);
    return true;
  }
  case Value::TypeColor: {
    const Color c = value.getColor();
    appendFloats(words, &c, 3);
    return true;
  }
  case Value::TypeAColor: {
    const AColor c = value.getAColor();
    appendFloats(words, &c, 4);
    return true;
  }
  case Value::TypeMatrix: {
    const Matrix m = value.getMatrix();
    appendFloats(words, &m, 9);
    return true;
  }
  case Value::TypeTransform: {
    const Transform t = value.getTransform();
    appendFloats(words, &t, 12);
    return true;
  }
  case Value::TypeString: {
    const std::string &text = value.getString();
    if (!fitsAWord(text.size())) return false;
    // The bytes, then at least one zero byte, filled up to whole words:
    // n / 4 + 1 words.
    const size_t n = text.size();
    appendCount(words, n);
    const size_t at = words.size();
    // Zero filling supplies both the terminator and the padding, as the copy below covers only the
    // first n bytes: 3 bytes take one word, 4 bytes take two.
    words.resize(at + n / 4 + 1, 0);
    std::memcpy(words.data() + at, text.data(), n);
    return true;
  }
  case Value::TypeList: {
    const std::vector<Value> &list = value.getList();
    if (!fitsAWord(list.size())) return false;
    appendCount(words, list.size());
    // The count is already written when an element is refused, so the array then announces more
    // elements than it holds.
    for (const Value &element : list)
      if (!encodeValue(words, element)) return false;
    return true;
  }
  case Value::TypeIntList: {
    const std::vector<int32_t> &list = value.getIntList();
    if (!fitsAWord(list.size())) return false;
    appendCount(words, list.size());
    words.insert(words.end(), list.begin(), list.end());
    return true;
  }
  case Value::TypeFloatList: {
    const std::vector<float> &list = value.getFloatList();
    if (!fitsAWord(list.size())) return false;
    appendCount(words, list.size());
    appendFloats(words, list.data(), list.size());
    return true;
  }
  case Value::TypeVectorList: {
    const std::vector<Vector> &list = value.getVectorList();
    if (!fitsAWord(list.size())) return false;
    appendCount(words, list.size());
    appendFloats(words, list.data(), list.size() * 3);
    return true;
  }
  case Value::TypeColorList: {
    const std::vector<Color> &list = value.getColorList();
    if (!fitsAWord(list.size())) return false;
    appendCount(words, list.size());
    appendFloats(words, list.data(), list.size() * 3);
    return true;
  }
  default:
    // A code without a form here (2, 15, 18 to 99, 102, 103, above 105): only the
    // type-code word was written.
    return false;
  }
}

} // namespace Kelo
