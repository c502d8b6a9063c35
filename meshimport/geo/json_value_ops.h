#pragma once

// jsoncpp's values as the geometry document walk asks for them. Element and member
// lookups on the wrong kind of value find nothing; conversions the library refuses throw
// its exception, which the reader reports as a format error.

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace KUtils {

struct JsonOps {
  using Value = Json::Value;
  static bool isNull(const Value &v) { return v.isNull(); }
  static bool isString(const Value &v) { return v.isString(); }
  static bool isList(const Value &v) { return v.isArray(); }
  // A view of the string's own bytes: the walk compares many texts and copies few.
  static std::string_view text(const Value &v) {
    const char *begin = nullptr, *end = nullptr;
    return v.isString() && v.getString(&begin, &end) ? std::string_view(begin, size_t(end - begin))
                                                     : std::string_view();
  }
  static int64_t size(const Value &v) { return v.isArray() ? int64_t(v.size()) : 0; }
  static const Value &nullValue() {
    static const Value value;
    return value;
  }
  static const Value &element(const Value &v, int64_t i) {
    return v.isArray() && i >= 0 && i < int64_t(v.size()) ? v[Json::ArrayIndex(i)] : nullValue();
  }
  static const Value &member(const Value &v, const char *name) {
    if (!v.isObject()) return nullValue();
    const Value *m = v.find(name, name + strlen(name));
    return m ? *m : nullValue();
  }
  static int asInt(const Value &v) { return v.asInt(); }
  static int64_t asInt64(const Value &v) { return v.asInt64(); }
  static float asFloat(const Value &v) { return v.asFloat(); }
  static bool asBool(const Value &v) { return v.asBool(); }
  static int elementInt(const Value &v, int64_t i) { return asInt(element(v, i)); }
  static int64_t elementInt64(const Value &v, int64_t i) { return asInt64(element(v, i)); }
  static float elementFloat(const Value &v, int64_t i) { return asFloat(element(v, i)); }
  static bool elementBool(const Value &v, int64_t i) { return size(v) > 0 && asBool(element(v, i)); }
};

} // namespace KUtils
