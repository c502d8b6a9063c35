#pragma once

// Readers of one number at a time: a user attribute stored as a scalar property (one value
// per sample) or as an array property whose first element is the value. One member per
// value type and property form, readSingleValue<T, PropertyKind::Scalar> and
// readSingleValue<T, PropertyKind::Array>, for float, double and the 8-, 16-, 32- and
// 64-bit integers. The floating-point members blend the samples around the time when asked
// to (float weights and arithmetic for float, double for double); the integer members
// always deliver the floor sample's value. A stored 0 is a value like any other.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "alembic/archive_reader.h"
#include "alembic/geom_param.h"
#include "alembic/sample_interval.h"

namespace KAlembic {

template <class T> constexpr PodType podTypeOf() {
  if constexpr (std::is_same_v<T, float>)
    return PodType::Float32;
  else if constexpr (std::is_same_v<T, double>)
    return PodType::Float64;
  else if constexpr (std::is_same_v<T, int8_t>)
    return PodType::Int8;
  else if constexpr (std::is_same_v<T, uint8_t>)
    return PodType::Uint8;
  else if constexpr (std::is_same_v<T, int16_t>)
    return PodType::Int16;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return PodType::Uint16;
  else if constexpr (std::is_same_v<T, int32_t>)
    return PodType::Int32;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return PodType::Uint32;
  else if constexpr (std::is_same_v<T, int64_t>)
    return PodType::Int64;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return PodType::Uint64;
  else
    static_assert(std::is_same_v<T, float>, "no plain type for T");
}

// Reads the property name of parent at time into out; true when a value was written. False
// when there is no such property of the form and type T (one value per element), when it
// has no samples, or, in array form, when the floor sample is empty. header is the
// property's header as the caller found it (it chose the member by it). A sample that
// cannot be read gives false and, when error is given, the reason in it.
template <class T, PropertyKind FORM>
bool readSingleValue(T &out, double time, const PropertyHeader & /*header*/, const CompoundPropertyReader &parent,
                     std::string_view name, bool interpolate, KUtils::ErrorChain *error = nullptr) {
  static_assert(FORM == PropertyKind::Scalar || FORM == PropertyKind::Array);
  std::shared_ptr<const SampledPropertyReader> property;
  KUtils::ErrorChain failure = getSampledProperty(parent, name, property);
  if (!failure.isError()) {
    if (!property) return false;
    const PropertyHeader &h = property->header();
    if (h.kind != FORM || !(h.dataType == DataType{podTypeOf<T>(), 1}) || h.numSamples == 0) return false;
    uint64_t floorIndex = 0, ceilIndex = 0;
    const double fraction =
        getSampleInterval(time, h.timeSampling ? *h.timeSampling : TimeSampling(), h.numSamples, floorIndex, ceilIndex);
    std::shared_ptr<const Sample> floor;
    failure = property->getSample(floorIndex, floor);
    if (!failure.isError()) {
      if (!floor || floor->numElements == 0) return false;
      const T a = floor->value<T>(0);
      out = a;
      if (!std::is_floating_point_v<T> || !interpolate || fraction == 0.0 || floorIndex == ceilIndex) return true;
      std::shared_ptr<const Sample> ceil;
      failure = property->getSample(ceilIndex, ceil);
      if (!failure.isError()) {
        if (!ceil || ceil->numElements == 0) return true;
        const T b = ceil->value<T>(0);
        if constexpr (std::is_same_v<T, float>)
          out = a * float(1.0 - fraction) + b * float(fraction);
        else if constexpr (std::is_same_v<T, double>)
          out = (1.0 - fraction) * a + fraction * b;
        return true;
      }
    }
  }
  if (error) *error = std::move(failure);
  return false;
}

} // namespace KAlembic
