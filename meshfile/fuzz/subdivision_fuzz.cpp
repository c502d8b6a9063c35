// Hostile mesh voxels through subdivision: the topology will come from Alembic files, so
// faces, hidden-edge bits, creases, corners, map channels and velocities are all taken
// from the input, unchecked, and subdivided at levels 1 and 2 with every map-border mode.
// The only acceptable outcomes are a refined voxel or an untouched one.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshfile/subdivision_params.h"
#include "utils/thread_manager.h"

using namespace KUtils;

namespace {

class Input {
public:
  // The input is borrowed, not copied, so the bytes must outlive this object.
  Input(const uint8_t *d, size_t n) : data(d), size(n) {}
  // Once the input is used up every read gives 0, so even an empty input builds a complete voxel.
  // The reading loops end because their counts are bounded, not because the data runs out.
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // Small numbers mostly, now and then an out-of-range or negative one.
  int32_t index(int limit) {
    // The modulus is limit + 2, so the two values just past the end can occur: with limit 8, byte
    // 25 gives the valid index 5 and byte 9 gives 9, which is out of range. Byte 255 takes a
    // second byte and gives -1 to -256. With limit 0 the byte itself is the index.
    const uint8_t b = byte();
    if (b == 0xff) return -1 - byte();
    return limit > 0 ? int32_t(b % (limit + 2)) : int32_t(b);
  }
  // Covers -8 to 7.9375 in steps of 1/16, so repeated coordinates and degenerate faces come up
  // easily.
  float value() { return float(int(byte()) - 128) / 16.0f; }

private:
  const uint8_t *data;
  size_t size;
  size_t at = 0;
};

// With a count of 0 nothing is allocated and the channel keeps a null data pointer, so empty
// channels are tested in that form too.
void add(MeshVoxel &v, uint16_t id, uint16_t dep, uint32_t flags, uint32_t elementSize, const void *data,
         uint32_t count) {
  MeshChannel *c = v.addChannel();
  c->init(elementSize, count, id, dep, flags, count > 0);
  if (count > 0) memcpy(c->data, data, size_t(elementSize) * count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Created once and shared by all runs in the process; each run builds its own voxel.
  static ThreadManager *threads = newThreadManager();
  Input in(data, size);
  const int numVertices = in.byte() % 40;
  const int numFaces = in.byte() % 48;
  // Bits 0 to 3 switch optional channels on and bits 4 and 5 give the number of maps. Bits 5 to 7
  // also make velocities, crease pairs and face info disagree with their expected lengths, so bit
  // 5 has two uses.
  const uint8_t options = in.byte();

  MeshVoxel v;
  std::vector<float> points(size_t(numVertices) * 3);
  for (float &p : points) p = in.value();
  add(v, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, points.data(), uint32_t(numVertices));
  std::vector<int32_t> faces(size_t(numFaces) * 3), info(size_t(numFaces) * 3);
  for (int t = 0; t < numFaces; ++t) {
    for (int c = 0; c < 3; ++c) faces[size_t(t) * 3 + size_t(c)] = in.index(numVertices);
    const uint8_t bits = in.byte();
    // The first of the three integers stays 0. Byte 30, for example, stores 30 & 7 = 6 in the
    // second and 30 >> 3 = 3 in the third.
    info[size_t(t) * 3 + 1] = bits & 7;
    info[size_t(t) * 3 + 2] = bits >> 3;
  }
  add(v, CH_FACES, 0, CHANNEL_INDEX, 12, faces.data(), uint32_t(numFaces));
  if (options & 1)
    add(v, CH_FACE_INFO, 0, CHANNEL_FACE_INFO, 12, info.data(), uint32_t(std::max(numFaces - (options >> 7), 0)));
  if (options & 2) {
    const int n = in.byte() % 8;
    // Bit 6 adds an unpaired index: n = 3 then gives 7 indices for 3 weights.
    std::vector<int32_t> pairs(size_t(2 * n + (options >> 6 & 1)));
    for (int32_t &p : pairs) p = in.index(numVertices);
    std::vector<float> weights(static_cast<size_t>(n));
    for (float &w : weights) w = in.value();
    add(v, CH_CREASE_EDGES, 0, 0, 4, pairs.data(), uint32_t(pairs.size()));
    add(v, CH_CREASE_VALUES, 0, 0, 4, weights.data(), uint32_t(weights.size()));
  }
  if (options & 4) {
    const int n = in.byte() % 6;
    std::vector<int32_t> corners(static_cast<size_t>(n));
    std::vector<float> weights(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      corners[size_t(i)] = in.index(numVertices);
      weights[size_t(i)] = in.value();
    }
    add(v, CH_CORNER_VERTICES, 0, 0, 4, corners.data(), uint32_t(n));
    add(v, CH_CORNER_VALUES, 0, 0, 4, weights.data(), uint32_t(n));
  }
  if (options & 8) {
    std::vector<float> velocities(size_t(numVertices) * 3);
    for (float &x : velocities) x = in.value();
    add(v, CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX, 12, velocities.data(),
        uint32_t(std::max(numVertices - (options >> 5 & 1), 0)));
  }
  const int maps = (options >> 4) & 3;
  for (int m = 0; m < maps; ++m) {
    // Drawn independently of numVertices, so a map that shares the mesh faces can have fewer
    // vertices than those faces refer to.
    const int mapVertices = in.byte() % 40;
    std::vector<float> uv(size_t(mapVertices) * 3);
    for (float &x : uv) x = in.value();
    const bool own = in.byte() & 1;
    add(v, uint16_t(CH_MAP_CHANNEL + m), own ? uint16_t(CH_MAP_FACES + m) : uint16_t(CH_FACES), CHANNEL_PER_VERTEX, 12,
        uv.data(), uint32_t(mapVertices));
    if (own) {
      // May be one face short of the mesh. With no mesh faces it can become -1, which the next
      // line turns into an empty list.
      const int mapFaces = numFaces - (in.byte() & 1);
      std::vector<int32_t> mf(size_t(mapFaces > 0 ? mapFaces : 0) * 3);
      for (int32_t &i : mf) i = in.index(mapVertices);
      add(v, uint16_t(CH_MAP_FACES + m), 0, CHANNEL_INDEX, 12, mf.data(), uint32_t(mf.size() / 3));
    }
  }
  if (in.byte() & 1) {
    const int n = in.byte() % 4;
    std::vector<int32_t> starts(static_cast<size_t>(n));
    // Starts are neither sorted nor made distinct, and they can be negative.
    for (int32_t &s : starts) s = in.index(numVertices);
    add(v, CH_POLYGON_STARTS, 0, 0, 4, starts.data(), uint32_t(n));
  }

  SubdivisionParams params;
  params.level = 1 + (in.byte() & 1);
  params.scheme = in.byte() & 1;
  params.mapBordersMode = in.byte() % 3;
  params.preserveGeomBorders = in.byte() & 1;
  params.subdivideUVs = in.byte() & 1;
  if (v.subdivide(params, threads)) {
    // The refined voxel must hold together: faces index its vertices.
    const MeshChannel *vc = v.getChannel(CH_VERTICES), *fc = v.getChannel(CH_FACES);
    const int32_t *f = static_cast<const int32_t *>(fc->data);
    for (uint32_t i = 0; i < fc->numElements * 3; ++i)
      if (f[i] < 0 || uint32_t(f[i]) >= vc->numElements) __builtin_trap();
    // The refined voxel becomes the input of a second pass with the same scheme and border
    // settings. Its result is ignored; this pass looks only for crashes.
    params.level = 1;
    v.subdivide(params, threads);
  }
  return 0;
}
