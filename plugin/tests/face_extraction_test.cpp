// Face extraction through the host's C API into mesh templates, inside an embedded Ruby
// (the templates are Ruby objects), over models built in the host stand-in: triangles,
// edge bits, UVs, material slots, normals, transforms, the info dictionary's class, and
// what the host gives wrongly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"
#include "plugin/face_extraction.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/model_parsing.h"
#include "plugin/tests/embedded_ruby_main.h"

using namespace KeloPlugin;

namespace {

struct Extraction : ::testing::Test {
  SUModelRef model = KeloHostTest_ModelCreate();
  SUEntitiesRef top{nullptr};
  VALUE mesh = Qnil;
  MeshTemplateRecord *record = nullptr;
  MeshAccumulator acc;
  KeloHostHandleCounts handlesBefore = KeloHostTest_HandleCounts();

  void SetUp() override {
    SUModelGetEntities(model, &top);
    mesh = newMeshTemplate();
    rb_gc_register_address(&mesh);
    record = unwrapMeshTemplate(mesh);
    acc.owner = record;
  }
  void TearDown() override {
    rb_gc_unregister_address(&mesh);
    KeloHostTest_ModelRelease(model);
    // Every text, typed value and helper the extraction was handed went back to the host,
    // on every way out of a face (the faults included), and no unset one was handed back.
    const KeloHostHandleCounts after = KeloHostTest_HandleCounts();
    EXPECT_EQ(handlesBefore.strings, after.strings);
    EXPECT_EQ(handlesBefore.typed_values, after.typed_values);
    EXPECT_EQ(handlesBefore.uv_helpers, after.uv_helpers);
    EXPECT_EQ(handlesBefore.mesh_helpers, after.mesh_helpers);
    EXPECT_EQ(handlesBefore.refused_releases, after.refused_releases);
  }

  SUFaceRef face(SUEntitiesRef e, std::vector<SUPoint3D> outer, std::vector<std::vector<SUPoint3D>> holes = {}) {
    return KeloHostTest::addFace(e, outer, holes);
  }
  SUFaceRef rectangle(SUEntitiesRef e, double x = 0, double w = 2, double h = 1) {
    return face(e, {{x, 0, 0}, {x + w, 0, 0}, {x + w, h, 0}, {x, h, 0}});
  }
  void fill(SUEntitiesRef e, const MeshTransform *t = nullptr, const SUAttributeDictionaryRef *info = nullptr) {
    fillTemplate(acc, e, Qnil, info, t);
  }
  // The edge bit of corner c of triangle t.
  bool edgeBit(size_t t, size_t c) const {
    const size_t g = 3 * t + c;
    return ((*record->edgeVisibility)[g / 30] >> (g % 30)) & 1;
  }
  int32_t corner(size_t t, size_t c) const { return (*record->faces)[3 * t + c]; }
  Float3 point(size_t t, size_t c) const { return (*record->points)[size_t(corner(t, c))]; }
};

TEST_F(Extraction, ARectangleGivesFourPointsTwoTrianglesAndItsOutlineBits) {
  rectangle(top);
  fill(top);
  ASSERT_EQ(4u, record->points->size());
  ASSERT_EQ(6u, record->faces->size());
  EXPECT_EQ(2u, record->materialIds->size());
  EXPECT_EQ(1u, record->edgeVisibility->size());
  // Exactly the four outline edges are visible; the diagonal (shared by both triangles,
  // once each way) is not.
  int visible = 0;
  for (size_t t = 0; t < 2; ++t)
    for (size_t c = 0; c < 3; ++c) {
      const Float3 a = point(t, c), b = point(t, (c + 1) % 3);
      const bool outline = (a.y == b.y && (a.y == 0 || a.y == 1)) || (a.x == b.x && (a.x == 0 || a.x == 2));
      EXPECT_EQ(outline, edgeBit(t, c)) << "triangle " << t << " corner " << c;
      visible += edgeBit(t, c);
    }
  EXPECT_EQ(4, visible);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(1.0f, (*record->normals)[i].z);
    // Planar mapping with q = 1 and no material: (x, y, 0) on both sides.
    EXPECT_EQ((*record->points)[i].x, (*record->frontUvs)[i].x);
    EXPECT_EQ(0.0f, (*record->frontUvs)[i].z);
    EXPECT_EQ(0.0f, (*record->backUvs)[i].z);
  }
}

TEST_F(Extraction, AHiddenFaceEdgeKeepsItsBitZero) {
  SUFaceRef f = rectangle(top);
  KeloHostTest_DrawingElementSetHidden(SUEdgeToDrawingElement(KeloHostTest_FaceGetEdge(f, 0, 0)), true);
  fill(top);
  int visible = 0;
  for (size_t t = 0; t < 2; ++t)
    for (size_t c = 0; c < 3; ++c) {
      const Float3 a = point(t, c), b = point(t, (c + 1) % 3);
      if (a.y == 0 && b.y == 0) {
        EXPECT_FALSE(edgeBit(t, c));
      }
      visible += edgeBit(t, c);
    }
  EXPECT_EQ(3, visible);
}

TEST_F(Extraction, TheEleventhTriangleStartsTheSecondVisibilityEntry) {
  // Six rectangles: 12 triangles, 36 corners.
  for (int i = 0; i < 6; ++i) rectangle(top, 3.0 * i);
  fill(top);
  ASSERT_EQ(36u, record->faces->size());
  ASSERT_EQ(2u, record->edgeVisibility->size());
  // Triangles 10 and 11 live in bits 0..5 of entry 1; the top bits of entry 0 beyond 29
  // stay clear.
  EXPECT_EQ(0, (*record->edgeVisibility)[0] >> 30);
  EXPECT_NE(0, (*record->edgeVisibility)[1] & 0x3F);
  EXPECT_EQ(0, (*record->edgeVisibility)[1] >> 6);
  // Faces index into the points of their own face: the sixth rectangle's corners 20..23.
  for (size_t c = 30; c < 36; ++c) {
    EXPECT_GE((*record->faces)[c], 20);
    EXPECT_LT((*record->faces)[c], 24);
  }
}

TEST_F(Extraction, AnUnpaintedBackInheritsAndSlotsFollowFirstAppearance) {
  SUMaterialRef red = KeloHostTest_ModelAddMaterial(model, "Red");
  SUMaterialRef blue = KeloHostTest_ModelAddMaterial(model, "Blue");
  int32_t redId = 0;
  SUEntityGetID(SUMaterialToEntity(red), &redId);
  KeloHostTest_FaceSetMaterials(rectangle(top, 0), red, SUMaterialRef{nullptr});
  KeloHostTest_FaceSetMaterials(rectangle(top, 3), blue, blue);
  KeloHostTest_FaceSetMaterials(rectangle(top, 6), red, SUMaterialRef{nullptr});
  fill(top);
  const MaterialSlots &slots = *record->materialTable;
  EXPECT_TRUE(slots.inherit);
  ASSERT_EQ(1u, slots.pairs.size());
  EXPECT_EQ(0, slots.pairs.at({uint64_t(INT2FIX(redId)), uint64_t(Qnil)}));
  EXPECT_EQ(1u, slots.singles.size());
  const std::vector<int32_t> expected = {0, 0, 1, 1, 0, 0};
  for (size_t t = 0; t < 6; ++t) EXPECT_EQ(expected[t], (*record->materialIds)[t]);
  // Front UVs carry w 1 where the front is painted; the unpainted back has w 0.
  EXPECT_EQ(1.0f, (*record->frontUvs)[0].z);
  EXPECT_EQ(0.0f, (*record->backUvs)[0].z);
  EXPECT_EQ(1.0f, (*record->backUvs)[4].z);
}

TEST_F(Extraction, UVsAreSOverQAndTOverQ) {
  SUFaceRef f = rectangle(top);
  KeloHostTest_FaceSetSTQ(f, 2, true, SUPoint3D{3, 5, 2});
  KeloHostTest_FaceSetSTQ(f, 2, false, SUPoint3D{1, 1, 4});
  fill(top);
  EXPECT_FLOAT_EQ(1.5f, (*record->frontUvs)[2].x);
  EXPECT_FLOAT_EQ(2.5f, (*record->frontUvs)[2].y);
  EXPECT_FLOAT_EQ(0.25f, (*record->backUvs)[2].x);
}

TEST_F(Extraction, SmoothNormalsComeFromTheEdgeUsesAndTransformsMovePointsNotNormals) {
  SUFaceRef f = rectangle(top);
  KeloHostTest_FaceSetStartVertexNormal(f, 0, 1, SUVector3D{0, 0.6, 0.8});
  // Columns: x -> (0, 1, 0), y -> (-1, 0, 0), z -> z; translation (10, 20, 30).
  const MeshTransform t{{0, 1, 0, -1, 0, 0, 0, 0, 1, 10, 20, 30}};
  fill(top, &t);
  // Vertex 1 is (2, 0, 0): it lands on (10, 22, 30); its normal turns without moving.
  EXPECT_EQ(10.0f, (*record->points)[1].x);
  EXPECT_EQ(22.0f, (*record->points)[1].y);
  EXPECT_EQ(30.0f, (*record->points)[1].z);
  EXPECT_FLOAT_EQ(-0.6f, (*record->normals)[1].x);
  EXPECT_FLOAT_EQ(0.0f, (*record->normals)[1].y);
  EXPECT_FLOAT_EQ(0.8f, (*record->normals)[1].z);
  EXPECT_EQ(1.0f, (*record->normals)[0].z);
}

TEST_F(Extraction, TheInfoDictionaryClassChoosesWhatIsExported) {
  SUComponentDefinitionRef def = KeloHostTest_ModelAddDefinition(model, "Light", false);
  SUEntitiesRef entities{nullptr};
  SUComponentDefinitionGetEntities(def, &entities);
  rectangle(entities);
  const SUEntityRef entity = SUComponentDefinitionToEntity(def);
  SUAttributeDictionaryRef info{nullptr};
  EXPECT_FALSE(findAttributeDictionary(entity, "KeloInfo", &info));
  KeloHostTest_EntitySetStringAttribute(entity, "KeloInfoX", "class", "GeomMeshFile");
  KeloHostTest_EntitySetStringAttribute(entity, "KeloInfo", "class", "GeomMeshFile");
  ASSERT_TRUE(findAttributeDictionary(entity, "KeloInfo", &info));
  fill(entities, nullptr, &info);
  EXPECT_EQ(0u, record->points->size());

  for (const char *kind : {"LightMesh", "KeloClipper", "GeomHair"}) {
    KeloHostTest_EntitySetStringAttribute(entity, "KeloInfo", "class", kind);
    const size_t before = record->faces->size();
    fill(entities, nullptr, &info);
    EXPECT_EQ(before + 6, record->faces->size()) << kind;
  }
  // A class value that is not a string does not stop the faces.
  KeloHostTest_EntitySetIntAttribute(entity, "KeloInfo", "class", 4);
  const size_t before = record->faces->size();
  fill(entities, nullptr, &info);
  EXPECT_EQ(before + 6, record->faces->size());
}

TEST_F(Extraction, HiddenFacesAndFacesOnHiddenLayersAddNothing) {
  SUFaceRef hidden = rectangle(top, 0);
  KeloHostTest_DrawingElementSetHidden(SUFaceToDrawingElement(hidden), true);
  SUFaceRef onLayer = rectangle(top, 3);
  KeloHostTest_DrawingElementSetLayer(SUFaceToDrawingElement(onLayer), KeloHostTest_ModelAddLayer(model, "Off", false));
  fill(top);
  EXPECT_EQ(0u, record->points->size());
  EXPECT_EQ(0u, record->materialTable->count);
}

TEST_F(Extraction, FacesWithHolesKeepTheirHoleEdgesVisible) {
  face(top, {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}}, {{{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}});
  fill(top);
  ASSERT_EQ(8u, record->points->size());
  ASSERT_EQ(24u, record->faces->size());
  int visible = 0;
  for (size_t t = 0; t < 8; ++t)
    for (size_t c = 0; c < 3; ++c) visible += edgeBit(t, c);
  EXPECT_EQ(8, visible);
}

TEST_F(Extraction, WhatTheHostGivesWronglyAddsNothingAndNeverCrashes) {
  const struct {
    const char *what;
    unsigned faults;
  } cases[] = {
      {"vertex count above the vertices", KeloHostFault_VertexCountHigh},
      {"triangle count above the indices", KeloHostFault_TriangleCountHigh},
      {"a front STQ short", KeloHostFault_ShortFrontSTQ},
      {"the triangulation failed", KeloHostFault_MeshHelperFails},
      {"an edge use short", KeloHostFault_ShortEdgeUses},
  };
  for (const auto &c : cases) {
    SUModelRef m = KeloHostTest_ModelCreate();
    SUEntitiesRef e{nullptr};
    SUModelGetEntities(m, &e);
    rectangle(e, 0);
    KeloHostTest_FaceSetFaults(rectangle(e, 3), c.faults);
    VALUE t = newMeshTemplate();
    acc.owner = unwrapMeshTemplate(t);
    fillTemplate(acc, e, Qnil, nullptr, nullptr);
    EXPECT_EQ(4u, acc.owner->points->size()) << c.what;
    EXPECT_EQ(6u, acc.owner->faces->size()) << c.what;
    // The slot of the bad face stays in the table.
    EXPECT_EQ(1, acc.owner->materialTable->count) << c.what;
    RB_GC_GUARD(t);
    KeloHostTest_ModelRelease(m);
  }
  // A face list one short of its count leaves the whole collection out.
  rectangle(top);
  rectangle(top, 3);
  KeloHostTest_EntitiesSetFaults(top, KeloHostFault_ShortFaceList);
  fill(top);
  EXPECT_EQ(0u, record->points->size());
}

TEST_F(Extraction, CornerIndicesAtOrBeyondTheVertexCountAreRefused) {
  SUFaceRef f = rectangle(top);
  const SUPoint3D v[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const SUPoint3D stq[3] = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}};
  const size_t bad[3] = {0, 1, 3};
  KeloHostTest_FaceSetMesh(f, 3, 1, v, stq, stq, 3, bad, 3);
  fill(top);
  EXPECT_EQ(0u, record->points->size());
  const size_t good[3] = {0, 1, 2};
  KeloHostTest_FaceSetMesh(f, 3, 1, v, stq, stq, 3, good, 3);
  fill(top);
  EXPECT_EQ(3u, record->points->size());
}

TEST(JobSplit, TenDefinitionsOnThreeWorkersAreFourThreeThree) {
  EXPECT_EQ((std::vector<size_t>{0, 4, 7, 10}), splitJobs(10, 3));
  EXPECT_EQ((std::vector<size_t>{0, 0}), splitJobs(0, 1));
  EXPECT_EQ((std::vector<size_t>{0, 2, 2, 2}), splitJobs(2, 3));
  EXPECT_EQ((std::vector<size_t>{0, 5}), splitJobs(5, 1));
}

} // namespace

int main(int argc, char **argv) {
  return KeloPluginTest::runTestsInRuby(argc, argv, [] {
    defineKeloImageClass(KeloPluginTest::defineMeshDataClasses(), "KeloImage");
    return true;
  });
}
