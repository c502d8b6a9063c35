#pragma once

// Samplers: the value of an array property at any time, element by element, as floats.
//
// A sampler holds the stored sample at or before the time and, when the caller allows
// blending and the time falls between two samples of the same element count, the sample
// after it; getValue converts one element to floats and blends the two by the fraction
// that getSampleInterval gives. Nothing is copied or converted in advance: a sampler keeps
// the samples (views into the archive) alive and converts one element per call.
//
// Every kind is named by a traits type (the element type of the property it reads), e.g.
// P3fTPTraits for points of three float32 or C4cTPTraits for rgba colours of four bytes.
// Three-component kinds come through a VectorSampler, V2f through a Vector2Sampler and
// the eleven number kinds through a ScalarSampler. Samplers are handed out in a
// KUtils::CountedPtr of their interface and are never re-initialised: each time gets a
// new one.

#include <climits>
#include <memory>
#include <string_view>

#include "alembic/archive_reader.h"
#include "alembic/geom_param.h"
#include "alembic/sample_interval.h"
#include "scenelang/transform.h"
#include "scenelang/vector.h"
#include "utils/counted_ptr.h"

namespace KAlembic {

struct Vector2f {
  float x = 0.0f, y = 0.0f;
};

class VectorSampler {
public:
  virtual ~VectorSampler() = default;
  // Elements held: 0 when there is no sample.
  virtual int getCount() const = 0;
  // Element index (below getCount; others give zeros) as three floats.
  virtual KUtils::Vector getValue(int index) const = 0;
};

class Vector2Sampler {
public:
  virtual ~Vector2Sampler() = default;
  virtual int getCount() const = 0;
  virtual Vector2f getValue(int index) const = 0;
};

class ScalarSampler {
public:
  virtual ~ScalarSampler() = default;
  virtual int getCount() const = 0;
  virtual float getValue(int index) const = 0;
};

// The traits of the sampler kinds: the stored type, and the interface that reads it.
#define KALEMBIC_TRAITS(NAME, POD, EXTENT, INTERPRETATION, SAMPLER)                                                    \
  struct NAME {                                                                                                        \
    static constexpr PodType pod = PodType::POD;                                                                       \
    static constexpr uint8_t extent = EXTENT;                                                                          \
    static constexpr TypeKind kind() { return TypeKind{PodType::POD, EXTENT, INTERPRETATION}; }                        \
    using Sampler = SAMPLER;                                                                                           \
  }
KALEMBIC_TRAITS(P3fTPTraits, Float32, 3, "point", VectorSampler);
KALEMBIC_TRAITS(C3fTPTraits, Float32, 3, "rgb", VectorSampler);
KALEMBIC_TRAITS(C4fTPTraits, Float32, 4, "rgba", VectorSampler);
KALEMBIC_TRAITS(V3fTPTraits, Float32, 3, "vector", VectorSampler);
KALEMBIC_TRAITS(N3fTPTraits, Float32, 3, "normal", VectorSampler);
KALEMBIC_TRAITS(V3sTPTraits, Int16, 3, "vector", VectorSampler);
KALEMBIC_TRAITS(V3iTPTraits, Int32, 3, "vector", VectorSampler);
KALEMBIC_TRAITS(V3dTPTraits, Float64, 3, "vector", VectorSampler);
KALEMBIC_TRAITS(C3hTPTraits, Float16, 3, "rgb", VectorSampler);
KALEMBIC_TRAITS(C3cTPTraits, Uint8, 3, "rgb", VectorSampler);
KALEMBIC_TRAITS(C4hTPTraits, Float16, 4, "rgba", VectorSampler);
KALEMBIC_TRAITS(C4cTPTraits, Uint8, 4, "rgba", VectorSampler);
KALEMBIC_TRAITS(V2fTPTraits, Float32, 2, "vector", Vector2Sampler);
KALEMBIC_TRAITS(Float32TPTraits, Float32, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Float64TPTraits, Float64, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Float16TPTraits, Float16, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Int32TPTraits, Int32, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Uint32TPTraits, Uint32, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Int8TPTraits, Int8, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Uint8TPTraits, Uint8, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Int16TPTraits, Int16, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Uint16TPTraits, Uint16, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Int64TPTraits, Int64, 1, "", ScalarSampler);
KALEMBIC_TRAITS(Uint64TPTraits, Uint64, 1, "", ScalarSampler);
#undef KALEMBIC_TRAITS

// Stored value v of a sample of plain type POD as a float: halves exactly, doubles and
// large integers rounded to the nearest float, bytes as 0 to 255 (not scaled).
template <PodType POD> inline float valueAsFloat(const Sample &sample, uint64_t v) {
  if constexpr (POD == PodType::Float32)
    return sample.value<float>(v);
  else if constexpr (POD == PodType::Float64)
    return float(sample.value<double>(v));
  else if constexpr (POD == PodType::Float16)
    return halfToFloat(sample.value<uint16_t>(v));
  else if constexpr (POD == PodType::Uint8)
    return float(sample.bytes[v]);
  else if constexpr (POD == PodType::Int8)
    return float(int8_t(sample.bytes[v]));
  else if constexpr (POD == PodType::Int16)
    return float(sample.value<int16_t>(v));
  else if constexpr (POD == PodType::Uint16)
    return float(sample.value<uint16_t>(v));
  else if constexpr (POD == PodType::Int32)
    return float(sample.value<int32_t>(v));
  else if constexpr (POD == PodType::Uint32)
    return float(sample.value<uint32_t>(v));
  else if constexpr (POD == PodType::Int64)
    return float(sample.value<int64_t>(v));
  else if constexpr (POD == PodType::Uint64)
    return float(sample.value<uint64_t>(v));
  else
    static_assert(POD == PodType::Float32, "no float form of this type");
}

// Whether a property can be read as the kind: an array property of its plain type and, for
// the vector kinds, its extent. The number kinds read the values of any extent one by one.
template <class TRAITS> bool isReadableAs(const PropertyHeader &header) {
  if (!header.isArray() || header.dataType.pod != TRAITS::pod) return false;
  return std::is_same_v<typename TRAITS::Sampler, ScalarSampler> || header.dataType.extent == TRAITS::extent;
}

// The state every sampler shares: the samples around its time and how to blend them.
template <class TRAITS> class AbcSampler {
public:
  ~AbcSampler() {
    ceilSample.reset();
    floorSample.reset();
  }

  // Reads the floor sample (and the ceiling one when blending is asked for and
  // possible) of property at time. A null property, one of another type or one without
  // samples leaves the sampler empty. A sample that cannot be read leaves what was read
  // so far and returns why.
  KUtils::ErrorChain init(double time, const std::shared_ptr<const SampledPropertyReader> &property,
                          bool allowInterpolation) {
    if (!property || !isReadableAs<TRAITS>(property->header())) return {};
    if (property->numSamples() == 0) return {};
    interpolate = 0;
    uint64_t floorIndex = 0, ceilIndex = 0;
    fraction = getSampleInterval(time, property->timeSampling(), property->numSamples(), floorIndex, ceilIndex);
    KUtils::ErrorChain error = property->getSample(floorIndex, floorSample);
    if (error.isError() || !floorSample) return error;
    if (!allowInterpolation || fraction == 0.0 || floorIndex == ceilIndex) return {};
    error = property->getSample(ceilIndex, ceilSample);
    if (error.isError() || !ceilSample) return error;
    if (ceilSample->numElements != floorSample->numElements) return {};
    interpolate = 1;
    return {};
  }

  // Elements held; the number kinds count every value (an element of extent 2 is two).
  int count() const {
    if (!floorSample || floorSample->dims.empty()) return 0;
    const uint64_t n =
        std::is_same_v<typename TRAITS::Sampler, ScalarSampler> ? floorSample->numValues() : floorSample->numElements;
    return n > uint64_t(INT_MAX) ? INT_MAX : int(n);
  }

  // Component c of element index, blended when both samples are held.
  float component(int index, int c) const {
    const uint64_t v = stride() * uint64_t(index) + uint64_t(c);
    const float a = valueAsFloat<TRAITS::pod>(*floorSample, v);
    if (!interpolate) return a;
    const float b = valueAsFloat<TRAITS::pod>(*ceilSample, v);
    const float w0 = float(1.0 - fraction);
    const float w1 = float(fraction);
    return a * w0 + b * w1;
  }

  std::shared_ptr<const Sample> floorSample;
  std::shared_ptr<const Sample> ceilSample;
  double fraction = 0.0;
  int32_t interpolate = 0;

private:
  // Values per element: the number kinds step through the values one by one.
  uint64_t stride() const { return std::is_same_v<typename TRAITS::Sampler, ScalarSampler> ? 1 : TRAITS::extent; }
};

template <class TRAITS> class AbcVectorSampler : public VectorSampler, public AbcSampler<TRAITS> {
public:
  int getCount() const override { return this->count(); }
  KUtils::Vector getValue(int index) const override {
    if (index < 0 || index >= this->count()) return KUtils::Vector();
    return KUtils::Vector(this->component(index, 0), this->component(index, 1), this->component(index, 2));
  }
};

template <class TRAITS> class AbcVector2Sampler : public Vector2Sampler, public AbcSampler<TRAITS> {
public:
  int getCount() const override { return this->count(); }
  Vector2f getValue(int index) const override {
    if (index < 0 || index >= this->count()) return Vector2f();
    return Vector2f{this->component(index, 0), this->component(index, 1)};
  }
};

template <class TRAITS> class AbcScalarSampler : public ScalarSampler, public AbcSampler<TRAITS> {
public:
  int getCount() const override { return this->count(); }
  float getValue(int index) const override {
    if (index < 0 || index >= this->count()) return 0.0f;
    return this->component(index, 0);
  }
};

namespace detail {
template <class TRAITS, class BASE> struct SamplerClass;
template <class TRAITS> struct SamplerClass<TRAITS, VectorSampler> { using Type = AbcVectorSampler<TRAITS>; };
template <class TRAITS> struct SamplerClass<TRAITS, Vector2Sampler> { using Type = AbcVector2Sampler<TRAITS>; };
template <class TRAITS> struct SamplerClass<TRAITS, ScalarSampler> { using Type = AbcScalarSampler<TRAITS>; };

template <class TRAITS>
KUtils::ErrorChain createSampler(double time, const std::shared_ptr<const SampledPropertyReader> &property,
                                 bool interpolate, KUtils::CountedPtr<typename TRAITS::Sampler> &out) {
  auto *sampler = new typename SamplerClass<TRAITS, typename TRAITS::Sampler>::Type();
  KUtils::ErrorChain error = sampler->init(time, property, interpolate);
  out.reset(sampler);
  return error;
}
} // namespace detail

// A sampler of the kind over property at time, blending when interpolate allows it. out
// always receives the new sampler, empty (count 0) when property is null, of another type
// or without samples; the result says why a sample could not be read.
template <class TRAITS>
KUtils::ErrorChain createVectorSampler(double time, const std::shared_ptr<const SampledPropertyReader> &property,
                                       bool interpolate, KUtils::CountedPtr<VectorSampler> &out) {
  static_assert(std::is_same_v<typename TRAITS::Sampler, VectorSampler>);
  return detail::createSampler<TRAITS>(time, property, interpolate, out);
}
template <class TRAITS>
KUtils::ErrorChain createVector2Sampler(double time, const std::shared_ptr<const SampledPropertyReader> &property,
                                        bool interpolate, KUtils::CountedPtr<Vector2Sampler> &out) {
  static_assert(std::is_same_v<typename TRAITS::Sampler, Vector2Sampler>);
  return detail::createSampler<TRAITS>(time, property, interpolate, out);
}
template <class TRAITS>
KUtils::ErrorChain createScalarSampler(double time, const std::shared_ptr<const SampledPropertyReader> &property,
                                       bool interpolate, KUtils::CountedPtr<ScalarSampler> &out) {
  static_assert(std::is_same_v<typename TRAITS::Sampler, ScalarSampler>);
  return detail::createSampler<TRAITS>(time, property, interpolate, out);
}

// A sampler of the kind over the geometry parameter name of parent (its values: the array,
// or ".vals" when indexed), when the parameter matches the kind with relaxed matching.
// False, with out and indexHolder untouched, when there is no such property or it does not
// match. When indexHolder is given and the parameter is indexed, it receives ".indices".
// A read that fails gives false and, when error is given, the reason in it.
template <class TRAITS>
bool createGeomParamSampler(double time, const CompoundPropertyReader &parent, std::string_view name, bool interpolate,
                            KUtils::CountedPtr<typename TRAITS::Sampler> &out,
                            std::shared_ptr<const SampledPropertyReader> *indexHolder = nullptr,
                            KUtils::ErrorChain *error = nullptr) {
  const PropertyHeader *header = parent.propertyHeader(name);
  if (!header || !matchesGeomParam(*header, TRAITS::kind(), Matching::Relaxed)) return false;
  GeomParam param;
  KUtils::ErrorChain failure = openGeomParam(parent, name, param);
  if (!failure.isError()) failure = detail::createSampler<TRAITS>(time, param.values, interpolate, out);
  if (failure.isError()) {
    if (error) *error = std::move(failure);
    return false;
  }
  if (indexHolder && param.indexed) *indexHolder = param.indices;
  return true;
}

// The first of the vector kinds V3s, V3i, V3f, V3d, C3h, C3f, C3c, C4h, C4f, C4c that the
// parameter matches (relaxed: every float32 x 3 parameter is read as V3f).
bool createVectorGeomParamSampler(double time, const CompoundPropertyReader &parent, std::string_view name,
                                  bool interpolate, KUtils::CountedPtr<VectorSampler> &out,
                                  std::shared_ptr<const SampledPropertyReader> *indexHolder = nullptr,
                                  KUtils::ErrorChain *error = nullptr);
// The first of the number kinds Float32, Float64, Float16, Int32, Uint32, Int8, Uint8,
// Int16, Uint16, Int64, Uint64 whose type the parameter has (whatever its extent).
bool createScalarGeomParamSampler(double time, const CompoundPropertyReader &parent, std::string_view name,
                                  bool interpolate, KUtils::CountedPtr<ScalarSampler> &out,
                                  std::shared_ptr<const SampledPropertyReader> *indexHolder = nullptr,
                                  KUtils::ErrorChain *error = nullptr);
// Whether the dispatchers above accept a parameter with this header.
bool isVectorGeomParam(const PropertyHeader &header);
bool isScalarGeomParam(const PropertyHeader &header);

// A transform sample's matrix (row-vector convention, translation in the last row) as a
// transform: the first three values of rows 0 to 2 become the float columns, the last row
// the double offset.
void matrixToTransform(const double matrix[4][4], KUtils::Transform &out);

} // namespace KAlembic
