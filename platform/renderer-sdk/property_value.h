#pragma once

// One property value as the library keeps it: the canonical form of the word arrays that
// callers exchange (type code plus payload). Scalars, vectors, colours, matrices and
// transforms keep their floats in `numbers`; typed lists keep theirs flat.

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/sdk_abi.h"

namespace KeloStandin {

struct PropertyValue {
  // KELO_SDK_TYPE_* of the stored form; -1 is the empty value.
  int32_t code = -1;
  int32_t integer = 0;              // int, bool (0 or 1)
  std::vector<float> numbers;       // float (1), vector/colour (3), acolour (4), matrix (9),
                                    // transform (12), float list, vector/colour lists (3 each)
  std::vector<int32_t> integers;    // int list
  std::string text;                 // string; the output name of a plugin reference
  int64_t plugin = -1;              // plugin reference (-1: none)
  std::vector<PropertyValue> items; // value list

  static PropertyValue makeInt(int32_t value);
  static PropertyValue makeBool(bool value);
  static PropertyValue makeFloat(float value);
  static PropertyValue makeFloats(int32_t code, std::vector<float> values);
  static PropertyValue makeString(std::string value);
  static PropertyValue makePlugin(int64_t id, std::string output = {});
  static PropertyValue makeList(std::vector<PropertyValue> items);

  bool isEmpty() const { return code < 0; }
  bool operator==(const PropertyValue &other) const = default;

  // How many floats a fixed-size value of this code carries (0 for other codes).
  static int32_t floatCount(int32_t code);
};

} // namespace KeloStandin
