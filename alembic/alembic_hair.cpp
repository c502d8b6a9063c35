#include "alembic/alembic_hair.h"

#include "alembic/alembic_mesh_file.h"

namespace KAlembic {

using KUtils::ErrorChain;
using KUtils::MeshChannel;
using KUtils::Vector;

namespace {

const char *const kContext = "AlembicHair";

// The values of the colour sets of a hair or particle source, brought to its points as their
// scope says (strands: the points of each curve, null for particles).
ErrorChain addColourSets(const AlembicVoxel &source, ChannelList &out, const CompoundPropertyReader *params,
                         double time, const std::vector<int64_t> *strands) {
  // Packed scalars are brought to the points member by member, each as its own scope and
  // indices say.
  const CornerLayout points{source.elementCount, strands, nullptr};
  for (int set = 0; set < source.getNumColourSets(); ++set) {
    std::shared_ptr<const SampledPropertyReader> indices;
    ErrorChain error;
    if (!source.makeColourChannel(out, params, time, set, indices, error, &points)) {
      if (error.isError()) return error;
      continue;
    }
    int start = 0, size = 0;
    const std::string name = source.getColourSetName(set);
    const uint16_t id = uint16_t(KUtils::CH_MAP_CHANNEL + source.owner->colourSetMapIndex(name));
    // A strand's values go with its points: the hair subdivider keeps only the channels that
    // depend on the strands (a colour set of no dependency was written empty).
    if (strands) out.find(id)->depId = KUtils::CH_HAIR_STRANDS;
    // A packed set holds one value per point already.
    if (source.getPackedRange(set, start, size)) continue;
    if ((error = source.spreadOverPoints(out, id, *params, name, time, strands, "colour set \"" + name + "\""))
            .isError())
      return error;
  }
  return ErrorChain();
}

} // namespace

// --- hair ---

AlembicHair::AlembicHair(AlembicMeshFile *file, std::shared_ptr<const ObjectReader> obj, const GeomSchema &geom)
    : AlembicPointSource(file, std::move(obj), geom, GeomNames::kCurveWidths,
                         geom.topologyVariance() == TopologyVariance::Homogeneous) {
  gatherUVSetNames(schema.properties(), arbGeomParams.get());
  noticeParamsLeftOut(arbGeomParams.get(), ParamsRead{false, true});
}

float AlembicHair::widthMultiplier() const { return owner->getSettings().hairWidthMultiplier; }

int AlembicHair::getNumElements(double time) {
  std::shared_ptr<const SampledPropertyReader> counts;
  if (schema.getProperty(GeomNames::kNumVertices, counts).isError() || !counts || counts->numSamples() == 0) return 0;
  uint64_t floor = 0, ceil = 0;
  getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);
  std::shared_ptr<const Sample> sample;
  if (counts->getSample(size_t(clampSampleIndex(floor, counts->numSamples())), sample).isError() || !sample) return 0;
  return int(std::min<uint64_t>(sample->numValues(), 0x7fffffff));
}

KUtils::MeshVoxel *AlembicHair::buildVoxel(int index, double time, float duration, ErrorChain &error) {
  ChannelList out;
  if (beginVoxel(out, time, duration, error)) {
    uint64_t floor = 0, ceil = 0;
    getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);
    KUtils::CountedPtr<VectorSampler> points;
    std::shared_ptr<const SampledPropertyReader> countsProperty;
    std::vector<int64_t> counts;
    if ((error = readPositions(points, time)).isError() ||
        (error = schema.getProperty(GeomNames::kNumVertices, countsProperty)).isError() ||
        (error = readIntArray(countsProperty, floor, counts)).isError())
      return nullptr;
    elementCount = points ? points->getCount() : 0;
    if (elementCount <= 0 || counts.empty()) return nullptr;
    // Strands that do not add up to the points would reach past the vertex channel.
    int64_t sum = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
      const int64_t n = counts[k];
      if (n < 0 || n > elementCount) {
        error = ErrorChain(kContext, -6, "Curve %zu of %s counts %lld points, the sample holds %d", k,
                           getFullName().c_str(), (long long)n, elementCount);
        return nullptr;
      }
      sum += n;
    }
    if (sum != elementCount) {
      error = ErrorChain(kContext, -6, "The curves of %s count %lld points, the sample holds %d", getFullName().c_str(),
                         (long long)sum, elementCount);
      return nullptr;
    }
    const std::vector<Vector> positions = positionsOf(*points);
    std::vector<int32_t> strands(counts.begin(), counts.end());
    addChannel(out, positions, KUtils::CH_HAIR_VERTICES, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX);
    addChannel(out, strands, KUtils::CH_HAIR_STRANDS, 0, KUtils::CHANNEL_STRAND_COUNTS);
    if (!owner->buildingPreview) {
      std::vector<float> radii;
      if ((error = readRadiiOrDefault(radii, time, &strands)).isError()) return nullptr;
      addChannel(out, radii, KUtils::CH_HAIR_WIDTHS, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX);

      std::vector<Vector> displacement;
      bool made = false;
      if ((error = readDisplacements(displacement, time, duration, made)).isError()) return nullptr;
      bool stored = made;
      if (!made && interpolate && !staticGeometry) {
        KUtils::CountedPtr<VectorSampler> next;
        if ((error = readPositions(next, time + double(duration))).isError()) return nullptr;
        if (next && next->getCount() == elementCount) {
          const float multiplier = owner->getSettings().velocityMultiplier;
          displacement.resize(size_t(elementCount));
          for (int i = 0; i < elementCount; ++i) {
            Vector d = next->getValue(i) - positions[size_t(i)];
            displacement[size_t(i)] = multiplier != 1.0f ? d * multiplier : d;
          }
          made = true;
        }
      }
      if (made) {
        addChannel(out, displacement, KUtils::CH_HAIR_VELOCITIES, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX);
        if (stored) makeVelocityMapChannel(out, *out.find(KUtils::CH_HAIR_VELOCITIES));
      }
      addChannel(out, std::vector<int32_t>{objectNumber}, KUtils::CH_HAIR_OBJECT_ID, 0, KUtils::CHANNEL_PLAIN);
      addChannel(out, std::vector<int32_t>(counts.size(), firstShaderId), KUtils::CH_HAIR_STRAND_IDS, 0,
                 KUtils::CHANNEL_PER_STRAND);
      for (size_t i = 0; i < uvNames.size(); ++i) {
        KUtils::CountedPtr<Vector2Sampler> sampler;
        ErrorChain e;
        const CompoundPropertyReader *parent = uvSetParent(int(i), schema.properties(), arbGeomParams.get());
        const int m = uvSetMapIndex(int(i));
        if (!parent || m < 0 ||
            !createGeomParamSampler<V2fTPTraits>(time, *parent, uvNames[i], interpolate, sampler, nullptr, &e)) {
          if ((error = e).isError()) return nullptr;
          continue;
        }
        std::vector<Vector> uv(size_t(sampler->getCount()));
        for (int k = 0; k < sampler->getCount(); ++k)
          uv[size_t(k)] = Vector(sampler->getValue(k).x, sampler->getValue(k).y, 0.0f);
        if (uv.empty()) continue;
        const uint16_t id = uint16_t(KUtils::CH_MAP_CHANNEL + m);
        addChannel(out, uv, id, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX);
        if ((error = spreadOverPoints(out, id, *parent, uvNames[i], time, &counts, "UV set \"" + uvNames[i] + "\""))
                .isError())
          return nullptr;
      }
      if ((error = addColourSets(*this, out, arbGeomParams.get(), time, &counts)).isError()) return nullptr;
    }
  }
  return error.isError() ? nullptr : finishVoxel(out, index);
}

// --- particles ---

AlembicParticle::AlembicParticle(AlembicMeshFile *file, std::shared_ptr<const ObjectReader> obj, const GeomSchema &geom)
    : AlembicPointSource(file, std::move(obj), geom, GeomNames::kPointWidths, true) {
  noticeParamsLeftOut(arbGeomParams.get(), ParamsRead{false, true});
}

float AlembicParticle::widthMultiplier() const { return owner->getSettings().particleWidthMultiplier; }

int AlembicParticle::getNumElements(double time) {
  KUtils::CountedPtr<VectorSampler> points;
  if (readPositions(points, time).isError() || !points) return 0;
  return points->getCount();
}

KUtils::MeshVoxel *AlembicParticle::buildVoxel(int index, double time, float duration, ErrorChain &error) {
  ChannelList out;
  if (beginVoxel(out, time, duration, error)) {
    KUtils::CountedPtr<VectorSampler> points;
    if ((error = readPositions(points, time)).isError()) return nullptr;
    elementCount = points ? points->getCount() : 0;
    if (elementCount <= 0) return nullptr;
    const std::vector<Vector> positions = positionsOf(*points);
    addChannel(out, positions, KUtils::CH_PARTICLE_POSITIONS, 0, 8192);
    std::vector<float> radii;
    if ((error = readRadiiOrDefault(radii, time)).isError()) return nullptr;
    addChannel(out, radii, KUtils::CH_PARTICLE_WIDTHS, 0, 8192);
    if (!owner->buildingPreview) {
      std::vector<Vector> displacement;
      bool made = false;
      if ((error = readDisplacements(displacement, time, duration, made)).isError()) return nullptr;
      if (made) {
        addChannel(out, displacement, KUtils::CH_PARTICLE_VELOCITIES, 0, 8192);
        makeVelocityMapChannel(out, *out.find(KUtils::CH_PARTICLE_VELOCITIES));
      }
      addChannel(out, std::vector<int32_t>{objectNumber}, KUtils::CH_PARTICLE_OBJECT_ID, 0, KUtils::CHANNEL_PLAIN);
      addChannel(out, std::vector<int32_t>(size_t(elementCount), firstShaderId), KUtils::CH_PARTICLE_IDS, 0, 8192);
      if ((error = addColourSets(*this, out, arbGeomParams.get(), time, nullptr)).isError()) return nullptr;
    }
  }
  return error.isError() ? nullptr : finishVoxel(out, index);
}

} // namespace KAlembic
