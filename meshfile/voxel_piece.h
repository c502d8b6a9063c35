#pragma once

// One piece of a split voxel, and the steps that the mesh, hair and particle splitters
// share: the motion transform applied to points, the choice of the split axis, and the
// copying of channels into a piece voxel.

#include <cstdint>

#include "meshfile/box.h"
#include "meshfile/mesh_voxel.h"
#include "scenelang/transform.h"

namespace KUtils {

// A run of consecutive positions [first, last] of a splitter's element order, its box,
// and its voxel, which stays empty until the piece is built.
struct VoxelPiece {
  int32_t first = 0;
  int32_t last = -1;
  Box box{0};
  MeshVoxel voxel;

  VoxelPiece() = default;
  VoxelPiece(int f, int l, const Box &b) : first(f), last(l), box(b) {}
  // The piece table moves its entries when it grows; pieces are built only after the
  // split is complete, so a moved entry takes the range and box and a fresh voxel.
  VoxelPiece(const VoxelPiece &o) : first(o.first), last(o.last), box(o.box) {}
  VoxelPiece &operator=(const VoxelPiece &o) {
    first = o.first;
    last = o.last;
    box = o.box;
    return *this;
  }
  ~VoxelPiece() { voxel.freeMem(); }
};

namespace voxelsplit {

// p.x * c0 + p.y * c1 + p.z * c2 + offset, the offset taken as floats.
inline Vector transformPoint(const Transform &t, const Vector &p) {
  return t.m.c[0] * p.x + t.m.c[1] * p.y + t.m.c[2] * p.z +
         Vector(float(t.offset[0]), float(t.offset[1]), float(t.offset[2]));
}

inline bool sameTransform(const Transform &a, const Transform &b) {
  return a.m == b.m && a.offset[0] == b.offset[0] && a.offset[1] == b.offset[1] && a.offset[2] == b.offset[2];
}

// The largest length among the six columns of the two matrices: how much a width can
// grow under the motion.
float widthScale(const Transform &t0, const Transform &t1);

// Grows a piece's box by a point. A coordinate that is not a number goes into the box
// and stays there: a piece of such points is written with the box it has, never taken
// for an empty piece and dropped (the split box, by contrast, passes over them).
inline void addToPieceBox(Box &box, const Vector &p) {
  for (int i = 0; i < 3; ++i) {
    if (p[i] != p[i] || p[i] < box.pmin[i]) box.pmin[i] = p[i];
    if (p[i] != p[i] || p[i] > box.pmax[i]) box.pmax[i] = p[i];
  }
}

// Order of split keys for the median cut: keys that are not numbers come last.
inline bool keyLess(float a, float b) { return a < b || (a == a && b != b); }

// The axis of the longest extent; ties keep the earlier axis.
int chooseAxis(const Box &box);

// Gives the piece as many channel descriptors as the source has, in the source's order,
// with the source's sizes, counts, ids, dependent ids and flags, and no data.
bool copyDescriptors(MeshVoxel *piece, const MeshVoxel *source);

// dst gets `count` elements: element k is the source element order[first + k]. False
// (and dst without data) when a buffer cannot be had or an element lies outside src.
bool gatherElements(MeshChannel &dst, const MeshChannel &src, const int32_t *order, int first, int count);

// dst gets an owned copy of all of src's data.
bool copyWhole(MeshChannel &dst, const MeshChannel &src);

// A descriptor that received no data must not promise any: its count becomes 0, so the
// writer and every reader of the piece see an empty channel instead of a null buffer.
void clearDataless(MeshVoxel *piece);

} // namespace voxelsplit

} // namespace KUtils
