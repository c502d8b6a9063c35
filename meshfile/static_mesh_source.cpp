#include "meshfile/static_mesh_source.h"

#include <cmath>
#include <cstring>

#include "meshfile/face_info.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_sets_data.h"

namespace KUtils {

namespace {

// The first index of a list that is outside 0..count-1, or -1.
int64_t badIndex(const RefArray<int32_t> &indices, int64_t used, int count) {
  for (int64_t i = 0; i < used && i < indices.size; ++i)
    if (indices[int(i)] < 0 || indices[int(i)] >= count) return i;
  return -1;
}

} // namespace

Matrix normalMatrix(const Matrix &m) {
  const Vector &a = m.c[0], &b = m.c[1], &c = m.c[2];
  const double det = m.determinant();
  if (det == 0.0 || !std::isfinite(det)) return m;
  // The inverse transpose has the cross products of the columns as its columns.
  const float s = float(1.0 / det);
  return Matrix(cross(b, c) * s, cross(c, a) * s, cross(a, b) * s);
}

Vector normalised(const Vector &v) {
  const float l = length(v);
  return l > 0.0f ? v * (1.0f / l) : v;
}

StaticMeshSource::~StaticMeshSource() {
  // The data may already be gone with the derived reader: only the voxels are released.
  for (MeshVoxel &voxel : voxels_) releaseVoxel(&voxel, nullptr);
}

ErrorChain StaticMeshSource::checkIndices(const char *context, double time) const {
  const int64_t triangles = data_.faces.size / 3;
  // Face lists that are not whole triangles, or other face lists that do not cover the
  // mesh's triangles one for one, are damaged: cutting or padding them would pass the
  // damage on as a mesh.
  if (data_.faces.size % 3 != 0)
    return ErrorChain(context, -6, "Frame %g: %d face indices are not whole triangles", time, data_.faces.size);
  if (data_.normals.size > 0 && data_.faceNormals.size != data_.faces.size)
    return ErrorChain(context, -6, "Frame %g: %d normal face indices for %d face indices", time, data_.faceNormals.size,
                      data_.faces.size);
  // Values given per vertex or per triangle come one for one: a list of another length
  // cannot be placed (the voxel once lost its whole mesh to a short velocity list, and
  // material IDs of another count were left out).
  if (data_.velocities.size > 0 && data_.velocities.size != data_.vertices.size)
    return ErrorChain(context, -6, "Frame %g: %d velocities for %d vertices", time, data_.velocities.size,
                      data_.vertices.size);
  if (data_.materialIDs.size > 0 && int64_t(data_.materialIDs.size) != triangles)
    return ErrorChain(context, -6, "Frame %g: %d material IDs for %lld triangles", time, data_.materialIDs.size,
                      static_cast<long long>(triangles));
  for (const StaticMapChannel &channel : data_.mapChannels)
    if (channel.faces.size != data_.faces.size)
      return ErrorChain(context, -6, "Frame %g: map channel %d has %d face indices for %d face indices", time,
                        channel.number, channel.faces.size, data_.faces.size);
  int64_t bad = badIndex(data_.faces, triangles * 3, data_.vertices.size);
  if (bad >= 0)
    return ErrorChain(context, -6, "Frame %g: face %lld uses vertex %d; the mesh has %d vertices", time,
                      static_cast<long long>(bad / 3), data_.faces[int(bad)], data_.vertices.size);
  if (data_.normals.size > 0) {
    bad = badIndex(data_.faceNormals, (data_.faceNormals.size / 3) * 3, data_.normals.size);
    if (bad >= 0)
      return ErrorChain(context, -6, "Frame %g: normal face %lld uses normal %d; the mesh has %d normals", time,
                        static_cast<long long>(bad / 3), data_.faceNormals[int(bad)], data_.normals.size);
  }
  for (const StaticMapChannel &channel : data_.mapChannels) {
    bad = badIndex(channel.faces, (channel.faces.size / 3) * 3, channel.vertices.size);
    if (bad >= 0)
      return ErrorChain(context, -6, "Frame %g: map channel %d face %lld uses vertex %d; the channel has %d vertices",
                        time, channel.number, static_cast<long long>(bad / 3), channel.faces[int(bad)],
                        channel.vertices.size);
  }
  return ErrorChain();
}

uint32_t StaticMeshSource::getVoxelFlags(int index) { return index == 1 ? VOXEL_PREVIEW : VOXEL_MESH; }

MeshVoxel *StaticMeshSource::getVoxel(int index, uint64_t *) {
  if (index < 0 || index > 1) return nullptr;
  MeshVoxel *voxel = &voxels_[index];
  voxel->freeMem();
  voxel->init();
  voxel->voxelIndex = index;
  return index == 1 ? buildPreview(voxel) : buildMesh(voxel);
}

MeshVoxel *StaticMeshSource::buildPreview(MeshVoxel *voxel) {
  data_.previewVertices.clear();
  data_.previewFaces.clear();
  const int64_t triangles = data_.faces.size / 3;
  const int64_t limit = data_.previewLimit;
  for (int64_t c = 0; c < triangles && int64_t(data_.previewFaces.size() / 3) < limit; ++c) {
    if (!isEvenlySelected(c, limit, triangles)) continue;
    const int32_t base = int32_t(data_.previewVertices.size());
    for (int k = 0; k < 3; ++k) {
      data_.previewVertices.push_back(data_.vertices[data_.faces[int(3 * c + k)]]);
      data_.previewFaces.push_back(base + k);
    }
  }
  MeshChannel *c = voxel->addChannel();
  c->init(12, uint32_t(data_.previewVertices.size()), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  c->data = data_.previewVertices.data();
  c = voxel->addChannel();
  c->init(12, uint32_t(data_.previewFaces.size() / 3), CH_FACES, 0, CHANNEL_INDEX, false);
  c->data = data_.previewFaces.data();
  const bool named =
      data_.nameMaterials && data_.materialIDs.size > 0 && data_.materialIDs.size == data_.faces.size / 3;
  if (data_.mapChannelNames.size > 0 || named) {
    DefaultMeshSetsData sets;
    for (int i = 0; i < data_.mapChannelNames.size; ++i)
      sets.addUVSet(data_.mapChannelNames[i].ptr() ? data_.mapChannelNames[i].ptr() : "");
    if (named)
      for (int t = 0; t < data_.materialIDs.size; ++t) sets.addShaderSet(data_.materialIDs[t]);
    int size = 0;
    sets.writeToBuffer(nullptr, &size);
    c = voxel->addChannel();
    if (c->init(uint32_t(size), 1, CH_MESH_SETS, 0, CHANNEL_MESH_SETS, true))
      sets.writeToBuffer(static_cast<char *>(c->data), &size);
  }
  return voxel;
}

MeshVoxel *StaticMeshSource::buildMesh(MeshVoxel *voxel) {
  auto copy = [voxel](uint16_t id, uint16_t dependent, uint32_t flags, uint32_t count, const void *source) {
    MeshChannel *c = voxel->addChannel();
    if (c->init(12, count, id, dependent, flags, true) && count) memcpy(c->data, source, size_t(count) * 12);
  };
  // The lists of the data are lent, not copied: they stay until the frame is written, and
  // the writer never changes a voxel's arrays. Map channels that all refer to one buffer
  // of the scene then cost that buffer once, not once per channel.
  auto lend = [voxel](uint16_t id, uint16_t dependent, uint32_t flags, uint32_t count, const void *source) {
    MeshChannel *c = voxel->addChannel();
    c->init(12, count, id, dependent, flags, false);
    if (count) c->data = const_cast<void *>(source);
  };
  const uint32_t triangles = uint32_t(data_.faces.size / 3);
  lend(CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, uint32_t(data_.vertices.size), data_.vertices.data);
  lend(CH_FACES, 0, CHANNEL_INDEX, triangles, data_.faces.data);
  // The face-info channel is indexed by triangle: written only with one ID per triangle.
  if (data_.materialIDs.size > 0 && uint32_t(data_.materialIDs.size) == triangles) {
    std::vector<FaceInfo> info(triangles);
    for (uint32_t t = 0; t < triangles; ++t) info[t].materialId = data_.materialIDs[int(t)];
    copy(CH_FACE_INFO, 0, CHANNEL_FACE_INFO, triangles, info.data());
  }
  if (data_.normals.size > 0) {
    std::vector<Vector> normals(data_.normals.data, data_.normals.data + data_.normals.size);
    if (data_.applyTransform) {
      const Matrix n = normalMatrix(data_.transform.m);
      for (Vector &v : normals) v = normalised(n * v);
    }
    copy(CH_NORMALS, CH_NORMAL_FACES, CHANNEL_PER_VERTEX, uint32_t(normals.size()), normals.data());
    lend(CH_NORMAL_FACES, 0, CHANNEL_INDEX, uint32_t(data_.faceNormals.size / 3), data_.faceNormals.data);
  }
  if (data_.velocities.size > 0)
    lend(CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, uint32_t(data_.velocities.size), data_.velocities.data);
  for (const StaticMapChannel &channel : data_.mapChannels) {
    const uint16_t faces = uint16_t(2000 + channel.number);
    lend(uint16_t(1000 + channel.number), faces, CHANNEL_PER_VERTEX, uint32_t(channel.vertices.size),
         channel.vertices.data);
    lend(faces, 0, CHANNEL_INDEX, uint32_t(channel.faces.size / 3), channel.faces.data);
  }
  voxel->sortChannels();
  return voxel;
}

void StaticMeshSource::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (!voxel) return;
  // The preview's vertices and faces belong to the data.
  voxel->freeOwnedMem();
}

void StaticMeshSource::freeVoxels() {
  for (MeshVoxel &voxel : voxels_) releaseVoxel(&voxel, nullptr);
  std::vector<Vector>().swap(data_.previewVertices);
  std::vector<int32_t>().swap(data_.previewFaces);
}

} // namespace KUtils
