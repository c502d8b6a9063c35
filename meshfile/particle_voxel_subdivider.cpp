/*
 * Cuts a particle voxel into pieces by ordering its particle indices in space and splitting that
 * order into ranges. subdivideVoxel looks up and checks the channels and then runs the split, so
 * it has to come before getVoxel, which builds one piece at a time. The channel pointers lead into
 * the source voxel, whose channel table must stay in place while they are used.
 */
#include "meshfile/particle_voxel_subdivider.h"

#include <algorithm>
#include <cstring>

namespace KUtils {

ParticleVoxelSubdivider::ParticleVoxelSubdivider(ProgressCallback *progressCallback)
    : VoxelSplitter(progressCallback) {}

ParticleVoxelSubdivider::~ParticleVoxelSubdivider() = default;

void ParticleVoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int particleLimit) {
  if (!start(voxel, particleLimit)) return;
  positionChannel = voxel->getChannel(CH_PARTICLE_POSITIONS);
  widthChannel = voxel->getChannel(CH_PARTICLE_WIDTHS);
  velocityChannel = voxel->getChannel(CH_PARTICLE_VELOCITIES);
  // Transforms that change over time can enlarge the particles, so widths are scaled by a factor
  // taken from both; without motion they stay as they are.
  widthScale = hasMotion ? voxelsplit::widthScale(transform0, transform1) : 1.0f;
  if (!positionChannel) return;
  const uint32_t n = positionChannel->numElements;
  // Every particle needs its position and its width; anything else would be read
  // outside the arrays.
  if (!positionChannel->data || positionChannel->elementSize != 12 || !widthChannel || !widthChannel->data ||
      widthChannel->elementSize != 4 || widthChannel->numElements < n) {
    positionChannel = nullptr;
    return;
  }
  // Unusable velocities do not reject the voxel; its particles are then bounded without them.
  if (velocityChannel &&
      (!velocityChannel->data || velocityChannel->elementSize != 12 || velocityChannel->numElements < n))
    velocityChannel = nullptr;
  startOrder(n);
  split(int(n));
}

void ParticleVoxelSubdivider::split(int n) {
  if (!positionChannel || !widthChannel) return;
  // Ranges include both ends, so a range is small enough when last - first < limit: with a limit
  // of 100, indices 0 to 99 give 99 and stop. The first callback also grows the box of the range,
  // and the second gives the coordinate to split by.
  splitOrder(
      0, n - 1, 0,
      [&](int first, int last, Box &box) {
        for (int k = first; k <= last; ++k) box += position(order[size_t(k)]);
        return last - first < limit;
      },
      [&](int32_t p, int axis) { return position(p)[axis]; },
      // Past the depth limit the range is cut in runs of the limit, in order.
      [&](int first, int last) { cutRuns(first, last); });
}

Box ParticleVoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  float maxWidth = 0.0f;
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  const float *widths = static_cast<const float *>(widthChannel->data);
  for (int k = first; k <= last; ++k) {
    const int p = order[size_t(k)];
    const Vector *velocity = velocityChannel ? static_cast<const Vector *>(velocityChannel->data) + p : nullptr;
    addMovingPoint(box, position(p), velocity, moved);
    maxWidth = std::max(maxWidth, widths[p]);
  }
  // The box so far holds bare points, so it grows on all sides by the largest width in the piece:
  // widths 0.1 and 0.3 with a scale of 2 give 0.6.
  const float grow = maxWidth * widthScale;
  box.pmin -= Vector(grow, grow, grow);
  box.pmax += Vector(grow, grow, grow);
  return box;
}

MeshVoxel *ParticleVoxelSubdivider::getVoxel(int i, uint64_t *) {
  MeshVoxel *v = startPiece(i, CHANNEL_PER_PARTICLE);
  return v ? finishPiece(v, i) : nullptr;
}

void ParticleVoxelSubdivider::freeOrder() {
  // Clearing keeps the capacity; this request is what lets the memory go.
  order.clear();
  order.shrink_to_fit();
}

} // namespace KUtils
