/*
 * Divides the strands of one hair voxel into ranges and builds a voxel for a range on request.
 * subdivideVoxel validates the channels, turns the strand counts into vertex offsets in
 * firstVertex, and lets split arrange the strand indices in order. No hair data is copied at that
 * stage: a piece is a first and last position in order, and getVoxel gathers its strands later.
 * Both pieceBox and getVoxel read order, firstVertex and the source channels, so these must stay
 * intact until the last piece has been built; freeOrder ends that period.
 */
#include "meshfile/hair_voxel_subdivider.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace KUtils {

namespace {

// Does no checking: callers rely on subdivideVoxel having accepted only channels with data and
// 12-byte elements.
const Vector &pointAt(const MeshChannel *c, int64_t i) { return static_cast<const Vector *>(c->data)[i]; }

} // namespace

HairVoxelSubdivider::HairVoxelSubdivider(ProgressCallback *progressCallback) : VoxelSplitter(progressCallback) {}

HairVoxelSubdivider::~HairVoxelSubdivider() = default;

void HairVoxelSubdivider::subdivideVoxel(MeshVoxel *voxel, int segmentLimit) {
  if (!start(voxel, segmentLimit)) return;
  vertexChannel = voxel->getChannel(CH_HAIR_VERTICES);
  strandChannel = voxel->getChannel(CH_HAIR_STRANDS);
  widthChannel = voxel->getChannel(CH_HAIR_WIDTHS);
  velocityChannel = voxel->getChannel(CH_HAIR_VELOCITIES);
  widthScale = hasMotion ? voxelsplit::widthScale(transform0, transform1) : 1.0f;
  // Without a strand channel the voxel is skipped silently, whereas one with strands but unusable
  // vertices reaches the warning below.
  if (!strandChannel) return;
  const bool usable = vertexChannel && vertexChannel->data && vertexChannel->elementSize == 12 && strandChannel->data &&
                      strandChannel->elementSize == 4;
  const int n = int(strandChannel->numElements);
  // The strand counts must cover the hair vertices exactly, or a strand would be read
  // outside the vertex array.
  int64_t total = 0;
  bool counts = usable;
  if (usable) {
    // Running sums give each strand its first vertex: counts 4, 3 and 5 give offsets 0, 4 and 7,
    // and the total of 12 must equal the vertex count. The sum is 64-bit so that large counts
    // cannot wrap around to a matching total. A negative count ends the loop and rejects the
    // voxel.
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
  // Only the cached pointer is dropped, which affects pieceBox; getVoxel goes through the source
  // channels and checks their lengths itself. Surplus elements are accepted.
  if (widthChannel && (!widthChannel->data || widthChannel->elementSize != 4 || widthChannel->numElements < nv))
    widthChannel = nullptr;
  if (velocityChannel &&
      (!velocityChannel->data || velocityChannel->elementSize != 12 || velocityChannel->numElements < nv))
    velocityChannel = nullptr;
  startOrder(size_t(n));
  split(n);
}

// The first vertex alone stands for the strand, matching the box that split collects, so a strand
// is never divided however far it reaches.
float HairVoxelSubdivider::key(int strand, int axis) const {
  // A strand without vertices has no position; it goes with the second half.
  if (strandCount(strand) <= 0) return std::numeric_limits<float>::quiet_NaN();
  return pointAt(vertexChannel, firstVertex[size_t(strand)])[axis];
}

void HairVoxelSubdivider::split(int n) {
  if (!vertexChannel || !strandChannel) return;
  splitOrder(
      0, n - 1, 0,
      [&](int first, int last, Box &box) {
        // A strand of n vertices has n - 1 segments, so strands of 5, 4 and 4 vertices count as 10
        // and just fit a limit of 10. The box holds first vertices only and is not the bounds of
        // the piece, which come from pieceBox.
        int64_t segments = 0;
        for (int k = first; k <= last; ++k) {
          const int s = order[size_t(k)];
          if (strandCount(s) > 0) {
            box += pointAt(vertexChannel, firstVertex[size_t(s)]);
            segments += strandCount(s) - 1;
          }
        }
        return segments <= limit;
      },
      [&](int32_t strand, int axis) { return key(strand, axis); },
      [&](int first, int last) {
        // Past the depth limit the range is cut into runs of whole strands that keep to
        // the limit (a single longer strand stays one piece).
        while (first <= last) {
          // With a limit of 10, strands of 4, 5, 3, 12 and 2 segments become the pieces 4+5, 3, 12
          // and 2. The clamp to 0 keeps an empty strand from counting as -1 and making room for an
          // extra segment.
          int end = first;
          int64_t run = std::max(strandCount(order[size_t(first)]) - 1, 0);
          while (end < last && run + std::max(strandCount(order[size_t(end + 1)]) - 1, 0) <= limit)
            run += std::max(strandCount(order[size_t(++end)]) - 1, 0);
          addPiece(first, end);
          first = end + 1;
        }
      });
}

Box HairVoxelSubdivider::pieceBox(int first, int last) const {
  Box box(0);
  float maxWidth = 0.0f;
  const bool moved = hasMotion && !voxelsplit::sameTransform(transform0, transform1);
  for (int k = first; k <= last; ++k) {
    const int s = order[size_t(k)];
    const int64_t start = firstVertex[size_t(s)];
    for (int64_t v = start; v < start + strandCount(s); ++v) {
      addMovingPoint(box, pointAt(vertexChannel, v), velocityChannel ? &pointAt(velocityChannel, v) : nullptr, moved);
      if (widthChannel) maxWidth = std::max(maxWidth, static_cast<const float *>(widthChannel->data)[v]);
    }
  }
  const float grow = maxWidth * widthScale;
  box.pmin -= Vector(grow, grow, grow);
  box.pmax += Vector(grow, grow, grow);
  return box;
}

MeshVoxel *HairVoxelSubdivider::getVoxel(int i, uint64_t *) {
  MeshVoxel *v = startPiece(i, CHANNEL_PER_STRAND);
  if (!v) return nullptr;
  const int first = pieces[i].first;
  const int count = pieces[i].last - pieces[i].first + 1;
  for (int c = 0; c < source->numChannels; ++c) {
    const MeshChannel &st = source->channels[c];
    // The strand counts, whether they carry the strand flag or (as previews store them)
    // the index flag: either way the pieces keep their strands.
    if (&st != strandChannel) continue;
    // The per-vertex channels are laid out by these counts, so they are filled only after the
    // counts have been gathered.
    if (!voxelsplit::gatherElements(v->channels[c], st, order.data(), first, count)) continue;
    int64_t total = 0;
    for (int k = 0; k < count; ++k) total += strandCount(order[size_t(first + k)]);
    for (int d = 0; d < source->numChannels; ++d) {
      const MeshChannel &s = source->channels[d];
      // Per-vertex channels are found by their dependency on the strand channel, so widths,
      // velocities and other such data follow the strands without being named here.
      if (!(s.flags & CHANNEL_PER_VERTEX) || s.depId != st.id || d == c) continue;
      MeshChannel &dst = v->channels[d];
      dst.freeData();
      dst.numElements = uint32_t(total);
      // A source channel shorter than the hair vertices could be read past its end, so the piece
      // gets it empty.
      if (!s.data || s.numElements < vertexChannel->numElements || !dst.allocData()) {
        dst.freeData();
        dst.numElements = 0;
        continue;
      }
      const size_t size = s.elementSize;
      char *out = static_cast<char *>(dst.data);
      // With counts 4, 3, 5 and a piece holding strands 2 and 0, vertices 7 to 11 are copied first
      // and then 0 to 3, nine in all. The gathered counts have the same order, so they still
      // describe the vertices.
      for (int k = 0; k < count; ++k) {
        const int strand = order[size_t(first + k)];
        const size_t bytes = size * size_t(strandCount(strand));
        memcpy(out, static_cast<const char *>(s.data) + size * size_t(firstVertex[size_t(strand)]), bytes);
        out += bytes;
      }
    }
  }
  return finishPiece(v, i);
}

void HairVoxelSubdivider::freeOrder() {
  order.clear();
  // Clearing alone keeps the capacity; this asks for the memory back.
  order.shrink_to_fit();
  firstVertex.clear();
  firstVertex.shrink_to_fit();
}

} // namespace KUtils
