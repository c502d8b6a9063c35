#include "meshfile/voxel_subdivider.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

using voxelsplit::transformPoint;

namespace {

const Vector &vertexAt(const MeshChannel *c, int32_t i) { return static_cast<const Vector *>(c->data)[i]; }
const int32_t *faceAt(const MeshChannel *c, int32_t f) { return static_cast<const int32_t *>(c->data) + 3 * size_t(f); }

}  // namespace

VoxelSubdivider::VoxelSubdivider(ProgressCallback *progressCallback) : progress(progressCallback) {}

VoxelSubdivider::~VoxelSubdivider() = default;

bool VoxelSubdivider::isConsistent() const {
  if (!vertexChannel || !faceChannel || !vertexChannel->data || !faceChannel->data)
    return false;
  if (vertexChannel->elementSize != 12 || faceChannel->elementSize != 12)
    return false;
  // A face that names a vertex the voxel does not have would be read outside the array.
  const uint32_t v = vertexChannel->numElements;
  const uint32_t *idx = static_cast<const uint32_t *>(faceChannel->data);
  for (size_t i = 0, n = size_t(faceChannel->numElements) * 3; i < n; ++i)
    if (idx[i] >= v)
      return false;
  return true;
}

void VoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int faceLimit) {
  source = voxel;
  limit = faceLimit > 0 ? faceLimit : 1;
  placed = 0;
  if (!voxel)
    return;
  vertexChannel = voxel->getChannel(CH_VERTICES);
  faceChannel = voxel->getChannel(CH_FACES);
  velocityChannel = voxel->getChannel(CH_VELOCITIES);
  if (velocityChannel && (!velocityChannel->data || velocityChannel->elementSize != 12 || !vertexChannel ||
                          velocityChannel->numElements < vertexChannel->numElements))
    velocityChannel = nullptr;
  hasMotion = voxel->getTransformAt(transform0, 0.0f) && voxel->getTransformAt(transform1, 1.0f) ? 1 : 0;
  if (!faceChannel)
    return;
  if (!isConsistent()) {
    if (progress)
      progress->warning("Mesh voxel %i is damaged (faces without vertices); it is left out\n", voxel->voxelIndex);
    return;
  }
  const int n = int(faceChannel->numElements);
  order.resize(size_t(n));
  for (int k = 0; k < n; ++k)
    order[size_t(k)] = k;
  if (progress)
    progress->setTotal(n);
  split(0, n - 1, 0);
}

float VoxelSubdivider::key(int face, int axis) const {
  const int32_t *f = faceAt(faceChannel, face);
  float k = vertexAt(vertexChannel, f[0])[axis];
  for (int c = 1; c < 3; ++c) {
    const float v = vertexAt(vertexChannel, f[c])[axis];
    if (v < k)
      k = v;
  }
  return k;
}

void VoxelSubdivider::split(int first, int last, int depth) {
  for (;;) {
    if (!vertexChannel || !faceChannel)
      return;
    Box box(0);
    for (int k = first; k <= last; ++k) {
      const int32_t *f = faceAt(faceChannel, order[size_t(k)]);
      for (int c = 0; c < 3; ++c)
        box += vertexAt(vertexChannel, f[c]);
    }
    if (first >= last || last - first < limit || depth > 50) {
      // Past the depth limit the range is cut in runs of the limit, in order.
      while (first <= last) {
        const int end = std::min(last, first + limit - 1);
        addPiece(first, end);
        first = end + 1;
      }
      return;
    }
    const int axis = voxelsplit::chooseAxis(box);
    const float middle = (box.pmin[axis] + box.pmax[axis]) * 0.5f;
    int i = first, j = last;
    while (i <= j) {
      if (key(order[size_t(i)], axis) < middle) {
        ++i;
      } else {
        std::swap(order[size_t(i)], order[size_t(j)]);
        --j;
      }
    }
    if (i == first || i == last + 1) {
      // Every key fell on one side (faces that all reach below the middle, or all in
      // one point): the range is halved at the median key instead, so that the pieces
      // still keep to the limit.
      const int mid = first + (last - first + 1) / 2;
      std::nth_element(order.begin() + first, order.begin() + mid, order.begin() + last + 1,
                       [&](int32_t a, int32_t b) { return voxelsplit::keyLess(key(a, axis), key(b, axis)); });
      i = mid;
    }
    split(first, i - 1, depth + 1);
    first = i;
    ++depth;
  }
}

void VoxelSubdivider::addPiece(int first, int last) {
  const Box b = pieceBox(first, last);
  if (b.isEmpty())
    return;
  pieces.append(VoxelPiece(first, last, b));
  placed += last - first + 1;
  if (progress)
    progress->setProgress(placed);
}

Box VoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  for (int k = first; k <= last; ++k) {
    const int32_t *f = faceAt(faceChannel, order[size_t(k)]);
    for (int c = 0; c < 3; ++c) {
      const Vector &p = vertexAt(vertexChannel, f[c]);
      if (hasMotion) {
        box += transformPoint(transform0, p);
        if (velocityChannel)
          box += transformPoint(transform1, p + vertexAt(velocityChannel, f[c]));
        else if (moved)
          box += transformPoint(transform1, p);
      } else {
        box += p;
        if (velocityChannel)
          box += p + vertexAt(velocityChannel, f[c]);
      }
    }
  }
  return box;
}

MeshVoxel *VoxelSubdivider::getVoxel(int i, uint64_t *) {
  if (i < 0 || i >= pieces.count() || !source || order.empty())
    return nullptr;
  VoxelPiece &piece = pieces[i];
  MeshVoxel *v = &piece.voxel;
  v->freeMem();
  v->init();
  v->voxelIndex = i;
  const int first = piece.first;
  const int count = piece.last - piece.first + 1;
  if (!voxelsplit::copyDescriptors(v, source)) {
    v->freeMem();
    return nullptr;
  }

  // First pass: data that goes whole, and one record per face.
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &s = source->channels[c];
    MeshChannel &d = v->channels[c];
    if (s.flags & (CHANNEL_PLAIN | CHANNEL_MESH_SETS))
      voxelsplit::copyWhole(d, s);
    else if (s.flags & CHANNEL_FACE_INFO)
      voxelsplit::gatherElements(d, s, order.data(), first, count);
  }

  // Second pass: every face channel with the per-vertex channels it indexes, renumbered
  // to the vertices the piece's faces use, in order of first use.
  std::vector<int32_t> oldIndex;
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &f = source->channels[c];
    if (!(f.flags & CHANNEL_INDEX) || f.elementSize != 12 || !f.data)
      continue;
    int valueChannel = -1;
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      if ((s.flags & CHANNEL_PER_VERTEX) && s.depId == f.id && s.id != f.id)
        valueChannel = d;
    }
    const uint32_t vcount = valueChannel >= 0 ? source->channels[valueChannel].numElements : 0;
    if (newIndex.size() < vcount)
      newIndex.resize(vcount, -1);
    oldIndex.clear();
    MeshChannel &df = v->channels[c];
    df.numElements = uint32_t(count);
    bool ok = df.allocData();
    int32_t *out = ok ? static_cast<int32_t *>(df.data) : nullptr;
    for (int k = 0; ok && k < count; ++k) {
      const int32_t e = order[size_t(first + k)];
      if (e < 0 || uint32_t(e) >= f.numElements) {
        ok = false;
        break;
      }
      const int32_t *tri = faceAt(&f, e);
      for (int corner = 0; corner < 3; ++corner) {
        const int32_t old = tri[corner];
        if (old < 0 || uint32_t(old) >= vcount) {
          ok = false;
          break;
        }
        if (newIndex[size_t(old)] < 0) {
          newIndex[size_t(old)] = int32_t(oldIndex.size());
          oldIndex.push_back(old);
        }
        out[3 * size_t(k) + corner] = newIndex[size_t(old)];
      }
    }
    for (int32_t old : oldIndex)
      newIndex[size_t(old)] = -1;
    if (!ok) {
      // Faces that name values the voxel lacks: the channel and its values stay empty.
      df.freeData();
      df.numElements = 0;
      continue;
    }
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      if (!(s.flags & CHANNEL_PER_VERTEX) || s.depId != f.id || s.id == f.id)
        continue;
      voxelsplit::gatherElements(v->channels[d], s, oldIndex.data(), 0, int(oldIndex.size()));
    }
  }
  voxelsplit::clearDataless(v);
  if (progress)
    progress->setProgress(i);
  return v;
}

void VoxelSubdivider::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (voxel)
    voxel->freeMem();
}

void VoxelSubdivider::freeOrder() {
  order.clear();
  order.shrink_to_fit();
  newIndex.clear();
  newIndex.shrink_to_fit();
}

}  // namespace KUtils
