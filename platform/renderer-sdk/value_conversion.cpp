/*
 * Checks a value against a property's type and hands back a converted copy when it fits.
 * ValueConversion::fit refuses output properties, then runs a Fitter's list or scalar method as
 * the definition asks; plugin references met on the way go through one check that calls the
 * caller's pluginExists. The result is built in a local, so a refused write leaves out as it was.
 */
#include "platform/renderer-sdk/value_conversion.h"

namespace KeloStandin {

namespace {

bool isNumber(const PropertyValue &v) {
  return v.code == KELO_SDK_TYPE_INT || v.code == KELO_SDK_TYPE_BOOL || v.code == KELO_SDK_TYPE_FLOAT;
}

float numberOf(const PropertyValue &v) {
  return v.code == KELO_SDK_TYPE_FLOAT ? v.numbers[0] : static_cast<float>(v.integer);
}

// Holds references to the caller's predicate and error text, so it must not outlive the call to
// fit that makes it.
class Fitter {
public:
  Fitter(const std::function<bool(int64_t)> &exists, std::string &error) : exists_(exists), error_(error) {}

  bool plugin(const PropertyValue &in, PropertyValue &out) {
    if (in.code != KELO_SDK_TYPE_PLUGIN) return mismatch();
    if (in.plugin != -1 && in.plugin != 0 && !exists_(in.plugin)) {
      error_ = "no plugin with id " + std::to_string(in.plugin);
      return false;
    }
    out = in;
    // Both 0 and -1 mean no plugin; storing just -1 leaves later code one value to test for.
    if (out.plugin == 0) out.plugin = -1;
    return true;
  }

  bool scalar(int32_t type, const PropertyValue &in, PropertyValue &out) {
    switch (type) {
    case KELO_SDK_TYPE_INT:
      if (!isNumber(in)) return mismatch();
      // An int is passed on directly, not through numberOf, because a float holds whole numbers
      // exactly only up to 2^24: 16777217 would come back as 16777216. A float loses its fraction,
      // so 2.9 becomes 2 and -2.9 becomes -2.
      out = PropertyValue::makeInt(in.code == KELO_SDK_TYPE_FLOAT ? static_cast<int32_t>(in.numbers[0]) : in.integer);
      return true;
    case KELO_SDK_TYPE_BOOL:
      if (!isNumber(in)) return mismatch();
      out = PropertyValue::makeBool(numberOf(in) != 0.0f);
      return true;
    case KELO_SDK_TYPE_FLOAT:
      if (!isNumber(in)) return mismatch();
      out = PropertyValue::makeFloat(numberOf(in));
      return true;
    case KELO_SDK_TYPE_COLOR:
    case KELO_SDK_TYPE_ACOLOR:
      if (in.code != KELO_SDK_TYPE_COLOR && in.code != KELO_SDK_TYPE_ACOLOR) return mismatch();
      out = in;
      out.code = type;
      // Going to alpha colour appends 1.0, so (0.2, 0.4, 0.6) becomes (0.2, 0.4, 0.6, 1); going to
      // plain colour cuts the fourth number off.
      out.numbers.resize(type == KELO_SDK_TYPE_COLOR ? 3 : 4, 1.0f);
      return true;
    case KELO_SDK_TYPE_VECTOR:
    case KELO_SDK_TYPE_MATRIX:
    case KELO_SDK_TYPE_TRANSFORM:
    case KELO_SDK_TYPE_STRING:
      if (in.code != type) return mismatch();
      out = in;
      return true;
    case kTypeTexture:
      // A constant colour keeps its own code here, so a texture input may end up holding either
      // colour kind or a plugin reference.
      if (in.code == KELO_SDK_TYPE_COLOR || in.code == KELO_SDK_TYPE_ACOLOR) {
        out = in;
        return true;
      }
      return plugin(in, out);
    case kTypeTextureFloat:
      if (isNumber(in)) {
        out = PropertyValue::makeFloat(numberOf(in));
        return true;
      }
      return plugin(in, out);
    case KELO_SDK_TYPE_PLUGIN:
    case 14:
    case 15:
    case 16:
    case 17: return plugin(in, out);
    case KELO_SDK_TYPE_LIST: return any(in, out);
    default: return mismatch();
    }
  }

  // An element of a list of any kind: plugin references are still checked.
  bool any(const PropertyValue &in, PropertyValue &out) {
    if (in.code == KELO_SDK_TYPE_PLUGIN) return plugin(in, out);
    if (in.code == KELO_SDK_TYPE_LIST) {
      // Nested lists are rebuilt element by element, so a reference to an unknown plugin at some
      // depth refuses the whole value.
      PropertyValue list = PropertyValue::makeList({});
      list.items.resize(in.items.size());
      for (std::size_t i = 0; i < in.items.size(); ++i)
        if (!any(in.items[i], list.items[i])) return false;
      out = std::move(list);
      return true;
    }
    if (in.isEmpty()) return mismatch();
    out = in;
    return true;
  }

  bool list(int32_t elementType, const PropertyValue &in, PropertyValue &out) {
    if (in.code == KELO_SDK_TYPE_LIST) {
      PropertyValue list = PropertyValue::makeList({});
      list.items.resize(in.items.size());
      for (std::size_t i = 0; i < in.items.size(); ++i)
        if (!scalar(elementType, in.items[i], list.items[i])) return false;
      out = std::move(list);
      return true;
    }
    // A typed list is taken whole or refused, with no conversion of its elements: an int list does
    // not fit a float property, though a general list of ints does, since scalar converts its
    // elements one by one.
    bool fits = false;
    switch (in.code) {
    case KELO_SDK_TYPE_INT_LIST:
      fits = elementType == KELO_SDK_TYPE_INT || elementType == KELO_SDK_TYPE_BOOL || elementType == KELO_SDK_TYPE_LIST;
      break;
    case KELO_SDK_TYPE_FLOAT_LIST:
      fits =
          elementType == KELO_SDK_TYPE_FLOAT || elementType == kTypeTextureFloat || elementType == KELO_SDK_TYPE_LIST;
      break;
    case KELO_SDK_TYPE_VECTOR_LIST:
      fits = elementType == KELO_SDK_TYPE_VECTOR || elementType == KELO_SDK_TYPE_LIST;
      break;
    case KELO_SDK_TYPE_COLOR_LIST:
      fits = elementType == KELO_SDK_TYPE_COLOR || elementType == kTypeTexture || elementType == KELO_SDK_TYPE_LIST;
      break;
    default: break;
    }
    if (!fits) return mismatch();
    out = in;
    return true;
  }

private:
  bool mismatch() {
    error_ = "type mismatch";
    return false;
  }

  const std::function<bool(int64_t)> &exists_;
  std::string &error_;
};

} // namespace

bool ValueConversion::fit(const PropertyDefinition &definition, const PropertyValue &in,
                          const std::function<bool(int64_t)> &pluginExists, PropertyValue &out, std::string &error) {
  if (definition.isOutput()) {
    error = std::string("property ") + definition.name + " is an output";
    return false;
  }
  Fitter fitter(pluginExists, error);
  PropertyValue result;
  bool ok = definition.isList() ? fitter.list(definition.type, in, result) : fitter.scalar(definition.type, in, result);
  // fit compares with the exact text that mismatch() sets, so the two strings must change
  // together. Other errors, such as an unknown plugin id, keep their own wording.
  if (ok)
    out = std::move(result);
  else if (error == "type mismatch")
    error = std::string("type mismatch for property ") + definition.name;
  return ok;
}

} // namespace KeloStandin
