#pragma once

// The binary form of JSON that binary geometry files use: after 0x7F and the mark "NSJb"
// one value, each starting with a token byte (numbers of 1 to 8 bytes, strings inline or
// by id from a string table that prefix tokens define and remove, uniform arrays of one
// packed element kind, arrays and maps closed by their own bytes). Lengths are 1, 2, 4 or
// 8 bytes, little-endian, as their first byte says.
//
// The parser refuses what would run away or lose data: the end of the input inside a
// value, a length beyond the bytes left, an unknown element kind, a value needed where a
// token starts nothing, a reference to a string id not defined, nesting deeper than a
// fixed limit. A string is held once however often the document refers to it: every
// reference shares the text of its definition.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/stream.h"

namespace KUtils {

class BJsonValue {
public:
  enum Kind : uint8_t {
    NONE = 0,
    BOOL = 0x10,
    INT8 = 0x11,
    INT16 = 0x12,
    INT32 = 0x13,
    INT64 = 0x14,
    HALF = 0x18,
    FLOAT32 = 0x19,
    FLOAT64 = 0x1A,
    UINT8 = 0x21,
    UINT16 = 0x22,
    STRING_REF = 0x26,
    STRING = 0x27,
    FALSE_TOKEN = 0x30,
    TRUE_TOKEN = 0x31,
    UNIFORM = 0x40,
    ARRAY = 0x5B,
    ARRAY_END = 0x5D,
    MAP = 0x7B,
    MAP_END = 0x7D,
  };

  // Bytes per element of a uniform array of this kind, 0 for kinds that are no element.
  static int elementSize(uint8_t kind);
  static float halfToFloat(uint16_t half);

  int64_t size() const;
  const BJsonValue &at(int64_t i) const;
  const BJsonValue &member(const char *name) const;
  // The text of a string value (empty for other kinds); valid while the document lives.
  std::string_view text() const;
  int32_t asInt() const { return intOf(kind, payload); }
  int64_t asInt64() const { return asInt64Truncated(kind, payload); }
  float asFloat() const { return floatOf(kind, payload); }
  bool asBool() const { return boolOf(kind, payload); }
  int32_t elementInt(int64_t i) const;
  int64_t elementInt64(int64_t i) const;
  float elementFloat(int64_t i) const;
  bool elementBool(int64_t i) const;

  static const BJsonValue &null();

  uint8_t kind = NONE;
  uint8_t elementKind = NONE;
  uint8_t payload[8] = {};
  std::vector<uint8_t> bytes;                // the elements of a uniform array
  std::shared_ptr<const std::string> string; // the text of a string
  std::vector<const BJsonValue *> elements;
  // Map keys are views of the key values' texts.
  std::vector<std::pair<std::string_view, const BJsonValue *>> entries;

private:
  static int64_t asInt64Truncated(uint8_t kind, const uint8_t *p);
  static int32_t intOf(uint8_t kind, const uint8_t *p);
  static float floatOf(uint8_t kind, const uint8_t *p);
  static bool boolOf(uint8_t kind, const uint8_t *p);
  const uint8_t *uniformElement(int64_t i) const;
};

class BJsonDocument {
public:
  static constexpr int kMaxDepth = 512;

  // False when the input does not start with 0x7F and the mark; damaged data throws
  // FileFormatError.
  bool parse(PStream &input);
  const BJsonValue &getRoot() const { return root ? *root : BJsonValue::null(); }
  void clear();

  void defineString(int64_t id, std::string text) {
    strings[id].push_back(std::make_shared<const std::string>(std::move(text)));
  }
  void undefineString(int64_t id);
  std::shared_ptr<const std::string> findString(int64_t id) const;

private:
  BJsonValue *newValue();
  // A value starting with `token` (-1: read it first); null when the token starts none.
  BJsonValue *readValue(int token, int depth);
  uint8_t readByte();
  void readBytes(void *data, uint64_t length);
  uint64_t readLength();
  std::string readString();

  std::deque<BJsonValue> values;
  // Per id its definitions in file order: lookups find the first, a removal drops it.
  std::unordered_map<int64_t, std::deque<std::shared_ptr<const std::string>>> strings;
  PStream *input = nullptr;
  uint64_t remaining = 0;
  BJsonValue *root = nullptr;
};

// The binary document's values as the walk asks for them; conversions never fail (a value
// of another kind converts to 0 or false), reads past a uniform array do.
struct BJsonOps {
  using Value = BJsonValue;
  static bool isNull(const Value &v) { return v.kind == BJsonValue::NONE; }
  static bool isString(const Value &v) { return v.kind == BJsonValue::STRING; }
  static bool isList(const Value &v) { return v.kind == BJsonValue::ARRAY || v.kind == BJsonValue::UNIFORM; }
  static std::string_view text(const Value &v) { return v.text(); }
  static int64_t size(const Value &v) { return v.size(); }
  static const Value &element(const Value &v, int64_t i) { return v.at(i); }
  static const Value &member(const Value &v, const char *name) { return v.member(name); }
  static int asInt(const Value &v) { return v.asInt(); }
  static int64_t asInt64(const Value &v) { return v.asInt64(); }
  static float asFloat(const Value &v) { return v.asFloat(); }
  static bool asBool(const Value &v) { return v.asBool(); }
  static int elementInt(const Value &v, int64_t i) { return v.elementInt(i); }
  static int64_t elementInt64(const Value &v, int64_t i) { return v.elementInt64(i); }
  static float elementFloat(const Value &v, int64_t i) { return v.elementFloat(i); }
  static bool elementBool(const Value &v, int64_t i) { return v.elementBool(i); }
};

} // namespace KUtils
