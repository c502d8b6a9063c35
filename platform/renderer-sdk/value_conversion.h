#pragma once

// Fits a value that arrived as a word array or raw bytes to the type of the property it is
// written to: numbers convert among int, bool and float, colours gain or lose alpha, texture
// inputs take constants or plugin references, lists take value lists or the matching typed
// list. Anything else is a type mismatch and the write is refused.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/renderer-sdk/class_catalogue.h"
#include "platform/renderer-sdk/property_value.h"

namespace KeloStandin {

class ValueConversion {
public:
  // pluginExists tells whether a referenced id names a plugin (-1 and 0 are "no plugin" and
  // always accepted).
  static bool fit(const PropertyDefinition &definition, const PropertyValue &in,
                  const std::function<bool(int64_t)> &pluginExists, PropertyValue &out, std::string &error);
};

} // namespace KeloStandin
