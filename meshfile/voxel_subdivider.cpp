/*
 * Splits a triangle mesh by sorting face indices into spatially compact ranges, then builds each
 * range's voxel on request. subdivideVoxel checks the channels once, so that the cut and the piece
 * boxes can index vertices without further tests. getVoxel goes back to the source channels
 * through the stored order and renumbers each index channel separately, since different channels
 * may index different value arrays. The newIndex table is shared by these passes and has to be all
 * -1 whenever one begins. Pieces must be built before freeOrder is called.
 */
#include "meshfile/voxel_subdivider.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

namespace {

const Vector &vertexAt(const MeshChannel *c, int32_t i) { return static_cast<const Vector *>(c->data)[i]; }
// The index is widened before the multiplication, so 3 * f cannot overflow an int.
const int32_t *faceAt(const MeshChannel *c, int32_t f) { return static_cast<const int32_t *>(c->data) + 3 * size_t(f); }

} // namespace

VoxelSubdivider::VoxelSubdivider(ProgressCallback *progressCallback) : VoxelSplitter(progressCallback) {}

VoxelSubdivider::~VoxelSubdivider() = default;

bool VoxelSubdivider::isConsistent() const {
  if (!vertexChannel || !faceChannel || !vertexChannel->data || !faceChannel->data) return false;
  if (vertexChannel->elementSize != 12 || faceChannel->elementSize != 12) return false;
  // A face that names a vertex the voxel does not have would be read outside the array.
  const uint32_t v = vertexChannel->numElements;
  // Read as unsigned, a negative index becomes a huge one and fails the same comparison.
  const uint32_t *idx = static_cast<const uint32_t *>(faceChannel->data);
  for (size_t i = 0, n = size_t(faceChannel->numElements) * 3; i < n; ++i)
    if (idx[i] >= v) return false;
  return true;
}

void VoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int faceLimit) {
  if (!start(voxel, faceLimit)) return;
  vertexChannel = voxel->getChannel(CH_VERTICES);
  faceChannel = voxel->getChannel(CH_FACES);
  velocityChannel = voxel->getChannel(CH_VELOCITIES);
  // pieceBox looks velocities up by vertex index, so they must cover every vertex; otherwise the
  // boxes are computed without them.
  if (velocityChannel && (!velocityChannel->data || velocityChannel->elementSize != 12 || !vertexChannel ||
                          velocityChannel->numElements < vertexChannel->numElements))
    velocityChannel = nullptr;
  if (!faceChannel) return;
  // A valid input may have no faces at all (vertices only, or nothing): not a fault.
  if (faceChannel->numElements == 0) {
    if (progress) progress->warning("Mesh voxel %i has no faces; nothing of it is written\n", voxel->voxelIndex);
    return;
  }
  if (!isConsistent()) {
    if (progress)
      progress->warning("Mesh voxel %i is damaged (faces without vertices); it is left out\n", voxel->voxelIndex);
    return;
  }
  const int n = int(faceChannel->numElements);
  startOrder(size_t(n));
  split(n);
}

// The key is the face's lowest corner on the axis: corners at 1, 4 and 9 give 1. One corner below
// the middle is thus enough to put the face in the lower half.
float VoxelSubdivider::key(int face, int axis) const {
  const int32_t *f = faceAt(faceChannel, face);
  float k = vertexAt(vertexChannel, f[0])[axis];
  for (int c = 1; c < 3; ++c) {
    const float v = vertexAt(vertexChannel, f[c])[axis];
    if (v < k) k = v;
  }
  return k;
}

void VoxelSubdivider::split(int n) {
  if (!vertexChannel || !faceChannel) return;
  splitOrder(
      0, n - 1, 0,
      [&](int first, int last, Box &box) {
        for (int k = first; k <= last; ++k) {
          const int32_t *f = faceAt(faceChannel, order[size_t(k)]);
          for (int c = 0; c < 3; ++c) box += vertexAt(vertexChannel, f[c]);
        }
        // The same as a count of at most limit: with limit 4, range 0-3 gives 3 < 4 and fits.
        return last - first < limit;
      },
      [&](int32_t face, int axis) { return key(face, axis); },
      // Past the depth limit the range is cut in runs of the limit, in order.
      [&](int first, int last) { cutRuns(first, last); });
}

Box VoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  for (int k = first; k <= last; ++k) {
    const int32_t *f = faceAt(faceChannel, order[size_t(k)]);
    for (int c = 0; c < 3; ++c)
      addMovingPoint(box, vertexAt(vertexChannel, f[c]), velocityChannel ? &vertexAt(velocityChannel, f[c]) : nullptr,
                     moved);
  }
  return box;
}

MeshVoxel *VoxelSubdivider::getVoxel(int i, uint64_t *) {
  // First pass: data that goes whole, and one record per face.
  MeshVoxel *v = startPiece(i, CHANNEL_FACE_INFO);
  if (!v) return nullptr;
  const int first = pieces[i].first;
  const int count = pieces[i].last - pieces[i].first + 1;

  // Second pass: every face channel with the per-vertex channels it indexes, renumbered
  // to the vertices the piece's faces use, in order of first use.
  std::vector<int32_t> oldIndex;
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &f = source->channels[c];
    if (!(f.flags & CHANNEL_INDEX) || f.elementSize != 12 || !f.data) continue;
    int valueChannel = -1;
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      if ((s.flags & CHANNEL_PER_VERTEX) && s.depId == f.id && s.id != f.id) valueChannel = d;
    }
    // Without a value channel the count is 0, so the first index already fails the range test and
    // the index channel ends up empty.
    const uint32_t vcount = valueChannel >= 0 ? source->channels[valueChannel].numElements : 0;
    // The table only grows, and new entries start at -1, meaning not yet used by this piece.
    if (newIndex.size() < vcount) newIndex.resize(vcount, -1);
    oldIndex.clear();
    MeshChannel &df = v->channels[c];
    df.numElements = uint32_t(count);
    bool ok = df.allocData();
    int32_t *out = ok ? static_cast<int32_t *>(df.data) : nullptr;
    for (int k = 0; ok && k < count; ++k) {
      const int32_t e = order[size_t(first + k)];
      // The order was made for the main face channel; another index channel may have fewer faces.
      if (e < 0 || uint32_t(e) >= f.numElements) {
        ok = false;
        break;
      }
      const int32_t *tri = faceAt(&f, e);
      for (int corner = 0; corner < 3; ++corner) {
        const int32_t old = tri[corner];
        if (old < 0 || uint32_t(old) >= vcount) {
          ok = false;
          // Leaves only the corner loop; the ok in the outer loop's condition ends the rest.
          break;
        }
        // Faces (7, 2, 9) and (2, 7, 4) make oldIndex 7, 2, 9, 4 and are written as (0, 1, 2) and
        // (1, 0, 3).
        if (newIndex[size_t(old)] < 0) {
          newIndex[size_t(old)] = int32_t(oldIndex.size());
          oldIndex.push_back(old);
        }
        out[3 * size_t(k) + corner] = newIndex[size_t(old)];
      }
    }
    // Undoes just the entries used, which is cheaper than clearing the whole table for each piece.
    // It must come before the failure exit below, or the next channel would take these numbers for
    // its own.
    for (int32_t old : oldIndex) newIndex[size_t(old)] = -1;
    if (!ok) {
      // Faces that name values the voxel lacks: the channel and its values stay empty.
      df.freeData();
      df.numElements = 0;
      continue;
    }
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      if (!(s.flags & CHANNEL_PER_VERTEX) || s.depId != f.id || s.id == f.id) continue;
      // oldIndex lists source elements by new number, so gathering in its order matches the
      // indices written above.
      voxelsplit::gatherElements(v->channels[d], s, oldIndex.data(), 0, int(oldIndex.size()));
    }
  }
  return finishPiece(v, i);
}

// Afterwards startPiece finds the order empty and getVoxel returns null for each piece, though the
// piece table and its boxes remain.
void VoxelSubdivider::freeOrder() {
  order.clear();
  order.shrink_to_fit();
  newIndex.clear();
  newIndex.shrink_to_fit();
}

} // namespace KUtils
