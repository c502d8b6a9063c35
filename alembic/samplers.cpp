/*
 * Chooses a sampler kind for a geometry parameter from its header and leaves the reading to
 * createGeomParamSampler. Checks and creation walk the same ordered lists of kinds, so a header
 * that a check accepts also finds a kind on creation, which can still fail when the data is read.
 * The matrix conversion at the end stands apart from this.
 */
#include "alembic/samplers.h"

namespace KAlembic {

namespace {

// Tries each kind in turn; the first whose relaxed match accepts the header decides.
template <class BASE, class... KINDS> struct Dispatch {
  static bool matches(const PropertyHeader &header) {
    return (matchesGeomParam(header, KINDS::kind(), Matching::Relaxed) || ...);
  }
  // False covers a missing property, no matching kind and a failed read; only the last sets error.
  // A failed sample read may already have put a new sampler in out.
  static bool create(double time, const CompoundPropertyReader &parent, std::string_view name, bool interpolate,
                     KUtils::CountedPtr<BASE> &out, std::shared_ptr<const SampledPropertyReader> *indexHolder,
                     KUtils::ErrorChain *error) {
    const PropertyHeader *header = parent.propertyHeader(name);
    if (!header) return false;
    // Kept apart from the fold's result, which is true once a kind matches, even if its creation
    // failed.
    bool created = false;
    // Stops at the first kind that matches, whether or not its sampler could be made.
    (void)((matchesGeomParam(*header, KINDS::kind(), Matching::Relaxed) &&
            (created = createGeomParamSampler<KINDS>(time, parent, name, interpolate, out, indexHolder, error),
             true)) ||
           ...);
    return created;
  }
};

using VectorDispatch = Dispatch<VectorSampler, V3sTPTraits, V3iTPTraits, V3fTPTraits, V3dTPTraits, C3hTPTraits,
                                C3fTPTraits, C3cTPTraits, C4hTPTraits, C4fTPTraits, C4cTPTraits>;
using ScalarDispatch =
    Dispatch<ScalarSampler, Float32TPTraits, Float64TPTraits, Float16TPTraits, Int32TPTraits, Uint32TPTraits,
             Int8TPTraits, Uint8TPTraits, Int16TPTraits, Uint16TPTraits, Int64TPTraits, Uint64TPTraits>;

} // namespace

bool createVectorGeomParamSampler(double time, const CompoundPropertyReader &parent, std::string_view name,
                                  bool interpolate, KUtils::CountedPtr<VectorSampler> &out,
                                  std::shared_ptr<const SampledPropertyReader> *indexHolder,
                                  KUtils::ErrorChain *error) {
  return VectorDispatch::create(time, parent, name, interpolate, out, indexHolder, error);
}

// An int32 parameter, for example, is turned down by the three float kinds before Int32 takes it.
bool createScalarGeomParamSampler(double time, const CompoundPropertyReader &parent, std::string_view name,
                                  bool interpolate, KUtils::CountedPtr<ScalarSampler> &out,
                                  std::shared_ptr<const SampledPropertyReader> *indexHolder,
                                  KUtils::ErrorChain *error) {
  return ScalarDispatch::create(time, parent, name, interpolate, out, indexHolder, error);
}

bool isVectorGeomParam(const PropertyHeader &header) { return VectorDispatch::matches(header); }

bool isScalarGeomParam(const PropertyHeader &header) { return ScalarDispatch::matches(header); }

// The fourth value of each row is not read, so the matrix is taken to be affine.
void matrixToTransform(const double matrix[4][4], KUtils::Transform &out) {
  for (int i = 0; i < 3; ++i)
    out.m.c[i] = KUtils::Vector(float(matrix[i][0]), float(matrix[i][1]), float(matrix[i][2]));
  // No narrowing here: an offset of 16777217 stays exact, where a float would round it to
  // 16777216.
  out.offset[0] = matrix[3][0];
  out.offset[1] = matrix[3][1];
  out.offset[2] = matrix[3][2];
}

} // namespace KAlembic
