/*
 * Builds property values, filling in the type code and the payload members that code uses and
 * leaving the rest at their defaults. That matters because the defaulted equality compares all
 * members, so a stray payload would make two equal values differ.
 */
#include "platform/renderer-sdk/property_value.h"

namespace KeloStandin {

PropertyValue PropertyValue::makeInt(int32_t value) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_INT;
  v.integer = value;
  return v;
}

PropertyValue PropertyValue::makeBool(bool value) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_BOOL;
  v.integer = value ? 1 : 0;
  return v;
}

PropertyValue PropertyValue::makeFloat(float value) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_FLOAT;
  v.numbers = {value};
  return v;
}

// The caller must pass as many floats as the code calls for; the length is not checked against
// floatCount here.
PropertyValue PropertyValue::makeFloats(int32_t code, std::vector<float> values) {
  PropertyValue v;
  v.code = code;
  v.numbers = std::move(values);
  return v;
}

PropertyValue PropertyValue::makeString(std::string value) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_STRING;
  v.text = std::move(value);
  return v;
}

PropertyValue PropertyValue::makePlugin(int64_t id, std::string output) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_PLUGIN;
  v.plugin = id;
  v.text = std::move(output);
  return v;
}

PropertyValue PropertyValue::makeList(std::vector<PropertyValue> items) {
  PropertyValue v;
  v.code = KELO_SDK_TYPE_LIST;
  v.items = std::move(items);
  return v;
}

// Variable-length lists fall under the default and give 0, as do ints and strings, so 0 does not
// mean that a value is empty.
int32_t PropertyValue::floatCount(int32_t code) {
  switch (code) {
  case KELO_SDK_TYPE_FLOAT: return 1;
  case KELO_SDK_TYPE_VECTOR:
  case KELO_SDK_TYPE_COLOR: return 3;
  case KELO_SDK_TYPE_ACOLOR: return 4;
  case KELO_SDK_TYPE_MATRIX: return 9;
  case KELO_SDK_TYPE_TRANSFORM: return 12;
  default: return 0;
  }
}

} // namespace KeloStandin
