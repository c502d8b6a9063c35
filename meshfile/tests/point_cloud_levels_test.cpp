// Point-cloud levels: the level count from the point size, the disks of the octree cells,
// clipping at cell faces, ties, the channels a voxel gets (maps, normals, materials).

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_voxel.h"
#include "meshfile/point_cloud_levels.h"

namespace {

using KUtils::Box;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;
using KUtils::PointCloudDisk;
using KUtils::Vector;

template <typename T>
void addChannel(MeshVoxel &v, uint16_t id, uint16_t dep, uint32_t flags, const std::vector<T> &data,
                uint32_t esize = 12) {
  MeshChannel *c = v.addChannel();
  ASSERT_TRUE(c->init(esize, uint32_t(data.size() * sizeof(T) / esize), id, dep, flags, true));
  if (!data.empty()) memcpy(c->data, data.data(), data.size() * sizeof(T));
}

// The unit cube as 12 triangles.
void unitCube(MeshVoxel &v) {
  std::vector<float> p;
  for (int i = 0; i < 8; ++i) p.insert(p.end(), {float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
  const std::vector<int32_t> t = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                  2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
  addChannel(v, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, p);
  addChannel(v, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, t);
}

// Disk i of a level channel, which stores 32 bytes per disk.
PointCloudDisk diskAt(const MeshChannel *c, uint32_t i) {
  PointCloudDisk d{};
  memcpy(&d, static_cast<const char *>(c->data) + 32 * size_t(i), 32);
  return d;
}

template <typename T> const T *data(const MeshVoxel &v, int id) {
  const MeshChannel *c = v.getChannel(id);
  return c ? static_cast<const T *>(c->data) : nullptr;
}

TEST(PointCloudLevels, LevelCountsFromThePointSize) {
  const struct {
    float pointSize;
    int levels;
  } cases[] = {{1.0f, 3}, {2.5f, 1}, {1e-6f, 8}, {0.6f, 3}, {0.5f, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pointSize);
    MeshVoxel v;
    unitCube(v);
    ASSERT_EQ(v.buildPointCloud(c.pointSize), 1);
    EXPECT_EQ(v.getPointCloudLevelCount(), c.levels);
    EXPECT_EQ(v.getPointCloudLevelSize(c.levels - 1), 1); // the root disk
    const MeshChannel *table = v.getChannel(KUtils::CH_POINT_CLOUD_LEVELS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->numElements, uint32_t(c.levels));
    const auto *levels = static_cast<const KUtils::PointCloudLevel *>(table->data);
    // The cube of side 2 around the unit cube, the same for every level.
    EXPECT_EQ(levels[0].cube.pmin.x, -0.5f);
    EXPECT_EQ(levels[0].cube.pmax.z, 1.5f);
    const PointCloudDisk root = diskAt(v.getChannel(KUtils::CH_POINT_CLOUD_DISKS + c.levels - 1), 0);
    EXPECT_FLOAT_EQ(root.radius, 2.0f * 0.8660254f);
    EXPECT_FLOAT_EQ(levels[c.levels - 1].smallestArea, 3.141592f * root.radius * root.radius);
    for (int l = 0; l < c.levels; ++l) {
      const MeshChannel *disks = v.getChannel(KUtils::CH_POINT_CLOUD_DISKS + l);
      ASSERT_NE(disks, nullptr);
      EXPECT_EQ(int(disks->numElements), v.getPointCloudLevelSize(l));
      const float radius = 2.0f / float(1 << (c.levels - 1 - l)) * 0.8660254f;
      for (uint32_t i = 0; i < disks->numElements; ++i) {
        const PointCloudDisk d = diskAt(disks, i);
        EXPECT_FLOAT_EQ(d.radius, radius);
        EXPECT_NEAR(std::fabs(d.normal.x) + std::fabs(d.normal.y) + std::fabs(d.normal.z), 1.0f, 1e-6);
      }
    }
  }
}

TEST(PointCloudLevels, ClippingTiesAndEmptyVoxels) {
  std::vector<Vector> corners;
  // A triangle lying in the plane x = 1 touches the cells on both sides of it.
  const Vector a(1, 0, 0), b(1, 1, 0), c(1, 0, 1);
  KUtils::clipTriangleToBox(a, b, c, Box(Vector(0, 0, 0), Vector(1, 1, 1)), corners);
  EXPECT_GE(corners.size(), 3u);
  KUtils::clipTriangleToBox(a, b, c, Box(Vector(1, 0, 0), Vector(2, 1, 1)), corners);
  EXPECT_GE(corners.size(), 3u);
  KUtils::clipTriangleToBox(a, b, c, Box(Vector(1.5f, 0, 0), Vector(2, 1, 1)), corners);
  EXPECT_TRUE(corners.empty());

  // Two triangles of equal area: the later one in the face list gives the root disk.
  MeshVoxel v;
  addChannel(v, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX,
             std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1});
  addChannel(v, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, std::vector<int32_t>{0, 1, 2, 3, 4, 5});
  v.buildPointCloud(10.0f);
  ASSERT_EQ(v.getPointCloudLevelCount(), 1);
  EXPECT_EQ(diskAt(v.getChannel(KUtils::CH_POINT_CLOUD_DISKS), 0).face, 1);

  // No triangles: one level without disks, its area the largest float.
  MeshVoxel empty;
  empty.buildPointCloud(1.0f);
  EXPECT_EQ(empty.getPointCloudLevelCount(), 1);
  EXPECT_EQ(empty.getChannel(KUtils::CH_POINT_CLOUD_DISKS)->numElements, 0u);
  EXPECT_EQ(data<KUtils::PointCloudLevel>(empty, KUtils::CH_POINT_CLOUD_LEVELS)->smallestArea, FLT_MAX);
}

TEST(PointCloudLevels, MapRecordsNormalsAndMaterials) {
  MeshVoxel v;
  // One triangle with a UV channel 1002 over its own faces, normals and face info; and a
  // degenerate triangle whose map record must stay zero.
  addChannel(v, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX,
             std::vector<float>{0, 0, 0, 2, 0, 0, 0, 2, 0, 5, 5, 5});
  addChannel(v, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, std::vector<int32_t>{0, 1, 2, 3, 3, 3});
  addChannel(v, 1002, 2002, KUtils::CHANNEL_PER_VERTEX,
             std::vector<float>{0.1f, 0.2f, 0, 0.9f, 0.2f, 0, 0.1f, 0.7f, 0});
  addChannel(v, 2002, 0, KUtils::CHANNEL_INDEX, std::vector<int32_t>{0, 1, 2, 0, 0, 0});
  addChannel(v, KUtils::CH_NORMALS, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX,
             std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
  addChannel(v, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO, std::vector<int32_t>{0, 7, 4, 0, 7, 9});
  v.buildPointCloud(1.0f);
  const int n = v.getPointCloudLevelCount();
  ASSERT_GT(n, 1);
  // Map channels 1000 and 1001 are absent: their record channels are empty.
  for (int l = 0; l < n; ++l) {
    const MeshChannel *absent = v.getChannel(KUtils::CH_POINT_CLOUD_MAPS + l * 3);
    ASSERT_NE(absent, nullptr);
    EXPECT_EQ(absent->elementSize, 0u);
    EXPECT_EQ(absent->numElements, 0u);
    EXPECT_EQ(v.getChannel(KUtils::CH_POINT_CLOUD_MAPS + l * 3 + 1)->numElements, 0u);
    const MeshChannel *maps = v.getChannel(KUtils::CH_POINT_CLOUD_MAPS + l * 3 + 2);
    const MeshChannel *disks = v.getChannel(KUtils::CH_POINT_CLOUD_DISKS + l);
    ASSERT_EQ(maps->numElements, disks->numElements);
    for (uint32_t i = 0; i < disks->numElements; ++i) {
      const PointCloudDisk d = diskAt(disks, i);
      const float *m = static_cast<const float *>(maps->data) + 12 * i;
      const int32_t material = data<int32_t>(v, KUtils::CH_POINT_CLOUD_MATERIALS + l)[i];
      const Vector shading = data<Vector>(v, KUtils::CH_POINT_CLOUD_NORMALS + l)[i];
      if (d.face == 1) {
        for (int k = 0; k < 12; ++k) EXPECT_EQ(m[k], 0.0f);
        EXPECT_EQ(material, 9);
        continue;
      }
      EXPECT_EQ(material, 4);
      EXPECT_NEAR(shading.z, 1.0f, 1e-5);
      // The record maps the triangle's corners onto their UVs.
      const float corner[3][3] = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}};
      const float uv[3][2] = {{0.1f, 0.2f}, {0.9f, 0.2f}, {0.1f, 0.7f}};
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 2; ++k) {
          const float got = m[k] * corner[c][0] + m[3 + k] * corner[c][1] + m[6 + k] * corner[c][2] + m[9 + k];
          EXPECT_NEAR(got, uv[c][k], 1e-5) << "level " << l << " corner " << c;
        }
    }
  }
}

} // namespace
