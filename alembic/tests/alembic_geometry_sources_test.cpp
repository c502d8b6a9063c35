// Subdivision surfaces, hair and particles of the fixture archives in process: the tags
// kept for the subdivider, the channels of full and reduced voxels, and the preview's
// strand and particle picks with their object lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "alembic/alembic_hair.h"
#include "alembic/alembic_mesh.h"
#include "alembic/alembic_mesh_file.h"
#include "alembic/tests/memory_archive.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/tests/far_refine_oracle.h"

using namespace KAlembic;
using KUtils::MeshChannel;
using KUtils::MeshVoxel;

namespace {

std::string fixture(const char *name) { return std::string(KELO_SOURCE_DIR "/alembic/tests/data/") + name; }

std::vector<int> channelIds(const MeshVoxel *voxel) {
  std::vector<int> out;
  for (int i = 0; voxel && i < voxel->numChannels; ++i) out.push_back(voxel->channels[i].id);
  return out;
}

template <class T> std::vector<T> channelValues(const MeshVoxel *voxel, int id) {
  const MeshChannel *c = voxel->getChannel(id);
  if (!c || !c->data) return {};
  return std::vector<T>(c->as<T>(), c->as<T>() + c->byteSize() / int64_t(sizeof(T)));
}

int sourceNamed(AlembicMeshFile &file, const char *name) {
  for (int i = 0; i < file.getNumVoxels(); ++i)
    if (file.getSource(i)->getName() == name) return i;
  return -1;
}

void openUnrefined(AlembicMeshFile &file, const char *name) {
  ASSERT_EQ(file.readFile(fixture(name).c_str()), 1);
  KUtils::MeshFileParams params;
  params.subdivision.level = 0;
  file.setReadParams(params);
}

} // namespace

TEST(AlembicGeometrySources, SubdivisionSurfacesKeepTheirCreasesAndCorners) {
  AlembicMeshFile file;
  openUnrefined(file, "subd.abc");
  const int cube = sourceNamed(file, "subd_cube");
  ASSERT_GE(cube, 0);
  MeshVoxel *voxel = file.getVoxel(cube, nullptr);
  ASSERT_TRUE(voxel);
  EXPECT_EQ(voxel->getNumFaces(), 12);
  // The chains (3 2) and (2 6 7) as edges, each with its chain's sharpness.
  EXPECT_EQ(channelValues<int32_t>(voxel, KUtils::CH_CREASE_EDGES), (std::vector<int32_t>{3, 2, 2, 6, 6, 7}));
  EXPECT_EQ(channelValues<float>(voxel, KUtils::CH_CREASE_VALUES), (std::vector<float>{2.5f, 4.0f, 4.0f}));
  EXPECT_EQ(channelValues<int32_t>(voxel, KUtils::CH_CORNER_VERTICES), (std::vector<int32_t>{0, 5}));
  EXPECT_EQ(channelValues<float>(voxel, KUtils::CH_CORNER_VALUES), (std::vector<float>{3.0f, 10.0f}));
  EXPECT_EQ(voxel->getChannel(KUtils::CH_NORMALS), nullptr);
  // The exclusive face set is the cube's one shader set; its faces and the others share
  // the first shader id.
  for (int t = 0; t < 12; ++t) EXPECT_EQ(channelValues<int32_t>(voxel, KUtils::CH_FACE_INFO)[size_t(3 * t + 2)], 0);
  file.releaseVoxel(voxel, nullptr);
  EXPECT_STREQ(file.getMeshSets().getSetName(KUtils::MESH_SET_SHADER, 0), "subd_cubesides");

  AlembicMeshFile refined;
  ASSERT_EQ(refined.readFile(fixture("subd.abc").c_str()), 1);
  MeshVoxel *a = refined.getVoxel(sourceNamed(refined, "subd_cube"), nullptr);
  MeshVoxel *b = refined.getVoxel(sourceNamed(refined, "subd_loop"), nullptr);
  EXPECT_EQ(a->getNumFaces(), 48);
  EXPECT_EQ(b->getNumFaces(), 24);
  refined.releaseVoxel(a, nullptr);
  refined.releaseVoxel(b, nullptr);
}

TEST(AlembicGeometrySources, CreaseChainsBecomeEdges) {
  const struct {
    std::vector<int32_t> indices, lengths;
    std::vector<float> sharpnesses;
    bool ok;
    std::vector<int32_t> pairs;
    std::vector<float> weights;
  } cases[] = {
      {{3, 2, 2, 6, 7}, {2, 3}, {2.5f, 4.0f}, true, {3, 2, 2, 6, 6, 7}, {2.5f, 4.0f, 4.0f}}, // one per chain
      {{3, 2, 2, 6, 7}, {2, 3}, {1, 2, 3}, true, {3, 2, 2, 6, 6, 7}, {1, 2, 3}},             // one per edge
      {{0, 1, 1, 2}, {}, {5, 6}, true, {0, 1, 1, 2}, {5, 6}},                                // no lengths: edges
      {{0, 1, 2, 3}, {4}, {7}, true, {0, 1, 1, 2, 2, 3}, {7, 7, 7}},
      {{3, 2, 2, 6, 7}, {2, 2}, {1, 2}, false, {}, {}},       // lengths short of the indices
      {{3, 2, 2, 6, 7}, {2, 4}, {1, 2}, false, {}, {}},       // lengths past them
      {{3, 2, 2, 6, 7}, {-2, 7}, {1, 2}, false, {}, {}},      // a negative length
      {{3, 2, 2, 6, 7}, {2, 3}, {1, 2, 3, 4}, false, {}, {}}, // sharpnesses that fit no count
      {{0, 1, 2}, {}, {1}, false, {}, {}},                    // an odd edge list
  };
  for (const auto &c : cases) {
    std::vector<int32_t> pairs;
    std::vector<float> weights;
    EXPECT_EQ(expandCreaseChains(c.indices, c.lengths, c.sharpnesses, pairs, weights), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(pairs, c.pairs);
    EXPECT_EQ(weights, c.weights);
  }
}

TEST(AlembicGeometrySources, CreasedCubeRefinesAsOpenSubdivDoes) {
  // The archive's cube with its creases and corners, refined once by the reader, against
  // OpenSubdiv's own refinement of the same polygons; the refinement without creases must
  // differ, or the comparison would not show them.
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("subd.abc").c_str()), 1);
  MeshVoxel *voxel = file.getVoxel(sourceNamed(file, "subd_cube"), nullptr);
  ASSERT_TRUE(voxel);
  std::vector<subdivtest::Point> got;
  const std::vector<float> v = channelValues<float>(voxel, KUtils::CH_VERTICES);
  for (size_t i = 0; i + 2 < v.size(); i += 3) got.push_back({v[i], v[i + 1], v[i + 2]});
  file.releaseVoxel(voxel, nullptr);

  subdivtest::FarInput in;
  in.points = {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, {-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}};
  in.polygons = {{0, 3, 2, 1}, {5, 6, 7, 4}, {3, 7, 6, 2}, {4, 0, 1, 5}, {1, 2, 6, 5}, {4, 7, 3, 0}};
  in.corners = {0, 5};
  in.cornerWeights = {3.0f, 10.0f};
  std::vector<subdivtest::Point> smooth = subdivtest::farRefine(in, 1, 0);
  in.creasePairs = {3, 2, 2, 6, 6, 7};
  in.creaseWeights = {2.5f, 4.0f, 4.0f};
  std::vector<subdivtest::Point> want = subdivtest::farRefine(in, 1, 0);
  // The point order is the reader's own: each point is matched to its nearest.
  auto nearest = [](const subdivtest::Point &p, const std::vector<subdivtest::Point> &in) {
    float best = INFINITY;
    for (const subdivtest::Point &q : in)
      best = std::min(best, std::max({std::fabs(p[0] - q[0]), std::fabs(p[1] - q[1]), std::fabs(p[2] - q[2])}));
    return best;
  };
  ASSERT_EQ(got.size(), want.size());
  float creaseEffect = 0.0f;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_LT(nearest(want[i], got), 1e-5f) << "point " << i << " of OpenSubdiv's";
    EXPECT_LT(nearest(got[i], want), 1e-5f) << "point " << i << " of the reader's";
    creaseEffect = std::max(creaseEffect, nearest(want[i], smooth));
  }
  EXPECT_GT(creaseEffect, 0.1f);
}

TEST(AlembicGeometrySources, HairVoxelsFullAndForThePreview) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("curves.abc").c_str()), 1);
  EXPECT_EQ(file.getNumFrames(), 2);
  const int cubic = sourceNamed(file, "hair_cubic");
  ASSERT_GE(cubic, 0);
  EXPECT_EQ(file.getVoxelFlags(cubic), SOURCE_HAIR);
  MeshVoxel *voxel = file.getVoxel(cubic, nullptr);
  ASSERT_TRUE(voxel);
  const std::vector<int> ids = channelIds(voxel);
  for (int id : {14, 15, 16, 17, 20, 21, 47}) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  EXPECT_EQ(channelValues<int32_t>(voxel, 15), (std::vector<int32_t>{4, 6, 5}));
  EXPECT_EQ(channelValues<int32_t>(voxel, 21), (std::vector<int32_t>(3, file.getSource(cubic)->firstShaderId)));
  file.releaseVoxel(voxel, nullptr);

  // The stored box at the time alone; with a width multiplier the exact one, grown by
  // the largest radius (3 x 0.1 / 2).
  const KUtils::Box stored = file.getVoxelBBox(cubic);
  file.setHairWidthMultiplier(3.0f);
  const KUtils::Box exact = file.getVoxelBBox(cubic);
  EXPECT_LT(exact.pmin.y, stored.pmin.y);
  EXPECT_NEAR(exact.pmin.y, -0.15f, 1e-5);

  // The preview: one strand of each set with a budget of 2 (step 3 over 6 strands).
  file.setPreviewHairs(2);
  MeshVoxel *preview = file.getVoxel(file.getNumVoxels() - 1, nullptr);
  ASSERT_TRUE(preview);
  EXPECT_EQ(channelValues<int32_t>(preview, KUtils::CH_HAIR_STRANDS), (std::vector<int32_t>{4, 2}));
  KUtils::MeshObjectList list;
  ASSERT_TRUE(KUtils::readObjectList(preview, list, KUtils::CH_HAIR_OBJECT_LIST));
  ASSERT_EQ(list.getNumObjects(), 2);
  EXPECT_STREQ(list.getObject(0).name.ptr(), "hair_cubic");
  EXPECT_EQ(list.getObject(0).numFaces, 3);
  EXPECT_EQ(list.getObject(1).endFace, 2);
  file.releaseVoxel(preview, nullptr);
}

TEST(AlembicGeometrySources, ReducedVoxelsCarryOnlyWhatThePreviewReads) {
  for (const char *name : {"curves.abc", "points.abc"}) {
    AlembicMeshFile file;
    ASSERT_EQ(file.readFile(fixture(name).c_str()), 1);
    file.buildingPreview = 1;
    MeshVoxel *voxel = file.getVoxel(0, nullptr);
    ASSERT_TRUE(voxel) << name;
    const bool hair = std::string(name) == "curves.abc";
    EXPECT_EQ(channelIds(voxel), hair ? (std::vector<int>{14, 15, 47}) : (std::vector<int>{30, 31, 47})) << name;
    file.releaseVoxel(voxel, nullptr);
  }
}

TEST(AlembicGeometrySources, ParticlesOnACyclicTimeLine) {
  AlembicMeshFile file;
  ASSERT_EQ(file.readFile(fixture("points.abc").c_str()), 1);
  EXPECT_EQ(file.getNumFrames(), 25);
  EXPECT_FLOAT_EQ(file.getStartFrame(), -18.0f);
  ASSERT_EQ(file.getVoxelFlags(0), SOURCE_PARTICLES);
  MeshVoxel *voxel = file.getVoxel(0, nullptr);
  ASSERT_TRUE(voxel);
  const std::vector<float> positions = channelValues<float>(voxel, KUtils::CH_PARTICLE_POSITIONS);
  ASSERT_EQ(positions.size(), 300u);
  for (int id : {31, 32, 34, 35, 47}) EXPECT_TRUE(voxel->getChannel(id)) << id;
  file.releaseVoxel(voxel, nullptr);

  // A budget of 4 out of 100 takes the particles where 4 * A / 100 steps: 24, 49, 74, 99.
  file.setPreviewParticles(4);
  MeshVoxel *preview = file.getVoxel(1, nullptr);
  const std::vector<float> picked = channelValues<float>(preview, KUtils::CH_PARTICLE_POSITIONS);
  ASSERT_EQ(picked.size(), 12u);
  const int expected[4] = {24, 49, 74, 99};
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(picked[size_t(3 * k + j)], positions[size_t(3 * expected[k] + j)]);
  EXPECT_EQ(channelValues<float>(preview, KUtils::CH_FRAME_OFFSET), (std::vector<float>{-18.0f}));
  KUtils::MeshObjectList list;
  ASSERT_TRUE(KUtils::readObjectList(preview, list, KUtils::CH_PARTICLE_OBJECT_LIST));
  ASSERT_EQ(list.getNumObjects(), 1);
  EXPECT_EQ(list.getObject(0).numFaces, 100);
  file.releaseVoxel(preview, nullptr);
}

// --- hair over curves held in memory ---

namespace {

using namespace KAlembic::test;

// Two curves of 2 and 1 points, moved by 2 along z from the sample at 0 s to the one at
// 1 s; with a ".radius" parameter, velocities of the wrong count and widths (of the scope
// given) when asked.
std::shared_ptr<const ObjectReader> memoryCurves(bool radius, bool wrongVelocities, const std::vector<float> &widths,
                                                 const char *widthScope) {
  auto geom = std::make_shared<MemoryCompound>(".geom");
  geom->add(makeProperty<float>("P", PropertyKind::Array, DataType{PodType::Float32, 3},
                                {{0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 2, 0, 1, 2, 1, 0, 2}}, nullptr,
                                "geoScope=vtx;interpretation=point"));
  geom->add(makeProperty<int32_t>("nVertices", PropertyKind::Array, DataType{PodType::Int32, 1}, {{2, 1}}));
  if (wrongVelocities)
    geom->add(makeProperty<float>(".velocities", PropertyKind::Array, DataType{PodType::Float32, 3},
                                  {{5, 5, 5, 5, 5, 5}}, nullptr, "interpretation=vector"));
  if (!widths.empty())
    geom->add(
        makeProperty<float>("width", PropertyKind::Array, DataType{PodType::Float32, 1}, {widths}, nullptr,
                            std::string("geoScope=") + widthScope + ";isGeomParam=true;podName=float32_t;podExtent=1"));
  auto params = std::make_shared<MemoryCompound>(".arbGeomParams");
  if (radius)
    params->add(makeProperty<float>(".radius", PropertyKind::Array, DataType{PodType::Float32, 1}, {{0.3f, 0.2f, 0.1f}},
                                    nullptr, "geoScope=vtx;isGeomParam=true;podName=float32_t;podExtent=1"));
  geom->add(std::shared_ptr<const MemoryCompound>(params));
  auto top = std::make_shared<MemoryCompound>();
  top->add(std::shared_ptr<const MemoryCompound>(geom));
  return std::make_shared<MemoryObject>("strands", "schema=AbcGeom_Curve_v2", top);
}

} // namespace

TEST(AlembicGeometrySources, HairRadiiAndDisplacementsFromWhatTheCurvesHold) {
  struct Case {
    bool radius, wrongVelocities;
    std::vector<float> widths;
    const char *widthScope;
    std::vector<float> radii;
  } cases[] = {
      // ".radius" as stored (not halved), times the multiplier 2.
      {true, false, {}, "", {0.6f, 0.4f, 0.2f}},
      // Widths halved, times the multiplier: one for all the points (constant scope), one per
      // curve (uniform scope), one per point; the fallback unused.
      {true, false, {0.7f}, "con", {0.7f, 0.7f, 0.7f}},
      {true, false, {0.5f, 1.5f}, "uni", {0.5f, 0.5f, 1.5f}},
      {false, false, {0.5f, 1.5f, 0.25f}, "vtx", {0.5f, 1.5f, 0.25f}},
      // Widths of a count that fits nothing: the multiplier for every point, the fallback unused.
      {true, false, {0.7f, 0.7f, 0.7f, 0.7f}, "vtx", {2.0f, 2.0f, 2.0f}},
      // Nothing: the multiplier.
      {false, true, {}, "", {2.0f, 2.0f, 2.0f}},
  };
  for (const Case &c : cases) {
    AlembicMeshFile file;
    file.setHairWidthMultiplier(2.0f);
    std::shared_ptr<const ObjectReader> object = memoryCurves(c.radius, c.wrongVelocities, c.widths, c.widthScope);
    GeomSchema schema;
    ASSERT_FALSE(GeomSchema::open(*object, SchemaKind::Curves, schema).isError());
    ASSERT_TRUE(schema.valid());
    AlembicHair hair(&file, object, schema);
    KUtils::ErrorChain error;
    MeshVoxel *voxel = hair.buildVoxel(0, 0.0, 0.5f, error);
    ASSERT_TRUE(voxel) << error.getText().ptr();
    EXPECT_EQ(channelValues<int32_t>(voxel, KUtils::CH_HAIR_STRANDS), (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(channelValues<float>(voxel, KUtils::CH_HAIR_WIDTHS), c.radii);
    // Velocities of the wrong count are left out: the displacement comes from the
    // points half a second on (blended half way to the second sample).
    EXPECT_EQ(channelValues<float>(voxel, KUtils::CH_HAIR_VELOCITIES), (std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1}));
    delete voxel;
  }
}

// --- parameters of every scope on a mesh held in memory ---

namespace {

// A quad over 4 points whose corners name points 1 2 3 0: as many corners as points, so
// only the scope tells per-corner values from per-point ones. Normals "N" and UVs "uv" of
// the scope given, with the indices given (none: not indexed).
std::shared_ptr<const ObjectReader> memoryQuad(const char *scope, const std::vector<float> &normals,
                                               const std::vector<float> &uvs, const std::vector<uint32_t> &indices) {
  auto geom = std::make_shared<MemoryCompound>(".geom");
  geom->add(makeProperty<float>("P", PropertyKind::Array, DataType{PodType::Float32, 3},
                                {{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}}, nullptr, "geoScope=vtx;interpretation=point"));
  geom->add(makeProperty<int32_t>(".faceIndices", PropertyKind::Array, DataType{PodType::Int32, 1}, {{1, 2, 3, 0}}));
  geom->add(makeProperty<int32_t>(".faceCounts", PropertyKind::Array, DataType{PodType::Int32, 1}, {{4}}));
  const std::string meta = std::string("geoScope=") + scope;
  const struct {
    const char *name, *pod, *interpretation;
    uint8_t extent;
    const std::vector<float> &values;
  } params[] = {{"N", "float32_t", "normal", 3, normals}, {"uv", "float32_t", "vector", 2, uvs}};
  for (const auto &p : params) {
    const DataType type{PodType::Float32, p.extent};
    const std::string own = meta + ";interpretation=" + p.interpretation;
    if (indices.empty()) {
      geom->add(makeProperty<float>(p.name, PropertyKind::Array, type, {p.values}, nullptr, own));
      continue;
    }
    auto compound = std::make_shared<MemoryCompound>(p.name, meta + ";isGeomParam=true;podName=" + p.pod +
                                                                 ";podExtent=" + std::to_string(p.extent) +
                                                                 ";interpretation=" + p.interpretation);
    compound->add(makeProperty<float>(".vals", PropertyKind::Array, type, {p.values}, nullptr, own));
    compound->add(makeProperty<uint32_t>(".indices", PropertyKind::Array, DataType{PodType::Uint32, 1}, {indices}));
    geom->add(std::shared_ptr<const MemoryCompound>(compound));
  }
  auto top = std::make_shared<MemoryCompound>();
  top->add(std::shared_ptr<const MemoryCompound>(geom));
  return std::make_shared<MemoryObject>("quad", "schema=AbcGeom_PolyMesh_v1", top);
}

// The value of channel `values` at every corner of every triangle, through its face channel
// (the point's own when it shares the faces of the points), keyed by the corner's point.
std::vector<std::vector<float>> valuesByPoint(const MeshVoxel *voxel, int values, int faces, int extent) {
  std::vector<std::vector<float>> out(4);
  const MeshChannel *v = voxel->getChannel(values);
  if (!v) return out;
  const MeshChannel *f = voxel->getChannel(v->depId == KUtils::CH_FACES ? KUtils::CH_FACES : faces);
  const MeshChannel *points = voxel->getChannel(KUtils::CH_FACES);
  for (uint32_t t = 0; f && t < points->numElements; ++t)
    for (int j = 0; j < 3; ++j) {
      const int point = points->as<int32_t>()[3 * t + j], value = f->as<int32_t>()[3 * t + j];
      out[size_t(point)].assign(v->as<float>() + 3 * value, v->as<float>() + 3 * value + extent);
    }
  return out;
}

} // namespace

TEST(AlembicGeometrySources, MeshParametersReachTheCornersTheirScopeNames) {
  // Corner k (of point 1 2 3 0) is expected to get the k-th value of the face-varying
  // parameters; a vertex one gives point p value p.
  const std::vector<float> n4 = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0}, uv4 = {0.1f, 0, 0.2f, 0, 0.3f, 0, 0.4f, 0};
  using Rows = std::vector<std::vector<float>>;
  const struct Case {
    const char *label, *scope;
    std::vector<float> normals, uvs;
    std::vector<uint32_t> indices;
    Rows normalAt, uvAt; // by point
  } cases[] = {
      {"face-varying, as many corners as points",
       "fvr",
       n4,
       uv4,
       {},
       Rows{{-1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       Rows{{0.4f, 0}, {0.1f, 0}, {0.2f, 0}, {0.3f, 0}}},
      {"vertex",
       "vtx",
       n4,
       uv4,
       {},
       Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
       Rows{{0.1f, 0}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}}},
      {"varying is per point on a mesh",
       "var",
       n4,
       uv4,
       {},
       Rows{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}},
       Rows{{0.1f, 0}, {0.2f, 0}, {0.3f, 0}, {0.4f, 0}}},
      {"face-varying indexed: corner k takes value indices[k]",
       "fvr",
       {0, 0, 1, 0, 0, -1},
       {0.5f, 0, 0.75f, 0},
       {1, 0, 0, 1},
       Rows{{0, 0, -1}, {0, 0, -1}, {0, 0, 1}, {0, 0, 1}},
       Rows{{0.75f, 0}, {0.75f, 0}, {0.5f, 0}, {0.5f, 0}}},
      {"vertex indexed: point p takes value indices[p]",
       "vtx",
       {0, 0, 1, 0, 0, -1},
       {0.5f, 0, 0.75f, 0},
       {1, 0, 0, 1},
       Rows{{0, 0, -1}, {0, 0, 1}, {0, 0, 1}, {0, 0, -1}},
       Rows{{0.75f, 0}, {0.5f, 0}, {0.5f, 0}, {0.75f, 0}}},
      {"uniform: the face's value at each of its corners",
       "uni",
       {0, 0, 1},
       {0.5f, 0.25f},
       {},
       Rows(4, {0, 0, 1}),
       Rows(4, {0.5f, 0.25f})},
      {"constant: the one value everywhere",
       "con",
       {0, 1, 0},
       {0.125f, 0.5f},
       {},
       Rows(4, {0, 1, 0}),
       Rows(4, {0.125f, 0.5f})},
      {"constant indexed", "con", {0, 1, 0, 0, 0, 1}, {0.125f, 0.5f, 1, 1}, {1}, Rows(4, {0, 0, 1}), Rows(4, {1, 1})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    AlembicMeshFile file;
    file.setSmoothNormals(0, 0.0f);
    std::shared_ptr<const ObjectReader> object = memoryQuad(c.scope, c.normals, c.uvs, c.indices);
    GeomSchema schema;
    ASSERT_FALSE(GeomSchema::open(*object, SchemaKind::PolyMesh, schema).isError());
    ASSERT_TRUE(schema.valid());
    AlembicMesh mesh(&file, object, schema);
    KUtils::ErrorChain error;
    MeshVoxel *voxel = mesh.buildVoxel(0, 0.0, 0.0f, error);
    ASSERT_TRUE(voxel) << error.getText().ptr();
    EXPECT_EQ(valuesByPoint(voxel, KUtils::CH_NORMALS, KUtils::CH_NORMAL_FACES, 3), c.normalAt);
    EXPECT_EQ(valuesByPoint(voxel, KUtils::CH_MAP_CHANNEL, KUtils::CH_MAP_FACES, 2), c.uvAt);
    delete voxel;
  }
  // Values that fit no scope are left out, and the file says so.
  AlembicMeshFile file;
  std::shared_ptr<const ObjectReader> object = memoryQuad("fvr", {0, 0, 1, 0, 0, 1}, {0, 0, 1, 1, 1, 0}, {});
  GeomSchema schema;
  ASSERT_FALSE(GeomSchema::open(*object, SchemaKind::PolyMesh, schema).isError());
  AlembicMesh mesh(&file, object, schema);
  KUtils::ErrorChain error;
  MeshVoxel *voxel = mesh.buildVoxel(0, 0.0, 0.0f, error);
  ASSERT_TRUE(voxel) << error.getText().ptr();
  EXPECT_FALSE(voxel->getChannel(KUtils::CH_MAP_CHANNEL));
  delete voxel;
  const std::vector<std::string> notices = file.takeNotices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], "/quad: normals left out: its 2 values fit none of its 1 faces, 4 points or 4 corners");
}

TEST(AlembicGeometrySources, CurveUVsReachThePointsTheirScopeNames) {
  // Two curves of 2 and 1 points; the UVs of each scope become one value per point.
  const struct Case {
    const char *scope;
    std::vector<float> uvs;
    std::vector<uint32_t> indices;
    std::vector<float> perPoint; // (u, v, 0) for each point
  } cases[] = {
      {"vtx", {0.1f, 0, 0.2f, 0, 0.3f, 0}, {}, {0.1f, 0, 0, 0.2f, 0, 0, 0.3f, 0, 0}},
      {"uni", {0.5f, 1, 0.75f, 1}, {}, {0.5f, 1, 0, 0.5f, 1, 0, 0.75f, 1, 0}},
      {"con", {0.25f, 0.5f}, {}, {0.25f, 0.5f, 0, 0.25f, 0.5f, 0, 0.25f, 0.5f, 0}},
      {"vtx", {0.5f, 0, 1, 1}, {1, 0, 1}, {1, 1, 0, 0.5f, 0, 0, 1, 1, 0}},
      {"uni", {0.5f, 0, 1, 1}, {1, 1}, {1, 1, 0, 1, 1, 0, 1, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.scope);
    auto geom = std::make_shared<MemoryCompound>(".geom");
    geom->add(makeProperty<float>("P", PropertyKind::Array, DataType{PodType::Float32, 3},
                                  {{0, 0, 0, 0, 1, 0, 1, 0, 0}}, nullptr, "geoScope=vtx;interpretation=point"));
    geom->add(makeProperty<int32_t>("nVertices", PropertyKind::Array, DataType{PodType::Int32, 1}, {{2, 1}}));
    const std::string meta = std::string("geoScope=") + c.scope + ";interpretation=vector";
    if (c.indices.empty()) {
      geom->add(makeProperty<float>("uv", PropertyKind::Array, DataType{PodType::Float32, 2}, {c.uvs}, nullptr, meta));
    } else {
      auto uv = std::make_shared<MemoryCompound>("uv", meta + ";isGeomParam=true;podName=float32_t;podExtent=2");
      uv->add(makeProperty<float>(".vals", PropertyKind::Array, DataType{PodType::Float32, 2}, {c.uvs}, nullptr, meta));
      uv->add(makeProperty<uint32_t>(".indices", PropertyKind::Array, DataType{PodType::Uint32, 1}, {c.indices}));
      geom->add(std::shared_ptr<const MemoryCompound>(uv));
    }
    auto top = std::make_shared<MemoryCompound>();
    top->add(std::shared_ptr<const MemoryCompound>(geom));
    std::shared_ptr<const ObjectReader> object =
        std::make_shared<MemoryObject>("strands", "schema=AbcGeom_Curve_v2", top);
    AlembicMeshFile file;
    GeomSchema schema;
    ASSERT_FALSE(GeomSchema::open(*object, SchemaKind::Curves, schema).isError());
    AlembicHair hair(&file, object, schema);
    KUtils::ErrorChain error;
    MeshVoxel *voxel = hair.buildVoxel(0, 0.0, 0.0f, error);
    ASSERT_TRUE(voxel) << error.getText().ptr();
    EXPECT_EQ(channelValues<float>(voxel, KUtils::CH_MAP_CHANNEL), c.perPoint);
    delete voxel;
  }
}

// What each source counts as its elements, which sizes the preview's budget: a polygon
// of n sides is n - 2 triangles (a triangle one), a curve one strand, a point one
// particle. The counts stated by the fixtures' descriptions, at each sample's time.
TEST(AlembicGeometrySources, ElementCountsOfTrianglesPolygonsStrandsAndParticles) {
  struct Count {
    const char *archive;
    const char *source;
    double time;
    int elements;
  };
  const Count counts[] = {
      {"polymesh_anim.abc", "marker", 0.0, 1},   // one triangle alone
      {"polymesh_static.abc", "cube", 0.0, 12},  // six quads
      {"polymesh_hetero.abc", "morph", 0.0, 2},  // a quad
      {"polymesh_hetero.abc", "morph", 0.5, 4},  // a quad and two triangles
      {"polymesh_hetero.abc", "morph", 1.25, 9}, // two triangles, two quads, a pentagon
      {"curves.abc", "hair_cubic", 0.0, 3},      {"curves.abc", "hair_linear", 0.0, 3},
      {"points.abc", "particles", 0.75, 100},
  };
  for (const Count &c : counts) {
    SCOPED_TRACE(std::string(c.archive) + " " + c.source + " at " + std::to_string(c.time));
    AlembicMeshFile file;
    ASSERT_EQ(file.readFile(fixture(c.archive).c_str()), 1);
    const int index = sourceNamed(file, c.source);
    ASSERT_GE(index, 0);
    EXPECT_EQ(file.getSource(index)->getNumElements(c.time), c.elements);
  }
}

// Every source asks for at least one shader set: a mesh one per face set, or one when it
// has none; hair and particles keep the single default.
TEST(AlembicGeometrySources, ShaderSetsFollowTheFaceSetsAndNeverFallToZero) {
  struct Sets {
    const char *archive;
    const char *source;
    int faceSets;
    int shaderSets;
  };
  const Sets sets[] = {
      {"polymesh_static.abc", "cube", 1, 1}, // the face set "top"
      {"polymesh_anim.abc", "marker", 0, 1}, // no face sets
      {"curves.abc", "hair_cubic", 0, 1},
      {"points.abc", "particles", 0, 1},
  };
  for (const Sets &s : sets) {
    SCOPED_TRACE(std::string(s.archive) + " " + s.source);
    AlembicMeshFile file;
    ASSERT_EQ(file.readFile(fixture(s.archive).c_str()), 1);
    const int index = sourceNamed(file, s.source);
    ASSERT_GE(index, 0);
    const AlembicVoxel *source = file.getSource(index);
    EXPECT_EQ(source->getNumFaceSets(), s.faceSets);
    EXPECT_EQ(source->getNumShaderSets(), s.shaderSets);
  }
}
