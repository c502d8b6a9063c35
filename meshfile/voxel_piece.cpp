/*
 * Prepares the voxel of a split piece from its source voxel, and measures boxes and transforms for
 * the splitters. copyDescriptors has to run first, because both copying functions fill a
 * descriptor that already exists; clearDataless belongs last, since it zeroes the count of
 * channels still without data.
 */
#include "meshfile/voxel_piece.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace KUtils {
namespace voxelsplit {

float widthScale(const Transform &t0, const Transform &t1) {
  float best = 0.0f;
  for (const Transform *t : {&t0, &t1})
    for (int i = 0; i < 3; ++i) best = std::max(best, length(t->m.c[i]));
  return best;
}

// Extents 2, 5 and 5 give 1: y beats x, then z fails the strict test against 5.
int chooseAxis(const Box &box) {
  const float ex = std::fabs(box.pmax.x - box.pmin.x);
  const float ey = std::fabs(box.pmax.y - box.pmin.y);
  const float ez = std::fabs(box.pmax.z - box.pmin.z);
  int axis = ey > ex ? 1 : 0;
  const float e = axis == 1 ? ey : ex;
  if (ez > e) axis = 2;
  return axis;
}

bool copyDescriptors(MeshVoxel *piece, const MeshVoxel *source) {
  for (int i = 0; i < source->numChannels; ++i) {
    const MeshChannel &s = source->channels[i];
    MeshChannel *d = piece->addChannel();
    if (!d) return false;
    d->init(s.elementSize, s.numElements, s.id, s.depId, s.flags, false);
  }
  return true;
}

bool gatherElements(MeshChannel &dst, const MeshChannel &src, const int32_t *order, int first, int count) {
  dst.freeData();
  // Set before allocData, which takes no size and so depends on the descriptor.
  dst.numElements = uint32_t(count > 0 ? count : 0);
  if (!src.data || !dst.allocData()) {
    dst.numElements = 0;
    return false;
  }
  const size_t size = src.elementSize;
  const char *from = static_cast<const char *>(src.data);
  char *to = static_cast<char *>(dst.data);
  for (int k = 0; k < count; ++k) {
    const int32_t e = order[first + k];
    if (e < 0 || uint32_t(e) >= src.numElements) {
      // One bad index drops the whole channel, so no partly filled buffer remains.
      dst.freeData();
      dst.numElements = 0;
      return false;
    }
    memcpy(to + size * size_t(k), from + size * size_t(e), size);
  }
  return true;
}

bool copyWhole(MeshChannel &dst, const MeshChannel &src) {
  dst.freeData();
  if (!src.data || !dst.allocData()) return false;
  // The length is src's, so dst must already have the same element size and count.
  if (src.byteSize() > 0) memcpy(dst.data, src.data, size_t(src.byteSize()));
  return true;
}

void clearDataless(MeshVoxel *piece) {
  for (int i = 0; i < piece->numChannels; ++i) {
    MeshChannel &c = piece->channels[i];
    if (!c.data && c.byteSize() > 0) c.numElements = 0;
  }
}

} // namespace voxelsplit
} // namespace KUtils
