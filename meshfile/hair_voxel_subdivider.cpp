#include "meshfile/hair_voxel_subdivider.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KUtils {

using voxelsplit::transformPoint;

namespace {

const Vector &pointAt(const MeshChannel *c, int64_t i) { return static_cast<const Vector *>(c->data)[i]; }

}  // namespace

HairVoxelSubdivider::HairVoxelSubdivider(ProgressCallback *progressCallback) : progress(progressCallback) {}

HairVoxelSubdivider::~HairVoxelSubdivider() = default;

void HairVoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int segmentLimit) {
  source = voxel;
  limit = segmentLimit > 0 ? segmentLimit : 1;
  placed = 0;
  if (!voxel)
    return;
  vertexChannel = voxel->getChannel(CH_HAIR_VERTICES);
  strandChannel = voxel->getChannel(CH_HAIR_STRANDS);
  widthChannel = voxel->getChannel(CH_HAIR_WIDTHS);
  velocityChannel = voxel->getChannel(CH_HAIR_VELOCITIES);
  hasMotion = voxel->getTransformAt(transform0, 0.0f) && voxel->getTransformAt(transform1, 1.0f) ? 1 : 0;
  widthScale = hasMotion ? voxelsplit::widthScale(transform0, transform1) : 1.0f;
  if (!strandChannel)
    return;
  const bool usable = vertexChannel && vertexChannel->data && vertexChannel->elementSize == 12 && strandChannel->data &&
                      strandChannel->elementSize == 4;
  const int n = int(strandChannel->numElements);
  // The strand counts must cover the hair vertices exactly, or a strand would be read
  // outside the vertex array.
  int64_t total = 0;
  bool counts = usable;
  if (usable) {
    firstVertex.resize(size_t(n));
    for (int s = 0; s < n && counts; ++s) {
      firstVertex[size_t(s)] = total;
      counts = strandCount(s) >= 0;
      total += strandCount(s);
    }
    counts = counts && total == int64_t(vertexChannel->numElements);
  }
  if (!counts) {
    firstVertex.clear();
    if (progress)
      progress->warning("Hair voxel %i is damaged (strand counts do not match its vertices); it is left out\n",
                        voxel->voxelIndex);
    return;
  }
  // Widths and velocities count only when every hair vertex has one; a voxel without
  // widths splits as if every width were 0.
  const uint32_t nv = vertexChannel->numElements;
  if (widthChannel && (!widthChannel->data || widthChannel->elementSize != 4 || widthChannel->numElements < nv))
    widthChannel = nullptr;
  if (velocityChannel &&
      (!velocityChannel->data || velocityChannel->elementSize != 12 || velocityChannel->numElements < nv))
    velocityChannel = nullptr;
  order.resize(size_t(n));
  for (int k = 0; k < n; ++k)
    order[size_t(k)] = k;
  if (progress)
    progress->setTotal(n);
  split(0, n - 1, 0);
}

float HairVoxelSubdivider::key(int strand, int axis) const {
  // A strand without vertices has no position; it goes with the second half.
  if (strandCount(strand) <= 0)
    return std::numeric_limits<float>::quiet_NaN();
  return pointAt(vertexChannel, firstVertex[size_t(strand)])[axis];
}

void HairVoxelSubdivider::split(int first, int last, int depth) {
  for (;;) {
    if (!vertexChannel || !strandChannel)
      return;
    Box box(0);
    int64_t segments = 0;
    for (int k = first; k <= last; ++k) {
      const int s = order[size_t(k)];
      if (strandCount(s) > 0) {
        box += pointAt(vertexChannel, firstVertex[size_t(s)]);
        segments += strandCount(s) - 1;
      }
    }
    if (first >= last || segments <= limit || depth > 50) {
      // Past the depth limit the range is cut into runs of whole strands that keep to
      // the limit (a single longer strand stays one piece).
      while (first <= last) {
        int end = first;
        int64_t run = std::max(strandCount(order[size_t(first)]) - 1, 0);
        while (end < last && run + std::max(strandCount(order[size_t(end + 1)]) - 1, 0) <= limit)
          run += std::max(strandCount(order[size_t(++end)]) - 1, 0);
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
      // Every strand fell on one side: the range is halved at the median key instead.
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

void HairVoxelSubdivider::addPiece(int first, int last) {
  const Box b = pieceBox(first, last);
  if (b.isEmpty())
    return;
  pieces.append(VoxelPiece(first, last, b));
  placed += last - first + 1;
  if (progress)
    progress->setProgress(placed);
}

Box HairVoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  float maxWidth = 0.0f;
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  for (int k = first; k <= last; ++k) {
    const int s = order[size_t(k)];
    const int64_t start = firstVertex[size_t(s)];
    for (int64_t v = start; v < start + strandCount(s); ++v) {
      const Vector &p = pointAt(vertexChannel, v);
      if (hasMotion) {
        box += transformPoint(transform0, p);
        if (velocityChannel)
          box += transformPoint(transform1, p + pointAt(velocityChannel, v));
        else if (moved)
          box += transformPoint(transform1, p);
      } else {
        box += p;
        if (velocityChannel)
          box += p + pointAt(velocityChannel, v);
      }
      if (widthChannel)
        maxWidth = std::max(maxWidth, static_cast<const float *>(widthChannel->data)[v]);
    }
  }
  const float grow = maxWidth * widthScale;
  box.pmin -= Vector(grow, grow, grow);
  box.pmax += Vector(grow, grow, grow);
  return box;
}

MeshVoxel *HairVoxelSubdivider::getVoxel(int i, uint64_t *) {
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
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &s = source->channels[c];
    MeshChannel &d = v->channels[c];
    if (s.flags & (CHANNEL_PLAIN | CHANNEL_MESH_SETS))
      voxelsplit::copyWhole(d, s);
    else if (s.flags & CHANNEL_PER_STRAND)
      voxelsplit::gatherElements(d, s, order.data(), first, count);
  }
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &st = source->channels[c];
    // The strand counts, whether they carry the strand flag or (as previews store them)
    // the index flag: either way the pieces keep their strands.
    if (&st != strandChannel)
      continue;
    if (!voxelsplit::gatherElements(v->channels[c], st, order.data(), first, count))
      continue;
    int64_t total = 0;
    for (int k = 0; k < count; ++k)
      total += strandCount(order[size_t(first + k)]);
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      if (!(s.flags & CHANNEL_PER_VERTEX) || s.depId != st.id || d == c)
        continue;
      MeshChannel &dst = v->channels[d];
      dst.freeData();
      dst.numElements = uint32_t(total);
      if (!s.data || s.numElements < vertexChannel->numElements || !dst.allocData()) {
        dst.freeData();
        dst.numElements = 0;
        continue;
      }
      const size_t size = s.elementSize;
      char *out = static_cast<char *>(dst.data);
      for (int k = 0; k < count; ++k) {
        const int strand = order[size_t(first + k)];
        const size_t bytes = size * size_t(strandCount(strand));
        memcpy(out, static_cast<const char *>(s.data) + size * size_t(firstVertex[size_t(strand)]), bytes);
        out += bytes;
      }
    }
  }
  voxelsplit::clearDataless(v);
  if (progress)
    progress->setProgress(i);
  return v;
}

void HairVoxelSubdivider::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (voxel)
    voxel->freeMem();
}

void HairVoxelSubdivider::freeOrder() {
  order.clear();
  order.shrink_to_fit();
  firstVertex.clear();
  firstVertex.shrink_to_fit();
}

}  // namespace KUtils
