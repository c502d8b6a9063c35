#pragma once

// What the mesh, hair and particle splitters have in common: the piece table, the
// source voxel with its motion, the permutation of its elements, and the recursive cut
// of that permutation at the middle of a range's box. A splitter brings what differs:
// the box of a range's split points and whether the range already fits, the key of an
// element along an axis, how a range that is not cut further becomes pieces, and the
// box a piece is written with.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "meshfile/mesh_interface.h"
#include "meshfile/voxel_piece.h"
#include "utils/progress_callback.h"
#include "utils/table.h"

namespace KUtils {

class VoxelSplitter : public MeshInterface {
public:
  int getNumVoxels() override { return pieces.count(); }
  Box getVoxelBBox(int i) override { return pieces[i].box; }
  void releaseVoxel(MeshVoxel *voxel, uint64_t *memory) override;

protected:
  explicit VoxelSplitter(ProgressCallback *progressCallback) : progress(progressCallback) {}

  // Takes the voxel to split, its limit (at least 1) and its motion. False when there
  // is no voxel; the motion is then left as it was.
  bool start(MeshVoxel *voxel, int elementLimit);
  // The permutation becomes 0 .. n-1 and the progress counts n elements.
  void startOrder(size_t n);

  // Cuts positions [first, last] of the order in two at the middle of their box along
  // its longest axis, and each half again, until a range holds at most one element, fits
  // or lies more than 50 cuts deep; such a range goes to cut(first, last).
  //   fits(first, last, box): adds the range's split points to box; true when the range
  //     needs no further cut.
  //   key(element, axis): the element's position along the axis for the cut.
  template <class Fits, class Key, class Cut>
  void splitOrder(int first, int last, int depth, const Fits &fits, const Key &key, const Cut &cut);

  // Cuts [first, last] in runs of the limit, in order.
  void cutRuns(int first, int last);
  // Appends the piece [first, last] unless its box is empty, and reports the progress.
  void addPiece(int first, int last);
  // The box of the piece [first, last] as it is written, motion and widths included.
  virtual Box pieceBox(int first, int last) const = 0;
  // Adds a point of a piece to its box where the motion takes it: through the first
  // transform at the start, and moved by its velocity (null for none) and through the
  // second transform at the end. moved: the two transforms differ.
  void addMovingPoint(Box &box, const Vector &p, const Vector *velocity, bool moved) const;

  // The voxel of piece i with every channel of the source described, the channels that
  // go whole copied, and the channels with one element per split element (those whose
  // flags have elementFlag) gathered in the piece's order. Null for a piece that does
  // not exist or whose channels cannot be described.
  MeshVoxel *startPiece(int i, uint32_t elementFlag);
  // Empties the channels that received no data and reports the progress.
  MeshVoxel *finishPiece(MeshVoxel *voxel, int i);

  Table<VoxelPiece, 100> pieces{100};
  ProgressCallback *progress = nullptr;
  int hasMotion = 0;
  Transform transform0, transform1;
  MeshVoxel *source = nullptr;
  std::vector<int32_t> order;
  int placed = 0;
  int limit = 1;
};

inline void VoxelSplitter::addMovingPoint(Box &box, const Vector &p, const Vector *velocity, bool moved) const {
  if (hasMotion) {
    voxelsplit::addToPieceBox(box, voxelsplit::transformPoint(transform0, p));
    if (velocity)
      voxelsplit::addToPieceBox(box, voxelsplit::transformPoint(transform1, p + *velocity));
    else if (moved)
      voxelsplit::addToPieceBox(box, voxelsplit::transformPoint(transform1, p));
  } else {
    voxelsplit::addToPieceBox(box, p);
    if (velocity) voxelsplit::addToPieceBox(box, p + *velocity);
  }
}

template <class Fits, class Key, class Cut>
void VoxelSplitter::splitOrder(int first, int last, int depth, const Fits &fits, const Key &key, const Cut &cut) {
  for (;;) {
    Box box(0);
    const bool small = fits(first, last, box);
    if (first >= last || small || depth > 50) {
      cut(first, last);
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
      // Every key fell on one side (faces that all reach below the middle, strands or
      // particles all in one point): the range is halved at the median key instead, so
      // that the pieces still keep to the limit.
      const int mid = first + (last - first + 1) / 2;
      std::nth_element(order.begin() + first, order.begin() + mid, order.begin() + last + 1,
                       [&](int32_t a, int32_t b) { return voxelsplit::keyLess(key(a, axis), key(b, axis)); });
      i = mid;
    }
    splitOrder(first, i - 1, depth + 1, fits, key, cut);
    first = i;
    ++depth;
  }
}

} // namespace KUtils
