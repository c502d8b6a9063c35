#include "alembic/alembic_mesh.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "alembic/alembic_hair.h"
#include "alembic/alembic_mesh_file.h"
#include "meshfile/smoothed_normals.h"
#include "meshfile/face_info.h"
#include "utils/debug_output.h"

namespace KAlembic {

using KUtils::Box;
using KUtils::ErrorChain;
using KUtils::MeshChannel;
using KUtils::Transform;
using KUtils::Vector;

namespace {

const char *const kContext = "AlembicMesh";

void swapWinding(int32_t *triples, size_t triangles) {
  for (size_t t = 0; t < triangles; ++t) std::swap(triples[3 * t], triples[3 * t + 2]);
}

} // namespace

AlembicMesh::AlembicMesh(AlembicMeshFile *file, std::shared_ptr<const ObjectReader> obj, const GeomSchema &geom)
    : AlembicVoxel(file), object(std::move(obj)), schema(geom) {
  subdivisionSurface = schema.kind() == SchemaKind::SubD;
  canInterpolate = schema.topologyVariance() == TopologyVariance::Homogeneous;
  std::shared_ptr<const SampledPropertyReader> positions, velocities;
  schema.getProperty(GeomNames::kPositions, positions);
  staticGeometry = !positions || positions->numSamples() < 2;
  schema.getProperty(GeomNames::kVelocities, velocities);
  hasVelocity = velocities && velocities->numSamples() > 0;
  schema.getArbGeomParams(arbGeomParams);
  gatherUVSetNames(schema.properties(), arbGeomParams.get());
  gatherColourSetNames(arbGeomParams.get());
  noticeParamsLeftOut(arbGeomParams.get(), ParamsRead{true, false});
  for (size_t i = 0; i < object->numChildren(); ++i) {
    std::shared_ptr<const ObjectReader> child;
    if (object->getChild(i, child).isError() || !child) continue;
    FaceSet set;
    if (!GeomSchema::open(*child, SchemaKind::FaceSet, set.schema).isError() && set.schema.valid()) {
      set.name = child->name();
      faceSets.push_back(std::move(set));
    }
  }
  // Face sets go by name, as the reference library lists them, not in the order written: set k
  // of that order gives material id firstShaderId + k and the k-th shader set.
  std::stable_sort(faceSets.begin(), faceSets.end(),
                   [](const FaceSet &a, const FaceSet &b) { return a.name < b.name; });
}

int AlembicMesh::getNumElements(double time) {
  std::shared_ptr<const SampledPropertyReader> counts;
  if (schema.getProperty(GeomNames::kFaceCounts, counts).isError() || !counts) return 0;
  uint64_t floor = 0, ceil = 0;
  getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);
  std::vector<int64_t> n;
  if (readIntArray(counts, floor, n).isError()) return 0;
  int64_t triangles = 0;
  for (int64_t c : n) triangles += c >= 3 ? c - 2 : 0;
  return int(std::min<int64_t>(triangles, 0x7fffffff));
}

Box AlembicMesh::storedBox(double time) {
  uint64_t floor = 0, ceil = 0;
  const double f = getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);
  Box3d a, b;
  if (schema.getSelfBounds(floor, a).isError() || a.empty) return Box(0);
  if (f != 0.0 && floor != ceil && canInterpolate && !schema.getSelfBounds(ceil, b).isError() && !b.empty)
    for (int k = 0; k < 3; ++k) {
      a.min[k] = (1.0 - f) * a.min[k] + f * b.min[k];
      a.max[k] = (1.0 - f) * a.max[k] + f * b.max[k];
    }
  const Transform t = getTransformAt(time);
  Box box(0);
  for (int corner = 0; corner < 8; ++corner) {
    const Vector p(float(corner & 1 ? a.max[0] : a.min[0]), float(corner & 2 ? a.max[1] : a.min[1]),
                   float(corner & 4 ? a.max[2] : a.min[2]));
    box += transformPoint(t, p);
  }
  return box;
}

Box AlembicMesh::pointBox(double time, float duration) {
  const Transform ta = getTransformAt(time), tb = getTransformAt(time + double(duration));
  std::shared_ptr<const SampledPropertyReader> positions;
  KUtils::CountedPtr<VectorSampler> p, q;
  Box box(0);
  if (schema.getProperty(GeomNames::kPositions, positions).isError() ||
      createVectorSampler<P3fTPTraits>(time, positions, canInterpolate, p).isError() || !p)
    return box;
  elementCount = p->getCount();
  ChannelList velocity;
  bool made = false;
  if (!makeVelocityChannel(velocity, time, duration, made).isError() && made) {
    const Vector *e = velocity.find(KUtils::CH_VELOCITIES)->as<Vector>();
    for (int i = 0; i < elementCount; ++i) {
      box += transformPoint(ta, p->getValue(i));
      box += transformPoint(tb, p->getValue(i) + e[i]);
    }
    return box;
  }
  if (canInterpolate && !staticGeometry &&
      !createVectorSampler<P3fTPTraits>(time + double(duration), positions, canInterpolate, q).isError() && q &&
      q->getCount() != elementCount)
    q.reset(nullptr);
  for (int i = 0; i < elementCount; ++i) {
    box += transformPoint(ta, p->getValue(i));
    box += transformPoint(tb, q ? q->getValue(i) : p->getValue(i));
  }
  return box;
}

Box AlembicMesh::getBoxAt(double time, float duration) {
  if (owner->getSettings().exactMotionBounds) return pointBox(time, duration);
  Box box = storedBox(time);
  if (!(staticGeometry && staticTransform)) box += storedBox(time + double(duration));
  return box;
}

KUtils::MeshVoxel *AlembicMesh::buildVoxel(int index, double time, float duration, ErrorChain &error) {
  const AlembicSettings &settings = owner->getSettings();
  ChannelList out;
  if ((error = makeTransformChannel(out, time, duration)).isError()) return nullptr;
  if (masterIndex >= 0) {
    makeMasterChannel(out);
    KUtils::MeshVoxel *voxel = out.toVoxel(index);
    voxel->setContext(owner->context);
    return voxel;
  }
  makeInstanceChannel(out);

  Build build;
  getSampleInterval(time, schema.timeSampling(), schema.numSamples(), build.floor, build.ceil);
  build.time = time;
  std::shared_ptr<const SampledPropertyReader> countsProperty, indicesProperty, positions;
  if ((error = schema.getProperty(GeomNames::kFaceCounts, countsProperty)).isError() ||
      (error = schema.getProperty(GeomNames::kFaceIndices, indicesProperty)).isError() ||
      (error = schema.getProperty(GeomNames::kPositions, positions)).isError())
    return nullptr;
  // Every mesh holds both: without one the other cannot be read.
  for (const auto &[property, name] :
       {std::pair{&countsProperty, GeomNames::kFaceCounts}, std::pair{&indicesProperty, GeomNames::kFaceIndices}})
    if (!*property) {
      error = ErrorChain(kContext, -6, "%s has no %s property", getFullName().c_str(), name);
      return nullptr;
    }
  std::vector<int64_t> &indices = build.faceIndices;
  if ((error = readIntArray(countsProperty, build.floor, build.counts)).isError() ||
      (error = readIntArray(indicesProperty, build.floor, indices)).isError())
    return nullptr;
  numFaceIndices = 0;
  bool negativeCount = false;
  for (int64_t c : build.counts) {
    negativeCount |= c < 0;
    // Saturates: a damaged count must not overflow the sum.
    if (c > 0) numFaceIndices = c > INT64_MAX - numFaceIndices ? INT64_MAX : numFaceIndices + c;
  }
  // Counts that are negative, or that do not use up the indices exactly, leave nothing of
  // the mesh to trust; dropping it (or its tail) quietly would let the conversion report
  // success without it.
  if (negativeCount || uint64_t(numFaceIndices) != indices.size()) {
    error = ErrorChain(kContext, -6, "The face counts of %s do not match its %zu face indices", getFullName().c_str(),
                       indices.size());
    return nullptr;
  }

  KUtils::CountedPtr<VectorSampler> points;
  if ((error = createVectorSampler<P3fTPTraits>(time, positions, canInterpolate, points)).isError()) return nullptr;
  elementCount = points ? points->getCount() : 0;
  // A face naming a point that is not there would send every later step out of bounds:
  // the sample is damaged.
  for (int64_t v : indices)
    if (v < 0 || v >= elementCount) {
      error = ErrorChain(kContext, -6, "A face of %s uses point %lld of %d", getFullName().c_str(), (long long)v,
                         elementCount);
      return nullptr;
    }
  // A mesh without faces (or without points and faces) has nothing to write; points that
  // no face draws are said to be left out.
  if (elementCount > 0 && indices.empty())
    owner->notice(getFullName() + ": its " + std::to_string(elementCount) + " points left out: no face uses them");
  if (elementCount <= 0 || indices.empty()) return nullptr;
  build.vertexCount = elementCount;
  MeshChannel *vertices =
      out.add(12, size_t(elementCount), KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX);
  if (!vertices) {
    error = ErrorChain(kContext, -5, "No memory for %d points", elementCount);
    return nullptr;
  }
  for (int i = 0; i < elementCount; ++i) vertices->as<Vector>()[i] = points->getValue(i);

  std::vector<int32_t> triples;
  triangulateFaces(indices.data(), indices.size(), build.counts, triples);
  // Polygons of fewer than three corners make no triangle.
  if (triples.empty()) {
    owner->notice(getFullName() + ": its " + std::to_string(build.counts.size()) +
                  " faces left out: none has three corners");
    return nullptr;
  }
  numTriangles = int32_t(triples.size() / 3);
  if (settings.flipNormals & 4) swapWinding(triples.data(), size_t(numTriangles));
  MeshChannel *faces = out.add(12, size_t(numTriangles), KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX);
  if (!faces) {
    error = ErrorChain(kContext, -5, "No memory for %d triangles", numTriangles);
    return nullptr;
  }
  std::copy(triples.begin(), triples.end(), faces->as<int32_t>());
  if ((error = makeFaceInfo(out, build, size_t(numTriangles))).isError()) return nullptr;

  const bool preview = owner->buildingPreview != 0;
  // Subdivision surfaces are always refined; polygon meshes when every mesh is.
  const bool subdivide = !preview && (subdivisionSurface || settings.subdivideAll) && settings.subdivision.level > 0;
  if (!preview) {
    if (subdivisionSurface && (error = addSubdivisionTags(out, time)).isError()) return nullptr;
    if (!subdivide && (error = makeNormals(out, build, time)).isError()) return nullptr;
    bool velocities = false;
    if ((error = makeVelocityChannel(out, time, duration, velocities)).isError()) return nullptr;
    if (!velocities && canInterpolate && !staticGeometry &&
        (error = deriveVelocityChannel(out, time, duration, velocities)).isError())
      return nullptr;
    if (velocities) makeVelocityMapChannel(out, *out.find(KUtils::CH_VELOCITIES));
    for (int i = 0; i < int(uvNames.size()); ++i)
      if ((error = makeUVChannel(out, i, build, time)).isError()) return nullptr;
    for (int set = 0; set < getNumColourSets(); ++set)
      if ((error = makeColourSetChannel(out, set, build, time)).isError()) return nullptr;
    makeObjectIdChannel(out, time);
    makeUserAttributesChannel(out, time);
  }
  KUtils::MeshVoxel *voxel = out.toVoxel(index);
  if (subdivide) voxel->subdivide(settings.subdivision, owner->threadManager);
  voxel->sortChannels();
  voxel->setContext(owner->context);
  return voxel;
}

ErrorChain AlembicMesh::makeFaceInfo(ChannelList &out, const Build &build, size_t triangles) {
  const AlembicSettings &settings = owner->getSettings();
  std::vector<int32_t> polygonMaterial(build.counts.size(), firstShaderId);
  std::shared_ptr<const SampledPropertyReader> ids;
  ErrorChain error = schema.getProperty(GeomNames::kMaterialIds, ids);
  if (error.isError()) return error;
  std::vector<int64_t> stored;
  if (ids && ids->header().isArray() && ids->header().dataType == DataType{PodType::Int32, 1} &&
      (error = readIntArray(ids, build.floor, stored)).isError())
    return error;
  if (stored.size() == build.counts.size()) {
    for (size_t j = 0; j < stored.size(); ++j) polygonMaterial[j] = int32_t(stored[j]);
  } else if (settings.useFaceSets && !faceSets.empty()) {
    for (size_t k = 0; k < faceSets.size(); ++k) {
      std::shared_ptr<const SampledPropertyReader> faces;
      std::vector<int64_t> list;
      if ((error = faceSets[k].schema.getProperty(GeomNames::kFaces, faces)).isError() ||
          (error = readIntArray(faces, build.floor, list)).isError())
        return error;
      for (int64_t j : list)
        if (j >= 0 && j < int64_t(polygonMaterial.size())) // entries outside the mesh are skipped
          polygonMaterial[size_t(j)] = firstShaderId + int32_t(k);
    }
  }
  MeshChannel *info = out.add(12, triangles, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO);
  if (!info) return ErrorChain(kContext, -5, "No memory for %zu triangles", triangles);
  KUtils::FaceInfo *records = info->as<KUtils::FaceInfo>();
  size_t t = 0;
  // Records for the triangles the fan made, polygon by polygon.
  for (size_t j = 0; j < build.counts.size() && t < triangles; ++j) {
    const int64_t n = build.counts[j];
    for (int64_t k = 1; k + 1 < n && t < triangles; ++k, ++t) {
      KUtils::FaceInfo fi;
      fi.edgeVisibility = KUtils::EDGE_12 | (k == 1 ? KUtils::EDGE_01 : 0) | (k + 2 == n ? KUtils::EDGE_20 : 0);
      fi.materialId = polygonMaterial[j];
      records[t] = fi;
    }
  }
  return ErrorChain();
}

ErrorChain AlembicMesh::makeMapFaces(ChannelList &out, uint16_t valueId, uint16_t faceId, GeomScope scope,
                                     const std::shared_ptr<const SampledPropertyReader> &indexProperty,
                                     const Build &build, const std::string &what, bool &made) {
  made = false;
  const uint32_t values = out.find(valueId)->numElements;
  std::vector<int64_t> index;
  const bool indexed = indexProperty && indexProperty->numSamples() > 0;
  if (indexed) {
    uint64_t floor = 0, ceil = 0;
    getSampleInterval(build.time, indexProperty->timeSampling(), indexProperty->numSamples(), floor, ceil);
    ErrorChain error = readIntArray(indexProperty, floor, index);
    if (error.isError()) return error;
  }
  const CornerLayout layout{build.vertexCount, &build.counts, &build.faceIndices};
  std::vector<int64_t> corners;
  GeomScope used = GeomScope::Unknown;
  std::vector<int32_t> triples;
  if (!mapValuesToCorners(scope, indexed ? &index : nullptr, int64_t(values), layout, corners, used) ||
      !triangulateFaces(corners.data(), corners.size(), build.counts, triples) ||
      triples.size() != size_t(numTriangles) * 3) {
    owner->notice(getFullName() + ": " + what + " left out: its " + std::to_string(indexed ? index.size() : values) +
                  (indexed ? " indices" : " values") + " fit none of its " + std::to_string(build.counts.size()) +
                  " faces, " + std::to_string(build.vertexCount) + " points or " +
                  std::to_string(build.faceIndices.size()) + " corners");
    out.remove(valueId);
    return ErrorChain();
  }
  // Values given per point share the faces of the points.
  if (!indexed && (used == GeomScope::Vertex || used == GeomScope::Varying) && values == uint32_t(build.vertexCount)) {
    out.find(valueId)->depId = KUtils::CH_FACES;
    made = true;
    return ErrorChain();
  }
  if (owner->getSettings().flipNormals & 4) swapWinding(triples.data(), size_t(numTriangles));
  MeshChannel *faces = out.add(12, size_t(numTriangles), faceId, 0, KUtils::CHANNEL_INDEX);
  if (!faces) {
    out.remove(valueId);
    return ErrorChain(kContext, -5, "No memory for %d triangles", numTriangles);
  }
  std::copy(triples.begin(), triples.end(), faces->as<int32_t>());
  out.find(valueId)->depId = faceId;
  made = true;
  return ErrorChain();
}

ErrorChain AlembicMesh::makeNormals(ChannelList &out, const Build &build, double time) {
  const AlembicSettings &settings = owner->getSettings();
  GeomParam param;
  ErrorChain error = openGeomParam(schema.properties(), GeomNames::kNormals, param);
  if (error.isError()) return error;
  if (param.valid()) {
    KUtils::CountedPtr<VectorSampler> sampler;
    if ((error = createVectorSampler<N3fTPTraits>(time, param.values, canInterpolate, sampler)).isError()) return error;
    const int n = sampler ? sampler->getCount() : 0;
    if (sampler && n <= 0) noticeNoValues("normals");
    if (n > 0) {
      MeshChannel *normals = out.add(12, size_t(n), KUtils::CH_NORMALS, 0, KUtils::CHANNEL_PER_VERTEX);
      if (!normals) return ErrorChain(kContext, -5, "No memory for %d normals", n);
      const float sign = (settings.flipNormals & 2) ? -1.0f : 1.0f;
      for (int i = 0; i < n; ++i) normals->as<Vector>()[i] = sampler->getValue(i) * sign;
      bool made = false;
      if ((error = makeMapFaces(out, KUtils::CH_NORMALS, KUtils::CH_NORMAL_FACES, param.scope(), param.indices, build,
                                "normals", made))
              .isError() ||
          made)
        return error;
    }
  }
  if (!settings.smoothNormals || !(settings.smoothAngle > 0.0f)) return ErrorChain();
  KUtils::debugPrintf("Start computing smooth normals\n");
  const auto started = std::chrono::steady_clock::now();
  MeshChannel normals, normalFaces;
  const MeshChannel *v = out.find(KUtils::CH_VERTICES), *f = out.find(KUtils::CH_FACES);
  KUtils::computeVoxelNormals(v->as<float>(), int(v->numElements), f->as<int32_t>(), int(f->numElements),
                              settings.smoothAngle, normals, normalFaces);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  KUtils::debugPrintf("Finished computing smooth normals %.3f\n", ms / 1000.0);
  if (normals.numElements > 0)
    *out.addEmpty() = normals;
  else
    normals.freeData();
  if (normalFaces.numElements > 0)
    *out.addEmpty() = normalFaces;
  else
    normalFaces.freeData();
  return ErrorChain();
}

ErrorChain AlembicMesh::makeVelocityChannel(ChannelList &out, double time, float duration, bool &made) {
  made = false;
  const AlembicSettings &settings = owner->getSettings();
  std::shared_ptr<const SampledPropertyReader> stored;
  ErrorChain error = schema.getProperty(GeomNames::kVelocities, stored);
  if (error.isError()) return error;
  const bool storedValid = stored && stored->numSamples() > 0;
  KUtils::CountedPtr<VectorSampler> sampler;
  if ((!storedValid || !settings.velocityAttrName.empty()) && arbGeomParams) {
    for (const std::string &name : {settings.velocityAttrName, std::string("v"), std::string("velocities"),
                                    std::string("velocity"), std::string("Velocity")}) {
      const PropertyHeader *header = name.empty() ? nullptr : arbGeomParams->propertyHeader(name);
      if (!header) continue;
      if (header->interpretation() == "vector") {
        std::shared_ptr<const SampledPropertyReader> property;
        if ((error = getSampledProperty(*arbGeomParams, name, property)).isError()) return error;
        if (property && property->header().isArray() && property->header().dataType == DataType{PodType::Float32, 3})
          stored = property;
        break;
      }
      GeomParam param;
      if (matchesGeomParam(*header, TypeKind{PodType::Float32, 3, "rgb"}, Matching::Strict)) {
        if ((error = openGeomParam(*arbGeomParams, name, param)).isError()) return error;
        if (param.valid() && param.values->numSamples() > 0) {
          if ((error = createVectorSampler<C3fTPTraits>(time, param.values, canInterpolate, sampler)).isError())
            return error;
          break;
        }
      } else if (matchesGeomParam(*header, TypeKind{PodType::Float32, 4, "rgba"}, Matching::Strict)) {
        if ((error = openGeomParam(*arbGeomParams, name, param)).isError()) return error;
        if (param.valid() && param.values->numSamples() > 0) {
          if ((error = createVectorSampler<C4fTPTraits>(time, param.values, canInterpolate, sampler)).isError())
            return error;
          break;
        }
      }
    }
  }
  if (!sampler) {
    if (!stored || stored->numSamples() == 0) return ErrorChain();
    if ((error = createVectorSampler<V3fTPTraits>(time, stored, canInterpolate, sampler)).isError()) return error;
  }
  if (!sampler) return ErrorChain();
  if (sampler->getCount() != elementCount) {
    noticeVelocitiesLeftOut(sampler->getCount());
    return ErrorChain();
  }
  MeshChannel *c =
      out.add(12, size_t(elementCount), KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX);
  if (!c) return ErrorChain(kContext, -5, "No memory for %d velocities", elementCount);
  for (int k = 0; k < elementCount; ++k) {
    Vector v = sampler->getValue(k) * duration;
    if (settings.velocityMultiplier != 1.0f) v = v * settings.velocityMultiplier;
    c->as<Vector>()[k] = v;
  }
  made = true;
  return ErrorChain();
}

ErrorChain AlembicMesh::deriveVelocityChannel(ChannelList &out, double time, float duration, bool &made) {
  made = false;
  std::shared_ptr<const SampledPropertyReader> positions;
  KUtils::CountedPtr<VectorSampler> next;
  ErrorChain error = schema.getProperty(GeomNames::kPositions, positions);
  if (!error.isError())
    error = createVectorSampler<P3fTPTraits>(time + double(duration), positions, canInterpolate, next);
  const MeshChannel *vertices = out.find(KUtils::CH_VERTICES);
  if (error.isError() || !next || !vertices || uint32_t(next->getCount()) != vertices->numElements) return error;
  MeshChannel *c =
      out.add(12, vertices->numElements, KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX);
  if (!c) return ErrorChain(kContext, -5, "No memory for %u velocities", vertices->numElements);
  const float multiplier = owner->getSettings().velocityMultiplier;
  vertices = out.find(KUtils::CH_VERTICES); // the list may have moved
  for (uint32_t k = 0; k < vertices->numElements; ++k) {
    Vector v = next->getValue(int(k)) - vertices->as<Vector>()[k];
    if (multiplier != 1.0f) v = v * multiplier;
    c->as<Vector>()[k] = v;
  }
  made = true;
  return ErrorChain();
}

ErrorChain AlembicMesh::makeUVChannel(ChannelList &out, int i, const Build &build, double time) {
  KUtils::CountedPtr<Vector2Sampler> sampler;
  std::shared_ptr<const SampledPropertyReader> indices;
  ErrorChain error;
  const CompoundPropertyReader *parent = uvSetParent(i, schema.properties(), arbGeomParams.get());
  const int m = uvSetMapIndex(i);
  if (!parent || m < 0 ||
      !createGeomParamSampler<V2fTPTraits>(time, *parent, uvNames[size_t(i)], canInterpolate, sampler, &indices,
                                           &error))
    return error;
  const int n = sampler->getCount();
  if (n <= 0) {
    noticeNoValues("UV set \"" + uvNames[size_t(i)] + "\"");
    return ErrorChain();
  }
  const uint16_t id = uint16_t(KUtils::CH_MAP_CHANNEL + m);
  MeshChannel *c = out.add(12, size_t(n), id, 0, KUtils::CHANNEL_PER_VERTEX);
  if (!c) return ErrorChain(kContext, -5, "No memory for %d UVs", n);
  for (int k = 0; k < n; ++k) {
    const Vector2f uv = sampler->getValue(k);
    c->as<Vector>()[k] = Vector(uv.x, uv.y, 0.0f);
  }
  const PropertyHeader *header = parent->propertyHeader(uvNames[size_t(i)]);
  bool made = false;
  return makeMapFaces(out, id, uint16_t(KUtils::CH_MAP_FACES + m),
                      header ? geomScope(header->metaData) : GeomScope::Unknown, indices, build,
                      "UV set \"" + uvNames[size_t(i)] + "\"", made);
}

ErrorChain AlembicMesh::makeColourSetChannel(ChannelList &out, int set, const Build &build, double time) {
  std::shared_ptr<const SampledPropertyReader> indices;
  ErrorChain error;
  bool perCorner = false;
  const CornerLayout corners{build.vertexCount, &build.counts, &build.faceIndices};
  if (!makeColourChannel(out, arbGeomParams.get(), time, set, indices, error, &corners, &perCorner)) return error;
  const int m = owner->colourSetMapIndex(getColourSetName(set));
  // Packed members brought to the corners are one value per corner; otherwise the scope of
  // the parameter (the first member of a packed set) decides.
  GeomScope scope = GeomScope::FaceVarying;
  if (!perCorner) {
    int start = 0, size = 0;
    const std::string param = getPackedRange(set, start, size) ? scalarNames[size_t(start)] : getColourSetName(set);
    const PropertyHeader *header = arbGeomParams->propertyHeader(param);
    scope = header ? geomScope(header->metaData) : GeomScope::Unknown;
  }
  bool made = false;
  return makeMapFaces(out, uint16_t(KUtils::CH_MAP_CHANNEL + m), uint16_t(KUtils::CH_MAP_FACES + m), scope,
                      perCorner ? nullptr : indices, build, "colour set \"" + getColourSetName(set) + "\"", made);
}

void AlembicMesh::makeObjectIdChannel(ChannelList &out, double time) {
  int32_t id = 0;
  if (!readObjectID(id, time, arbGeomParams.get())) id = objectNumber;
  MeshChannel *c = out.add(4, 1, KUtils::CH_OBJECT_ID, 0, KUtils::CHANNEL_PLAIN);
  if (c) c->as<int32_t>()[0] = id;
}

void AlembicMesh::makeUserAttributesChannel(ChannelList &out, double time) {
  if (!arbGeomParams) return;
  std::string text;
  char number[64];
  for (size_t i = 0; i < arbGeomParams->numProperties(); ++i) {
    const PropertyHeader &header = arbGeomParams->propertyHeader(i);
    const size_t s = header.name.find('_');
    if (s == std::string::npos || header.name.compare(0, 8, "keloUser") != 0 || s < 8) continue;
    const std::string prefix = header.name.substr(0, s), name = header.name.substr(s + 1);
    const bool interpolate = schema.topologyVariance() == TopologyVariance::Homogeneous;
    if (prefix.compare(8, 6, "Scalar") == 0) {
      float value = 0.0f;
      if (!readScalarAttribute(value, time, header, *arbGeomParams, interpolate)) continue;
      snprintf(number, sizeof(number), "%g", double(value));
      text += name + "=" + number + ";";
    } else if (prefix.compare(8, 5, "Color") == 0) {
      float c[3];
      if (!readColourAttribute(c, time, header, *arbGeomParams, interpolate)) continue;
      snprintf(number, sizeof(number), "%g,%g,%g", double(c[0]), double(c[1]), double(c[2]));
      text += name + "=" + number + ";";
    } else if (prefix.compare(8, 6, "String") == 0) {
      std::string value;
      if (!readStringAttribute(value, time, header, *arbGeomParams)) continue;
      text += name + "=" + value + ";";
    }
  }
  if (!text.empty()) out.addEmpty()->initString(KUtils::CH_USER_ATTRIBUTES, text.c_str());
}

namespace {

// The floor sample at time of a property on its own time sampling; null when it has none.
ErrorChain floorSampleOf(const std::shared_ptr<const SampledPropertyReader> &property, double time,
                         std::shared_ptr<const Sample> &out) {
  out.reset();
  if (!property || property->numSamples() == 0) return ErrorChain();
  uint64_t floor = 0, ceil = 0;
  getSampleInterval(time, property->timeSampling(), property->numSamples(), floor, ceil);
  return property->getSample(size_t(floor), out);
}

} // namespace

ErrorChain AlembicMesh::addSubdivisionTags(ChannelList &out, double time) {
  // Corners go to the subdivider as stored; creases as edges with one sharpness each.
  const struct {
    const char *indices, *lengths, *sharpnesses;
    uint16_t indexId, valueId;
  } tags[] = {{GeomNames::kCreaseIndices, GeomNames::kCreaseLengths, GeomNames::kCreaseSharpnesses,
               KUtils::CH_CREASE_EDGES, KUtils::CH_CREASE_VALUES},
              {GeomNames::kCornerIndices, nullptr, GeomNames::kCornerSharpnesses, KUtils::CH_CORNER_VERTICES,
               KUtils::CH_CORNER_VALUES}};
  for (const auto &tag : tags) {
    std::shared_ptr<const SampledPropertyReader> indexProperty, lengthProperty, valueProperty;
    std::shared_ptr<const Sample> indices, lengths, values;
    ErrorChain error;
    if ((error = schema.getProperty(tag.indices, indexProperty)).isError() ||
        (error = schema.getProperty(tag.sharpnesses, valueProperty)).isError() ||
        (error = floorSampleOf(indexProperty, time, indices)).isError() ||
        (error = floorSampleOf(valueProperty, time, values)).isError())
      return error;
    if (!indices || !values || indices->numValues() == 0 || values->numValues() == 0 ||
        indexProperty->header().dataType != DataType{PodType::Int32, 1} ||
        valueProperty->header().dataType != DataType{PodType::Float32, 1})
      continue;
    std::vector<int32_t> index(size_t(indices->numValues()));
    std::vector<float> value(size_t(values->numValues()));
    for (size_t i = 0; i < index.size(); ++i) index[i] = indices->value<int32_t>(i);
    for (size_t i = 0; i < value.size(); ++i) value[i] = values->value<float>(i);
    if (tag.lengths) {
      if ((error = schema.getProperty(tag.lengths, lengthProperty)).isError() ||
          (error = floorSampleOf(lengthProperty, time, lengths)).isError())
        return error;
      std::vector<int32_t> length;
      if (lengths && lengthProperty->header().dataType == DataType{PodType::Int32, 1}) {
        length.resize(size_t(lengths->numValues()));
        for (size_t i = 0; i < length.size(); ++i) length[i] = lengths->value<int32_t>(i);
      }
      std::vector<int32_t> pairs;
      std::vector<float> weights;
      if (!expandCreaseChains(index, length, value, pairs, weights))
        return ErrorChain(kContext, -6,
                          "The creases of %s do not add up: %zu indices, %zu chain lengths, %zu sharpnesses",
                          getFullName().c_str(), index.size(), length.size(), value.size());
      index.swap(pairs);
      value.swap(weights);
      if (value.empty()) continue;
    } else if (index.size() != value.size()) {
      return ErrorChain(kContext, -6, "The corners of %s do not add up: %zu indices, %zu sharpnesses",
                        getFullName().c_str(), index.size(), value.size());
    }
    // The subdivider would drop every tag for one that names a point the mesh lacks.
    for (int32_t v : index)
      if (v < 0 || v >= elementCount)
        return ErrorChain(kContext, -6, "A crease or corner of %s uses point %d of %d", getFullName().c_str(), v,
                          elementCount);
    MeshChannel *a = out.add(4, index.size(), tag.indexId, 0, 0);
    MeshChannel *b = a ? out.add(4, value.size(), tag.valueId, 0, 0) : nullptr;
    if (!b) return ErrorChain(kContext, -5, "No memory for the subdivision tags");
    a = out.find(tag.indexId);
    std::copy(index.begin(), index.end(), a->as<int32_t>());
    std::copy(value.begin(), value.end(), b->as<float>());
  }
  return ErrorChain();
}

std::unique_ptr<AlembicVoxel> makeGeometrySource(AlembicMeshFile *owner, std::shared_ptr<const ObjectReader> object,
                                                 const GeomSchema &schema, ErrorChain &) {
  switch (schema.kind()) {
  case SchemaKind::PolyMesh:
  case SchemaKind::SubD: return std::make_unique<AlembicMesh>(owner, std::move(object), schema);
  case SchemaKind::Curves: return std::make_unique<AlembicHair>(owner, std::move(object), schema);
  case SchemaKind::Points: return std::make_unique<AlembicParticle>(owner, std::move(object), schema);
  default: return nullptr;
  }
}

} // namespace KAlembic
