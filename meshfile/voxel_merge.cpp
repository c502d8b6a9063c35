#include "meshfile/voxel_merge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "meshfile/face_info.h"
#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "scenelang/transform.h"

namespace KUtils {

namespace {

// Channels counted per main element (face, strand or particle).
constexpr uint32_t kElementFlags =
    CHANNEL_INDEX | CHANNEL_FACE_INFO | CHANNEL_PER_STRAND | CHANNEL_STRAND_COUNTS | CHANNEL_PER_PARTICLE;

bool isStrandChannel(const MeshChannel &c) { return c.id == CH_HAIR_STRANDS || (c.flags & CHANNEL_STRAND_COUNTS); }

// The accumulator of one channel id: the descriptor of the first channel met, the bytes.
struct ChannelBuffer {
  uint32_t elementSize = 0;
  uint16_t dependent = 0;
  uint32_t flags = 0;
  std::vector<unsigned char> bytes;

  int64_t count() const { return elementSize ? int64_t(bytes.size() / elementSize) : 0; }
  // Elements past what a voxel held are zeros, but a triangle without face info shows all
  // its edges (zeros would hide them): such records are those of a lone triangle.
  void padTo(int64_t elements) {
    if (count() < elements) grow(elements - count());
  }
  unsigned char *grow(int64_t elements) {
    const size_t at = bytes.size();
    bytes.resize(at + size_t(elements) * elementSize, 0);
    if ((flags & CHANNEL_FACE_INFO) && elementSize == sizeof(FaceInfo))
      for (size_t p = at; p < bytes.size(); p += sizeof(FaceInfo)) {
        const FaceInfo lone;
        memcpy(bytes.data() + p, &lone, sizeof lone);
      }
    return bytes.data() + at;
  }
};

// How one kind of data is brought into the common space.
enum Turn { TURN_NONE, TURN_POINT, TURN_VECTOR, TURN_NORMAL };

Turn turnOf(uint16_t id) {
  switch (id) {
  case CH_VERTICES:
  case CH_HAIR_VERTICES:
  case CH_PARTICLE_POSITIONS: return TURN_POINT;
  case CH_VELOCITIES:
  case CH_HAIR_VELOCITIES:
  case CH_PARTICLE_VELOCITIES: return TURN_VECTOR;
  case CH_NORMALS: return TURN_NORMAL;
  default: return TURN_NONE;
  }
}

struct Motion {
  bool present = false;
  Matrix m;
  Matrix normal; // the cofactor matrix: columns c1 x c2, c2 x c0, c0 x c1 (not normalised)
  Vector offset;
};

// Appends count elements of the channel (zero-filled past what it holds), turned when the
// voxel moves. The source's own arrays are never written: readers lend them.
void appendTurned(ChannelBuffer &acc, const MeshChannel &c, int64_t count, const Motion &motion) {
  if (count <= 0 || acc.elementSize != c.elementSize) return;
  unsigned char *out = acc.grow(count);
  const int64_t have = std::min<int64_t>(count, c.data ? int64_t(c.numElements) : 0);
  if (have > 0) memcpy(out, c.data, size_t(have) * c.elementSize);
  const Turn turn = motion.present && c.elementSize == 12 ? turnOf(c.id) : TURN_NONE;
  if (turn == TURN_NONE) return;
  Vector *v = reinterpret_cast<Vector *>(out);
  for (int64_t i = 0; i < have; ++i) {
    Vector p;
    memcpy(&p, v + i, 12);
    if (turn == TURN_POINT)
      p = motion.m * p + motion.offset;
    else if (turn == TURN_VECTOR)
      p = motion.m * p;
    else
      p = motion.normal * p;
    memcpy(v + i, &p, 12);
  }
}

int elementsOf(const MeshVoxel *voxel, int kind) {
  const uint16_t id = kind == VOXEL_MESH ? CH_FACES : kind == VOXEL_HAIR ? CH_HAIR_STRANDS : CH_PARTICLE_POSITIONS;
  const MeshChannel *c = voxel->getChannel(id);
  return c && c->data ? int(c->numElements) : 0;
}

} // namespace

VoxelMerge::VoxelMerge(MeshInterface *mesh, ProgressCallback *progressCallback)
    : source(mesh), progress(progressCallback) {}

VoxelMerge::~VoxelMerge() {
  for (auto &m : merged) m->voxel.freeMem();
}

Box VoxelMerge::getVoxelBBox(int index) {
  return index >= 0 && index < int(merged.size()) ? merged[size_t(index)]->box : Box(0);
}

uint32_t VoxelMerge::getVoxelFlags(int index) {
  return index >= 0 && index < int(merged.size()) ? merged[size_t(index)]->flags : 0;
}

MeshVoxel *VoxelMerge::getVoxel(int index, uint64_t *) {
  return index >= 0 && index < int(merged.size()) ? &merged[size_t(index)]->voxel : nullptr;
}

void VoxelMerge::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (voxel) voxel->freeMem();
}

void VoxelMerge::mergeVoxels(int kind) {
  const int n = source->getNumVoxels();
  if (progress) {
    progress->setTask(kind == VOXEL_MESH   ? "Merging mesh voxels"
                      : kind == VOXEL_HAIR ? "Merging hair voxels"
                                           : "Merging particle voxels");
    progress->setTotal(n);
    progress->beginProgress();
  }
  Box box(0);
  int64_t elementsBefore = 0;
  int64_t hairVerticesBefore = 0;
  std::map<int, ChannelBuffer> accs;
  auto accFor = [&accs](const MeshChannel &c) -> ChannelBuffer & {
    auto it = accs.find(c.id);
    if (it == accs.end()) {
      ChannelBuffer b;
      b.elementSize = c.elementSize;
      b.dependent = c.depId;
      b.flags = c.flags & ~uint32_t(CHANNEL_OWNED | CHANNEL_COMPRESSED);
      it = accs.emplace(c.id, std::move(b)).first;
    }
    return it->second;
  };

  for (int i = 0; i < n; ++i) {
    if (!(source->getVoxelFlags(i) & uint32_t(kind))) continue;
    MeshVoxel *voxel = source->getVoxel(i, nullptr);
    if (!voxel) continue;
    Motion motion;
    Transform t;
    if (voxel->getTransformAt(t, 0.0f)) {
      motion.present = true;
      motion.m = t.m;
      const Vector &c0 = t.m.c[0], &c1 = t.m.c[1], &c2 = t.m.c[2];
      motion.normal = Matrix(cross(c1, c2), cross(c2, c0), cross(c0, c1));
      motion.offset = Vector(float(t.offset[0]), float(t.offset[1]), float(t.offset[2]));
    }
    box += source->getVoxelBBox(i);
    // A voxel without its element channel holds no elements, and so adds nothing.
    const int elements = elementsOf(voxel, kind);
    const MeshChannel *hairVertexChannel = voxel->getChannel(CH_HAIR_VERTICES);
    const int hairVertices = kind == VOXEL_HAIR && hairVertexChannel ? int(hairVertexChannel->numElements) : 0;

    for (int k = 0; elements > 0 && k < voxel->numChannels; ++k) {
      const MeshChannel &c = voxel->channels[k];
      if (!(c.flags & kElementFlags) || c.elementSize == 0) continue;
      ChannelBuffer &acc = accFor(c);
      if (acc.elementSize != c.elementSize) continue;
      // Every element channel holds exactly one element per face, strand or particle.
      acc.padTo(elementsBefore);
      if (isStrandChannel(c)) {
        appendTurned(acc, c, elements, motion);
        for (int j = 0; j < voxel->numChannels; ++j) {
          const MeshChannel &d = voxel->channels[j];
          if (!(d.flags & CHANNEL_PER_VERTEX) || d.depId != c.id || !d.data) continue;
          ChannelBuffer &accD = accFor(d);
          accD.padTo(hairVerticesBefore);
          appendTurned(accD, d, d.numElements, motion);
        }
      } else if (c.flags & CHANNEL_INDEX) {
        // The voxel's per-vertex data goes after the longest list merged so far, and its
        // face indices are raised by as much.
        int64_t offset = 0;
        for (int j = 0; j < voxel->numChannels; ++j) {
          const MeshChannel &d = voxel->channels[j];
          if ((d.flags & CHANNEL_PER_VERTEX) && d.depId == c.id && d.data) offset = std::max(offset, accFor(d).count());
        }
        for (int j = 0; j < voxel->numChannels; ++j) {
          const MeshChannel &d = voxel->channels[j];
          if (!(d.flags & CHANNEL_PER_VERTEX) || d.depId != c.id || !d.data) continue;
          ChannelBuffer &accD = accFor(d);
          accD.padTo(offset);
          appendTurned(accD, d, d.numElements, motion);
        }
        const size_t at = acc.bytes.size();
        appendTurned(acc, c, elements, Motion());
        if (c.elementSize % 4 == 0) {
          int32_t *idx = reinterpret_cast<int32_t *>(acc.bytes.data() + at);
          const size_t words = size_t(elements) * c.elementSize / 4;
          for (size_t w = 0; w < words; ++w) idx[w] = int32_t(idx[w] + offset);
        }
      } else {
        appendTurned(acc, c, elements, motion);
      }
    }
    source->releaseVoxel(voxel, nullptr);
    elementsBefore += elements;
    hairVerticesBefore += hairVertices;
    if (progress) progress->setProgress(i);
  }

  if (accs.empty()) {
    if (progress)
      progress->info(kind == VOXEL_MESH   ? "No mesh voxels found!"
                     : kind == VOXEL_HAIR ? "No hair voxels found!"
                                          : "No particle voxels found!");
    return;
  }
  if (progress) progress->endProgress();
  // Per-vertex lists that share one face channel end equally long: a voxel that lacked one
  // of them gets zeros for its vertices, so its faces still index within every list.
  std::map<int, int64_t> longest;
  for (const auto &[id, acc] : accs)
    if (acc.flags & CHANNEL_PER_VERTEX) longest[acc.dependent] = std::max(longest[acc.dependent], acc.count());
  for (auto &[id, acc] : accs)
    if (acc.flags & CHANNEL_PER_VERTEX) acc.padTo(longest[acc.dependent]);
  auto record = std::make_unique<Merged>();
  record->box = box;
  record->flags = uint32_t(kind);
  for (auto &[id, acc] : accs) {
    if (acc.flags & kElementFlags) acc.padTo(elementsBefore);
    const int64_t count = acc.count();
    MeshChannel *c = record->voxel.addChannel();
    if (!c || count > int64_t(UINT32_MAX) ||
        !c->init(acc.elementSize, uint32_t(count), uint16_t(id), acc.dependent, acc.flags, true))
      throw std::bad_alloc();
    if (count > 0) memcpy(c->data, acc.bytes.data(), size_t(count) * acc.elementSize);
    std::vector<unsigned char>().swap(acc.bytes);
  }
  record->voxel.sortChannels();
  merged.push_back(std::move(record));
}

void VoxelMerge::mergeObjectList(MeshObjectList *list) {
  if (!list || list->getNumObjects() <= 1) return;
  const int vertices = list->getNumVertices();
  const int faces = list->getNumFaces();
  list->clear();
  list->setNumVertices(vertices);
  list->setNumFaces(faces);
  MeshObjectInfo merged(1, "merged_objects");
  merged.setFaceRange(0, faces);
  merged.setVoxelRange(0, 0);
  list->addObject(merged);
}

int VoxelMerge::mergeAll(MeshObjectList *meshes, MeshObjectList *hairs, MeshObjectList *particles) {
  mergeVoxels(VOXEL_MESH);
  mergeObjectList(meshes);
  mergeVoxels(VOXEL_HAIR);
  mergeObjectList(hairs);
  mergeVoxels(VOXEL_PARTICLES);
  mergeObjectList(particles);
  return 1;
}

} // namespace KUtils
