// The mesh, hair and particle splitters: piece sizes, what each piece holds, boxes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "meshfile/hair_voxel_subdivider.h"
#include "meshfile/particle_voxel_subdivider.h"
#include "meshfile/tests/klmesh_test_support.h"
#include "meshfile/voxel_subdivider.h"

using namespace KUtils;
using klmeshtest::addChannel;

namespace {

using Corner = std::tuple<float, float, float>;
using Triangle = std::vector<Corner>;

// Cuts mesh, hair and particle voxels into pieces and checks that each piece keeps to its limit,
// that together they hold the source's elements, and that the boxes enclose them. The three
// splitters are driven alike: subdivideVoxel plans the pieces, getVoxel hands out one of them, and
// releaseVoxel gives it back before the next is fetched. Pieces renumber their vertices, so
// elements are compared by their data and not by index. The source has to stay alive until the
// last piece has been read.
Corner cornerOf(const MeshChannel *c, int i) {
  const float *p = c->as<float>() + 3 * i;
  return {p[0], p[1], p[2]};
}

// Triangles as corner positions, with the corner's velocity and uv appended, so that a
// renumbering mistake in any channel shows.
std::multiset<std::vector<Corner>> trianglesOf(MeshVoxel &v) {
  // A multiset, so that a triangle found in two pieces does not pass for one. Nine entries
  // describe the corners and a tenth the face info; the voxel must have all the channels read
  // here, as none is checked for null.
  std::multiset<std::vector<Corner>> out;
  MeshChannel *pos = v.getChannel(CH_VERTICES), *faces = v.getChannel(CH_FACES);
  MeshChannel *vel = v.getChannel(CH_VELOCITIES), *uv = v.getChannel(CH_MAP_CHANNEL);
  MeshChannel *uvFaces = v.getChannel(CH_MAP_FACES), *info = v.getChannel(CH_FACE_INFO);
  for (uint32_t f = 0; f < faces->numElements; ++f) {
    std::vector<Corner> t;
    for (int k = 0; k < 3; ++k) {
      const int i = faces->as<int>()[3 * f + k];
      t.push_back(cornerOf(pos, i));
      t.push_back(cornerOf(vel, i));
      t.push_back(cornerOf(uv, uvFaces->as<int>()[3 * f + k]));
    }
    const int *fi = info->as<int>() + 3 * f;
    t.push_back({float(fi[0]), float(fi[1]), float(fi[2])});
    out.insert(t);
  }
  return out;
}

// The bounds are inclusive, since the outermost vertices lie exactly on a tight box.
bool boxHolds(const Box &b, const Vector &p) {
  return p.x >= b.pmin.x && p.y >= b.pmin.y && p.z >= b.pmin.z && p.x <= b.pmax.x && p.y <= b.pmax.y && p.z <= b.pmax.z;
}

} // namespace

TEST(VoxelSubdivider, PiecesKeepToTheLimitAndHoldEveryTriangleOnce) {
  MeshVoxel source;
  klmeshtest::fillGridMesh(source, 10, 0.5f); // 200 triangles
  // Taken once before the splits: the same source serves all the limits, so splitting must not
  // change it.
  const auto all = trianglesOf(source);
  for (int limit : {200, 199, 64, 7, 1}) {
    SCOPED_TRACE(limit);
    VoxelSubdivider split(nullptr);
    split.subdivideVoxel(&source, limit);
    const int n = split.getNumVoxels();
    if (limit >= 200)
      EXPECT_EQ(n, 1);
    else
      EXPECT_GE(n, (200 + limit - 1) / limit);
    std::multiset<std::vector<Corner>> seen;
    for (int i = 0; i < n; ++i) {
      MeshVoxel *v = split.getVoxel(i, nullptr);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(split.getVoxelFlags(i), VOXEL_MESH);
      MeshChannel *faces = v->getChannel(CH_FACES), *pos = v->getChannel(CH_VERTICES);
      EXPECT_LE(int(faces->numElements), limit);
      // The vertex channel holds exactly the vertices the faces use, in order of first use.
      std::vector<int> firstUse;
      for (uint32_t k = 0; k < 3 * faces->numElements; ++k) {
        const int idx = faces->as<int>()[k];
        if (std::find(firstUse.begin(), firstUse.end(), idx) == firstUse.end()) {
          // An index not met before must be the next free number, which rules out both gaps and
          // unused vertices.
          EXPECT_EQ(idx, int(firstUse.size()));
          firstUse.push_back(idx);
        }
      }
      EXPECT_EQ(pos->numElements, firstUse.size());
      EXPECT_EQ(v->getChannel(CH_VELOCITIES)->numElements, firstUse.size());
      for (uint32_t k = 0; k < pos->numElements; ++k) {
        const float *p = pos->as<float>() + 3 * k;
        // Velocities move every point by (1, 2, 3): the box holds both ends.
        EXPECT_TRUE(boxHolds(split.getVoxelBBox(i), Vector(p[0], p[1], p[2])));
        EXPECT_TRUE(boxHolds(split.getVoxelBBox(i), Vector(p[0] + 1, p[1] + 2, p[2] + 3)));
      }
      // Copied out here because the piece's arrays are gone once it is released.
      for (const auto &t : trianglesOf(*v)) seen.insert(t);
      split.releaseVoxel(v, nullptr);
    }
    split.freeOrder();
    // Equality of the multisets shows that no triangle was lost or doubled and that no corner data
    // was mixed up.
    EXPECT_EQ(seen, all);
  }
  source.freeMem();
}

TEST(VoxelSubdivider, AxisOfTheLongestExtentWithTiesToTheEarlierAxis) {
  EXPECT_EQ(voxelsplit::chooseAxis(Box(Vector(0, 0, 0), Vector(2, 2, 1))), 0);
  EXPECT_EQ(voxelsplit::chooseAxis(Box(Vector(0, 0, 0), Vector(1, 2, 2))), 1);
  EXPECT_EQ(voxelsplit::chooseAxis(Box(Vector(0, 0, 0), Vector(1, 2, 3))), 2);
}

TEST(VoxelSubdivider, FacesThatCannotBeSeparatedStillKeepToTheLimit) {
  // Every face in one point, and faces that all span the middle of the box: no split
  // plane separates them, yet no piece may grow past the limit.
  for (bool collapsed : {true, false}) {
    MeshVoxel source;
    std::vector<float> pos;
    std::vector<int> faces;
    for (int f = 0; f < 50; ++f) {
      // In the second case a triangle reaches from -s to s in x, the longest axis, so the middle
      // plane x = 0 cuts through all 50 of them.
      const float s = collapsed ? 0.0f : 1.0f + 0.01f * float(f);
      pos.insert(pos.end(), {-s, 0, 0, s, 0, 0, 0, collapsed ? 0.0f : s, 0});
      faces.insert(faces.end(), {3 * f, 3 * f + 1, 3 * f + 2});
    }
    addChannel(source, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 150, pos.data());
    addChannel(source, CH_FACES, 0, CHANNEL_INDEX, 12, 50, faces.data());
    VoxelSubdivider split(nullptr);
    split.subdivideVoxel(&source, 10);
    int total = 0;
    for (int i = 0; i < split.getNumVoxels(); ++i) {
      MeshVoxel *v = split.getVoxel(i, nullptr);
      EXPECT_LE(v->getNumFaces(), 10);
      total += v->getNumFaces();
      if (collapsed) {
        // Without velocities or transforms the box of a single point has no extent at all and is
        // not padded.
        EXPECT_EQ(split.getVoxelBBox(i), Box(Vector(0, 0, 0), Vector(0, 0, 0)));
      }
      split.releaseVoxel(v, nullptr);
    }
    EXPECT_EQ(total, 50);
    source.freeMem();
  }
}

TEST(VoxelSubdivider, VoxelsWithoutFacesOrWithBadIndicesGiveNoPiece) {
  MeshVoxel empty;
  klmeshtest::fillGridMesh(empty, 0, 0.0f);
  MeshVoxel bad;
  const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // With three vertices the valid indices are 0 to 2, so the 3 is out of range, and one such index
  // rejects the whole voxel.
  const int faces[3] = {0, 1, 3};
  addChannel(bad, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 3, pos);
  addChannel(bad, CH_FACES, 0, CHANNEL_INDEX, 12, 1, faces);
  MeshVoxel noFaces;
  addChannel(noFaces, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 3, pos);
  for (MeshVoxel *v : {&empty, &bad, &noFaces}) {
    VoxelSubdivider split(nullptr);
    split.subdivideVoxel(v, 10);
    EXPECT_EQ(split.getNumVoxels(), 0);
    v->freeMem();
  }
}

TEST(VoxelSubdivider, MotionTransformsWidenTheBox) {
  MeshVoxel source;
  const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const int faces[3] = {0, 1, 2};
  addChannel(source, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, 12, 3, pos);
  addChannel(source, CH_FACES, 0, CHANNEL_INDEX, 12, 1, faces);
  Transform t[2];
  t[0].m = t[1].m = Matrix::identity();
  // The second transform shifts the triangle by 10 in x. The box joins both placements, 0 to 1 and
  // 10 to 11, and so runs from 0 to 11.
  t[1].offset[0] = 10.0;
  addChannel(source, CH_MOTION_TRANSFORMS, 0, CHANNEL_PLAIN, 64, 2, t);
  VoxelSubdivider split(nullptr);
  split.subdivideVoxel(&source, 10);
  ASSERT_EQ(split.getNumVoxels(), 1);
  EXPECT_EQ(split.getVoxelBBox(0), Box(Vector(0, 0, 0), Vector(11, 1, 0)));
  // The transforms are plain data and go into the piece whole.
  MeshVoxel *v = split.getVoxel(0, nullptr);
  ASSERT_NE(v->getChannel(CH_MOTION_TRANSFORMS), nullptr);
  EXPECT_EQ(v->getChannel(CH_MOTION_TRANSFORMS)->numElements, 2u);
  split.releaseVoxel(v, nullptr);
  source.freeMem();
}

TEST(HairVoxelSubdivider, StrandsStayWholeAndPiecesKeepToTheSegmentLimit) {
  MeshVoxel source;
  klmeshtest::fillHair(source, 10, 5); // 10 strands of 4 segments
  for (int limit : {40, 8, 3}) {
    SCOPED_TRACE(limit);
    HairVoxelSubdivider split(nullptr);
    split.subdivideVoxel(&source, limit);
    if (limit == 8)
      EXPECT_GE(split.getNumVoxels(), 5);
    else
      EXPECT_EQ(split.getNumVoxels(), limit >= 40 ? 1 : 10);
    // The x coordinate tells the strands apart, and a strand spread over two pieces would still be
    // counted under one key.
    std::map<float, int> strands; // strand x -> vertices seen
    for (int i = 0; i < split.getNumVoxels(); ++i) {
      MeshVoxel *v = split.getVoxel(i, nullptr);
      EXPECT_EQ(split.getVoxelFlags(i), VOXEL_HAIR);
      const MeshChannel *counts = v->getChannel(CH_HAIR_STRANDS), *pos = v->getChannel(CH_HAIR_VERTICES);
      const MeshChannel *widths = v->getChannel(CH_HAIR_WIDTHS);
      int segments = 0, at = 0;
      float widest = 0;
      for (uint32_t s = 0; s < counts->numElements; ++s) {
        const int n = counts->as<int>()[s];
        // A strand of n vertices has n - 1 segments, and it is segments that the limit counts.
        segments += n - 1;
        for (int k = 0; k < n; ++k, ++at) {
          const float *p = pos->as<float>() + 3 * at;
          EXPECT_EQ(p[1], float(k)); // strand after strand, in order
          EXPECT_FLOAT_EQ(widths->as<float>()[at], 0.1f * float(k + 1));
          widest = std::max(widest, widths->as<float>()[at]);
          strands[p[0]] += 1;
        }
      }
      // A piece may exceed the limit only when it holds a single strand.
      EXPECT_TRUE(segments <= limit || counts->numElements == 1);
      EXPECT_EQ(uint32_t(at), pos->numElements);
      // The box is the vertex box grown by the widest width.
      EXPECT_FLOAT_EQ(split.getVoxelBBox(i).pmin.y, -widest);
      EXPECT_FLOAT_EQ(split.getVoxelBBox(i).pmax.y, 4.0f + widest);
      split.releaseVoxel(v, nullptr);
    }
    EXPECT_EQ(strands.size(), 10u);
    for (const auto &s : strands) EXPECT_EQ(s.second, 5);
  }
  source.freeMem();
}

TEST(HairVoxelSubdivider, StrandCountsThatDoNotMatchTheVerticesGiveNoPiece) {
  MeshVoxel source;
  klmeshtest::fillHair(source, 3, 4);
  // The counts become 4, 100 and 4 for 12 vertices; using them would read far past the end of the
  // vertex channel.
  source.getChannel(CH_HAIR_STRANDS)->as<int>()[1] = 100;
  HairVoxelSubdivider split(nullptr);
  split.subdivideVoxel(&source, 10);
  EXPECT_EQ(split.getNumVoxels(), 0);
  source.freeMem();
}

TEST(ParticleVoxelSubdivider, PiecesOfAtMostTheLimitGrownByTheWidths) {
  MeshVoxel source;
  klmeshtest::fillParticles(source, 100);
  ParticleVoxelSubdivider split(nullptr);
  split.subdivideVoxel(&source, 16);
  int total = 0;
  for (int i = 0; i < split.getNumVoxels(); ++i) {
    MeshVoxel *v = split.getVoxel(i, nullptr);
    EXPECT_EQ(split.getVoxelFlags(i), VOXEL_PARTICLES);
    EXPECT_LE(v->getNumParticles(), 16);
    // Widths must be carried over with the positions, one per particle, or the radii would belong
    // to other particles.
    EXPECT_EQ(v->getChannel(CH_PARTICLE_WIDTHS)->numElements, uint32_t(v->getNumParticles()));
    const MeshChannel *pos = v->getChannel(CH_PARTICLE_POSITIONS);
    for (int k = 0; k < v->getNumParticles(); ++k) {
      const float *p = pos->as<float>() + 3 * k;
      const Box &b = split.getVoxelBBox(i);
      // The box has to cover a particle's extent and not just its centre, hence the margin of 0.25
      // on both sides.
      EXPECT_LE(b.pmin.x, p[0] - 0.25f);
      EXPECT_GE(b.pmax.x, p[0] + 0.25f);
    }
    total += v->getNumParticles();
    split.releaseVoxel(v, nullptr);
  }
  // Only the total is checked here, together with the limit per piece; the number of pieces is
  // left open.
  EXPECT_EQ(total, 100);

  // Without widths there is nothing to split.
  MeshVoxel noWidths;
  const float p[3] = {0, 0, 0};
  addChannel(noWidths, CH_PARTICLE_POSITIONS, 0, CHANNEL_PER_PARTICLE, 12, 1, p);
  ParticleVoxelSubdivider none(nullptr);
  none.subdivideVoxel(&noWidths, 16);
  EXPECT_EQ(none.getNumVoxels(), 0);
  noWidths.freeMem();
  source.freeMem();
}
