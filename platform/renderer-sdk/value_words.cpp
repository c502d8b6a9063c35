/*
 * Turns property values into flat 32-bit words and back. encode appends a type code and its
 * payload to the caller's vector, calling itself for the items of a list. decode hands the words
 * to a Reader, whose one cursor runs through nested lists and must move past exactly the words
 * encode writes for the same code. decodeRaw has no code word to go by and checks the byte size
 * against the element type instead. Both decoders assign the caller's value only once reading has
 * succeeded, so a failure leaves it as it was.
 */
#include "platform/renderer-sdk/value_words.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KeloStandin {

namespace {

// memcpy carries the bit pattern over unchanged, without the aliasing trouble of a pointer cast:
// 1.0f becomes 0x3F800000, and not the integer 1.
int32_t floatWord(float f) {
  int32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

float wordFloat(int32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// The six codes share one payload, a single id word. The code is not passed on to makePlugin, and
// encode writes plugins under KELO_SDK_TYPE_PLUGIN alone.
bool isPluginCode(int32_t code) {
  return code == 10 || code == 11 || code == 13 || code == 14 || code == 16 || code == 17;
}

// Five bytes give the length word 5 and two words of text; four bytes also give two, the second
// all zero; an empty text gives length 0 and one zero word. At least one zero byte therefore
// follows the text.
void encodeString(const std::string &text, std::vector<int32_t> &words) {
  words.push_back(static_cast<int32_t>(text.size()));
  std::size_t count = text.size() / 4 + 1;
  std::size_t first = words.size();
  words.resize(first + count, 0);
  std::memcpy(words.data() + first, text.data(), text.size());
}

// The cursor has no end to check against, so each branch of value must consume its payload
// exactly. One word too few or too many makes the next list item start on a wrong code.
class Reader {
public:
  explicit Reader(const int32_t *words) : cursor_(words) {}

  bool value(PropertyValue &out, int depth) {
    // The outermost value has depth 0, so lists may nest 64 levels below it. The limit bounds the
    // recursion, which the input would otherwise control.
    if (depth > 64) return fail("value lists nested too deeply");
    int32_t code = *cursor_++;
    int32_t floats = PropertyValue::floatCount(code);
    if (floats > 0) {
      std::vector<float> numbers(floats);
      for (int32_t i = 0; i < floats; ++i) numbers[i] = wordFloat(*cursor_++);
      out = PropertyValue::makeFloats(code, std::move(numbers));
      return true;
    }
    if (code == KELO_SDK_TYPE_INT) {
      out = PropertyValue::makeInt(*cursor_++);
      return true;
    }
    if (code == KELO_SDK_TYPE_BOOL) {
      out = PropertyValue::makeBool(*cursor_++ != 0);
      return true;
    }
    if (isPluginCode(code)) {
      out = PropertyValue::makePlugin(*cursor_++);
      return true;
    }
    if (code == KELO_SDK_TYPE_STRING) {
      // Read as unsigned, a negative length turns into a huge one and fails the same check: -1
      // becomes 4294967295, far above kMaxCount.
      uint32_t length = static_cast<uint32_t>(*cursor_++);
      if (length > ValueWords::kMaxCount) return fail("string length out of range");
      out = PropertyValue::makeString(std::string(reinterpret_cast<const char *>(cursor_), length));
      // Must match the word count in encodeString: a length of 4 skips two words, not one.
      cursor_ += length / 4 + 1;
      return true;
    }
    if (code == KELO_SDK_TYPE_TEXT_ADDRESS) {
      uint64_t address;
      // The address fills two words and may lie on a 4-byte boundary only, so it is copied out
      // rather than read through a 64-bit pointer.
      std::memcpy(&address, cursor_, 8);
      cursor_ += 2;
      const char *text = reinterpret_cast<const char *>(static_cast<uintptr_t>(address));
      if (!text) return fail("null text address");
      out = PropertyValue::makeString(text);
      return true;
    }
    if (code == KELO_SDK_TYPE_INT_LIST_ADDRESS || code == KELO_SDK_TYPE_VECTOR_LIST_ADDRESS) {
      const uint32_t count = static_cast<uint32_t>(*cursor_++);
      uint64_t address;
      std::memcpy(&address, cursor_, 8);
      cursor_ += 2;
      if (count > ValueWords::kMaxCount) return fail("list count out of range");
      // An empty list may come with a null address; the copies below are skipped for it.
      if (count > 0 && address == 0) return fail("null list address");
      const bool ints = code == KELO_SDK_TYPE_INT_LIST_ADDRESS;
      const std::size_t words = ints ? count : std::size_t(count) * 3;
      const void *data = reinterpret_cast<const void *>(static_cast<uintptr_t>(address));
      out = PropertyValue{};
      if (ints) {
        // The result takes the code of the inline list, so encoding it again writes the integers
        // themselves and no address.
        out.code = KELO_SDK_TYPE_INT_LIST;
        out.integers.resize(words);
        if (words) std::memcpy(out.integers.data(), data, words * 4);
      } else {
        std::vector<float> numbers(words);
        if (words) std::memcpy(numbers.data(), data, words * 4);
        out = PropertyValue::makeFloats(KELO_SDK_TYPE_VECTOR_LIST, std::move(numbers));
      }
      return true;
    }
    if (code == KELO_SDK_TYPE_LIST) {
      uint32_t count = static_cast<uint32_t>(*cursor_++);
      if (count > ValueWords::kMaxCount) return fail("list count out of range");
      // The count is not trusted with memory before its items have been read.
      std::vector<PropertyValue> items;
      items.reserve(std::min<uint32_t>(count, 4096));
      for (uint32_t i = 0; i < count; ++i) {
        items.emplace_back();
        // The nested call advances the same cursor, so the next item begins where this one ended.
        // One bad item fails the whole list, and its reason stays in error.
        if (!value(items.back(), depth + 1)) return false;
      }
      out = PropertyValue::makeList(std::move(items));
      return true;
    }
    if (code == KELO_SDK_TYPE_INT_LIST) {
      uint32_t count = static_cast<uint32_t>(*cursor_++);
      if (count > ValueWords::kMaxCount) return fail("list count out of range");
      out = PropertyValue{};
      out.code = code;
      out.integers.assign(cursor_, cursor_ + count);
      cursor_ += count;
      return true;
    }
    if (code == KELO_SDK_TYPE_FLOAT_LIST || code == KELO_SDK_TYPE_VECTOR_LIST || code == KELO_SDK_TYPE_COLOR_LIST) {
      uint32_t count = static_cast<uint32_t>(*cursor_++);
      if (count > ValueWords::kMaxCount) return fail("list count out of range");
      // The count is in elements, not floats: two colours are six floats. Widening before the
      // multiplication keeps the product from wrapping in 32 bits.
      std::size_t floats = code == KELO_SDK_TYPE_FLOAT_LIST ? count : std::size_t(count) * 3;
      std::vector<float> numbers(floats);
      if (floats > 0) std::memcpy(numbers.data(), cursor_, floats * 4);
      cursor_ += floats;
      out = PropertyValue::makeFloats(code, std::move(numbers));
      return true;
    }
    // An unknown code cannot be skipped, because the length of its payload is unknown too.
    return fail("unknown type code " + std::to_string(code));
  }

  std::string error;

private:
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }

  const int32_t *cursor_;
};

} // namespace

bool ValueWords::encode(const PropertyValue &value, std::vector<int32_t> &words) {
  int32_t floats = PropertyValue::floatCount(value.code);
  if (floats > 0) {
    // Checked before the first push, so a value with the wrong number of floats adds no words.
    if (value.numbers.size() != std::size_t(floats)) return false;
    words.push_back(value.code);
    for (float f : value.numbers) words.push_back(floatWord(f));
    return true;
  }
  switch (value.code) {
  case KELO_SDK_TYPE_INT:
  case KELO_SDK_TYPE_BOOL:
    words.push_back(value.code);
    words.push_back(value.integer);
    return true;
  case KELO_SDK_TYPE_PLUGIN:
    words.push_back(value.code);
    words.push_back(static_cast<int32_t>(value.plugin));
    return true;
  case KELO_SDK_TYPE_STRING:
    words.push_back(value.code);
    encodeString(value.text, words);
    return true;
  case KELO_SDK_TYPE_LIST:
    words.push_back(value.code);
    words.push_back(static_cast<int32_t>(value.items.size()));
    // Items carry their own code words, so one list can mix types. The typed lists below store
    // bare payloads after a single count.
    for (const PropertyValue &item : value.items)
      if (!encode(item, words)) return false;
    return true;
  case KELO_SDK_TYPE_INT_LIST:
    words.push_back(value.code);
    words.push_back(static_cast<int32_t>(value.integers.size()));
    words.insert(words.end(), value.integers.begin(), value.integers.end());
    return true;
  case KELO_SDK_TYPE_FLOAT_LIST:
  case KELO_SDK_TYPE_VECTOR_LIST:
  case KELO_SDK_TYPE_COLOR_LIST: {
    std::size_t per = value.code == KELO_SDK_TYPE_FLOAT_LIST ? 1 : 3;
    words.push_back(value.code);
    // Six numbers in a vector list are written as count 2, which the reader multiplies by 3 again.
    words.push_back(static_cast<int32_t>(value.numbers.size() / per));
    for (float f : value.numbers) words.push_back(floatWord(f));
    return true;
  }
  default: return false;
  }
}

bool ValueWords::decode(const int32_t *words, PropertyValue &value, std::string &error) {
  if (!words) {
    error = "no value";
    return false;
  }
  Reader reader(words);
  PropertyValue result;
  // Counts within kMaxCount can still ask for much memory: 16777216 vectors take about 201 MB. A
  // failed allocation is reported like any other bad input.
  try {
    if (!reader.value(result, 0)) {
      error = reader.error;
      return false;
    }
  } catch (const std::bad_alloc &) {
    error = "out of memory";
    return false;
  }
  value = std::move(result);
  return true;
}

bool ValueWords::decodeRaw(const void *bytes, int64_t size, int32_t elementCode, bool list, PropertyValue &value,
                           std::string &error) {
  // The pointer must be non-null even for size 0, so an empty raw list still needs an address.
  if (!bytes || size < 0) {
    error = "no raw data";
    return false;
  }
  const auto *data = static_cast<const unsigned char *>(bytes);
  int32_t floats = PropertyValue::floatCount(elementCode);
  bool integral = elementCode == KELO_SDK_TYPE_INT || elementCode == KELO_SDK_TYPE_BOOL;
  if (list) {
    if (integral) {
      if (size % 4 != 0) {
        error = "raw integer list size is not a multiple of 4";
        return false;
      }
      PropertyValue v;
      // A list of bools becomes an integer list as well, its words kept as they are and not
      // reduced to 0 or 1.
      v.code = KELO_SDK_TYPE_INT_LIST;
      v.integers.resize(size / 4);
      if (size > 0) std::memcpy(v.integers.data(), data, size);
      value = std::move(v);
      return true;
    }
    if (elementCode == KELO_SDK_TYPE_FLOAT || elementCode == KELO_SDK_TYPE_VECTOR ||
        elementCode == KELO_SDK_TYPE_COLOR) {
      // A vector takes 12 bytes, so 24 bytes make two elements and 30 bytes are refused.
      int64_t per = 4 * floats;
      if (size % per != 0) {
        error = "raw list size is not a multiple of the element size";
        return false;
      }
      std::vector<float> numbers(size / 4);
      if (size > 0) std::memcpy(numbers.data(), data, size);
      int32_t code = elementCode == KELO_SDK_TYPE_FLOAT    ? KELO_SDK_TYPE_FLOAT_LIST
                     : elementCode == KELO_SDK_TYPE_VECTOR ? KELO_SDK_TYPE_VECTOR_LIST
                                                           : KELO_SDK_TYPE_COLOR_LIST;
      value = PropertyValue::makeFloats(code, std::move(numbers));
      return true;
    }
    error = "raw data is not accepted for this list type";
    return false;
  }
  if (integral) {
    if (size != 4) {
      error = "raw integer must be 4 bytes";
      return false;
    }
    int32_t v;
    std::memcpy(&v, data, 4);
    value = elementCode == KELO_SDK_TYPE_BOOL ? PropertyValue::makeBool(v != 0) : PropertyValue::makeInt(v);
    return true;
  }
  if (floats > 0) {
    if (size != 4 * floats) {
      error = "raw value has the wrong size";
      return false;
    }
    std::vector<float> numbers(floats);
    std::memcpy(numbers.data(), data, size);
    value = PropertyValue::makeFloats(elementCode, std::move(numbers));
    return true;
  }
  if (elementCode == KELO_SDK_TYPE_STRING) {
    // The length comes from size and not from a terminator, so zero bytes inside the text are
    // kept.
    value = PropertyValue::makeString(std::string(reinterpret_cast<const char *>(data), size));
    return true;
  }
  error = "raw data is not accepted for this type";
  return false;
}

} // namespace KeloStandin
