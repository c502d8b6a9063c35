/*
 * Supplies the steps that point-like Alembic sources build their voxels from, and computes their
 * bounding boxes. The constructor settles once where widths come from, and the readers then sample
 * positions, widths and velocities at a requested time. Radii and displacements are sized or
 * checked against elementCount, so it has to hold the sample's point count before they are read.
 * Missing optional data is reported through a made flag, separately from the error result, so a
 * caller can fall back without treating it as a failure.
 */
#include "alembic/alembic_point_source.h"

#include <algorithm>

#include "alembic/alembic_mesh_file.h"

namespace KAlembic {

using KUtils::Box;
using KUtils::ErrorChain;
using KUtils::Vector;

namespace {
const char *const kContext = "AlembicPointSource";
} // namespace

AlembicPointSource::AlembicPointSource(AlembicMeshFile *file, std::shared_ptr<const ObjectReader> obj,
                                       const GeomSchema &geom, const char *widthName, bool blend)
    : AlembicVoxel(file), object(std::move(obj)), schema(geom), interpolate(blend) {
  std::shared_ptr<const SampledPropertyReader> velocities;
  schema.getProperty(GeomNames::kVelocities, velocities);
  hasVelocity = velocities && velocities->numSamples() > 0;
  // With fewer than two samples the points cannot move by sampling, so getBoxAt skips reading a
  // second set of positions.
  staticGeometry = schema.numSamples() < 2;
  schema.getArbGeomParams(arbGeomParams);
  // Widths that cannot be opened, hold no samples, or are indexed without indices give way to
  // ".radius", which has to match a single 32-bit float exactly. widthsFromSchema is cleared even
  // when no fallback is found; readWidthValues uses it to decide on halving.
  if (openGeomParam(schema.properties(), widthName, widthParam).isError() || !widthParam.valid() ||
      widthParam.values->numSamples() == 0 || (widthParam.indexed && !widthParam.indices)) {
    widthsFromSchema = false;
    const PropertyHeader *radius = arbGeomParams ? arbGeomParams->propertyHeader(".radius") : nullptr;
    GeomParam fallback;
    if (radius && matchesGeomParam(*radius, TypeKind{PodType::Float32, 1, ""}, Matching::Strict) &&
        !openGeomParam(*arbGeomParams, ".radius", fallback).isError())
      widthParam = fallback;
  }
  gatherColourSetNames(arbGeomParams.get());
}

// A false result has two meanings: with error set the transform failed, and without it the voxel
// is an instance that is already complete. Callers must check error before finishing the voxel.
bool AlembicPointSource::beginVoxel(ChannelList &out, double time, float duration, ErrorChain &error) const {
  if ((error = makeTransformChannel(out, time, duration)).isError()) return false;
  if (masterIndex >= 0) {
    makeMasterChannel(out);
    return false;
  }
  makeInstanceChannel(out);
  return true;
}

KUtils::MeshVoxel *AlembicPointSource::finishVoxel(ChannelList &out, int index) const {
  KUtils::MeshVoxel *voxel = out.toVoxel(index);
  voxel->setContext(owner->context);
  return voxel;
}

ErrorChain AlembicPointSource::readPositions(KUtils::CountedPtr<VectorSampler> &out, double time) const {
  std::shared_ptr<const SampledPropertyReader> positions;
  ErrorChain error = schema.getProperty(GeomNames::kPositions, positions);
  if (!error.isError()) error = createVectorSampler<P3fTPTraits>(time, positions, interpolate, out);
  return error;
}

ErrorChain AlembicPointSource::readWidthValues(std::vector<float> &out, double time, bool &made) const {
  made = false;
  out.clear();
  if (!widthParam.valid() || widthParam.values->numSamples() == 0) return ErrorChain();
  KUtils::CountedPtr<ScalarSampler> sampler;
  // Indexed values of two samples need not line up: an indexed parameter is read at the
  // sample at or before the time.
  const bool blend = interpolate && !widthParam.indexed;
  ErrorChain error = createScalarSampler<Float32TPTraits>(time, widthParam.values, blend, sampler);
  if (error.isError() || !sampler) return error;
  // Schema widths are diameters, so they are halved; ".radius" values are not. With a multiplier
  // of 2, a stored 0.4 becomes 0.4 from the schema but 0.8 from ".radius".
  const float multiplier = widthMultiplier() * (widthsFromSchema ? 0.5f : 1.0f);
  const int count = sampler->getCount();
  std::vector<int64_t> index;
  if (widthParam.indexed) {
    uint64_t floor = 0, ceil = 0;
    // The indices have their own time sampling, so their floor sample is looked up separately from
    // that of the values.
    getSampleInterval(time, widthParam.indices->timeSampling(), widthParam.indices->numSamples(), floor, ceil);
    if ((error = readIntArray(widthParam.indices, floor, index)).isError()) return error;
    // Every index is checked before the output is filled, so getValue is never asked for an
    // element outside the sample.
    for (size_t i = 0; i < index.size(); ++i)
      if (index[i] < 0 || index[i] >= count)
        return ErrorChain(kContext, -6, "Width index %zu of %s is %lld, the sample holds %d widths", i,
                          getFullName().c_str(), (long long)index[i], count);
    out.resize(index.size());
    for (size_t i = 0; i < index.size(); ++i) out[i] = sampler->getValue(int(index[i])) * multiplier;
  } else {
    out.resize(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) out[size_t(i)] = sampler->getValue(i) * multiplier;
  }
  made = true;
  return ErrorChain();
}

ErrorChain AlembicPointSource::readRadii(std::vector<float> &out, double time, bool &made,
                                         const std::vector<int32_t> *strands) const {
  std::vector<float> values;
  ErrorChain error = readWidthValues(values, time, made);
  if (error.isError() || !made) return error;
  // Values were read, but made turns true again only if their count fits one of the layouts below.
  // The per-point test comes first, so it wins when counts coincide.
  made = false;
  // One width per point, one for all of them (constant scope), or one per curve (uniform).
  if (values.size() == size_t(elementCount)) {
    out = std::move(values);
  } else if (values.size() == 1) {
    out.assign(size_t(elementCount), values[0]);
  } else if (strands && values.size() == strands->size()) {
    out.clear();
    out.reserve(size_t(elementCount));
    // Strand counts {3, 2} with widths {0.1, 0.2} give 0.1 three times, then 0.2 twice. The counts
    // must add up to elementCount, which is not checked here.
    for (size_t k = 0; k < strands->size(); ++k) out.insert(out.end(), size_t((*strands)[k]), values[k]);
  } else {
    return ErrorChain();
  }
  made = true;
  return ErrorChain();
}

ErrorChain AlembicPointSource::readRadiiOrDefault(std::vector<float> &out, double time,
                                                  const std::vector<int32_t> *strands) const {
  bool made = false;
  ErrorChain error = readRadii(out, time, made, strands);
  // The multiplier itself serves as the radius, as if each point had a stored radius of 1. A read
  // error leaves this default unapplied.
  if (!error.isError() && !made) out.assign(size_t(elementCount), widthMultiplier());
  return error;
}

// The sampler must hold at least elementCount points, since its own count is not consulted.
std::vector<Vector> AlembicPointSource::positionsOf(VectorSampler &points) const {
  std::vector<Vector> positions(static_cast<size_t>(elementCount));
  for (int i = 0; i < elementCount; ++i) positions[size_t(i)] = points.getValue(i);
  return positions;
}

ErrorChain AlembicPointSource::readDisplacements(std::vector<Vector> &out, double time, float duration,
                                                 bool &made) const {
  made = false;
  std::shared_ptr<const SampledPropertyReader> velocities;
  KUtils::CountedPtr<VectorSampler> sampler;
  ErrorChain error = schema.getProperty(GeomNames::kVelocities, velocities);
  if (error.isError() || !velocities || velocities->numSamples() == 0) return error;
  if ((error = createVectorSampler<V3fTPTraits>(time, velocities, interpolate, sampler)).isError() || !sampler)
    return error;
  // Velocities pair with points by position, so a differing count makes them unusable. That is
  // noted and returned without an error, with made still false.
  if (sampler->getCount() != elementCount) {
    noticeVelocitiesLeftOut(sampler->getCount());
    return error;
  }
  const float multiplier = owner->getSettings().velocityMultiplier;
  out.resize(size_t(elementCount));
  for (int i = 0; i < elementCount; ++i) {
    // A velocity of 10 over a duration of 0.02 moves the point 0.2, or 0.4 with a velocity
    // multiplier of 2.
    Vector v = sampler->getValue(i) * duration;
    if (multiplier != 1.0f) v = v * multiplier;
    out[size_t(i)] = v;
  }
  made = true;
  return ErrorChain();
}

Box AlembicPointSource::getBoxAt(double time, float duration) {
  // Stored bounds know nothing of a width multiplier, so any value but 1 forces the box to be
  // built from the points, as do missing widths.
  const bool exact = owner->getSettings().exactMotionBounds || !widthParam.valid() ||
                     widthParam.values->numSamples() == 0 || widthMultiplier() != 1.0f;
  if (!exact) {
    // The stored bounds cover the time alone.
    uint64_t floor = 0, ceil = 0;
    const double f = getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);
    Box3d a, b;
    if (schema.getSelfBounds(floor, a).isError() || a.empty) return Box(0);
    // Bounds are blended like the positions: with f = 0.25, minima 0 and 4 give 1. If the later
    // bounds are unreadable or empty, the earlier ones stand alone.
    if (f != 0.0 && floor != ceil && interpolate && !schema.getSelfBounds(ceil, b).isError() && !b.empty)
      for (int k = 0; k < 3; ++k) {
        a.min[k] = (1.0 - f) * a.min[k] + f * b.min[k];
        a.max[k] = (1.0 - f) * a.max[k] + f * b.max[k];
      }
    const KUtils::Transform t = getTransformAt(time);
    Box box(0);
    // A rotation can make any corner the extreme one, so all eight are transformed. The bits pick
    // the axes: corner 5 takes maximum x, minimum y and maximum z.
    for (int corner = 0; corner < 8; ++corner)
      box += transformPoint(t, Vector(float(corner & 1 ? a.max[0] : a.min[0]), float(corner & 2 ? a.max[1] : a.min[1]),
                                      float(corner & 4 ? a.max[2] : a.min[2])));
    return box;
  }
  const KUtils::Transform t0 = getTransformAt(time), t1 = getTransformAt(time + double(duration));
  KUtils::CountedPtr<VectorSampler> p, q;
  Box box(0);
  if (readPositions(p, time).isError() || !p) return box;
  // This must precede readDisplacements, which compares the velocity count with it.
  elementCount = p->getCount();
  std::vector<Vector> displacement;
  bool made = false;
  if (readDisplacements(displacement, time, duration, made).isError()) made = false;
  // Later positions are read only when velocities gave no displacement. If their count differs,
  // points cannot be paired and the starting positions are used at both ends.
  if (!made && interpolate && !staticGeometry && !readPositions(q, time + double(duration)).isError() && q &&
      q->getCount() != elementCount)
    q.reset(nullptr);
  for (int i = 0; i < elementCount; ++i) {
    const Vector a = p->getValue(i);
    box += transformPoint(t0, a);
    // The end transform is applied even to unmoving points, so the box still covers motion of the
    // object itself.
    box += transformPoint(t1, made ? a + displacement[size_t(i)] : (q ? q->getValue(i) : a));
  }
  // The widest of the stored widths, whatever they are given for.
  std::vector<float> radii;
  float r = 0.0f;
  if (!readWidthValues(radii, time, made).isError() && made && !radii.empty()) {
    for (float x : radii) r = std::max(r, x);
  } else {
    r = widthMultiplier();
  }
  // An empty box is left alone, because padding it would move its limits without any point behind
  // them.
  if (!box.isEmpty()) {
    box.pmin = box.pmin - Vector(r, r, r);
    box.pmax = box.pmax + Vector(r, r, r);
  }
  return box;
}

} // namespace KAlembic
