#pragma once

// The text form of property values, as getPropertyValue hands it out and setPropertyValue
// reads it: numbers in their shortest exact form, "Vector(x, y, z)", "Color(r, g, b)",
// "AColor(r, g, b, a)", "Matrix(Vector(..), Vector(..), Vector(..))", "Transform(Matrix(..),
// Vector(..))", plugin references as the plugin's name (or "name::output"), lists as
// "List(a, b)" (typed lists as ListInt, ListFloat, ListVector, ListColor). Strings are the
// text itself, quoted only inside lists.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/renderer-sdk/class_catalogue.h"
#include "platform/renderer-sdk/property_value.h"

namespace KeloStandin {

// Name of a plugin id ("" when there is none) and id of a plugin name (-1 when none).
using PluginNameOf = std::function<std::string(int64_t)>;
using PluginIdOf = std::function<int64_t(std::string_view)>;

class ValueText {
public:
  static std::string format(const PropertyValue &value, const PluginNameOf &nameOf);
  // Reads text as a value of the property's type; false with a reason when it does not fit.
  static bool parse(std::string_view text, const PropertyDefinition &definition, const PluginIdOf &idOf,
                    PropertyValue &value, std::string &error);
  static std::string formatFloat(float value);
};

} // namespace KeloStandin
