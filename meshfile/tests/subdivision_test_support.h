#pragma once

// Meshes for the subdivision tests: polygons stored the way voxels store them (fans of
// triangles whose inner edges are hidden in the face-info records), and readers of the
// refined voxel.

#include <array>
#include <cstdint>
#include <vector>

#include "klmesh_test_support.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/mesh_voxel_mesh_info.h"
#include "meshfile/subdivision_params.h"

namespace subdivtest {

using Polygon = std::vector<int>;
using Point = std::array<float, 3>;

struct Fan {
  std::vector<int32_t> faces;
  std::vector<int32_t> info; // 12-byte records: smoothing group, edge bits, material ID
};

// Triangle j of the fan (v0, vj+1, vj+2) hides edge 0 unless it is the first triangle
// and edge 2 unless it is the last.
inline Fan fanTriangulate(const std::vector<Polygon> &polygons, const std::vector<int> &materials = {}) {
  Fan fan;
  for (size_t p = 0; p < polygons.size(); ++p) {
    const Polygon &poly = polygons[p];
    const int k = int(poly.size()) - 2;
    for (int j = 0; j < k; ++j) {
      fan.faces.insert(fan.faces.end(), {poly[0], poly[size_t(j) + 1], poly[size_t(j) + 2]});
      int bits = 2;
      if (j == 0) bits |= 1;
      if (j == k - 1) bits |= 4;
      fan.info.insert(fan.info.end(), {0, bits, materials.empty() ? 0 : materials[p]});
    }
  }
  return fan;
}

inline void addMesh(KUtils::MeshVoxel &voxel, const std::vector<Point> &points, const std::vector<Polygon> &polygons,
                    const std::vector<int> &materials = {}) {
  const Fan fan = fanTriangulate(polygons, materials);
  const uint32_t nf = uint32_t(fan.faces.size() / 3);
  klmeshtest::addChannel(voxel, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, 12,
                         uint32_t(points.size()), points.data());
  klmeshtest::addChannel(voxel, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, 12, nf, fan.faces.data());
  klmeshtest::addChannel(voxel, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO, 12, nf, fan.info.data());
}

// An n x n grid of unit quads in the z = 0 plane, vertices row by row.
inline std::vector<Point> gridPoints(int n) {
  std::vector<Point> points;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) points.push_back({float(x), float(y), 0.0f});
  return points;
}
inline std::vector<Polygon> gridQuads(int n) {
  std::vector<Polygon> quads;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int a = y * (n + 1) + x;
      quads.push_back({a, a + 1, a + n + 2, a + n + 1});
    }
  return quads;
}

// The cube of side 2 around the origin, faces outward.
inline std::vector<Point> cubePoints() {
  std::vector<Point> p;
  for (int i = 0; i < 8; ++i) p.push_back({i & 1 ? 1.0f : -1.0f, i & 2 ? 1.0f : -1.0f, i & 4 ? 1.0f : -1.0f});
  return p;
}
inline std::vector<Polygon> cubeQuads() {
  return {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
}

template <typename T> std::vector<T> channelValues(const KUtils::MeshVoxel &voxel, int id) {
  const KUtils::MeshChannel *c = voxel.getChannel(id);
  if (!c || !c->data) return {};
  const T *d = static_cast<const T *>(c->data);
  return std::vector<T>(d, d + size_t(c->elementSize) * c->numElements / sizeof(T));
}

inline std::vector<Point> points(const KUtils::MeshVoxel &voxel, int id = KUtils::CH_VERTICES) {
  std::vector<float> f = channelValues<float>(voxel, id);
  std::vector<Point> out;
  for (size_t i = 0; i + 2 < f.size(); i += 3) out.push_back({f[i], f[i + 1], f[i + 2]});
  return out;
}

inline KUtils::SubdivisionParams params(int level, int scheme = 0) {
  KUtils::SubdivisionParams p;
  p.level = level;
  p.scheme = scheme;
  return p;
}

} // namespace subdivtest
