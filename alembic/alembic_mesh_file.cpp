#include "alembic/alembic_mesh_file.h"

#include <Imath/ImathMatrix.h>

#include <cmath>
#include <cstring>

#include "alembic/geom_param.h"
#include "alembic/open_archive.h"
#include "alembic/sample_interval.h"
#include "alembic/samplers.h"
#include "alembic/xform_schema.h"
#include "meshimport/face_info.h"

namespace KAlembic {

using KUtils::Box;
using KUtils::ErrorChain;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::Vector;

namespace {

const char *const kContext = "AlembicMeshFile";

void gatherMeshes(std::vector<std::shared_ptr<const ObjectReader>> &path, const std::string &name,
                  std::vector<AlembicMeshFile::Mesh> &out, ErrorChain &error) {
  const ObjectReader &object = *path.back();
  AlembicMeshFile::Mesh mesh;
  ErrorChain e = GeomSchema::open(object, SchemaKind::PolyMesh, mesh.schema);
  if (e.isError()) {
    error = e;
    return;
  }
  if (mesh.schema.valid()) {
    mesh.path = path;
    mesh.name = name;
    out.push_back(std::move(mesh));
  }
  for (size_t i = 0; i < object.numChildren(); ++i) {
    std::shared_ptr<const ObjectReader> child;
    if ((e = object.getChild(i, child)).isError() || !child) {
      error = e.isError() ? e : ErrorChain(kContext, -1, "Object %s has a child that cannot be read", name.c_str());
      return;
    }
    path.push_back(child);
    gatherMeshes(path, name + "/" + child->header().name, out, error);
    path.pop_back();
    if (error.isError())
      return;
  }
}

// The object path split into names: "/" and "|" separate them; "ABC/" at the start names
// the archive's top.
std::vector<std::string> splitObjectPath(const char *objectPath) {
  std::vector<std::string> names;
  std::string text = objectPath ? objectPath : "";
  if (text.rfind("ABC/", 0) == 0)
    text = text.substr(4);
  std::string current;
  for (char c : text) {
    if (c == '/' || c == '|') {
      if (!current.empty())
        names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty())
    names.push_back(current);
  return names;
}

// The local-to-world matrix of the object at the end of path at time: the transforms of
// its ancestors, nearest first, up to the first that does not inherit its parent's.
ErrorChain worldMatrix(const std::vector<std::shared_ptr<const ObjectReader>> &path, double time,
                       Imath::M44d &out) {
  out.makeIdentity();
  for (size_t i = path.size(); i-- > 0;) {
    XformSchema xform;
    ErrorChain error = XformSchema::open(*path[i], xform);
    if (error.isError())
      return error;
    if (!xform.valid() || xform.numSamples() == 0)
      continue;
    uint64_t floor = 0, ceil = 0;
    const double fraction = getSampleInterval(time, xform.timeSampling(), xform.numSamples(), floor, ceil);
    XformSample a, b;
    if ((error = xform.getSample(floor, a)).isError())
      return error;
    Imath::M44d local;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        local[r][c] = a.matrix[r][c];
    if (fraction > 0.0 && ceil != floor) {
      // Between two samples the matrices blend entry by entry.
      if ((error = xform.getSample(ceil, b)).isError())
        return error;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          local[r][c] = local[r][c] * (1.0 - fraction) + b.matrix[r][c] * fraction;
    }
    out = out * local;
    if (!a.inheritsXforms)
      break;
  }
  return ErrorChain();
}

Vector transformPoint(const Imath::M44d &m, const Vector &p) {
  return Vector(float(p.x * m[0][0] + p.y * m[1][0] + p.z * m[2][0] + m[3][0]),
                float(p.x * m[0][1] + p.y * m[1][1] + p.z * m[2][1] + m[3][1]),
                float(p.x * m[0][2] + p.y * m[1][2] + p.z * m[2][2] + m[3][2]));
}

Vector transformNormal(const Imath::M44d &inverse, const Vector &n) {
  // Normals go through the transposed inverse.
  Vector v(float(n.x * inverse[0][0] + n.y * inverse[0][1] + n.z * inverse[0][2]),
           float(n.x * inverse[1][0] + n.y * inverse[1][1] + n.z * inverse[1][2]),
           float(n.x * inverse[2][0] + n.y * inverse[2][1] + n.z * inverse[2][2]));
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return length > 0.0f ? Vector(v.x / length, v.y / length, v.z / length) : v;
}

// Every value of an integer array property at a sample index.
ErrorChain readIntArray(const std::shared_ptr<const SampledPropertyReader> &property, uint64_t index,
                        std::vector<int64_t> &out) {
  out.clear();
  if (!property)
    return ErrorChain();
  std::shared_ptr<const Sample> sample;
  ErrorChain error = property->getSample(clampSampleIndex(index, property->header().numSamples), sample);
  if (error.isError() || !sample)
    return error;
  const uint64_t n = sample->numValues();
  out.resize(size_t(n));
  for (uint64_t i = 0; i < n; ++i)
    out[size_t(i)] = sample->valueAsInt64(i);
  return ErrorChain();
}

template <class T> T *addOwnedChannel(MeshVoxel &voxel, uint32_t elementSize, size_t count, uint16_t id,
                                      uint16_t depId, uint32_t flags) {
  MeshChannel *c = voxel.addChannel();
  if (!c || !c->init(elementSize, uint32_t(count), id, depId, flags, true))
    return nullptr;
  return static_cast<T *>(c->data);
}

// A per-corner parameter (normals, UVs): values and, per corner of the mesh's stored
// face-vertex order, the value index; empty when the parameter is absent or its indices
// do not fit its values.
struct CornerParam {
  std::vector<Vector> values;
  std::vector<int64_t> corner;  // one per stored face-vertex
};

}  // namespace

AlembicMeshFile::AlembicMeshFile() = default;
AlembicMeshFile::~AlembicMeshFile() { close(); }

void AlembicMeshFile::latch(const ErrorChain &error) {
  std::lock_guard<std::mutex> lock(errorMutex);
  if (!readError.isError())
    readError = error;
}

ErrorChain AlembicMeshFile::getReadError() {
  std::lock_guard<std::mutex> lock(errorMutex);
  return readError;
}

ErrorChain AlembicMeshFile::getLastError() const {
  std::lock_guard<std::mutex> lock(errorMutex);
  return lastError.isError() ? lastError : readError;
}

int AlembicMeshFile::init(const char *fileName, const char *objectPath) {
  close();
  {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError.clear();
    readError.clear();
  }
  auto fail = [this](const ErrorChain &error) {
    std::lock_guard<std::mutex> lock(errorMutex);
    lastError = error;
    archive.reset();
    meshes.clear();
    return 0;
  };
  if (!fileName || !*fileName)
    return fail(ErrorChain(kContext, -1, "No file name"));
  ErrorChain error;
  try {
    error = openArchive(fileName, archive);
  } catch (const std::exception &e) {
    error = ErrorChain(kContext, -1, "%s", e.what());
  }
  if (error.isError() || !archive)
    return fail(error.isError() ? error : ErrorChain(kContext, -1, "Cannot read \"%s\"", fileName));

  std::vector<std::shared_ptr<const ObjectReader>> path{archive->top()};
  std::string name;
  for (const std::string &part : splitObjectPath(objectPath)) {
    std::shared_ptr<const ObjectReader> child;
    error = path.back()->getChild(part, child);
    if (error.isError())
      return fail(error);
    if (!child)
      return fail(ErrorChain(kContext, -1, "The archive has no object \"%s\"", objectPath));
    path.push_back(child);
    name += "/" + part;
  }
  gatherMeshes(path, name, meshes, error);
  if (error.isError())
    return fail(error);
  updateFrames();
  return 1;
}

void AlembicMeshFile::close() {
  meshes.clear();
  archive.reset();
  frameCount = 1;
  startFrame = 0;
  currentFrame = 0.0f;
}

void AlembicMeshFile::setFps(float value) {
  if (std::isfinite(value) && value > 0.0f)
    fps = value;
  updateFrames();
}

void AlembicMeshFile::updateFrames() {
  bool any = false;
  auto take = [&](const TimeSampling &sampling, uint64_t samples) {
    if (samples == 0)
      return;
    const double a = sampling.sampleTime(0), b = sampling.sampleTime(samples - 1);
    if (!std::isfinite(a) || !std::isfinite(b))
      return;
    firstTime = any ? std::min(firstTime, a) : a;
    lastTime = any ? std::max(lastTime, b) : b;
    any = true;
  };
  for (const Mesh &mesh : meshes) {
    take(mesh.schema.timeSampling(), mesh.schema.numSamples());
    for (const auto &object : mesh.path) {
      XformSchema xform;
      if (!XformSchema::open(*object, xform).isError() && xform.valid())
        take(xform.timeSampling(), xform.numSamples());
    }
  }
  if (!any)
    firstTime = lastTime = 0.0;
  const double first = std::floor(firstTime * fps + 0.5), last = std::floor(lastTime * fps + 0.5);
  startFrame = int(std::max(-1e6, std::min(1e6, first)));
  frameCount = int(std::max(1.0, std::min(1e6, last - first + 1.0)));
}

void AlembicMeshFile::setCurrentFrame(float frame) {
  if (!std::isfinite(frame) || frame < 0.0f)
    frame = 0.0f;
  if (frame > float(frameCount - 1))
    frame = float(frameCount - 1);
  currentFrame = frame;
}

double AlembicMeshFile::currentTime() const { return (double(startFrame) + double(currentFrame)) / double(fps); }

void AlembicMeshFile::setReadParams(KUtils::MeshFileParams &) {
  // Frames are counted from the archive's first sample; no offset is reported.
}

int AlembicMeshFile::getNumVoxels() { return archive ? int(meshes.size()) + 1 : 0; }

uint32_t AlembicMeshFile::getVoxelFlags(int index) {
  return index == int(meshes.size()) ? KUtils::VOXEL_PREVIEW : KUtils::VOXEL_MESH;
}

Box AlembicMeshFile::getVoxelBBox(int index) {
  Box box(0);
  MeshVoxel *voxel = getVoxel(index, nullptr);
  if (!voxel)
    return box;
  const MeshChannel *points = voxel->getChannel(KUtils::CH_VERTICES);
  for (uint32_t i = 0; points && i < points->numElements; ++i)
    box += points->as<Vector>()[i];
  releaseVoxel(voxel, nullptr);
  return box;
}

MeshVoxel *AlembicMeshFile::getVoxel(int index, uint64_t *memory) {
  if (memory)
    *memory = 0;
  if (!archive || index < 0 || index > int(meshes.size()))
    return nullptr;
  if (index == int(meshes.size()))
    return buildPreview();
  auto voxel = std::make_unique<MeshVoxel>();
  voxel->voxelIndex = index;
  if (!buildMesh(meshes[size_t(index)], *voxel))
    return nullptr;
  if (memory)
    *memory = uint64_t(voxel->getMemUsage());
  return voxel.release();
}

void AlembicMeshFile::releaseVoxel(MeshVoxel *voxel, uint64_t *memory) {
  if (memory)
    *memory = voxel ? uint64_t(voxel->getMemUsage()) : 0;
  delete voxel;
}

bool AlembicMeshFile::buildMesh(const Mesh &mesh, MeshVoxel &voxel) {
  const double time = currentTime();
  const GeomSchema &schema = mesh.schema;
  auto failed = [&](ErrorChain error) {
    latch(ErrorChain(error, kContext, -6, "Mesh %s cannot be read", mesh.name.c_str()));
    return false;
  };
  uint64_t floor = 0, ceil = 0;
  getSampleInterval(time, schema.timeSampling(), schema.numSamples(), floor, ceil);

  std::shared_ptr<const SampledPropertyReader> positions, counts, indices;
  ErrorChain error = schema.getProperty(GeomNames::kPositions, positions);
  if (!error.isError())
    error = schema.getProperty(GeomNames::kFaceCounts, counts);
  if (!error.isError())
    error = schema.getProperty(GeomNames::kFaceIndices, indices);
  if (error.isError())
    return failed(error);
  const bool interpolate = schema.topologyVariance() == TopologyVariance::Homogeneous;
  KUtils::CountedPtr<VectorSampler> points;
  if ((error = createVectorSampler<P3fTPTraits>(time, positions, interpolate, points)).isError())
    return failed(error);
  std::vector<int64_t> faceCounts, faceIndices;
  if ((error = readIntArray(counts, floor, faceCounts)).isError() ||
      (error = readIntArray(indices, floor, faceIndices)).isError())
    return failed(error);
  Imath::M44d world;
  if ((error = worldMatrix(mesh.path, time, world)).isError())
    return failed(error);

  const int vertexCount = points ? points->getCount() : 0;
  Vector *vertices = addOwnedChannel<Vector>(voxel, 12, size_t(vertexCount), KUtils::CH_VERTICES, KUtils::CH_FACES,
                                             KUtils::CHANNEL_PER_VERTEX);
  if (!vertices && vertexCount > 0)
    return failed(ErrorChain(kContext, -5, "No memory for %d points", vertexCount));
  for (int i = 0; i < vertexCount; ++i)
    vertices[i] = transformPoint(world, points->getValue(i));

  // Triangle count first, with every index checked against the points.
  int64_t triangles = 0, corners = 0;
  for (int64_t n : faceCounts) {
    if (n < 0 || corners + n > int64_t(faceIndices.size()))
      return failed(ErrorChain(kContext, -6, "The face counts name more corners than the %zu stored",
                               faceIndices.size()));
    for (int64_t k = corners; k < corners + n; ++k)
      if (faceIndices[size_t(k)] < 0 || faceIndices[size_t(k)] >= vertexCount)
        return failed(ErrorChain(kContext, -6, "A face uses point %lld of %d", (long long)faceIndices[size_t(k)],
                                 vertexCount));
    if (n >= 3)
      triangles += n - 2;
    corners += n;
  }
  if (triangles > 0x7fffffff / 12)
    return failed(ErrorChain(kContext, -6, "The mesh has too many triangles (%lld)", (long long)triangles));

  // Normals and UVs per stored corner.
  CornerParam normals, uvs;
  auto readCornerParam = [&](const char *name, bool isNormal, CornerParam &out) -> ErrorChain {
    GeomParam param;
    ErrorChain e = openGeomParam(schema.properties(), name, param);
    if (e.isError() || !param.valid())
      return e;
    std::vector<int64_t> index;
    if (param.indexed && (e = readIntArray(param.indices, floor, index)).isError())
      return e;
    if (isNormal) {
      KUtils::CountedPtr<VectorSampler> sampler;
      if ((e = createVectorSampler<N3fTPTraits>(time, param.values, interpolate, sampler)).isError())
        return e;
      for (int i = 0; sampler && i < sampler->getCount(); ++i)
        out.values.push_back(sampler->getValue(i));
    } else {
      KUtils::CountedPtr<Vector2Sampler> sampler;
      if ((e = createVector2Sampler<V2fTPTraits>(time, param.values, interpolate, sampler)).isError())
        return e;
      for (int i = 0; sampler && i < sampler->getCount(); ++i) {
        const Vector2f v = sampler->getValue(i);
        out.values.push_back(Vector(v.x, v.y, 0.0f));
      }
    }
    const GeomScope scope = param.scope();
    const size_t lookups = param.indexed ? index.size() : out.values.size();
    out.corner.resize(faceIndices.size());
    for (size_t k = 0; k < faceIndices.size(); ++k) {
      // Face-varying values go per corner, vertex values per point.
      const size_t at = scope == GeomScope::Vertex || scope == GeomScope::Varying ? size_t(faceIndices[k]) : k;
      int64_t value = at < lookups ? (param.indexed ? index[at] : int64_t(at)) : -1;
      if (value < 0 || value >= int64_t(out.values.size())) {
        // Indices beyond the values drop the channel.
        out.values.clear();
        out.corner.clear();
        return ErrorChain();
      }
      out.corner[k] = value;
    }
    return ErrorChain();
  };
  if ((error = readCornerParam(GeomNames::kNormals, true, normals)).isError())
    return failed(error);
  const std::vector<std::string> uvNames = uvSetNames(schema.properties());
  if (!uvNames.empty() && (error = readCornerParam(uvNames[0].c_str(), false, uvs)).isError())
    return failed(error);

  int32_t *faces = addOwnedChannel<int32_t>(voxel, 12, size_t(triangles), KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX);
  KUtils::FaceInfo *info = addOwnedChannel<KUtils::FaceInfo>(voxel, 12, size_t(triangles), KUtils::CH_FACE_INFO, 0,
                                                              KUtils::CHANNEL_FACE_INFO);
  int32_t *normalFaces = nullptr, *uvFaces = nullptr;
  if (!normals.values.empty()) {
    Vector *n = addOwnedChannel<Vector>(voxel, 12, normals.values.size(), KUtils::CH_NORMALS, KUtils::CH_NORMAL_FACES,
                                        KUtils::CHANNEL_PER_VERTEX);
    const Imath::M44d inverse = world.inverse();
    for (size_t i = 0; n && i < normals.values.size(); ++i)
      n[i] = transformNormal(inverse, normals.values[i]);
    normalFaces = addOwnedChannel<int32_t>(voxel, 12, size_t(triangles), KUtils::CH_NORMAL_FACES, 0,
                                           KUtils::CHANNEL_INDEX);
  }
  if (!uvs.values.empty()) {
    Vector *v = addOwnedChannel<Vector>(voxel, 12, uvs.values.size(), KUtils::CH_MAP_CHANNEL, KUtils::CH_MAP_FACES,
                                        KUtils::CHANNEL_PER_VERTEX);
    for (size_t i = 0; v && i < uvs.values.size(); ++i)
      v[i] = uvs.values[i];
    uvFaces = addOwnedChannel<int32_t>(voxel, 12, size_t(triangles), KUtils::CH_MAP_FACES, 0, KUtils::CHANNEL_INDEX);
  }
  if ((triangles > 0 && (!faces || !info)) || (!normals.values.empty() && !normalFaces) ||
      (!uvs.values.empty() && !uvFaces))
    return failed(ErrorChain(kContext, -5, "No memory for %lld triangles", (long long)triangles));

  // The archive winds faces the other way round: each polygon is read backwards and
  // fanned around its last stored corner; only the polygon's own edges stay visible.
  int64_t t = 0;
  corners = 0;
  for (int64_t n : faceCounts) {
    for (int64_t k = 1; k + 1 < n; ++k, ++t) {
      const int64_t c[3] = {corners + n - 1, corners + n - 1 - k, corners + n - 2 - k};
      for (int j = 0; j < 3; ++j) {
        faces[3 * t + j] = int32_t(faceIndices[size_t(c[j])]);
        if (normalFaces)
          normalFaces[3 * t + j] = int32_t(normals.corner[size_t(c[j])]);
        if (uvFaces)
          uvFaces[3 * t + j] = int32_t(uvs.corner[size_t(c[j])]);
      }
      KUtils::FaceInfo fi;
      fi.edgeVisibility = KUtils::EDGE_12 | (k == 1 ? KUtils::EDGE_01 : 0) | (k + 2 == n ? KUtils::EDGE_20 : 0);
      info[t] = fi;
    }
    corners += n;
  }
  return true;
}

MeshVoxel *AlembicMeshFile::buildPreview() {
  // Triangles taken evenly over all meshes, each a triangle of its own points.
  std::vector<Vector> points;
  int64_t total = 0;
  std::vector<std::unique_ptr<MeshVoxel>> built;
  for (size_t m = 0; m < meshes.size(); ++m) {
    std::unique_ptr<MeshVoxel> voxel(getVoxel(int(m), nullptr));
    if (voxel)
      total += voxel->getNumFaces();
    built.push_back(std::move(voxel));
  }
  int64_t i = 0;
  for (const auto &voxel : built) {
    if (!voxel)
      continue;
    const Vector *v = reinterpret_cast<const Vector *>(voxel->getVertices());
    const int *f = voxel->getFaces();
    for (int t = 0; t < voxel->getNumFaces(); ++t, ++i)
      if (KUtils::isEvenlySelected(i, previewFaceLimit, total))
        for (int j = 0; j < 3; ++j)
          points.push_back(v[f[3 * t + j]]);
  }
  auto preview = std::make_unique<MeshVoxel>();
  preview->voxelIndex = int(meshes.size());
  Vector *v = addOwnedChannel<Vector>(*preview, 12, points.size(), KUtils::CH_VERTICES, KUtils::CH_FACES,
                                      KUtils::CHANNEL_PER_VERTEX);
  int32_t *f = addOwnedChannel<int32_t>(*preview, 12, points.size() / 3, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX);
  for (size_t k = 0; v && f && k < points.size(); ++k) {
    v[k] = points[k];
    f[k] = int32_t(k);
  }
  KUtils::DefaultMeshSetsData sets;
  sets.addDefaultShaderSet();
  int size = 0;
  sets.writeToBuffer(nullptr, &size);
  MeshChannel *c = preview->addChannel();
  if (c && c->init(uint32_t(size), 1, KUtils::CH_MESH_SETS, 0, KUtils::CHANNEL_MESH_SETS, true))
    sets.writeToBuffer(static_cast<char *>(c->data), &size);
  return preview.release();
}

namespace {
KUtils::MeshFile *makeAlembicMeshFile() { return new AlembicMeshFile; }
}  // namespace

void registerAlembicMeshFile() { KUtils::setAlembicMeshFileMaker(makeAlembicMeshFile); }

}  // namespace KAlembic
