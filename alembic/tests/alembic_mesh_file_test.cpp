// The Alembic mesh file in process, on the fixture archives: object paths, frames and the
// start frame, instances, face info, the preview's picks, object list and set names.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "alembic/alembic_mesh_file.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/face_info.h"

using namespace KAlembic;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;

namespace {

// KELO_SOURCE_DIR has to be a string literal, because it is joined to the folder path at compile
// time. The tests pass c_str() of the returned temporary, so that pointer is good just until the
// end of the call.
std::string fixture(const char *name) { return std::string(KELO_SOURCE_DIR "/alembic/tests/data/") + name; }

// A voxel got from the file and given back at the end of the scope.
struct Held {
  // Held keeps a reference, so the file must be declared before it and outlive it. One Held stands
  // for one getVoxel call; a copy would release once more than was got.
  AlembicMeshFile &file;
  MeshVoxel *voxel;
  Held(AlembicMeshFile &f, int index) : file(f), voxel(f.getVoxel(index, nullptr)) {}
  ~Held() { file.releaseVoxel(voxel, nullptr); }
  // Null both for a voxel that was not got and for a channel it lacks, so one ASSERT_TRUE on the
  // result covers both cases.
  const MeshChannel *channel(int id) const { return voxel ? voxel->getChannel(id) : nullptr; }
  std::vector<int> ids() const {
    std::vector<int> out;
    // Keeps the order in which the voxel stores its channels, so a comparison with a list of ids
    // also checks that order.
    for (int i = 0; voxel && i < voxel->numChannels; ++i) out.push_back(voxel->channels[i].id);
    return out;
  }
};

// Tests the mesh bit rather than the whole flag value, so an instance (SOURCE_MESH |
// SOURCE_INSTANCE) counts as a mesh too.
int meshCount(AlembicMeshFile &file) {
  int n = 0;
  for (int i = 0; i < file.getNumVoxels(); ++i) n += (file.getVoxelFlags(i) & SOURCE_MESH) ? 1 : 0;
  return n;
}

} // namespace

// The accepted forms: an optional leading separator, "/" or "|" between names, and an optional
// "ABC" root in front. A path to a transform selects the shapes below it, and a path that names no
// object makes the open fail with an error set.
TEST(AlembicMeshFile, ObjectPathsSelectTheirSubtree) {
  struct Case {
    const char *path;
    int meshes; // 0: the open fails
  } cases[] = {
      {"", 4},
      {"ABC/", 4},
      {"inst_b", 1},
      {"ABC/inst_b/shape", 1},
      {"/inst_c/shape_ref", 1},
      {"inst_d|shape_variant", 1},
      {"|inst_a/shape", 1},
      {"inst_x", 0},
      {"inst_a/nothing", 0},
  };
  for (const Case &c : cases) {
    // A new file for each case, so that neither an error nor an open archive carries over from the
    // case before.
    AlembicMeshFile file;
    const int opened = file.init(fixture("instances.abc").c_str(), c.path);
    EXPECT_EQ(opened, c.meshes > 0 ? 1 : 0) << c.path;
    if (opened)
      EXPECT_EQ(meshCount(file), c.meshes) << c.path;
    else
      EXPECT_TRUE(file.getLastError().isError()) << c.path;
  }
  AlembicMeshFile deep;
  // Names with spaces and letters outside ASCII must match byte for byte, so the encoding of this
  // source file matters here.
  ASSERT_EQ(deep.init(fixture("deep_hierarchy.abc").c_str(), "Ebene 1 – Größe/level 2 café"), 1);
  EXPECT_EQ(meshCount(deep), 1);
}

// The selected object begins one frame after the whole archive. That leaves 5 frames instead of 6
// and gives a frame offset of -1.
TEST(AlembicMeshFile, FramesStartAtTheFirstSampleAndReportTheStartFrame) {
  AlembicMeshFile file;
  ASSERT_EQ(file.init(fixture("polymesh_anim.abc").c_str(), "anim_xf/wave"), 1);
  EXPECT_EQ(file.getNumFrames(), 5);
  float offset = 0.0f;
  KUtils::MeshFileParams params;
  params.frameOffset = &offset;
  // setReadParams writes through params.frameOffset, so offset must outlive the call. It starts at
  // 0, which shows that the -1 was written by the file.
  file.setReadParams(params);
  EXPECT_FLOAT_EQ(offset, -1.0f);
  // The preview is the last voxel, after those of the objects.
  Held preview(file, file.getNumVoxels() - 1);
  ASSERT_TRUE(preview.channel(KUtils::CH_FRAME_OFFSET));
  EXPECT_FLOAT_EQ(preview.channel(KUtils::CH_FRAME_OFFSET)->as<float>()[0], -1.0f);

  // The whole archive starts at 0 (the marker): no frame offset channel.
  AlembicMeshFile all;
  ASSERT_EQ(all.readFile(fixture("polymesh_anim.abc").c_str()), 1);
  EXPECT_EQ(all.getNumFrames(), 6);
  Held allPreview(all, all.getNumVoxels() - 1);
  EXPECT_EQ(allPreview.channel(KUtils::CH_FRAME_OFFSET), nullptr);
  // The frame count follows the rate without a new read. 6 frames span 5 steps; the doubled rate
  // makes 10 steps, hence 11 frames.
  all.setFps(48.0f);
  EXPECT_EQ(all.getNumFrames(), 11);
}

TEST(AlembicMeshFile, MotionTransformsStopAtATransformThatDoesNotInherit) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("polymesh_anim.abc").c_str()), 1);
  // Set before the voxel is got, because the voxel is built for the current frame.
  file.setCurrentFrame(2.0f);
  int marker = -1;
  // Looks the marker up by name, so the test does not depend on the order of objects in the
  // archive.
  for (int i = 0; i < file.getNumVoxels(); ++i)
    if (file.getSource(i)->getName() == "marker") marker = i;
  ASSERT_GE(marker, 0);
  Held voxel(file, marker);
  const MeshChannel *transforms = voxel.channel(KUtils::CH_MOTION_TRANSFORMS);
  ASSERT_TRUE(transforms);
  // Two transforms per voxel: the one at the current frame and the one a motion step later.
  ASSERT_EQ(transforms->numElements, 2u);
  const KUtils::Transform &t = transforms->as<KUtils::Transform>()[0];
  // Only the marker's own translate (0, 5, 0): the animated parent is not applied.
  EXPECT_DOUBLE_EQ(t.offset[0], 0.0);
  EXPECT_DOUBLE_EQ(t.offset[1], 5.0);
  EXPECT_DOUBLE_EQ(t.offset[2], 0.0);
  // An unchanged first axis shows that no rotation or scale of the parent came through, which the
  // offset alone would not tell.
  EXPECT_EQ(t.m.c[0], KUtils::Vector(1, 0, 0));
}

TEST(AlembicMeshFile, InstancesShareTheirMastersNumbersAndChannels) {
  AlembicMeshFile file;
  // Instance detection is off by default and has to be switched on before the read. The second
  // file below leaves it off and gets four ordinary meshes.
  file.setDetectInstances(1);
  ASSERT_EQ(file.readFile(fixture("instances.abc").c_str()), 1);
  // Four shapes and the preview, which takes index 4.
  ASSERT_EQ(file.getNumVoxels(), 5);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.push_back(file.getSource(i)->getFullName());
  // The flags and lists below depend on this order: the first shape met becomes the master, and
  // later ones refer to it by voxel index.
  ASSERT_EQ(names[0], "/inst_a/shape");
  EXPECT_EQ(file.getVoxelFlags(0), SOURCE_MESH);
  EXPECT_EQ(file.getVoxelFlags(1), SOURCE_MESH | SOURCE_INSTANCE);
  EXPECT_EQ(file.getVoxelFlags(2), SOURCE_MESH | SOURCE_INSTANCE);
  EXPECT_EQ(file.getVoxelFlags(3), SOURCE_MESH);
  EXPECT_EQ(file.getSource(1)->objectNumber, file.getSource(0)->objectNumber);
  EXPECT_EQ(file.getSource(2)->firstShaderId, file.getSource(0)->firstShaderId);
  // Shape 3 is a mesh of its own, so it must not share the master's object number.
  EXPECT_NE(file.getSource(3)->objectNumber, file.getSource(0)->objectNumber);
  {
    Held master(file, 0), instance(file, 1);
    ASSERT_TRUE(master.channel(KUtils::CH_INSTANCE_LIST));
    const MeshChannel *list = master.channel(KUtils::CH_INSTANCE_LIST);
    // The list holds the voxel indexes of the instances, 1 and 2, without the master itself.
    ASSERT_EQ(list->numElements, 2u);
    EXPECT_EQ(list->as<int32_t>()[0], 1);
    EXPECT_EQ(list->as<int32_t>()[1], 2);
    // An instance carries no geometry, just its own transforms and the index of its master. A
    // reader has to follow that index, here 0, to find the vertices.
    EXPECT_EQ(instance.ids(), (std::vector<int>{KUtils::CH_MOTION_TRANSFORMS, KUtils::CH_INSTANCE_SOURCE}));
    EXPECT_EQ(instance.channel(KUtils::CH_INSTANCE_SOURCE)->as<int32_t>()[0], 0);
  }
  // The preview repeats the master's picks for each instance.
  Held preview(file, 4);
  EXPECT_EQ(preview.voxel->getNumFaces(), 24);

  AlembicMeshFile plain;
  ASSERT_EQ(plain.readFile(fixture("instances.abc").c_str()), 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plain.getVoxelFlags(i), SOURCE_MESH);
}

TEST(AlembicMeshFile, MaterialIdsComeFromTheStoredIdsOrTheFaceSets) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("polymesh_static.abc").c_str()), 1);
  Held cube(file, 0);
  const MeshChannel *info = cube.channel(KUtils::CH_FACE_INFO);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->numElements, 12u);
  // One stored id per quad. Each quad gives two triangles, so triangle t belongs to quad t / 2;
  // triangles 4 and 5, for example, take the id of quad 2, which is 1.
  const int stored[6] = {0, 0, 1, 1, 2, 2};
  for (int t = 0; t < 12; ++t) {
    EXPECT_EQ(info->as<KUtils::FaceInfo>()[t].materialId, stored[t / 2]) << t;
    // The two triangles of a quad alternate between 3 (binary 011) and 6 (binary 110). Each leaves
    // one bit clear, for the edge on the quad's diagonal.
    EXPECT_EQ(info->as<KUtils::FaceInfo>()[t].edgeVisibility, t % 2 ? 6 : 3) << t;
  }
  // One shader set per face set, named after the mesh and the set.
  KUtils::DefaultMeshSetsData &sets = file.getMeshSets();
  ASSERT_EQ(sets.getNumSets(KUtils::MESH_SET_SHADER), 1);
  // The mesh name "cube" and the set name "top" are joined without a separator.
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_SHADER, 0), "cubetop");
  EXPECT_EQ(sets.getNumSets(KUtils::MESH_SET_UV), 1);
}

// The switches a host sets through the mesh-file interface before the archive is read: face sets
// as shader sets, object names as full archive paths, and the parents' transforms.
TEST(AlembicMeshFile, SwitchesSetThroughTheMeshFileInterfaceApplyWhenTheArchiveIsRead) {
  AlembicMeshFile plain;
  // The calls go through a base reference, to check that the switches reach the Alembic class when
  // the host knows just the interface.
  KUtils::MeshFile &plainFile = plain;
  plainFile.setUseFaceSets(0);
  plainFile.setFullObjectNames(1);
  ASSERT_EQ(plainFile.readFile(fixture("polymesh_static.abc").c_str()), 1);
  KUtils::DefaultMeshSetsData &sets = plain.getMeshSets();
  ASSERT_EQ(sets.getNumSets(KUtils::MESH_SET_SHADER), 1);
  // With face sets off, the mesh itself gives the one shader set, and its name is the full path
  // instead of "cubetop".
  EXPECT_STREQ(sets.getSetName(KUtils::MESH_SET_SHADER, 0), "/cube_xf/cube");

  AlembicMeshFile placed, unplaced;
  ASSERT_EQ(placed.readFile(fixture("polymesh_static.abc").c_str()), 1);
  static_cast<KUtils::MeshFile &>(unplaced).setApplyTransforms(0);
  ASSERT_EQ(unplaced.readFile(fixture("polymesh_static.abc").c_str()), 1);
  const KUtils::Box a = placed.getVoxelBBox(0), b = unplaced.getVoxelBBox(0);
  // One differing coordinate is enough: the test asks whether the switch has an effect, not what
  // the boxes are.
  EXPECT_FALSE(a.pmin.x == b.pmin.x && a.pmin.y == b.pmin.y && a.pmin.z == b.pmin.z && a.pmax.x == b.pmax.x &&
               a.pmax.y == b.pmax.y && a.pmax.z == b.pmax.z);
}

TEST(AlembicMeshFile, PreviewTakesEveryStepthTriangleAndListsTheObjects) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("polymesh_static.abc").c_str()), 1);
  // Four picks out of 12 triangles give a step of 3, so the preview takes triangles 0, 3, 6 and 9.
  // The limit is set before the preview is first got.
  file.setPreviewFaces(4);
  std::vector<KUtils::Vector> corners;
  {
    Held cube(file, 0);
    const MeshChannel *v = cube.channel(0), *f = cube.channel(1), *m = cube.channel(47);
    const KUtils::Transform &t = m->as<KUtils::Transform>()[0];
    for (int face : {0, 3, 6, 9})
      for (int j = 0; j < 3; ++j) {
        // Face indexes come three per triangle, so corner j of a face is entry 3 * face + j. The
        // preview has no transforms to apply later, so the expected corners are moved to their
        // place here.
        const KUtils::Vector p = t.m * v->as<KUtils::Vector>()[f->as<int32_t>()[3 * face + j]];
        corners.emplace_back(float(p.x + t.offset[0]), float(p.y + t.offset[1]), float(p.z + t.offset[2]));
      }
  }
  Held preview(file, 1);
  ASSERT_EQ(file.getVoxelFlags(1), SOURCE_PREVIEW);
  ASSERT_EQ(preview.voxel->getNumFaces(), 4);
  const MeshChannel *v = preview.channel(0);
  // The preview does not share vertices between triangles: 4 faces of 3 corners make 12. Vertex 4
  // is thus corner 1 of the second pick, triangle 3.
  ASSERT_EQ(v->numElements, 12u);
  for (int k = 0; k < 12; ++k) {
    EXPECT_NEAR(v->as<KUtils::Vector>()[k].x, corners[size_t(k)].x, 1e-5);
    EXPECT_NEAR(v->as<KUtils::Vector>()[k].z, corners[size_t(k)].z, 1e-5);
  }
  KUtils::MeshObjectList list;
  ASSERT_TRUE(KUtils::readObjectList(preview.voxel, list, KUtils::CH_OBJECT_LIST));
  ASSERT_EQ(list.getNumObjects(), 1);
  EXPECT_STREQ(list.getObject(0).name.ptr(), "cube");
  EXPECT_EQ(list.getObject(0).id, 1);
  // endFace counts faces in the preview, where this object's picks end at 4, while numFaces is the
  // triangle count of the whole mesh.
  EXPECT_EQ(list.getObject(0).endFace, 4);
  EXPECT_EQ(list.getObject(0).numFaces, 12);
  EXPECT_TRUE(preview.channel(KUtils::CH_MESH_SETS));
}

namespace {
struct NamingResolver : KUtils::ShaderNameResolver {
  void resolve(KUtils::NamedEntry &out, const KUtils::CharString &name) override {
    // The prefix gives a name that the archive does not hold, so finding it later proves that the
    // resolver was asked.
    out = KUtils::NamedEntry(KUtils::CharString((std::string("shader:") + name.ptr()).c_str()), 7);
  }
};
} // namespace

TEST(AlembicMeshFile, ShadersComeFromTheResolver) {
  // Declared before the file, so it is destroyed after it; the file is given just a pointer.
  NamingResolver resolver;
  AlembicMeshFile file;
  file.setShaderResolver(&resolver);
  ASSERT_EQ(file.readFile(fixture("polymesh_static.abc").c_str()), 1);
  EXPECT_STREQ(file.getShader(nullptr, 0).name.ptr(), "shader:cubetop");
  // The archive has one shader set, so id 1 has no shader and the name stays null. Without a
  // resolver even id 0 gives a null name.
  EXPECT_EQ(file.getShader(nullptr, 1).name.ptr(), nullptr);
  AlembicMeshFile without;
  ASSERT_EQ(without.readFile(fixture("polymesh_static.abc").c_str()), 1);
  EXPECT_EQ(without.getShader(nullptr, 0).name.ptr(), nullptr);
}

// Gets and releases are counted per voxel. The first get builds it and reports the bytes loaded,
// further gets return the same pointer and report 0, and just the last release frees it.
TEST(AlembicMeshFile, TheVoxelIsBuiltOncePerHoldCycle) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("polymesh_static.abc").c_str()), 1);
  uint64_t loaded = 0, freed = 0;
  MeshVoxel *a = file.getVoxel(0, &loaded);
  EXPECT_GT(loaded, 0u);
  MeshVoxel *b = file.getVoxel(0, &loaded);
  EXPECT_EQ(a, b);
  EXPECT_EQ(loaded, 0u);
  file.releaseVoxel(a, &freed);
  EXPECT_EQ(freed, 0u);
  file.releaseVoxel(b, &freed);
  EXPECT_GT(freed, 0u);
  // After the last release nothing is kept, so this get has to build the voxel again.
  MeshVoxel *c = file.getVoxel(0, &loaded);
  EXPECT_GT(loaded, 0u);
  file.releaseVoxel(c, nullptr);
  // Releasing null is allowed; the destructor of Held relies on that when a get fails.
  file.releaseVoxel(nullptr, nullptr);
}

TEST(AlembicMeshFile, VoxelBoxesHoldThePointsUnderBothMotionTransforms) {
  for (int exact : {0, 1}) {
    AlembicMeshFile file;
    ASSERT_EQ(file.readFile(fixture("polymesh_anim.abc").c_str()), 1);
    file.setExactMotionBounds(exact);
    for (int frame = 0; frame < file.getNumFrames(); ++frame) {
      file.setCurrentFrame(float(frame));
      // Stops one short of the end to leave out the preview.
      for (int i = 0; i + 1 < file.getNumVoxels(); ++i) {
        const KUtils::Box box = file.getVoxelBBox(i);
        Held voxel(file, i);
        // Channel 7 holds an offset per vertex and may be missing; the points then move by the
        // transforms alone.
        const MeshChannel *v = voxel.channel(0), *m = voxel.channel(47), *e = voxel.channel(7);
        ASSERT_TRUE(v && m);
        for (uint32_t k = 0; k < v->numElements; ++k) {
          const KUtils::Vector p = v->as<KUtils::Vector>()[k];
          // The unmoved point under the first transform must lie in the box in both modes.
          std::vector<KUtils::Vector> ends{transformPoint(m->as<KUtils::Transform>()[0], p)};
          // The exact box also holds the moved point under the transform one step on.
          if (exact)
            ends.push_back(transformPoint(m->as<KUtils::Transform>()[1], e ? p + e->as<KUtils::Vector>()[k] : p));
          for (const KUtils::Vector &q : ends)
            for (int a = 0; a < 3; ++a) {
              EXPECT_GE(q[a], box.pmin[a] - 1e-4f) << "frame " << frame << " voxel " << i;
              EXPECT_LE(q[a], box.pmax[a] + 1e-4f) << "frame " << frame << " voxel " << i;
            }
        }
      }
    }
  }
}

TEST(AlembicMeshFile, MotionSamplesSpreadOverTheShutter) {
  // Two motion samples over one frame centred half a frame on: sample 1 of frame 2 is
  // the time of frame 2.5 without motion blur, and each selector is a voxel of its own.
  AlembicMeshFile blurred, plain;
  ASSERT_EQ(blurred.init(fixture("polymesh_anim.abc").c_str(), "anim_xf/wave"), 1);
  ASSERT_EQ(plain.init(fixture("polymesh_anim.abc").c_str(), "anim_xf/wave"), 1);
  KUtils::MeshFileParams params;
  params.motionBlur = 1;
  params.geometrySamples = 2;
  blurred.setReadParams(params);
  blurred.setCurrentFrame(2.0f);
  plain.setCurrentFrame(2.5f);
  MeshVoxel *first = blurred.getVoxelAtSample(0, 0x20000, nullptr, nullptr);
  MeshVoxel *second = blurred.getVoxelAtSample(0, 0x20001, nullptr, nullptr);
  MeshVoxel *reference = plain.getVoxel(0, nullptr);
  ASSERT_TRUE(first && second && reference);
  // Both voxels are still held here, so different pointers do mean two voxels and not one address
  // used twice.
  EXPECT_NE(first, second);
  const MeshChannel *a = second->getChannel(0), *b = reference->getChannel(0);
  ASSERT_EQ(a->numElements, b->numElements);
  // (Without motion blur the frame is divided by the rate in single precision.)
  for (uint32_t k = 0; k < a->numElements; ++k)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a->as<KUtils::Vector>()[k][j], b->as<KUtils::Vector>()[k][j], 1e-6f);
  // Sample 0 must differ from sample 1; otherwise a file that ignored the selector could pass the
  // comparison above.
  EXPECT_NE(std::memcmp(first->getChannel(0)->data, a->data, a->byteSize()), 0);
  blurred.releaseVoxel(first, nullptr);
  blurred.releaseVoxel(second, nullptr);
  plain.releaseVoxel(reference, nullptr);
}
