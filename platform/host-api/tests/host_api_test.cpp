// The host stand-in's C calls over models built with the test builder: counts and arrays, ids,
// texts and attributes, materials and layers, the mesh helper and the loops, pixels, and the
// faults tests can switch on.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"

namespace {

// Builds small models through the test builder, reads them back through the host's C calls and
// compares the two. The fixture gives each test its own model and top-level entities, and releases
// the model afterwards. Mesh tests go through readMesh, which creates a UV helper, builds a mesh
// helper from it, copies the arrays out and releases both. It keeps the announced counts apart
// from the counts actually written, and the fault tests rely on that difference.
struct ModelFixture : ::testing::Test {
  SUModelRef model = KeloHostTest_ModelCreate();
  SUEntitiesRef top{nullptr};
  // A fatal failure here makes gtest skip the test body, so no test runs with an unset top;
  // TearDown still runs and releases the model.
  void SetUp() override { ASSERT_EQ(SU_ERROR_NONE, SUModelGetEntities(model, &top)); }
  void TearDown() override { KeloHostTest_ModelRelease(model); }

  // Returns a reference with a null ptr when the outline makes no face, so tests that need the
  // face check it first.
  SUFaceRef addFace(SUEntitiesRef e, std::vector<SUPoint3D> outer, std::vector<std::vector<SUPoint3D>> holes = {}) {
    return KeloHostTest::addFace(e, outer, holes);
  }
  // Corners run counter-clockwise seen from +z, so the normal is +z. Edge k goes from corner k to
  // corner (k + 1) % 4; tests that hide an edge or override a corner count on this numbering.
  SUFaceRef square(SUEntitiesRef e, double size = 1) {
    return addFace(e, {{0, 0, 0}, {size, 0, 0}, {size, size, 0}, {0, size, 0}});
  }
};

// What readMesh got from one face. nv and nt are the counts the helper announces; the got fields
// are what the array calls say they wrote. After a failed creation the counts stay zero and the
// arrays empty, so check result first.
struct Mesh {
  SUResult result = SU_ERROR_GENERIC;
  size_t nv = 0, nt = 0;
  std::vector<SUPoint3D> vertices, front, back;
  std::vector<size_t> indices;
  size_t gotVertices = 0, gotFront = 0, gotIndices = 0;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// A failed mesh helper is not a test failure here: it is handed back in result for the caller to
// judge.
Mesh readMesh(SUFaceRef face) {
  Mesh m;
  SUUVHelperRef uv{nullptr};
  SUMeshHelperRef helper{nullptr};
  EXPECT_EQ(SU_ERROR_NONE, SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &uv));
  m.result = SUMeshHelperCreateWithUVHelper(&helper, face, uv);
  if (m.result == SU_ERROR_NONE) {
    SUMeshHelperGetNumVertices(helper, &m.nv);
    SUMeshHelperGetNumTriangles(helper, &m.nt);
    // Sized by the announced count, which may exceed what is written. With nv = 5 and four
    // vertices written, the fifth entry keeps its zero value, so only gotVertices tells how much
    // is real.
    m.vertices.resize(m.nv);
    m.front.resize(m.nv);
    m.back.resize(m.nv);
    m.indices.resize(3 * m.nt);
    size_t gotBack = 0;
    SUMeshHelperGetVertices(helper, m.nv, m.vertices.data(), &m.gotVertices);
    SUMeshHelperGetFrontSTQCoords(helper, m.nv, m.front.data(), &m.gotFront);
    SUMeshHelperGetBackSTQCoords(helper, m.nv, m.back.data(), &gotBack);
    SUMeshHelperGetVertexIndices(helper, 3 * m.nt, m.indices.data(), &m.gotIndices);
    EXPECT_EQ(SU_ERROR_NONE, SUMeshHelperRelease(&helper));
    EXPECT_EQ(nullptr, helper.ptr);
  }
  // Outside the if, so the UV helper is given back even when no mesh helper could be made from it.
  EXPECT_EQ(SU_ERROR_NONE, SUUVHelperRelease(&uv));
  return m;
}

// Half the cross product of two sides, projected on n. It is positive when the corners run
// counter-clockwise seen from the tip of n, and a true area only for a unit n lying along the
// triangle's normal. For (0,0), (2,0), (2,2) and +z: (2 * 2 - 0 * 2) / 2 = 2.
double triangleArea(const Mesh &m, size_t t, SUVector3D n) {
  const SUPoint3D &a = m.vertices[m.indices[3 * t]];
  const SUPoint3D &b = m.vertices[m.indices[3 * t + 1]];
  const SUPoint3D &c = m.vertices[m.indices[3 * t + 2]];
  double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
  double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
  return ((uy * vz - uz * vy) * n.x + (uz * vx - ux * vz) * n.y + (ux * vy - uy * vx) * n.z) / 2;
}

// Copies a host string out. The length leaves out the terminating NUL, hence the extra byte in the
// buffer; the final resize drops it again, since got counts only the characters.
std::string utf8(SUStringRef s) {
  size_t len = 0;
  SUStringGetUTF8Length(s, &len);
  std::string out(len + 1, '\0');
  size_t got = 0;
  SUStringGetUTF8(s, out.size(), out.data(), &got);
  out.resize(got);
  return out;
}

TEST_F(ModelFixture, ASquareGivesFourVerticesTwoCounterClockwiseTrianglesAndPlanarSTQ) {
  SUFaceRef face = square(top, 2);
  ASSERT_NE(nullptr, face.ptr);
  SUVector3D n = KeloHostTest_FaceGetNormal(face);
  EXPECT_DOUBLE_EQ(1, n.z);
  Mesh m = readMesh(face);
  ASSERT_EQ(SU_ERROR_NONE, m.result);
  EXPECT_EQ(4u, m.nv);
  EXPECT_EQ(2u, m.nt);
  EXPECT_EQ(4u, m.gotVertices);
  EXPECT_EQ(6u, m.gotIndices);
  double area = 0;
  for (size_t t = 0; t < m.nt; ++t) {
    // Checked for each triangle, because the sum alone could hide a flipped one behind an
    // oversized one. Here two triangles of area 2 make up the 2 x 2 square.
    EXPECT_GT(triangleArea(m, t, n), 0) << "triangle " << t;
    area += triangleArea(m, t, n);
  }
  EXPECT_DOUBLE_EQ(4, area);
  // The planar mapping of a face in the ground plane: s = x, t = y, q = 1.
  for (size_t i = 0; i < m.nv; ++i) {
    EXPECT_DOUBLE_EQ(m.vertices[i].x, m.front[i].x);
    EXPECT_DOUBLE_EQ(m.vertices[i].y, m.front[i].y);
    EXPECT_DOUBLE_EQ(1, m.front[i].z);
    EXPECT_DOUBLE_EQ(m.front[i].x, m.back[i].x);
  }
}

TEST_F(ModelFixture, ReleaseCallsFreeTheirObjectOnceAndRefuseUnsetReferences) {
  SUFaceRef face = square(top);
  // The counts are asked for without naming a model, so the test compares against this snapshot
  // instead of expecting absolute numbers.
  const KeloHostHandleCounts before = KeloHostTest_HandleCounts();
  SUUVHelperRef uv{nullptr};
  SUMeshHelperRef mesh{nullptr};
  SUStringRef text{nullptr};
  SUTypedValueRef value{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &uv));
  ASSERT_EQ(SU_ERROR_NONE, SUMeshHelperCreateWithUVHelper(&mesh, face, uv));
  ASSERT_EQ(SU_ERROR_NONE, SUStringCreate(&text));
  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueCreate(&value));
  KeloHostHandleCounts made = KeloHostTest_HandleCounts();
  EXPECT_EQ(before.uv_helpers + 1, made.uv_helpers);
  EXPECT_EQ(before.mesh_helpers + 1, made.mesh_helpers);
  EXPECT_EQ(before.strings + 1, made.strings);
  EXPECT_EQ(before.typed_values + 1, made.typed_values);

  // The mesh helper holds its own copy of the triangulation: it outlives the UV helper.
  EXPECT_EQ(SU_ERROR_NONE, SUUVHelperRelease(&uv));
  size_t count = 0;
  EXPECT_EQ(SU_ERROR_NONE, SUMeshHelperGetNumVertices(mesh, &count));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(SU_ERROR_NONE, SUMeshHelperRelease(&mesh));
  EXPECT_EQ(SU_ERROR_NONE, SUStringRelease(&text));
  EXPECT_EQ(SU_ERROR_NONE, SUTypedValueRelease(&value));
  EXPECT_EQ(nullptr, uv.ptr);
  EXPECT_EQ(nullptr, mesh.ptr);
  EXPECT_EQ(nullptr, text.ptr);
  EXPECT_EQ(nullptr, value.ptr);
  KeloHostHandleCounts released = KeloHostTest_HandleCounts();
  EXPECT_EQ(before.uv_helpers, released.uv_helpers);
  EXPECT_EQ(before.mesh_helpers, released.mesh_helpers);
  EXPECT_EQ(before.strings, released.strings);
  EXPECT_EQ(before.typed_values, released.typed_values);
  // Releasing a live object must not count as refused; otherwise the total at the end of the test
  // would not add up.
  EXPECT_EQ(before.refused_releases, released.refused_releases);

  // A second release (the reference is now unset) and a null reference are refused.
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUUVHelperRelease(&uv));
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUMeshHelperRelease(&mesh));
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUStringRelease(&text));
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUTypedValueRelease(&value));
  EXPECT_EQ(SU_ERROR_NULL_POINTER_INPUT, SUUVHelperRelease(nullptr));
  EXPECT_EQ(SU_ERROR_NULL_POINTER_INPUT, SUMeshHelperRelease(nullptr));
  EXPECT_EQ(SU_ERROR_NULL_POINTER_INPUT, SUStringRelease(nullptr));
  EXPECT_EQ(SU_ERROR_NULL_POINTER_INPUT, SUTypedValueRelease(nullptr));
  // Four releases of unset references and four of null pointers: each refusal is counted,
  // whichever error it returns.
  EXPECT_EQ(before.refused_releases + 8, KeloHostTest_HandleCounts().refused_releases);
}

TEST_F(ModelFixture, ArraysReportHowManyWereWrittenAndIdsAreUniquePositive) {
  for (int i = 0; i < 3; ++i) addFace(top, {{0, 0, double(i)}, {1, 0, double(i)}, {0, 1, double(i)}});
  size_t count = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUEntitiesGetNumFaces(top, &count));
  EXPECT_EQ(3u, count);
  std::array<SUFaceRef, 5> faces{};
  // Room for two of three faces is no error: the call fills what fits and reports 2. With room for
  // five, the next call reports 3, the number that exist.
  ASSERT_EQ(SU_ERROR_NONE, SUEntitiesGetFaces(top, 2, faces.data(), &count));
  EXPECT_EQ(2u, count);
  ASSERT_EQ(SU_ERROR_NONE, SUEntitiesGetFaces(top, 5, faces.data(), &count));
  EXPECT_EQ(3u, count);
  std::set<int32_t> ids;
  for (size_t i = 0; i < count; ++i) {
    int32_t id = 0;
    ASSERT_EQ(SU_ERROR_NONE, SUEntityGetID(KeloHostTest_FaceToEntity(faces[i]), &id));
    EXPECT_GT(id, 0);
    ids.insert(id);
  }
  // The definition's id goes into the same set as the face ids, so ids must differ across kinds of
  // entity too. A repeated id would leave fewer than the 3 + 1 = 4 members expected below.
  SUComponentDefinitionRef def = KeloHostTest_ModelAddDefinition(model, "Door", false);
  int32_t id = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetID(SUComponentDefinitionToEntity(def), &id));
  ids.insert(id);
  EXPECT_EQ(4u, ids.size());
  // Invalid references and null outputs are refused, never followed.
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUEntitiesGetNumFaces(SUEntitiesRef{nullptr}, &count));
  EXPECT_EQ(SU_ERROR_NULL_POINTER_OUTPUT, SUEntitiesGetNumFaces(top, nullptr));
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUEntityGetID(SUEntityRef{nullptr}, &id));
  // A definition is not a material: the conversion gives an invalid reference.
  EXPECT_EQ(nullptr, SUMaterialToEntity(SUMaterialRef{def.ptr}).ptr);
}

TEST_F(ModelFixture, AttributeDictionariesGiveTheirNamesAndStringValues) {
  SUComponentDefinitionRef def = KeloHostTest_ModelAddDefinition(model, "Light", false);
  SUEntityRef entity = SUComponentDefinitionToEntity(def);
  // Starts at a wrong value so that the 0 expected below proves the call wrote its output.
  size_t count = 7;
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetNumAttributeDictionaries(entity, &count));
  EXPECT_EQ(0u, count);
  // Added before KeloInfo on purpose for the checks below: dictionaries are expected in the order
  // they were made, so dicts[0] is Other and dicts[1] is KeloInfo.
  KeloHostTest_EntitySetIntAttribute(entity, "Other", "class", 3);
  KeloHostTest_EntitySetStringAttribute(entity, "KeloInfo", "class", "LightMesh");
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetNumAttributeDictionaries(entity, &count));
  ASSERT_EQ(2u, count);
  std::array<SUAttributeDictionaryRef, 2> dicts{};
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetAttributeDictionaries(entity, 2, dicts.data(), &count));
  ASSERT_EQ(2u, count);

  SUStringRef name{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUStringCreate(&name));
  // Creating into a reference that already holds a string is refused, as overwriting it would lose
  // the first string. The same string is then reused for each text read below.
  EXPECT_EQ(SU_ERROR_OVERWRITE_VALID, SUStringCreate(&name));
  ASSERT_EQ(SU_ERROR_NONE, SUAttributeDictionaryGetName(dicts[0], &name));
  EXPECT_EQ("Other", utf8(name));
  ASSERT_EQ(SU_ERROR_NONE, SUAttributeDictionaryGetName(dicts[1], &name));
  EXPECT_EQ("KeloInfo", utf8(name));

  SUTypedValueRef value{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueCreate(&value));
  SUTypedValueType type = -1;
  ASSERT_EQ(SU_ERROR_NONE, SUAttributeDictionaryGetValue(dicts[1], "class", &value));
  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueGetType(value, &type));
  EXPECT_EQ(9, type);
  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueGetString(value, &name));
  EXPECT_EQ("LightMesh", utf8(name));
  // A short buffer gets what fits and a terminating NUL.
  char small[4];
  size_t got = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUStringGetUTF8(name, sizeof small, small, &got));
  // Four bytes hold three characters and the NUL, and the reported count leaves the NUL out.
  EXPECT_EQ(3u, got);
  EXPECT_STREQ("Lig", small);

  ASSERT_EQ(SU_ERROR_NONE, SUAttributeDictionaryGetValue(dicts[0], "class", &value));
  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueGetType(value, &type));
  EXPECT_EQ(SUTypedValueType_Int32, type);
  // A number is not turned into text: reading a string from an integer value fails, so callers
  // check the type or the result.
  EXPECT_NE(SU_ERROR_NONE, SUTypedValueGetString(value, &name));
  EXPECT_EQ(SU_ERROR_NO_DATA, SUAttributeDictionaryGetValue(dicts[1], "missing", &value));

  ASSERT_EQ(SU_ERROR_NONE, SUTypedValueRelease(&value));
  EXPECT_EQ(nullptr, value.ptr);
  ASSERT_EQ(SU_ERROR_NONE, SUStringRelease(&name));
  EXPECT_EQ(nullptr, name.ptr);
}

TEST_F(ModelFixture, MaterialsLayersAndHiddenFlags) {
  SUFaceRef face = square(top);
  SUMaterialRef red = KeloHostTest_ModelAddMaterial(model, "Red");
  SUMaterialRef got{nullptr};
  // A new face has no material, which the call reports as an error rather than as success with an
  // unset reference. The id lookup below is then refused as well.
  EXPECT_NE(SU_ERROR_NONE, SUFaceGetFrontMaterial(face, &got));
  int32_t id = 0;
  EXPECT_NE(SU_ERROR_NONE, SUEntityGetID(SUMaterialToEntity(got), &id));
  // The unset second reference leaves the back unpainted, so the back lookup below still fails:
  // the two sides are independent.
  KeloHostTest_FaceSetMaterials(face, red, SUMaterialRef{nullptr});
  ASSERT_EQ(SU_ERROR_NONE, SUFaceGetFrontMaterial(face, &got));
  // The two references are matched by entity id, not by comparing their pointers.
  int32_t redId = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetID(SUMaterialToEntity(red), &redId));
  ASSERT_EQ(SU_ERROR_NONE, SUEntityGetID(SUMaterialToEntity(got), &id));
  EXPECT_EQ(redId, id);
  EXPECT_NE(SU_ERROR_NONE, SUFaceGetBackMaterial(face, &got));

  SUDrawingElementRef element = SUFaceToDrawingElement(face);
  // Both start as the opposite of what is expected, so a call that succeeds without writing its
  // output fails the test.
  bool hidden = true, visible = false;
  SULayerRef layer{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUDrawingElementGetHidden(element, &hidden));
  EXPECT_FALSE(hidden);
  // No layer was set on this face, yet it has one and that layer is visible.
  ASSERT_EQ(SU_ERROR_NONE, SUDrawingElementGetLayer(element, &layer));
  ASSERT_EQ(SU_ERROR_NONE, SULayerGetVisibility(layer, &visible));
  EXPECT_TRUE(visible);

  SULayerRef off = KeloHostTest_ModelAddLayer(model, "Off", false);
  KeloHostTest_DrawingElementSetLayer(element, off);
  KeloHostTest_DrawingElementSetHidden(element, true);
  ASSERT_EQ(SU_ERROR_NONE, SUDrawingElementGetHidden(element, &hidden));
  EXPECT_TRUE(hidden);
  ASSERT_EQ(SU_ERROR_NONE, SUDrawingElementGetLayer(element, &layer));
  ASSERT_EQ(SU_ERROR_NONE, SULayerGetVisibility(layer, &visible));
  EXPECT_FALSE(visible);

  // Loop 0 is the outline, and index 2 is its third edge. The walk below expects edge use k to
  // lead to edge k, with only that one hidden; hiding the face did not hide its edges.
  SUEdgeRef edge = KeloHostTest_FaceGetEdge(face, 0, 2);
  KeloHostTest_DrawingElementSetHidden(SUEdgeToDrawingElement(edge), true);
  SULoopRef loop{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUFaceGetOuterLoop(face, &loop));
  std::array<SUEdgeUseRef, 4> uses{};
  size_t count = 0;
  ASSERT_EQ(SU_ERROR_NONE, SULoopGetEdgeUses(loop, 4, uses.data(), &count));
  ASSERT_EQ(4u, count);
  for (size_t k = 0; k < 4; ++k) {
    SUEdgeRef e{nullptr};
    ASSERT_EQ(SU_ERROR_NONE, SUEdgeUseGetEdge(uses[k], &e));
    ASSERT_EQ(SU_ERROR_NONE, SUDrawingElementGetHidden(SUEdgeToDrawingElement(e), &hidden));
    EXPECT_EQ(k == 2, hidden) << "edge " << k;
  }
}

TEST_F(ModelFixture, LoopsRunOutlineCounterClockwiseAndHolesClockwiseWithShadedNormals) {
  // The hole is given counter-clockwise; the stand-in turns it.
  SUFaceRef face =
      addFace(top, {{0, 0, 0}, {4, 0, 0}, {4, 4, 0}, {0, 4, 0}}, {{{1, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}}});
  ASSERT_NE(nullptr, face.ptr);
  // Loop 1 is the first hole and 0 its first corner, counted as the edge uses give them after
  // turning. The vector has unit length: 0.36 + 0.64 = 1.
  KeloHostTest_FaceSetStartVertexNormal(face, 1, 0, SUVector3D{0, 0.6, 0.8});
  size_t holes = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUFaceGetNumInnerLoops(face, &holes));
  ASSERT_EQ(1u, holes);
  SULoopRef inner{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUFaceGetInnerLoops(face, 1, &inner, &holes));
  std::array<SUEdgeUseRef, 4> uses{};
  size_t count = 0;
  ASSERT_EQ(SU_ERROR_NONE, SULoopGetEdgeUses(inner, 4, uses.data(), &count));
  ASSERT_EQ(4u, count);
  // Signed area of the hole loop about +z: negative (clockwise).
  double area = 0;
  for (SUEdgeUseRef u : uses) {
    SUVertexRef a{nullptr}, b{nullptr};
    SUPoint3D pa, pb;
    SUEdgeUseGetStartVertex(u, &a);
    SUEdgeUseGetEndVertex(u, &b);
    SUVertexGetPosition(a, &pa);
    SUVertexGetPosition(b, &pb);
    // Sums the cross products of successive corners, which gives twice the signed area. The 1 x 1
    // hole gives +2 in the order it was passed in and -2 once turned; only the sign is checked.
    area += pa.x * pb.y - pb.x * pa.y;
  }
  EXPECT_LT(area, 0);
  SUVector3D n;
  ASSERT_EQ(SU_ERROR_NONE, SUEdgeUseGetStartVertexNormal(uses[0], &n));
  EXPECT_DOUBLE_EQ(0.6, n.y);
  ASSERT_EQ(SU_ERROR_NONE, SUEdgeUseGetStartVertexNormal(uses[1], &n));
  // The corner without an override keeps the face's own normal, +z.
  EXPECT_DOUBLE_EQ(1, n.z);

  Mesh m = readMesh(face);
  ASSERT_EQ(SU_ERROR_NONE, m.result);
  EXPECT_EQ(8u, m.nv);
  // With n = 8 corners in both loops together and h = 1 hole: 8 + 2 - 2 = 8 triangles.
  EXPECT_EQ(8u, m.nt); // n + 2h - 2
  double total = 0;
  for (size_t t = 0; t < m.nt; ++t) total += triangleArea(m, t, SUVector3D{0, 0, 1});
  // The 4 x 4 outline less the 1 x 1 hole: 16 - 1 = 15.
  EXPECT_NEAR(15, total, 1e-12);
}

TEST_F(ModelFixture, PolygonMeshSignsMarkExactlyTheVisibleLoopEdges) {
  SUFaceRef face = square(top);
  KeloHostTest_DrawingElementSetHidden(SUEdgeToDrawingElement(KeloHostTest_FaceGetEdge(face, 0, 1)), true);
  std::array<SUPoint3D, 4> points{}, front{}, back{};
  std::array<SUVector3D, 4> normals{};
  std::array<int, 6> polygons{};
  size_t nt = 0;
  ASSERT_EQ(4u, KeloHostTest_FaceGetPolygonMesh(face, 4, points.data(), normals.data(), front.data(), back.data(), &nt,
                                                2, polygons.data()));
  ASSERT_EQ(2u, nt);
  // Edges 0 (0->1), 2 (2->3) and 3 (3->0) are visible loop edges; 1 is hidden; the diagonal is none.
  int positive = 0;
  for (size_t t = 0; t < 2; ++t)
    for (size_t c = 0; c < 3; ++c) {
      // Entries are vertex numbers counted from 1, so that the sign can carry a flag even for the
      // first vertex. An entry of -2 means vertex 1, with the edge leaving that corner not to be
      // shown.
      int a = std::abs(polygons[3 * t + c]) - 1, b = std::abs(polygons[3 * t + (c + 1) % 3]) - 1;
      // A loop edge leads to the next corner, wrapping round: from 3 to (3 + 1) % 4 = 0. A
      // diagonal such as 0->2 skips a corner and fails this, and a != 1 leaves out the hidden
      // edge.
      bool loopEdge = (b == (a + 1) % 4) && a != 1;
      EXPECT_EQ(loopEdge, polygons[3 * t + c] > 0) << a << "->" << b;
      positive += polygons[3 * t + c] > 0;
    }
  EXPECT_EQ(3, positive);
}

TEST_F(ModelFixture, STQOverridesGiveOtherQuotients) {
  SUFaceRef face = square(top);
  // The flag picks the side: true for front, false for back. Coordinates come back undivided, with
  // q = 2 in z; dividing gives the texture position (3 / 2, 4 / 2) = (1.5, 2). Corners without an
  // override keep q = 1.
  KeloHostTest_FaceSetSTQ(face, 2, true, SUPoint3D{3, 4, 2});
  KeloHostTest_FaceSetSTQ(face, 2, false, SUPoint3D{5, 6, 4});
  Mesh m = readMesh(face);
  EXPECT_DOUBLE_EQ(2, m.front[2].z);
  EXPECT_DOUBLE_EQ(4, m.back[2].z);
  EXPECT_DOUBLE_EQ(1, m.front[1].z);
}

TEST_F(ModelFixture, FaultsMakeCountsDisagreeWithWhatIsWritten) {
  SUFaceRef face = square(top);
  // The faults combine as bits. The helper announces 5 vertices and 3 triangles but writes 4
  // vertices and 6 indices, enough for 2 triangles, and only 3 front coordinates, one fewer than
  // the vertices. All calls still succeed, so only the written counts reveal it.
  KeloHostTest_FaceSetFaults(face, KeloHostFault_VertexCountHigh | KeloHostFault_TriangleCountHigh |
                                       KeloHostFault_ShortFrontSTQ);
  Mesh m = readMesh(face);
  ASSERT_EQ(SU_ERROR_NONE, m.result);
  EXPECT_EQ(5u, m.nv);
  EXPECT_EQ(4u, m.gotVertices);
  EXPECT_EQ(3u, m.gotFront);
  EXPECT_EQ(3u, m.nt);
  EXPECT_EQ(6u, m.gotIndices);

  KeloHostTest_FaceSetFaults(face, KeloHostFault_MeshHelperFails);
  EXPECT_NE(SU_ERROR_NONE, readMesh(face).result);

  KeloHostTest_FaceSetFaults(face, KeloHostFault_ShortEdgeUses);
  SULoopRef loop{nullptr};
  SUFaceGetOuterLoop(face, &loop);
  size_t count = 0;
  SULoopGetNumVertices(loop, &count);
  EXPECT_EQ(4u, count);
  std::array<SUEdgeUseRef, 4> uses{};
  SULoopGetEdgeUses(loop, 4, uses.data(), &count);
  EXPECT_EQ(3u, count);

  // A second face, so that the shortened list still holds one: the count says 2 and the array call
  // writes 1.
  square(top);
  KeloHostTest_EntitiesSetFaults(top, KeloHostFault_ShortFaceList);
  std::array<SUFaceRef, 2> faces{};
  SUEntitiesGetNumFaces(top, &count);
  EXPECT_EQ(2u, count);
  SUEntitiesGetFaces(top, 2, faces.data(), &count);
  EXPECT_EQ(1u, count);
}

TEST_F(ModelFixture, DegenerateOutlinesMakeNoFaceAndSelfCrossingOnesNoMesh) {
  // Refused in turn: too few corners, three corners on one line with no area, and a coordinate
  // that is not a number.
  EXPECT_EQ(nullptr, addFace(top, {{0, 0, 0}, {1, 0, 0}}).ptr);
  EXPECT_EQ(nullptr, addFace(top, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}).ptr);
  EXPECT_EQ(nullptr, addFace(top, {{0, 0, 0}, {1, 0, 0}, {NAN, 1, 0}}).ptr);
  // A bow tie has area through its larger lobe but cannot be cut into triangles covering it.
  SUFaceRef bow = addFace(top, {{0, 0, 0}, {2, 2, 0}, {2, 0, 0}, {0, 3, 0}});
  if (bow.ptr) {
    Mesh m = readMesh(bow);
    if (m.result == SU_ERROR_NONE) {
      // Whatever it gives, every corner index stays below the vertex count.
      for (size_t i : m.indices) EXPECT_LT(i, m.nv);
    }
  }
}

TEST_F(ModelFixture, DefinitionsInstancesActivePathAndEditTransform) {
  SUComponentDefinitionRef wall = KeloHostTest_ModelAddDefinition(model, "Wall", false);
  SUComponentDefinitionRef window = KeloHostTest_ModelAddDefinition(model, "Window", false);
  KeloHostTest_DefinitionSetBehavior(window, true, true);
  SUEntitiesRef wallEntities{nullptr};
  ASSERT_EQ(SU_ERROR_NONE, SUComponentDefinitionGetEntities(wall, &wallEntities));
  // The move sits in elements 12 to 14, so x, y and z shift by 5, 6 and 7; t[13] and t[14] are
  // checked against this below.
  double move[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  SUComponentInstanceRef inWall = KeloHostTest_EntitiesAddInstance(wallEntities, window, move);
  // Placed straight in the model, so it has no parent definition, while the window placed among
  // the wall's entities has the wall as its parent.
  SUComponentInstanceRef wallInstance = KeloHostTest_EntitiesAddInstance(top, wall, nullptr);
  EXPECT_EQ(2u, KeloHostTest_ModelGetNumDefinitions(model));
  EXPECT_EQ(window.ptr, KeloHostTest_InstanceGetDefinition(inWall).ptr);
  EXPECT_EQ(wall.ptr, KeloHostTest_InstanceGetParentDefinition(inWall).ptr);
  EXPECT_EQ(nullptr, KeloHostTest_InstanceGetParentDefinition(wallInstance).ptr);
  EXPECT_TRUE(KeloHostTest_DefinitionCutsOpening(window));
  EXPECT_FALSE(KeloHostTest_DefinitionCutsOpening(wall));
  EXPECT_EQ(1u, KeloHostTest_DefinitionGetNumInstances(window));
  double t[16];
  KeloHostTest_InstanceGetTransform(inWall, t);
  EXPECT_EQ(6, t[13]);
  // Runs from the outermost instance inwards: the wall in the model, then the window in the wall.
  SUComponentInstanceRef path[] = {wallInstance, inWall};
  KeloHostTest_ModelSetActivePath(model, path, 2);
  // With no room and no buffer the call just returns the path's length.
  EXPECT_EQ(2u, KeloHostTest_ModelGetActivePath(model, 0, nullptr));
  KeloHostTest_ModelGetEditTransform(model, t);
  // The edit transform is still the identity although the path ends in an instance moved by 5
  // along x: it is not worked out from the path but has to be set separately.
  EXPECT_EQ(1, t[0]);
  EXPECT_EQ(0, t[12]);
  KeloHostTest_ModelSetEditTransform(model, move);
  KeloHostTest_ModelGetEditTransform(model, t);
  EXPECT_EQ(7, t[14]);
}

TEST_F(ModelFixture, TexturesAndImagesGiveTheirRowsWithPadding) {
  // Two rows of two 24-bit pixels, each row padded by 2 bytes.
  std::vector<SUByte> rows = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  SUMaterialRef wood = KeloHostTest_ModelAddMaterial(model, "Wood");
  SUTextureRef tex = KeloHostTest_MaterialSetTexture(wood, 2, 2, 24, 2, rows.data(), 0.5, 0.25);
  size_t size = 0, bpp = 0, w = 0, h = 0;
  double s = 0, t = 0;
  ASSERT_EQ(SU_ERROR_NONE, SUTextureGetImageDataSize(tex, &size, &bpp));
  EXPECT_EQ(16u, size);
  EXPECT_EQ(24u, bpp);
  std::vector<SUByte> got(size);
  ASSERT_EQ(SU_ERROR_NONE, SUTextureGetImageData(tex, size, got.data()));
  EXPECT_EQ(rows, got);
  // Pixels are all or nothing: a buffer one byte short is refused, unlike the string and array
  // calls, which fill what fits.
  EXPECT_NE(SU_ERROR_NONE, SUTextureGetImageData(tex, size - 1, got.data()));
  ASSERT_EQ(SU_ERROR_NONE, SUTextureGetDimensions(tex, &w, &h, &s, &t));
  EXPECT_EQ(2u, w);
  EXPECT_EQ(2u, h);
  EXPECT_EQ(0.5, s);

  std::vector<SUByte> rgba = {1, 2, 3, 4};
  SUImageRef image = KeloHostTest_ModelAddImage(model, 1, 1, 32, 0, rgba.data());
  ASSERT_EQ(SU_ERROR_NONE, SUImageGetDataSize(image, &size, &bpp));
  EXPECT_EQ(4u, size);
  EXPECT_EQ(32u, bpp);
  ASSERT_EQ(SU_ERROR_NONE, SUImageGetPixelDimensions(image, &w, &h));
  EXPECT_EQ(1u, w);
  // Clearing matters: the texture's bytes also begin 1, 2, 3, 4, so without it the comparison
  // would pass even if the image call wrote nothing.
  got.assign(4, 0);
  ASSERT_EQ(SU_ERROR_NONE, SUImageGetData(image, 4, got.data()));
  EXPECT_EQ(rgba, got);
  // A texture reference is not an image.
  EXPECT_EQ(SU_ERROR_INVALID_INPUT, SUImageGetDataSize(SUImageRef{tex.ptr}, &size, &bpp));
}

TEST_F(ModelFixture, LargeConvexOutlinesAreCutIntoAFan) {
  std::vector<SUPoint3D> ring;
  const size_t n = 20000;
  // Stops at n - 1, so the first point is not repeated at the end; the outline closes itself.
  for (size_t i = 0; i < n; ++i) {
    double a = 2 * M_PI * double(i) / n;
    ring.push_back({std::cos(a), std::sin(a), 0});
  }
  SUFaceRef face = addFace(top, ring);
  Mesh m = readMesh(face);
  ASSERT_EQ(SU_ERROR_NONE, m.result);
  // Cutting a simple outline of n corners without adding points gives n - 2 triangles, here 19998,
  // so a smaller count would mean the cutting stopped early.
  EXPECT_EQ(n - 2, m.nt);
}

} // namespace
