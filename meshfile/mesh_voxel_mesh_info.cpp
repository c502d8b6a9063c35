/*
 * Refines the triangle mesh of a voxel by lending its channels to a subdivider and storing the
 * outcome as new channels. Control enters at MeshVoxel::subdivide, which fills the adaptor with
 * initFromVoxel, runs the subdivider on it and calls writeToVoxel once something was refined. Most
 * arrays of the adaptor are borrowed from the voxel, while the material ids and edge bits are
 * unpacked into arrays of its own. The voxel's buffers must therefore outlive the run, and the
 * results have to be copied before the old channels are freed.
 */
#include "meshfile/mesh_voxel_mesh_info.h"

#include <cmath>
#include <cstring>

#include "meshfile/mesh_info_subdivider.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/subdivision_params.h"

using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::RefArray;
using KUtils::Vector;

namespace {

// A handle on channel data that the voxel keeps owning.
template <typename T> RefArray<T> wrap(void *data, int size) {
  return RefArray<T>::borrow(static_cast<T *>(data), size);
}

// A channel whose data the adaptor can read as elements of the given size.
const MeshChannel *usable(const MeshVoxel &voxel, int id, uint32_t elementSize) {
  const MeshChannel *c = voxel.getChannel(id);
  // The element size has to match exactly because callers cast the data straight to vectors, index
  // triples or single numbers.
  if (!c || !c->data || c->elementSize != elementSize || c->byteSize() > KUtils::kMaxChannelBytes) return nullptr;
  return c;
}

// The limit itself is out of range, and an empty list passes even when the limit is 0.
bool indicesBelow(const int *indices, int64_t count, int limit) {
  for (int64_t i = 0; i < count; ++i)
    if (indices[i] < 0 || indices[i] >= limit) return false;
  return true;
}

} // namespace

MeshVoxelMeshInfo::~MeshVoxelMeshInfo() { polygons.freeMem(); }

int MeshVoxelMeshInfo::initFromVoxel(MeshVoxel &voxel) {
  const MeshChannel *v = usable(voxel, KUtils::CH_VERTICES, 12);
  const MeshChannel *f = usable(voxel, KUtils::CH_FACES, 12);
  if (!v || !f) return 0;
  const int numVertices = int(v->numElements);
  const int numFaces = int(f->numElements);
  // Checked before anything is wrapped, so that a failure leaves the adaptor empty. computeNormals
  // later indexes the vertices with these numbers and makes no check of its own.
  if (!indicesBelow(static_cast<const int *>(f->data), int64_t(numFaces) * 3, numVertices)) return 0;
  vertices = wrap<Vector>(v->data, numVertices);
  // The array counts single indices, three per triangle, which is why the getters divide its size
  // by 3.
  faces = wrap<int>(f->data, numFaces * 3);

  materialIDs.allocate(numFaces);
  edgeVisibility.allocate(edgeVisibilityWords(numFaces));
  // The loops below OR their bits into the words, so these must start from zero.
  std::memset(edgeVisibility.data, 0, sizeof(int) * size_t(edgeVisibility.size));
  const MeshChannel *info = usable(voxel, KUtils::CH_FACE_INFO, 12);
  if (info && int(info->numElements) == numFaces) {
    const int32_t *rec = static_cast<const int32_t *>(info->data);
    for (int i = 0; i < numFaces; ++i) {
      materialIDs[i] = rec[3 * i + 2];
      // A word packs ten triangles of three edge bits: triangle 23 goes to word 2, bits 9 to 11.
      // The second integer of a face-info record holds the edge bits and the third the material
      // id.
      edgeVisibility[i / 10] |= (rec[3 * i + 1] & 7) << (3 * (i % 10));
    }
  } else {
    // Without exactly one record per face the records cannot be matched to triangles, so all faces
    // get material 0 and three visible edges (7 is binary 111).
    for (int i = 0; i < numFaces; ++i) {
      materialIDs[i] = 0;
      edgeVisibility[i / 10] |= 7 << (3 * (i % 10));
    }
  }

  const MeshChannel *ce = usable(voxel, KUtils::CH_CREASE_EDGES, 4), *cw = usable(voxel, KUtils::CH_CREASE_VALUES, 4);
  // Edges and weights describe one list together, so one without the other is ignored. The corner
  // vertices below follow the same rule.
  if (ce && cw) {
    creaseEdges = wrap<int>(ce->data, int(ce->numElements));
    creaseWeights = wrap<float>(cw->data, int(cw->numElements));
  }
  const MeshChannel *cv = usable(voxel, KUtils::CH_CORNER_VERTICES, 4),
                    *cwt = usable(voxel, KUtils::CH_CORNER_VALUES, 4);
  if (cv && cwt) {
    cornerVertices = wrap<int>(cv->data, int(cv->numElements));
    cornerWeights = wrap<float>(cwt->data, int(cwt->numElements));
  }

  for (int i = 0; i < voxel.numChannels; ++i) {
    const MeshChannel &m = voxel.channels[i];
    if (m.id < KUtils::CH_MAP_CHANNEL || m.id >= 1100 || !m.data || m.elementSize != 12) continue;
    // A map channel without the face channel it names has no triangles to refine.
    const MeshChannel *mf = usable(voxel, m.depId, 12);
    if (!mf || m.byteSize() > KUtils::kMaxChannelBytes) continue;
    auto map = std::make_unique<MeshVoxelMapChannel>();
    map->channelIndex = m.id - KUtils::CH_MAP_CHANNEL;
    // Remembered because the refined channel can name the mesh's face channel again if the
    // triangles still agree; writeToVoxel tests that.
    map->sharesMeshFaces = mf->id == KUtils::CH_FACES ? 1 : 0;
    map->vertices = wrap<Vector>(m.data, int(m.numElements));
    map->faces = wrap<int>(mf->data, int(mf->numElements) * 3);
    mapChannels.push_back(std::move(map));
  }

  if (const MeshChannel *vel = usable(voxel, KUtils::CH_VELOCITIES, 12))
    velocities = wrap<Vector>(vel->data, int(vel->numElements));
  if (const MeshChannel *starts = usable(voxel, KUtils::CH_POLYGON_STARTS, 4))
    polygonStarts = wrap<int>(starts->data, int(starts->numElements));

  // Comes last because it is handed the adaptor itself, whose faces and edge bits must be in place
  // by then.
  buildPolygonsFromTriangles(polygons, *this);
  return 1;
}

int MeshVoxelMeshInfo::isEdgeVisible(int triangle, int edge) {
  // Triangles beyond the stored words, or all of them once the words are cleared, count as fully
  // visible; writeToVoxel uses the same default of 7.
  if (!edgeVisibility.data || triangle / 10 >= edgeVisibility.size) return 1;
  return (edgeVisibilityBits(edgeVisibility.data, triangle) >> edge) & 1;
}

void MeshVoxelMeshInfo::computeNormals() {
  const int n = vertices.size;
  // Three running sums per vertex, kept in double and narrowed to float after the division by the
  // length.
  std::vector<double> sum(size_t(n) * 3, 0.0);
  const int numFaces = faces.size / 3;
  for (int t = 0; t < numFaces; ++t) {
    const int a = faces[3 * t], b = faces[3 * t + 1], c = faces[3 * t + 2];
    const Vector &pa = vertices[a], &pb = vertices[b], &pc = vertices[c];
    const double ux = double(pb.x) - pa.x, uy = double(pb.y) - pa.y, uz = double(pb.z) - pa.z;
    const double vx = double(pc.x) - pa.x, vy = double(pc.y) - pa.y, vz = double(pc.z) - pa.z;
    const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    for (int v : {a, b, c}) {
      sum[size_t(v) * 3] += cx;
      sum[size_t(v) * 3 + 1] += cy;
      sum[size_t(v) * 3 + 2] += cz;
    }
  }
  normals.allocate(n);
  for (int v = 0; v < n; ++v) {
    const double *s = &sum[size_t(v) * 3];
    const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    // The test avoids dividing by zero, which also happens when the contributions of opposite
    // triangles cancel out.
    normals[v] = len > 0.0 ? Vector(float(s[0] / len), float(s[1] / len), float(s[2] / len)) : Vector();
  }
}

namespace {

// Makes a channel of 12-byte elements with its own buffer and copies the source into it. With a
// null source nothing is copied and the caller fills the buffer, as is done for the face info.
MeshChannel ownedChannel(uint16_t id, uint16_t depId, uint32_t flags, uint32_t count, const void *from) {
  MeshChannel c;
  c.init(12, count, id, depId, flags, true);
  if (c.data && from && count) std::memcpy(c.data, from, size_t(count) * 12);
  return c;
}

} // namespace

// Works in two phases: first all results are copied into fresh channels, then the old ones are
// freed. The order matters because arrays the subdivider did not replace may still point into the
// voxel's old buffers.
void MeshVoxelMeshInfo::writeToVoxel(MeshVoxel &voxel) {
  std::vector<MeshChannel> fresh;
  const int numVertices = vertices.size;
  const int numFaces = faces.size / 3;
  fresh.push_back(ownedChannel(KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, uint32_t(numVertices),
                               vertices.data));
  fresh.push_back(ownedChannel(KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, uint32_t(numFaces), faces.data));
  MeshChannel info = ownedChannel(KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO, uint32_t(numFaces), nullptr);
  if (info.data) {
    int32_t *rec = static_cast<int32_t *>(info.data);
    for (int i = 0; i < numFaces; ++i) {
      rec[3 * i] = 0;
      rec[3 * i + 1] =
          edgeVisibility.data && i / 10 < edgeVisibility.size ? edgeVisibilityBits(edgeVisibility.data, i) : 7;
      rec[3 * i + 2] = materialIDs.data && i < materialIDs.size ? materialIDs[i] : 0;
    }
  }
  fresh.push_back(info);
  // A count that differs from the vertices means the normals are missing or belong to another
  // mesh, so they are built from the current triangles.
  if (normals.size != numVertices) computeNormals();
  fresh.push_back(ownedChannel(KUtils::CH_NORMALS, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, uint32_t(numVertices),
                               normals.data));
  for (const auto &map : mapChannels) {
    const int k = map->channelIndex;
    const int mapVertices = map->vertices.size;
    const int mapFaces = map->faces.size / 3;
    // A channel over faces that index beyond its vertices would make the voxel unreadable.
    if (!indicesBelow(map->faces.data, int64_t(mapFaces) * 3, mapVertices)) continue;
    // It still shares the mesh's faces only when its triangles are the mesh's triangles.
    const bool shares = map->sharesMeshFaces && mapFaces == numFaces &&
                        (map->faces.data == faces.data ||
                         std::memcmp(map->faces.data, faces.data, sizeof(int) * 3 * size_t(numFaces)) == 0);
    // A map channel that shares the mesh's triangles names the mesh face channel as its
    // dependency. Otherwise it names a face channel with its own index k, which is added right
    // after it.
    fresh.push_back(ownedChannel(uint16_t(KUtils::CH_MAP_CHANNEL + k),
                                 shares ? uint16_t(KUtils::CH_FACES) : uint16_t(KUtils::CH_MAP_FACES + k),
                                 KUtils::CHANNEL_PER_VERTEX, uint32_t(mapVertices), map->vertices.data));
    if (!shares)
      fresh.push_back(ownedChannel(uint16_t(KUtils::CH_MAP_FACES + k), 0, KUtils::CHANNEL_INDEX, uint32_t(mapFaces),
                                   map->faces.data));
  }
  // Velocities are per vertex, so an array of another length cannot be matched to the refined
  // vertices and is left out.
  if (velocities.size == numVertices && velocities.data)
    fresh.push_back(ownedChannel(KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX,
                                 uint32_t(numVertices), velocities.data));
  // Read before the table is replaced; the fresh table is in the order of the pushes above, so a
  // voxel that was sorted has to be sorted again.
  const bool wasSorted = voxel.sorted != 0;
  for (int i = 0; i < voxel.numChannels; ++i) {
    MeshChannel &old = voxel.channels[i];
    // The descriptor of a plain channel moves to the new table together with its buffer, which
    // must not be freed here. The other buffers are freed now because replaceChannels leaves them
    // to its caller.
    if (old.flags & KUtils::CHANNEL_PLAIN)
      fresh.push_back(old);
    else
      old.freeData();
  }
  voxel.replaceChannels(fresh.data(), int(fresh.size()));
  if (wasSorted) voxel.sortChannels();
}

namespace KUtils {

int MeshVoxel::subdivide(const SubdivisionParams &params, ThreadManager *threads) {
  if (!getVertices() || !getFaces()) return 0;
  MeshVoxelMeshInfo info;
  if (!info.initFromVoxel(*this)) return 0;
  std::unique_ptr<MeshInfoSubdivider> subdivider(newMeshInfoSubdivider());
  if (!subdivider) return 0;
  SubdivisionRequest request;
  request.mesh = &info;
  request.scheme = params.scheme;
  request.level = params.level;
  request.mapBorderMode = params.mapBordersMode;
  request.preserveGeomBorders = params.preserveGeomBorders;
  request.subdivideUVs = params.subdivideUVs;
  subdivider->init(request);
  subdivider->run(threads);
  if (!subdivider->refined()) return 0; // the voxel keeps its channels as they were
  // The subdivider works on the adaptor, which borrows the voxel's buffers, so it is destroyed
  // before writeToVoxel frees them.
  subdivider.reset();
  info.writeToVoxel(*this);
  return 1;
}

} // namespace KUtils
