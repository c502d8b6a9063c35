// Hair and particle sample records of a voxel: what the voxel context builds render
// geometry from.

#include "meshfile/voxel_samples.h"

#include <algorithm>
#include <cmath>

#include "meshfile/mesh_voxel.h"
#include "meshfile/mesh_voxel_private.h"

namespace KUtils {

// The sum before each strand is stored before its own count is added, so counts 3, 2, 4 give
// offsets 0, 3, 5. The sum runs in 64 bits and is narrowed only when stored.
void HairStrandsData::computeOffsets() {
  const int n = vertexCounts.size;
  firstVertices.allocate(n);
  int64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    firstVertices[i] = int32_t(sum);
    sum += vertexCounts[i];
  }
}

// Takes positions from the sample but counts and widths from its strands record, so both must be
// filled first. Without a strands record the tangents stay as they were.
void HairSample::computeTangents() {
  if (!strands) return;
  const int numVertices = positions.size;
  tangents.allocate(numVertices);
  const RefArray<int32_t> &counts = strands->vertexCounts;
  const RefArray<float> &widths = strands->widths;
  int first = 0;
  for (int s = 0; s < counts.size && first < numVertices; ++s) {
    // Clips a strand that would run past the positions. A negative count gives a negative n: the
    // vertex loop is skipped, and the max below keeps first from moving backwards.
    const int n = std::min(counts[s], numVertices - first);
    const Vector *p = positions.data + first;
    Vector *t = tangents.data + first;
    for (int i = 0; i < n; ++i) {
      Vector d;
      // Interior vertices take the difference of their two neighbours, the ends that of their only
      // neighbour. Along x, points 0, 1, 3 give 1, 3, 2; the differing lengths do not matter,
      // since the vector is normalised next.
      if (n >= 2) d = i == 0 ? p[1] - p[0] : (i == n - 1 ? p[n - 1] - p[n - 2] : p[i + 1] - p[i - 1]);
      const float len = length(d);
      const float largest = std::max({std::fabs(d.x), std::fabs(d.y), std::fabs(d.z)});
      // Both tests fail for a zero or NaN length, so the division is reached only with a usable
      // one. The first also catches a length that underflowed while a component of d did not.
      d = 1e18f * len > largest && len > 0.0f ? d * (1.0f / len) : Vector();
      // A missing width counts as 0 and is then raised to 1e-6, so the tangent still carries the
      // strand's direction. Direction (0, 0, 1) with width 0.02 gives (0, 0, 0.02).
      const float width = first + i < widths.size ? widths[first + i] : 0.0f;
      t[i] = d * std::max(1e-6f, width);
    }
    first += std::max(n, 0);
  }
}

namespace {

// The cast checks nothing: callers must have compared the channel's elementSize with T. A null
// channel becomes an empty array.
template <typename T> RefArray<T> wrap(const MeshChannel *c) {
  return c ? RefArray<T>::borrow(static_cast<T *>(c->data), int(c->numElements)) : RefArray<T>();
}

// The channel when it holds one element of the given size per element of another.
const MeshChannel *matching(const MeshVoxel &voxel, int id, uint32_t elementSize, uint32_t count) {
  const MeshChannel *c = voxel.getChannel(id);
  return c && c->data && c->elementSize == elementSize && c->numElements == count ? c : nullptr;
}

// The shared map channel is tried only when the voxel has no channel of its own here. An own
// channel with no data or another element size gives null, not the fallback.
const MeshChannel *coordinatesOf(const MeshVoxel &voxel, int own) {
  const MeshChannel *c = voxel.getChannel(own);
  if (!c) c = voxel.getMapChannel(-1, 0);
  return c && c->data && c->elementSize == 12 ? c : nullptr;
}

// Without velocities the channel's own data is wrapped; with them a new array is filled. Position
// 1 with velocity 4 at time 0.5 gives 3. The velocities must have as many elements as the
// positions, which callers ensure through matching.
RefArray<Vector> moved(const MeshChannel *positions, const MeshChannel *velocities, float time) {
  if (!velocities) return wrap<Vector>(positions);
  RefArray<Vector> out;
  const int n = int(positions->numElements);
  out.allocate(n);
  const Vector *p = static_cast<const Vector *>(positions->data);
  const Vector *v = static_cast<const Vector *>(velocities->data);
  for (int i = 0; i < n; ++i) out[i] = p[i] + v[i] * time;
  return out;
}

// Strand counts must be non-negative and add up to the hair vertices; widths, when
// given, one per vertex.
bool hairChannels(const MeshVoxel &voxel, const MeshChannel *&vertices, const MeshChannel *&counts,
                  const MeshChannel *&widths) {
  vertices = voxel.getChannel(CH_HAIR_VERTICES);
  counts = voxel.getChannel(CH_HAIR_STRANDS);
  widths = voxel.getChannel(CH_HAIR_WIDTHS);
  if (!vertices || !counts || !vertices->data || vertices->elementSize != 12 || counts->elementSize != 4 ||
      (counts->numElements && !counts->data))
    return false;
  // Summed in 64 bits so that large counts cannot wrap round to the right total.
  int64_t total = 0;
  const int32_t *c = static_cast<const int32_t *>(counts->data);
  for (uint32_t i = 0; i < counts->numElements; ++i) {
    // The total alone would not do: counts 5, -2, 3 add up to 6 vertices, yet their offsets would
    // step backwards.
    if (c[i] < 0) return false;
    total += c[i];
  }
  if (total != int64_t(vertices->numElements)) return false;
  // Unusable widths are dropped rather than refusing the hair; computeTangents then falls back to
  // its minimum width.
  if (widths && !(widths->elementSize == 4 && widths->numElements == vertices->numElements && widths->data))
    widths = nullptr;
  return true;
}

// Fills the strands record before the sample, because computeOffsets reads the counts and
// computeTangents reads the positions, counts and widths set here. s.strands must not be null.
// With share given, the widths come from that record instead of the channel.
void fillHair(HairSample &s, const MeshChannel *vertices, const MeshChannel *counts, const MeshChannel *widths,
              const MeshChannel *coordinates, const MeshChannel *velocities, float time, const HairStrandsData *share) {
  HairStrandsData &d = *s.strands;
  d.time = time;
  d.positions = moved(vertices, velocities, time);
  d.coordinates = wrap<Vector>(coordinates);
  d.vertexCounts = wrap<int32_t>(counts);
  d.widths = share ? share->widths : wrap<float>(widths);
  d.computeOffsets();
  s.time = time;
  s.positions = d.positions;
  s.computeTangents();
}

bool particleChannels(const MeshVoxel &voxel, const MeshChannel *&positions, const MeshChannel *&widths) {
  positions = voxel.getChannel(CH_PARTICLE_POSITIONS);
  if (!positions || !positions->data || positions->elementSize != 12) return false;
  // Unlike hair, particles need one width each: without a matching channel they are refused,
  // unless there are no positions at all.
  widths = matching(voxel, CH_PARTICLE_WIDTHS, 4, positions->numElements);
  return widths != nullptr || positions->numElements == 0;
}

void fillParticles(ParticleSample &s, const MeshVoxel &voxel, const MeshChannel *positions, const MeshChannel *widths,
                   const MeshChannel *velocities, float time) {
  s.time = time;
  s.primitiveKind = voxel.tag;
  s.centres = moved(positions, velocities, time);
  s.radii = wrap<float>(widths);
  s.coordinates = wrap<Vector>(coordinatesOf(voxel, CH_PARTICLE_DATA));
}

} // namespace

// Returns 0 before either sample is touched. Sample a must be filled first, as b takes its widths
// from a's strands. Velocities that do not match the vertices one to one are ignored, which leaves
// both samples at the same positions.
int MeshVoxel::getHairSamples(HairSample &a, HairSample &b, float timeA, float timeB) {
  const MeshChannel *vertices, *counts, *widths;
  if (!a.strands || !b.strands || !hairChannels(*this, vertices, counts, widths)) return 0;
  const MeshChannel *velocities = matching(*this, CH_HAIR_VELOCITIES, 12, vertices->numElements);
  const MeshChannel *coordinates = coordinatesOf(*this, CH_HAIR_DATA);
  fillHair(a, vertices, counts, widths, coordinates, velocities, timeA, nullptr);
  fillHair(b, vertices, counts, widths, coordinates, velocities, timeB, a.strands);
  return 1;
}

// Passes no velocities, so the sample holds the stored positions at time 0.
int MeshVoxel::getHairSample(HairSample &s) {
  const MeshChannel *vertices, *counts, *widths;
  if (!s.strands || !hairChannels(*this, vertices, counts, widths)) return 0;
  fillHair(s, vertices, counts, widths, coordinatesOf(*this, CH_HAIR_DATA), nullptr, 0.0f, nullptr);
  return 1;
}

// Both samples wrap the same widths and coordinates; only the time and the centres can differ.
int MeshVoxel::getParticleSamples(ParticleSample &a, ParticleSample &b, float timeA, float timeB) {
  const MeshChannel *positions, *widths;
  if (!particleChannels(*this, positions, widths)) return 0;
  const MeshChannel *velocities = matching(*this, CH_PARTICLE_VELOCITIES, 12, positions->numElements);
  fillParticles(a, *this, positions, widths, velocities, timeA);
  fillParticles(b, *this, positions, widths, velocities, timeB);
  return 1;
}

int MeshVoxel::getParticleSample(ParticleSample &s) {
  const MeshChannel *positions, *widths;
  if (!particleChannels(*this, positions, widths)) return 0;
  fillParticles(s, *this, positions, widths, nullptr, 0.0f);
  return 1;
}

const int32_t *MeshVoxel::getHairFirstVertices() const { return priv->strands[0].firstVertices.data; }

// Sample 1 falls back to sample 0 when it has no positions of its own; an index other than 0 or 1
// gives null.
const Vector *MeshVoxel::getHairPositions(int sample) const {
  if (sample == 1 && priv->hairSamples[1].positions.data) return priv->hairSamples[1].positions.data;
  return sample == 0 || sample == 1 ? priv->hairSamples[0].positions.data : nullptr;
}

// The fallback is decided by the tangent array alone, independently of the positions.
const Vector *MeshVoxel::getHairTangents(int sample) const {
  if (sample == 1 && priv->hairSamples[1].tangents.data) return priv->hairSamples[1].tangents.data;
  return sample == 0 || sample == 1 ? priv->hairSamples[0].tangents.data : nullptr;
}

} // namespace KUtils
