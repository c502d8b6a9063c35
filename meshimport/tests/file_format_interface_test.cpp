// The reader base through a small reader derived from it: flips, smoothing, previews,
// velocity offset, box, material-ID modes with sorting and the split into groups, the
// voxels it offers and the checks it makes after reading.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshimport/file_format_interface.h"
#include "utils/tests/recording_progress.h"
#include "utils/scratch_folder.h"

using namespace KUtils;

namespace {

// A reader whose "file" is a function that fills the pools.
class TestReader : public FileFormatInterface {
public:
  using Fill = std::function<void(TestReader &)>;
  // p may be null, as in the tests that do not look at progress. The function is moved in and kept
  // for readFile.
  TestReader(ProgressCallback *p, Fill f) : FileFormatInterface(p), fill(std::move(f)) {}

  // The helpers from here on append straight to the base's pools, without checking indices or
  // counts, so a test can build a broken mesh on purpose.
  void point(float x, float y, float z) { *points.newItem() = Vector(x, y, z); }
  void face(int a, int b, int c) { *faces.newItem() = IndexTriple{{a, b, c}}; }
  void normal(float x, float y, float z) {
    *normals.newItem() = Vector(x, y, z);
    // The flag goes up with the first value, whatever the number of points. One normal, velocity
    // or material ID is enough to declare the channel present, which the tests of mismatched
    // counts rely on.
    hasNormals = 1;
  }
  void velocity(float x, float y, float z) {
    *velocities.newItem() = Vector(x, y, z);
    hasVelocities = 1;
  }
  void material(int id) {
    *materialIDs.newItem() = id;
    hasMaterialIDs = 1;
  }
  void shader(int id, const char *name) {
    ShaderRecord r;
    r.id = id;
    // The name is a fixed array in the record; snprintf cuts a longer one and still ends it with a
    // zero.
    snprintf(r.name, sizeof(r.name), "%s", name);
    shaders.append(r);
  }
  // The three particle pools run in parallel, so one item goes into each and the same index means
  // the same particle. v defaults to a default-constructed vector for particles whose motion does
  // not matter.
  void particle(Vector p, float w, Vector v = Vector()) {
    *particles.positions.newItem() = p;
    *particles.widths.newItem() = w;
    *particles.velocities.newItem() = v;
  }
  // The channel is held by pointer, so the returned reference stays valid when adding another set
  // makes the list grow.
  AttributeChannel &colorSet(const char *name, int perCorner) {
    colorChannels.push_back(std::make_unique<AttributeChannel>());
    colorChannels.back()->name = CharString(name);
    colorChannels.back()->perCorner = perCorner;
    return *colorChannels.back();
  }
  // These accessors read the pools directly. After init they show the values as flips, offsets and
  // sorting have left them, not as fill wrote them.
  Vector pointAt(int i) { return *points.getItem(i); }
  Vector normalAt(int i) { return *normals.getItem(i); }
  Vector velocityAt(int i) { return *velocities.getItem(i); }
  Vector particleAt(int i) { return *particles.positions.getItem(i); }
  IndexTriple faceAt(int i) { return *faces.getItem(i); }
  int materialAt(int i) { return *materialIDs.getItem(i); }
  const ShaderRecord &shaderAt(int i) { return shaders[i]; }
  // Puts one line where the tokenizers read and rewinds the cursor, so they can be tested without
  // any file.
  void setLine(const char *text) {
    snprintf(lineBuffer, sizeof(lineBuffer), "%s", text);
    lineCursor = 0;
  }

protected:
  // Fills the pools where a real reader would parse its file. The empty chain means success, so an
  // error that init returns in these tests comes from the base class.
  ErrorChain readFile() override {
    fill(*this);
    return ErrorChain();
  }
  void readerHook() override {}

private:
  Fill fill;
};

// The arguments of init by name, with values that leave the mesh unflipped, unsmoothed and
// unsorted. Each test changes only what it is about.
struct Settings {
  int smooth = 0;
  float angle = 0.0f;
  int flips = 0;
  int mapChannel = 1;
  float fps = 24.0f;
  int previewFaces = 9973;
  int axis = 0;
  int idMode = 0;
  float velocityOffset = 0.0f;
  int sort = 0;
  int previewParticles = 20000;
  int previewType = 0;
};

class ReaderBase : public ::testing::Test {
protected:
  // init refuses a path it cannot open, so every test gets a real, empty file. mkstemp writes the
  // unique name into the pattern in place; the descriptor is closed because only the name is
  // needed.
  void SetUp() override {
    std::string name = KUtils::scratchPattern("reader_base");
    const int fd = mkstemp(name.data());
    ASSERT_GE(fd, 0);
    close(fd);
    file = name;
  }
  void TearDown() override { unlink(file.c_str()); }

  ErrorChain init(TestReader &r, const Settings &s) {
    // init takes a long row of ints and floats that convert into each other silently, so a swapped
    // pair would still compile. Keep this the one place that spells out the order.
    return r.init(file.c_str(), 1.0f, s.smooth, s.angle, s.flips, s.mapChannel, s.fps, s.previewFaces, s.axis, s.idMode,
                  s.velocityOffset, s.sort, 1.0f, s.previewParticles, s.previewType);
  }

  std::string file;
  RecordingProgress progress;
};

// The triangles share the diagonal from 0 to 2 and both wind counterclockwise, so their normals
// point to +z. Vertices 0 and 2 belong to two triangles, 1 and 3 to one.
void quad(TestReader &r) { // two triangles in the z = 0 plane
  r.point(0, 0, 0);
  r.point(1, 0, 0);
  r.point(1, 1, 0);
  r.point(0, 1, 0);
  r.face(0, 1, 2);
  r.face(0, 2, 3);
}

// Keeps the order in which the voxel stores its channels, so a comparison checks order as well as
// content.
std::vector<int> channelIds(MeshVoxel *v) {
  std::vector<int> ids;
  for (int i = 0; i < v->numChannels; ++i) ids.push_back(v->channels[i].id);
  return ids;
}

bool hasChannel(MeshVoxel *v, int id) { return v->getChannel(id) != nullptr; }

} // namespace

// From (1, 2, 3), mode 1 swaps y and z, mode 2 gives (x, z, -y) and mode 3 swaps x and z. Three
// different components make any wrong swap or sign visible.
TEST_F(ReaderBase, AxisFlipTableTurnsPointsNormalsVelocitiesAndParticles) {
  struct Case {
    int mode;
    Vector expected;
  } cases[] = {{0, Vector(1, 2, 3)}, {1, Vector(1, 3, 2)}, {2, Vector(1, 3, -2)}, {3, Vector(3, 2, 1)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    TestReader r(nullptr, [](TestReader &t) {
      // Only this first point is compared; the next two just complete a triangle.
      t.point(1, 2, 3);
      t.point(0, 0, 0);
      t.point(0, 1, 0);
      t.face(0, 1, 2);
      for (int i = 0; i < 3; ++i) {
        t.normal(1, 2, 3);
        t.velocity(1, 2, 3);
      }
      t.particle(Vector(1, 2, 3), 0.1f, Vector(1, 2, 3));
    });
    Settings s;
    s.axis = c.mode;
    ASSERT_FALSE(init(r, s).isError());
    for (const Vector &got : {r.pointAt(0), r.normalAt(0), r.velocityAt(0), r.particleAt(0)}) {
      EXPECT_EQ(got.x, c.expected.x);
      EXPECT_EQ(got.y, c.expected.y);
      EXPECT_EQ(got.z, c.expected.z);
    }
  }
}

// Bit 4 reverses the order of a triangle's vertices and bit 2 negates the normals, each without
// the other: with 4 alone (0, 1, 2) becomes (2, 1, 0) and the normal keeps z = 1.
TEST_F(ReaderBase, NormalFlipsReverseTrianglesAndNegateNormals) {
  struct Case {
    int flags;
    int first, last;
    float nz;
  } cases[] = {{0, 0, 2, 1.0f}, {4, 2, 0, 1.0f}, {2, 0, 2, -1.0f}, {6, 2, 0, -1.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags);
    TestReader r(nullptr, [](TestReader &t) {
      quad(t);
      for (int i = 0; i < 4; ++i) t.normal(0, 0, 1);
    });
    Settings s;
    s.flips = c.flags;
    ASSERT_FALSE(init(r, s).isError());
    // A reversal leaves the middle index in place, so the two ends are enough to see it.
    EXPECT_EQ(r.faceAt(0)[0], c.first);
    EXPECT_EQ(r.faceAt(0)[2], c.last);
    EXPECT_EQ(r.normalAt(0).z, c.nz);
  }
}

// Angle 0 gives one normal per vertex, indexed by the faces themselves. An angle above 0 can need
// several normals at a vertex, so they get an index channel of their own.
TEST_F(ReaderBase, SmoothingModesAndTheirChannels) {
  for (float angle : {0.0f, 30.0f}) {
    SCOPED_TRACE(angle);
    TestReader r(nullptr, [](TestReader &t) {
      quad(t);
      t.point(5, 5, 5); // no triangle uses it
    });
    Settings s;
    s.smooth = 1;
    s.angle = angle;
    ASSERT_FALSE(init(r, s).isError());
    MeshVoxel *v = r.getVoxel(0, nullptr);
    ASSERT_NE(v, nullptr);
    const MeshChannel *n = v->getChannel(CH_NORMALS);
    ASSERT_NE(n, nullptr);
    if (angle == 0.0f) {
      EXPECT_EQ(n->depId, CH_FACES);
      // Four corners of the quad and the unused point: with one normal per vertex the count
      // follows the points, not the triangles.
      EXPECT_EQ(n->numElements, 5u);
      const Vector unused = n->as<Vector>()[4];
      // No triangle adds to this normal, so its length is 0 and dividing by it would give NaN,
      // which compares unequal to everything and would fail here.
      EXPECT_EQ(unused.x, 0.0f);
      EXPECT_EQ(unused.z, 0.0f); // zero, not NaN
      EXPECT_FLOAT_EQ(n->as<Vector>()[0].z, 1.0f);
    } else {
      EXPECT_EQ(n->depId, CH_NORMAL_FACES);
      // Both triangles face the same way, well within 30 degrees, so the two corners at vertex 0
      // and at vertex 2 share a normal: 4 instead of 6. The unused point has no corner and gets
      // none.
      EXPECT_EQ(n->numElements, 4u); // a flat quad: one group per vertex
      ASSERT_NE(v->getChannel(CH_NORMAL_FACES), nullptr);
    }
    // A voxel obtained from getVoxel is handed back to the reader that made it, before that reader
    // goes out of scope.
    r.releaseVoxel(v, nullptr);
  }
}

TEST_F(ReaderBase, VelocityOffsetAndBoxWithParticles) {
  TestReader r(nullptr, [](TestReader &t) {
    quad(t);
    for (int i = 0; i < 4; ++i) t.velocity(4, 0, 0);
    t.particle(Vector(0, 0, 0), 1.0f, Vector(0, 0, 10));
  });
  Settings s;
  s.velocityOffset = -0.25f;
  ASSERT_FALSE(init(r, s).isError());
  // The velocity offset moves the vertices themselves by offset times velocity, with no division
  // by the frame rate.
  EXPECT_EQ(r.pointAt(1).x, 0.0f); // 1 - 0.25 * 4
  const Box box = r.getMeshBox();
  // The mesh reaches x = -1 after the move, while y = -1 and z = -1 come from the particle, whose
  // full width of 1 is added on each side.
  EXPECT_EQ(box.pmin.x, -1.0f);
  EXPECT_EQ(box.pmin.y, -1.0f);
  EXPECT_EQ(box.pmin.z, -1.0f);
  // 0 + 10 for the velocity + 1 for the width. The particle's position is not shifted by the
  // offset: that would place it at z = -2.5 and pull pmin.z below -1.
  EXPECT_EQ(box.pmax.z, 11.0f); // the particle's width and its velocity
  EXPECT_EQ(box.pmax.y, 1.0f);
  // The particle voxel sits before the preview.
  ASSERT_EQ(r.getNumVoxels(), 3);
  EXPECT_EQ(r.getVoxelFlags(0), uint32_t(VOXEL_MESH));
  EXPECT_EQ(r.getVoxelFlags(1), uint32_t(VOXEL_PARTICLES));
  EXPECT_EQ(r.getVoxelFlags(2), uint32_t(VOXEL_PREVIEW));
  MeshVoxel *p = r.getVoxel(1, nullptr);
  EXPECT_EQ(channelIds(p), (std::vector<int>{30, 31, 32}));
  r.releaseVoxel(p, nullptr);
}

// The preview takes exactly the smaller of the triangle count and the limit. 7 triangles with a
// limit of 3 is the uneven case: taking every second one (7 / 3 = 2) would give 4.
TEST_F(ReaderBase, FaceSamplingPreview) {
  struct Case {
    int faces, limit, expected;
  } cases[] = {{1000, 100, 100}, {50, 100, 50}, {10, 0, 0}, {7, 3, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    const int n = c.faces;
    TestReader r(nullptr, [n](TestReader &t) {
      for (int i = 0; i < n; ++i) {
        t.point(float(i), 0, 0);
        t.point(float(i), 1, 0);
        t.point(float(i), 0, 1);
        t.face(3 * i, 3 * i + 1, 3 * i + 2);
      }
    });
    Settings s;
    s.previewFaces = c.limit;
    s.previewType = 0;
    ASSERT_FALSE(init(r, s).isError());
    EXPECT_EQ(r.getPreviewFaceCount(), c.expected);
    // Sampled triangles do not share vertices, so each one brings three.
    EXPECT_EQ(r.getPreviewVertexCount(), 3 * c.expected);
    // The preview is the last voxel. With a limit of 0 it still exists and has its channels, with
    // 0 faces in them.
    MeshVoxel *v = r.getVoxel(r.getNumVoxels() - 1, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(hasChannel(v, CH_VERTICES) && hasChannel(v, CH_FACES) && hasChannel(v, CH_MESH_SETS));
    EXPECT_EQ(v->getChannel(CH_FACES)->numElements, uint32_t(c.expected));
    r.releaseVoxel(v, nullptr);
  }
}

// The grid has 21 x 21 points and 800 triangles, far over the limit of 100, so types 1 to 3 really
// have to reduce it. The uneven heights keep it from being one flat sheet.
TEST_F(ReaderBase, SimplifiedPreviewOrNoneForUnknownType) {
  for (int type : {1, 2, 3, 7}) {
    SCOPED_TRACE(type);
    TestReader r(nullptr, [](TestReader &t) {
      for (int y = 0; y <= 20; ++y)
        for (int x = 0; x <= 20; ++x) t.point(float(x), float(y), 0.1f * float((x * y) % 3));
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
          // A row holds 21 points, so a + 21 is the point one row up and a + 22 its right
          // neighbour.
          const int a = y * 21 + x;
          t.face(a, a + 1, a + 22);
          t.face(a, a + 22, a + 21);
        }
    });
    Settings s;
    s.previewType = type;
    s.previewFaces = 100;
    ASSERT_FALSE(init(r, s).isError());
    if (type == 7) {
      EXPECT_EQ(r.getPreviewFaceCount(), 0); // no simplifier and no fallback
    } else {
      EXPECT_GT(r.getPreviewFaceCount(), 0);
      // Type 1 treats the limit as a target and may go over it, here up to twice as far; types 2
      // and 3 must keep within it.
      EXPECT_LE(r.getPreviewFaceCount(), type == 1 ? 200 : 100);
      EXPECT_EQ(r.getPreviewVertexCount(), 3 * r.getPreviewFaceCount());
    }
  }
}

// Groups "b" (id 0) and "a" (id 1): sorting makes "a" 0 and "b" 1, in the mesh and in the
// face-sampled preview alike.
TEST_F(ReaderBase, MaterialIdsSortedFollowEverywhere) {
  TestReader r(&progress, [](TestReader &t) {
    quad(t);
    t.material(0);
    t.material(1);
    t.shader(0, "b");
    t.shader(1, "a");
  });
  Settings s;
  s.idMode = 1;
  s.sort = 1;
  ASSERT_FALSE(init(r, s).isError());
  EXPECT_STREQ(r.shaderAt(0).name, "a");
  // Sorting moves the records and also renumbers their ids to the new positions, so a triangle's
  // old ID has to be mapped through the same change.
  EXPECT_EQ(r.shaderAt(0).id, 0);
  EXPECT_EQ(r.materialAt(0), 1);
  EXPECT_EQ(r.materialAt(1), 0);
  ASSERT_EQ(r.getNumVoxels(), 2);
  MeshVoxel *m = r.getVoxel(0, nullptr);
  const FaceInfo *info = m->getChannel(CH_FACE_INFO)->as<FaceInfo>();
  EXPECT_EQ(info[0].materialId, 1);
  EXPECT_EQ(info[0].edgeVisibility, 7);
  EXPECT_EQ(info[1].materialId, 0);
  r.releaseVoxel(m, nullptr);
  MeshVoxel *p = r.getVoxel(1, nullptr);
  const FaceInfo *pinfo = p->getChannel(CH_FACE_INFO)->as<FaceInfo>();
  // Two triangles are under the preview limit, so both are sampled in their original order and can
  // be compared by index with the mesh voxel.
  EXPECT_EQ(pinfo[0].materialId, 1);
  EXPECT_EQ(pinfo[1].materialId, 0);
  DefaultMeshSetsData sets;
  const MeshChannel *c = p->getChannel(CH_MESH_SETS);
  // The names travel inside the preview as a serialized block. They are read back from it, not
  // from the reader, and must sit at the index the triangles' IDs refer to.
  ASSERT_FALSE(sets.readFromBuffer(static_cast<const char *>(c->data), int(c->byteSize())).isError());
  EXPECT_STREQ(sets.getSetName(MESH_SET_SHADER, 0), "a");
  EXPECT_STREQ(sets.getSetName(MESH_SET_SHADER, 1), "b");
  r.releaseVoxel(p, nullptr);
}

// Three groups and particles: five voxels; each mesh voxel holds its own triangles and
// only the vertices they use; the preview lists the groups with their preview ranges.
TEST_F(ReaderBase, SplitGroupsFiveVoxelsAndObjectList) {
  // No two triangles share a vertex, so a group of n triangles must come out with exactly 3n
  // vertices.
  TestReader r(&progress, [](TestReader &t) {
    for (int i = 0; i < 6; ++i) {
      t.point(float(i), 0, 0);
      t.point(float(i), 1, 0);
      t.point(float(i), 0, 1);
      t.face(3 * i, 3 * i + 1, 3 * i + 2);
    }
    // The IDs are interleaved, so the split has to gather scattered triangles: group 0 gets
    // triangles 1 and 4, group 1 gets 2, and group 2 gets 0, 3 and 5.
    for (int id : {2, 0, 1, 2, 0, 2}) t.material(id);
    t.shader(0, "red");
    t.shader(1, "green");
    t.shader(2, "blue");
    t.particle(Vector(0, 0, 0), 0.5f);
  });
  Settings s;
  s.idMode = 2;
  ASSERT_FALSE(init(r, s).isError());
  ASSERT_EQ(r.getNumVoxels(), 5);
  // The group voxels come first in ID order, then the particles, then the preview, so a group's ID
  // is also its voxel index.
  const uint32_t flags[] = {1, 1, 1, 16, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.getVoxelFlags(i), flags[i]);
  const uint32_t groupFaces[] = {2, 1, 3};
  for (int g = 0; g < 3; ++g) {
    MeshVoxel *v = r.getVoxel(g, nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getChannel(CH_FACES)->numElements, groupFaces[g]);
    EXPECT_EQ(v->getChannel(CH_VERTICES)->numElements, 3 * groupFaces[g]);
    const int32_t *f = v->getFaces();
    // Indices are renumbered within each voxel: the triangle of group 1 used points 6, 7 and 8,
    // and here it uses 0, 1 and 2.
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[2], 2);
    const FaceInfo *info = v->getChannel(CH_FACE_INFO)->as<FaceInfo>();
    for (uint32_t k = 0; k < groupFaces[g]; ++k) EXPECT_EQ(info[k].materialId, g);
    r.releaseVoxel(v, nullptr);
  }
  MeshVoxel *p = r.getVoxel(4, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(hasChannel(p, CH_PARTICLE_POSITIONS));
  MeshObjectList list;
  ASSERT_EQ(readObjectList(p, list, CH_OBJECT_LIST), 1);
  ASSERT_EQ(list.getNumObjects(), 3);
  EXPECT_EQ(list.getNumFaces(), 6);
  // Start and end of each group's preview triangles, the end not included. The group sizes 2, 1
  // and 3 add up to 0, 2, 3 and 6, with no gap between groups.
  const int ranges[3][2] = {{0, 2}, {2, 3}, {3, 6}};
  for (int g = 0; g < 3; ++g) {
    const MeshObjectInfo o = list.getObject(g);
    EXPECT_EQ(o.id, g);
    EXPECT_EQ(o.firstVoxel, g);
    // The voxel range leaves out its end in the same way, so g to g + 1 is a single voxel.
    EXPECT_EQ(o.endVoxel, g + 1);
    EXPECT_EQ(o.firstFace, ranges[g][0]);
    EXPECT_EQ(o.endFace, ranges[g][1]);
  }
  EXPECT_STREQ(list.getObject(2).name.ptr(), "blue");
  // The preview's triangles were put in group order.
  const FaceInfo *info = p->getChannel(CH_FACE_INFO)->as<FaceInfo>();
  for (int k = 0; k < 6; ++k) EXPECT_EQ(info[k].materialId, k < 2 ? 0 : (k < 3 ? 1 : 2));
  r.releaseVoxel(p, nullptr);

  // An empty group gives no voxel; without shader records the mode falls back to 1.
  TestReader fallback(nullptr, [](TestReader &t) {
    quad(t);
    t.material(0);
    t.material(0);
  });
  // s still asks for mode 2; getMaterialIdMode reports the mode in effect. The two voxels are the
  // undivided mesh and its preview.
  ASSERT_FALSE(init(fallback, s).isError());
  EXPECT_EQ(fallback.getMaterialIdMode(), 1);
  EXPECT_EQ(fallback.getNumVoxels(), 2);
}

// Code 1 is a file that cannot be opened, code 2 a mesh that fails the checks after reading. Both
// leave the reader with no voxels, so nothing half-built can be fetched.
TEST_F(ReaderBase, ErrorsAfterReading) {
  {
    TestReader r(&progress, [](TestReader &) {});
    const ErrorChain e = r.init("/nonexistent/dir/mesh.bin", 1.0f, 0, 0, 0, 1, 24, 100, 0, 0, 0, 0, 1, 100, 0);
    ASSERT_TRUE(e.isError());
    EXPECT_EQ(e.getCode(0), 1);
    EXPECT_NE(std::string(e.getText().ptr()).find("Cannot open file \"/nonexistent/dir/mesh.bin\""), std::string::npos);
    EXPECT_EQ(r.getNumVoxels(), 0);
  }
  struct Case {
    const char *name;
    TestReader::Fill fill;
    int idMode, sort;
    const char *message;
  } cases[] = {
      {"face outside the vertices",
       [](TestReader &t) {
         quad(t);
         // Four points allow indices 0 to 3, so 4 is the first one past the end.
         t.face(0, 1, 4);
       },
       0, 0, "uses vertex 4 of 4"},
      {"negative index",
       [](TestReader &t) {
         quad(t);
         t.face(-1, 1, 2);
       },
       0, 0, "uses vertex -1"},
      {"material ID outside the shaders when sorting",
       [](TestReader &t) {
         quad(t);
         t.material(0);
         // Sorting looks up the new number of each ID in a table with one entry per shader, here
         // two, so 5 has no entry.
         t.material(5);
         t.shader(0, "x");
         t.shader(1, "y");
       },
       1, 1, "material ID 5 outside 0 to 1"},
      {"shader id outside its table in groups",
       [](TestReader &t) {
         quad(t);
         t.material(0);
         t.material(0);
         // With a single record the only valid ID is 0. Splitting uses shader IDs as group
         // numbers, so this is checked even though sorting is off.
         t.shader(7, "x");
       },
       2, 0, "has the ID 7 outside 0 to 0"},
      // Counts that disagree with the mesh: converting would leave the values out.
      {"one material ID for two triangles",
       [](TestReader &t) {
         quad(t);
         t.material(0);
         t.shader(0, "only");
       },
       1, 0, "1 material IDs for 2 triangles"},
      {"a colour set shorter than the vertices",
       [](TestReader &t) {
         quad(t);
         // A complete set goes first, so the error must pick out the second one by its name.
         // perCorner 0 means one value per vertex, four for the quad.
         AttributeChannel &good = t.colorSet("perVertex", 0);
         for (int i = 0; i < 4; ++i) *good.values.newItem() = Vector(1, 0, 0);
         *t.colorSet("short", 0).values.newItem() = Vector(0, 1, 0);
       },
       0, 0, "1 colours in \"short\" for 4 vertices"},
      {"one velocity for four vertices",
       [](TestReader &t) {
         quad(t);
         t.velocity(1, 0, 0);
       },
       0, 0, "1 velocities for 4 vertices"},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestReader r(&progress, c.fill);
    Settings s;
    s.idMode = c.idMode;
    s.sort = c.sort;
    const ErrorChain e = init(r, s);
    // Asserted rather than expected, so the code and text below are read only from a chain that
    // holds an error.
    ASSERT_TRUE(e.isError());
    EXPECT_EQ(e.getCode(0), 2);
    EXPECT_NE(std::string(e.getText().ptr()).find(c.message), std::string::npos) << e.getText().ptr();
    EXPECT_EQ(r.getNumVoxels(), 0);
  }
  // The error is returned, not printed: its caller reports it once.
  EXPECT_EQ(progress.textsAt(LEVEL_ERROR), "");
}

// The tokenizers offered to line-based readers.
TEST_F(ReaderBase, WordAndNumberTokenizers) {
  // init is never called: the tokenizers need only the line and its cursor. They share that
  // cursor, so the order of the calls below matters.
  TestReader r(nullptr, [](TestReader &) {});
  r.setLine("  \tv 1.5e2  -3,25 word_that_is_long x");
  // Room for seven characters and the closing zero, which is why the long word comes back as
  // "word_th".
  char word[8];
  EXPECT_EQ(r.readWord(word, sizeof(word)), 1);
  // Leading spaces and tabs are skipped before a word begins.
  EXPECT_STREQ(word, "v");
  float value = 0.0f;
  EXPECT_EQ(r.readFloat(&value), 1);
  EXPECT_EQ(value, 150.0f);
  EXPECT_EQ(r.readFloat(&value), 1);
  EXPECT_EQ(value, -3.0f); // the comma is taken along, and "%f" stops at it
  r.readWord(word, sizeof(word));
  EXPECT_STREQ(word, "word_th"); // cut to the buffer, the cursor past the whole word
  EXPECT_EQ(r.readWord(word, sizeof(word)), 1);
  EXPECT_STREQ(word, "x");
  EXPECT_EQ(r.readWord(word, sizeof(word)), 0);
  // Only a result other than 1 is asked for; the exact value at the end of the line is left open.
  EXPECT_NE(r.readFloat(&value), 1); // nothing left
}
