#include "meshfile/particle_voxel_subdivider.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

using voxelsplit::transformPoint;

ParticleVoxelSubdivider::ParticleVoxelSubdivider(ProgressCallback *progressCallback) : progress(progressCallback) {}

ParticleVoxelSubdivider::~ParticleVoxelSubdivider() = default;

void ParticleVoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int particleLimit) {
  source = voxel;
  limit = particleLimit > 0 ? particleLimit : 1;
  placed = 0;
  if (!voxel)
    return;
  positionChannel = voxel->getChannel(CH_PARTICLE_POSITIONS);
  widthChannel = voxel->getChannel(CH_PARTICLE_WIDTHS);
  velocityChannel = voxel->getChannel(CH_PARTICLE_VELOCITIES);
  hasMotion = voxel->getTransformAt(transform0, 0.0f) && voxel->getTransformAt(transform1, 1.0f) ? 1 : 0;
  widthScale = hasMotion ? voxelsplit::widthScale(transform0, transform1) : 1.0f;
  if (!positionChannel)
    return;
  const uint32_t n = positionChannel->numElements;
  // Every particle needs its position and its width; anything else would be read
  // outside the arrays.
  if (!positionChannel->data || positionChannel->elementSize != 12 || !widthChannel || !widthChannel->data ||
      widthChannel->elementSize != 4 || widthChannel->numElements < n) {
    positionChannel = nullptr;
    return;
  }
  if (velocityChannel &&
      (!velocityChannel->data || velocityChannel->elementSize != 12 || velocityChannel->numElements < n))
    velocityChannel = nullptr;
  order.resize(n);
  for (uint32_t k = 0; k < n; ++k)
    order[k] = int32_t(k);
  if (progress)
    progress->setTotal(int(n));
  split(0, int(n) - 1, 0);
}

void ParticleVoxelSubdivider::split(int first, int last, int depth) {
  for (;;) {
    if (!positionChannel || !widthChannel)
      return;
    Box box(0);
    for (int k = first; k <= last; ++k)
      box += position(order[size_t(k)]);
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
      if (position(order[size_t(i)])[axis] < middle) {
        ++i;
      } else {
        std::swap(order[size_t(i)], order[size_t(j)]);
        --j;
      }
    }
    if (i == first || i == last + 1) {
      // Every key fell on one side (particles that all lie in one point): the range is halved at the median key instead, so that the pieces
      // still keep to the limit.
      const int mid = first + (last - first + 1) / 2;
      std::nth_element(order.begin() + first, order.begin() + mid, order.begin() + last + 1,
                       [&](int32_t a, int32_t b) { return voxelsplit::keyLess(position(a)[axis], position(b)[axis]); });
      i = mid;
    }
    split(first, i - 1, depth + 1);
    first = i;
    ++depth;
  }
}

void ParticleVoxelSubdivider::addPiece(int first, int last) {
  const Box b = pieceBox(first, last);
  if (b.isEmpty())
    return;
  pieces.append(VoxelPiece(first, last, b));
  placed += last - first + 1;
  if (progress)
    progress->setProgress(placed);
}

Box ParticleVoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  float maxWidth = 0.0f;
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  const float *widths = static_cast<const float *>(widthChannel->data);
  for (int k = first; k <= last; ++k) {
    const int p = order[size_t(k)];
    const Vector &pos = position(p);
    const Vector vel = velocityChannel ? static_cast<const Vector *>(velocityChannel->data)[p] : Vector();
    if (hasMotion) {
      box += transformPoint(transform0, pos);
      if (velocityChannel)
        box += transformPoint(transform1, pos + vel);
      else if (moved)
        box += transformPoint(transform1, pos);
    } else {
      box += pos;
      if (velocityChannel)
        box += pos + vel;
    }
    maxWidth = std::max(maxWidth, widths[p]);
  }
  const float grow = maxWidth * widthScale;
  box.pmin -= Vector(grow, grow, grow);
  box.pmax += Vector(grow, grow, grow);
  return box;
}

MeshVoxel *ParticleVoxelSubdivider::getVoxel(int i, uint64_t *) {
  if (i < 0 || i >= pieces.count() || !source || order.empty())
    return nullptr;
  VoxelPiece &piece = pieces[i];
  MeshVoxel *v = &piece.voxel;
  v->freeMem();
  v->init();
  v->voxelIndex = i;
  if (!voxelsplit::copyDescriptors(v, source)) {
    v->freeMem();
    return nullptr;
  }
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &s = source->channels[c];
    MeshChannel &d = v->channels[c];
    if (s.flags & (CHANNEL_PLAIN | CHANNEL_MESH_SETS))
      voxelsplit::copyWhole(d, s);
    else if (s.flags & CHANNEL_PER_PARTICLE)
      voxelsplit::gatherElements(d, s, order.data(), piece.first, piece.last - piece.first + 1);
  }
  voxelsplit::clearDataless(v);
  if (progress)
    progress->setProgress(i);
  return v;
}

void ParticleVoxelSubdivider::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (voxel)
    voxel->freeMem();
}

void ParticleVoxelSubdivider::freeOrder() {
  order.clear();
  order.shrink_to_fit();
}

}  // namespace KUtils
