// Opens any bytes as an archive and walks everything in it: every object, property and
// sample, as abc2json does, with each object's schema-level view; every property it meets
// is also read through every sampler kind, dispatcher and single-value reader at a few
// times. Seed it with the seed archives beside the target and the damaged ones:
//   build-fuzz/fuzz/alembic_archive_walk_fuzz -max_total_time=300 corpus/ \
//       alembic/fuzz/corpus alembic/tests/data/from-alembic-tests

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alembic/archive_json.h"
#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"
#include "alembic/samplers.h"
#include "alembic/value_readers.h"

namespace {

using Property = std::shared_ptr<const KAlembic::SampledPropertyReader>;

// Touches every value so that a view reaching past the bytes is read.
class Toucher : public KAlembic::ArchiveVisitor {
public:
  void sample(const KAlembic::SampledPropertyReader &, size_t, const KAlembic::Sample &sample) override {
    for (uint64_t i = 0; i < sample.byteCount; ++i) sum += sample.bytes[i];
    for (std::string_view s : sample.strings) sum += s.size();
    for (uint64_t d : sample.dims) sum += d;
  }
  void beginCompound(const KAlembic::CompoundPropertyReader &compound) override {
    for (size_t i = 0; i < compound.numProperties(); ++i) {
      const KAlembic::PropertyHeader &header = compound.propertyHeader(i);
      std::shared_ptr<const KAlembic::SampledPropertyReader> property;
      if (!header.isCompound() && compound.getSampled(i, property).isError()) continue;
      for (double time : kTimes) {
        readAll(compound, header, property, time);
        (void)KAlembic::isVectorGeomParam(header);
        (void)KAlembic::isScalarGeomParam(header);
      }
    }
  }
  uint64_t sum = 0;

private:
  static constexpr double kTimes[] = {-1.0, 0.0, 0.0417, 0.5, 1e300};

  template <class SAMPLER> void touch(const KUtils::CountedPtr<SAMPLER> &sampler) {
    if (!sampler) return;
    for (int i = 0; i < sampler->getCount(); ++i) {
      const auto v = sampler->getValue(i);
      uint32_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      sum += bits;
    }
  }

  template <class... KINDS> void vectors(double time, const Property &property) {
    KUtils::CountedPtr<KAlembic::VectorSampler> sampler;
    (((void)KAlembic::createVectorSampler<KINDS>(time, property, true, sampler), touch(sampler)), ...);
  }
  template <class... KINDS> void scalars(double time, const Property &property) {
    KUtils::CountedPtr<KAlembic::ScalarSampler> sampler;
    (((void)KAlembic::createScalarSampler<KINDS>(time, property, true, sampler), touch(sampler)), ...);
  }
  template <class... TYPES>
  void values(const KAlembic::CompoundPropertyReader &compound, const KAlembic::PropertyHeader &header, double time) {
    (read<TYPES>(compound, header, time), ...);
  }
  template <class T>
  void read(const KAlembic::CompoundPropertyReader &compound, const KAlembic::PropertyHeader &header, double time) {
    T value{};
    if (KAlembic::readSingleValue<T, KAlembic::PropertyKind::Scalar>(value, time, header, compound, header.name, true))
      sum += uint64_t(value);
    if (KAlembic::readSingleValue<T, KAlembic::PropertyKind::Array>(value, time, header, compound, header.name, true))
      sum += uint64_t(value);
  }

  void readAll(const KAlembic::CompoundPropertyReader &compound, const KAlembic::PropertyHeader &header,
               const Property &property, double time) {
    using namespace KAlembic;
    if (property) {
      vectors<P3fTPTraits, C3fTPTraits, C4fTPTraits, V3fTPTraits, N3fTPTraits, V3sTPTraits, V3iTPTraits, V3dTPTraits,
              C3hTPTraits, C3cTPTraits, C4hTPTraits, C4cTPTraits>(time, property);
      scalars<Float32TPTraits, Float64TPTraits, Float16TPTraits, Int32TPTraits, Uint32TPTraits, Int8TPTraits,
              Uint8TPTraits, Int16TPTraits, Uint16TPTraits, Int64TPTraits, Uint64TPTraits>(time, property);
      KUtils::CountedPtr<Vector2Sampler> uv;
      (void)createVector2Sampler<V2fTPTraits>(time, property, true, uv);
      touch(uv);
      values<float, double, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t>(compound, header,
                                                                                                      time);
    }
    std::shared_ptr<const SampledPropertyReader> indices;
    KUtils::CountedPtr<VectorSampler> vector;
    if (createVectorGeomParamSampler(time, compound, header.name, true, vector, &indices)) touch(vector);
    KUtils::CountedPtr<ScalarSampler> scalar;
    if (createScalarGeomParamSampler(time, compound, header.name, true, scalar, &indices)) touch(scalar);
    KUtils::CountedPtr<Vector2Sampler> uv;
    if (createGeomParamSampler<V2fTPTraits>(time, compound, header.name, true, uv, &indices)) touch(uv);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::shared_ptr<const KAlembic::ArchiveReader> archive;
  if (KAlembic::openArchive(KAlembic::copyBytes(data, size), "fuzz.abc", archive).isError()) return 0;
  Toucher toucher;
  KAlembic::WalkLimits limits;
  limits.maxSamplesPerProperty = 1 << 16;
  // Every object shown through a reference has each of its properties read many ways here.
  limits.maxInstancedObjects = 1 << 8;
  if (KAlembic::walkArchive(*archive, toucher, limits).isError()) return 0;
  // The JSON listing reads values through their types (strings, halves, wide strings).
  std::string json;
  (void)KAlembic::writeArchiveJson(*archive, "fuzz.abc", json);
  return 0;
}
