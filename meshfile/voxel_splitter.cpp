/*
 * Turns ranges of a permuted element list into pieces, and later each piece into a voxel of its
 * own. start and startOrder come before any cut, because a piece stores only positions in the
 * order array. Building a piece reads that array and the source again, so both must still be
 * there. A derived class gathers its remaining channels between startPiece and finishPiece.
 */
#include "meshfile/voxel_splitter.h"

namespace KUtils {

void VoxelSplitter::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (voxel) voxel->freeMem();
}

bool VoxelSplitter::start(MeshVoxel *voxel, int elementLimit) {
  source = voxel;
  // With a limit of 0, cutRuns would never advance.
  limit = elementLimit > 0 ? elementLimit : 1;
  placed = 0;
  if (!voxel) return false;
  hasMotion = voxel->getTransformAt(transform0, 0.0f) && voxel->getTransformAt(transform1, 1.0f) ? 1 : 0;
  return true;
}

void VoxelSplitter::startOrder(size_t n) {
  order.resize(n);
  for (size_t k = 0; k < n; ++k) order[k] = int32_t(k);
  if (progress) progress->setTotal(int(n));
}

void VoxelSplitter::cutRuns(int first, int last) {
  while (first <= last) {
    // Positions 0 to 9 with limit 4 become 0-3, 4-7 and 8-9.
    const int end = std::min(last, first + limit - 1);
    addPiece(first, end);
    first = end + 1;
  }
}

void VoxelSplitter::addPiece(int first, int last) {
  const Box b = pieceBox(first, last);
  if (b.isEmpty()) return;
  pieces.appendGrowing(VoxelPiece(first, last, b));
  placed += last - first + 1;
  if (progress) progress->setProgress(placed);
}

MeshVoxel *VoxelSplitter::startPiece(int i, uint32_t elementFlag) {
  // An empty order means that the permutation was released or never set up.
  if (i < 0 || i >= pieces.count() || !source || order.empty()) return nullptr;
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
    else if (s.flags & elementFlag)
      voxelsplit::gatherElements(d, s, order.data(), piece.first, piece.last - piece.first + 1);
  }
  return v;
}

MeshVoxel *VoxelSplitter::finishPiece(MeshVoxel *voxel, int i) {
  voxelsplit::clearDataless(voxel);
  if (progress) progress->setProgress(i);
  return voxel;
}

} // namespace KUtils
