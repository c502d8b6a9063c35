// abc_reference_write FOLDER: archives written by the reference Alembic library's own
// writers, for comparing its reading with ours on what no exporter here makes:
//   ref_polymesh.abc       an animated transform over a mesh whose points move, a mesh whose
//                          faces change, a static one
//   ref_subd.abc           subdivision surfaces where only crease sharpness changes, with
//                          and without moving points, and one whose corners and holes change
//   ref_curves.abc         curves where only the position weights change, curves whose
//                          orders and knots change while the points move, and curves whose
//                          vertex counts change
//   ref_points.abc         points with ids, velocities and widths, on a cyclic sampling
//   ref_xform.abc          transforms with every kind of op, one of them not inheriting
//   ref_long_cycle.abc     five mesh samples 1e12 s apart
//   ref_uvsets.abc         a grid laid out as Blender's exporter writes one, from frame 1 on:
//                          its UV map in the schema, a second one (indexed, per corner) and a
//                          third (per vertex) among the arbitrary parameters, a V2f marked as
//                          no UV, and scalars given per vertex, per corner and indexed
//   ref_hair.abc           curves with widths per vertex and velocities, two samples
//   ref_widths.abc         curves whose widths are one for all (constant scope), one per
//                          curve (uniform) and indexed per point, and points of one width
//   ref_empty_samples.abc  geometry that is not there in every sample: nothing at all in the
//                          first of four, particles born in the third, a mesh there in the
//                          second and the fourth, curves only in the fourth
//   ref_no_elements.abc    a mesh, curves and points without a face, curve or point in any
//                          of their three samples
// A test program built against the library's source; nothing of it reaches a deliverable.

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace Abc = Alembic::Abc;
namespace AbcA = Alembic::AbcCoreAbstract;
namespace AbcG = Alembic::AbcGeom;
using Imath::V3d;
using Imath::V3f;

namespace {

// A 3 x 3 grid of points in the y = 0 plane, lifted by a wave at time t.
std::vector<V3f> grid(double t) {
  // Row by row, x running fastest: the point at (x, z) has index 3 * (z + 1) + (x + 1), so the
  // centre is point 4. kGridIndices relies on this order.
  std::vector<V3f> p;
  for (int z = -1; z <= 1; ++z)
    for (int x = -1; x <= 1; ++x) p.emplace_back(float(x), float(0.25 * std::sin(4.0 * t + x)), float(z));
  return p;
}
// Four quads over the nine points of grid(), one per cell. They go round their cells the opposite
// way from the quads built in writeUVSets.
const std::vector<int32_t> kGridIndices = {0, 1, 4, 3, 1, 2, 5, 4, 3, 4, 7, 6, 4, 5, 8, 7};
const std::vector<int32_t> kGridCounts = {4, 4, 4, 4};

// These three helpers wrap the vector's memory without copying it. The vector must stay alive and
// unresized until the sample has been passed to set(), which is why callers keep their data in
// named locals.
Abc::P3fArraySample points(const std::vector<V3f> &p) { return Abc::P3fArraySample(p.data(), p.size()); }
Abc::Int32ArraySample ints(const std::vector<int32_t> &v) { return Abc::Int32ArraySample(v.data(), v.size()); }
Abc::FloatArraySample floats(const std::vector<float> &v) { return Abc::FloatArraySample(v.data(), v.size()); }

// No explicit close is needed: the file is completed when the archive and the objects holding on
// to it are destroyed at the end of the function. The other writers work the same way.
void writePolyMesh(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  // The arguments are the step and the start time, so sample i lies at (i + 1) / 24 s. The
  // returned index is what ties each object to this sampling.
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 1.0 / 24));
  AbcG::OXform xf(archive.getTop(), "anim_xf", ts);
  for (int i = 0; i < 4; ++i) {
    AbcG::XformSample s;
    // Each sample adds the same two ops in the same order, translation then rotation; only their
    // values may differ, because the first sample fixes the op stack. Angles are in degrees: 10,
    // 25, 40, 55.
    s.setTranslation(V3d(0.5 * i, 0.125 * i, -0.25 * i));
    s.setRotation(V3d(0, 1, 0), 10.0 + 15.0 * i);
    xf.getSchema().set(s);
  }
  AbcG::OPolyMesh wave(xf, "wave", ts);
  for (int i = 0; i < 4; ++i) {
    // The shape is evaluated at the sample's own time, (i + 1) / 24. Indices and counts are the
    // same in all four samples, so only the positions are animated.
    const std::vector<V3f> p = grid((i + 1) / 24.0);
    AbcG::OPolyMeshSchema::Sample s(points(p), ints(kGridIndices), ints(kGridCounts));
    wave.getSchema().set(s);
  }
  AbcG::OPolyMesh morph(archive.getTop(), "morph", ts);
  // Three samples on a sampling the transform uses for four: this mesh ends at 3/24 s, the others
  // at 4/24 s.
  for (int i = 0; i < 3; ++i) {
    std::vector<V3f> p = {V3f(0, 0, 0), V3f(1, 0, 0), V3f(1, 1, 0), V3f(0, 1, 0)};
    std::vector<int32_t> indices = {0, 1, 2, 3}, counts = {4};
    // Each pass appends one point and one triangle on the edge between points 2 and 1. Sample 2
    // thus has 6 points, counts {4, 3, 3} and 10 indices, the last triangle being 5, 2, 1.
    for (int k = 0; k < i; ++k) {
      p.emplace_back(float(2 + k), 0.5f, 0.0f);
      // The new point's index is size() - 1, so the point has to be appended first.
      indices.insert(indices.end(), {int32_t(p.size() - 1), 2, 1});
      counts.push_back(3);
    }
    AbcG::OPolyMeshSchema::Sample s(points(p), ints(indices), ints(counts));
    morph.getSchema().set(s);
  }
  // Without a sampling index the mesh falls back on the archive's default sampling, and its single
  // sample makes it constant.
  AbcG::OPolyMesh still(archive.getTop(), "still");
  const std::vector<V3f> p = grid(0.0);
  AbcG::OPolyMeshSchema::Sample s(points(p), ints(kGridIndices), ints(kGridCounts));
  still.getSchema().set(s);
}

// Points 0 to 3 go round the z = 1 side; point k + 4 lies straight behind point k at z = -1.
const std::vector<V3f> kCube = {V3f(-1, -1, 1),  V3f(1, -1, 1),  V3f(1, 1, 1),  V3f(-1, 1, 1),
                                V3f(-1, -1, -1), V3f(1, -1, -1), V3f(1, 1, -1), V3f(-1, 1, -1)};
// Face order matters to writeSubD, whose holes are face numbers: face 0 is the z = 1 side, face 1
// the z = -1 side, face 2 the y = 1 side.
const std::vector<int32_t> kCubeIndices = {0, 3, 2, 1, 5, 6, 7, 4, 3, 7, 6, 2, 4, 0, 1, 5, 1, 2, 6, 5, 4, 7, 3, 0};
const std::vector<int32_t> kCubeCounts = {4, 4, 4, 4, 4, 4};

// Three subdivision cubes are filled side by side in one loop; they share the sampling and the
// face topology and differ in which of their other data changes.
void writeSubD(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  // The lengths split the indices into two chains: 3-2 is a single edge, and 2-6-7 is two edges.
  // Each chain takes one sharpness value, so the sharpness array has two entries, not three.
  const std::vector<int32_t> creaseIndices = {3, 2, 2, 6, 7}, creaseLengths = {2, 3};
  AbcG::OSubD sharp(archive.getTop(), "crease_only", ts);
  AbcG::OSubD moving(archive.getTop(), "crease_and_points", ts);
  AbcG::OSubD tags(archive.getTop(), "corners_and_holes", ts);
  for (int i = 0; i < 3; ++i) {
    // One value rises while the other falls: {2.5, 4}, {3.5, 3}, {4.5, 2}. Swapped creases or a
    // sample held too long therefore show up.
    const std::vector<float> sharpness = {2.5f + float(i), 4.0f - float(i)};
    // Built from the unscaled kCube every time, so a reader that looks only at points or topology
    // for animation would take this object as static.
    AbcG::OSubDSchema::Sample s(points(kCube), ints(kCubeIndices), ints(kCubeCounts));
    s.setCreases(ints(creaseIndices), ints(creaseLengths), floats(sharpness));
    sharp.getSchema().set(s);

    std::vector<V3f> p = kCube;
    // The cube grows about the origin by factors of 1, 1.5 and 2.
    for (V3f &v : p) v *= 1.0f + 0.5f * float(i);
    AbcG::OSubDSchema::Sample m(points(p), ints(kCubeIndices), ints(kCubeCounts));
    m.setCreases(ints(creaseIndices), ints(creaseLengths), floats(sharpness));
    moving.getSchema().set(m);

    // Corner vertices go {0, 5}, {0, 4}, {0, 3} while their sharpness stays put, and the hole
    // moves from face 0 to 1 to 2. The array lengths never change, only the contents.
    const std::vector<int32_t> corners = {0, 5 - i}, holes = {i};
    const std::vector<float> cornerSharpness = {3.0f, 10.0f};
    AbcG::OSubDSchema::Sample t(points(p), ints(kCubeIndices), ints(kCubeCounts));
    t.setCorners(ints(corners), floats(cornerSharpness));
    t.setHoles(ints(holes));
    // The boundary value runs 0, 1, 0 and the scheme changes in the last sample alone, so neither
    // can be read once and reused for all samples.
    t.setInterpolateBoundary(i % 2);
    t.setSubdivisionScheme(i == 2 ? "loop" : "catmull-clark");
    tags.getSchema().set(t);
  }
}

void writeCurves(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  // Two curves, whose nine points lie end to end in p: 0 to 3 belong to the first, 4 to 8 to the
  // second.
  const std::vector<int32_t> nVertices = {4, 5};
  std::vector<V3f> p;
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < nVertices[size_t(c)]; ++k)
      p.emplace_back(float(c) + 0.1f * float(k * k), float(k), 0.2f * float(c));
  AbcG::OCurves weighted(archive.getTop(), "weights_only", ts);
  AbcG::OCurves knotted(archive.getTop(), "orders_and_knots", ts);
  AbcG::OCurves growing(archive.getTop(), "vertex_counts", ts);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> weights;
    // Sample 0 has a weight of 1 everywhere. By sample 2 the weights repeat as 1, 1.5, 2 along the
    // point array, while the points themselves stay fixed.
    for (size_t k = 0; k < p.size(); ++k) weights.push_back(1.0f + 0.25f * float(i) * float(k % 3));
    AbcG::OCurvesSchema::Sample w(points(p), ints(nVertices), AbcG::kCubic, AbcG::kNonPeriodic);
    w.setBasis(AbcG::kBsplineBasis);
    w.setPositionWeights(floats(weights));
    weighted.getSchema().set(w);

    std::vector<V3f> moved = p;
    for (V3f &v : moved) v.x += 0.5f * float(i);
    // One order per curve: {3, 4}, {4, 4}, {3, 4}. The cast is needed because narrowing a computed
    // int inside braces is ill-formed; the literal 4 fits as it is.
    const std::vector<uint8_t> orders = {uint8_t(3 + i % 2), 4};
    std::vector<float> knots;
    for (int k = 0; k < 9 + 2 + i % 2 * 1; ++k) knots.push_back(float(k) * (1.0f + 0.1f * float(i)));
    AbcG::OCurvesSchema::Sample o(points(moved), ints(nVertices), AbcG::kVariableOrder, AbcG::kNonPeriodic);
    o.setBasis(AbcG::kBsplineBasis);
    o.setOrders(Abc::UcharArraySample(orders.data(), orders.size()));
    o.setKnots(floats(knots));
    knotted.getSchema().set(o);

    std::vector<int32_t> counts = nVertices;
    // Only the last curve loses vertices, giving {4, 5}, {4, 4}, {4, 3}. Cutting i points off the
    // end of the flat array therefore keeps the sum of the counts equal to the number of points:
    // 9, 8, 7.
    counts.back() -= i;
    std::vector<V3f> fewer(p.begin(), p.end() - i);
    AbcG::OCurvesSchema::Sample g(points(fewer), ints(counts), AbcG::kLinear, AbcG::kNonPeriodic);
    growing.getSchema().set(g);
  }
}

void writePoints(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const std::vector<double> cycle = {0.75, 1.25};
  // Two samples per cycle of 1 s, at the offsets in the list: samples 0, 1 and 2 fall at 0.75,
  // 1.25 and 1.75 s, the third being the first offset one cycle later.
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(AbcA::TimeSamplingType(2, 1.0), cycle));
  AbcG::OPoints particles(archive.getTop(), "particles", ts);
  for (int i = 0; i < 3; ++i) {
    std::vector<V3f> p, v;
    std::vector<uint64_t> ids;
    std::vector<float> widths;
    // The count grows from 20 to 22, with new particles added at the end, so the particle at a
    // given position keeps its id across samples.
    for (int k = 0; k < 20 + i; ++k) {
      v.emplace_back(0.5f, -0.25f * float(k % 3), 0.125f);
      p.emplace_back(float(k) * 0.1f + 0.5f * float(i), float(k % 4), -float(k % 5) * 0.3f);
      // Ids start at 1000 and go up in threes, so an id can't be confused with a position in the
      // array: particle 2 is 1006.
      ids.push_back(uint64_t(1000 + 3 * k));
      widths.push_back(0.05f + 0.001f * float(k % 10));
    }
    // The varying scope on points means one width per particle, so this array has to grow along
    // with p.
    AbcG::OFloatGeomParam::Sample w(floats(widths), AbcG::kVaryingScope);
    AbcG::OPointsSchema::Sample s(points(p), Abc::UInt64ArraySample(ids.data(), ids.size()),
                                  Abc::V3fArraySample(v.data(), v.size()), w);
    particles.getSchema().set(s);
  }
}

void writeXform(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  // An acyclic sampling lists every time and has no rule for going on past the end, so the loop
  // below must write no more samples than there are times here. The gaps are uneven on purpose of
  // nothing else being able to express them: 0.5, 0.75 and 1.75 s.
  const std::vector<double> times = {0.0, 0.5, 1.25, 3.0};
  const uint32_t ts =
      archive.addTimeSampling(AbcA::TimeSampling(AbcA::TimeSamplingType(AbcA::TimeSamplingType::kAcyclic), times));
  AbcG::OXform a(archive.getTop(), "ops", ts);
  for (int i = 0; i < 4; ++i) {
    // Ops take effect on a point in the reverse of the order they are added: the matrix first,
    // then the scale, the two rotations and the translation. Reordering the calls would change the
    // result.
    AbcG::XformSample s;
    s.addOp(AbcG::XformOp(AbcG::kTranslateOperation, AbcG::kTranslateHint), V3d(1.0 + i, 2.0, 3.0 - i));
    s.addOp(AbcG::XformOp(AbcG::kRotateXOperation, AbcG::kRotateHint), 30.0 * i);
    // The axis is deliberately left at a length other than 1; the angle, in degrees, is a separate
    // channel after the three of the axis.
    s.addOp(AbcG::XformOp(AbcG::kRotateOperation, AbcG::kRotateHint), V3d(1, 1, 0), 45.0 + i);
    s.addOp(AbcG::XformOp(AbcG::kScaleOperation, AbcG::kScaleHint), V3d(2.0, 1.0 + 0.5 * i, 0.5));
    // A default M44d is the identity. Vectors are rows here, so m[3][0] moves x by 10 and m[1][0]
    // is a shear that adds 0.5 * i * y to x.
    Imath::M44d m;
    m[1][0] = 0.5 * i;
    m[3][0] = 10.0;
    AbcG::XformOp matrix(AbcG::kMatrixOperation, AbcG::kMatrixHint);
    // The sixteen channels go row by row: k = 4 is the shear at m[1][0], k = 12 the translation at
    // m[3][0].
    for (int k = 0; k < 16; ++k) matrix.setChannelValue(size_t(k), m[k / 4][k % 4]);
    s.addOp(matrix);
    a.getSchema().set(s);
  }
  // A child of the animated transform, yet not following it: with inheritance off, its world
  // position stays at (0, 5, 0) at any time.
  AbcG::OXform b(a, "no_inherit");
  AbcG::XformSample s;
  s.setInheritsXforms(false);
  s.setTranslation(V3d(0, 5, 0));
  b.getSchema().set(s);
  // This sample holds no ops at all, which counts as the identity. Inheritance is on by default,
  // so the object ends up where its parent is.
  AbcG::OXform c(b, "identity");
  AbcG::XformSample identity;
  c.getSchema().set(identity);
}

void writeLongCycle(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  // Sample i lies at 1/24 + i * 1e12 s. Near 4e12 neighbouring doubles are 1/2048 s apart, so the
  // 1/24 offset survives only to about that precision; time comparisons with a fixed tiny
  // tolerance fail here.
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1e12, 1.0 / 24));
  AbcG::OPolyMesh wave(archive.getTop(), "wave", ts);
  for (int i = 0; i < 5; ++i) {
    // The wave is driven by i / 24, not by the sample's real time, so neighbouring samples differ
    // by one ordinary frame of movement.
    const std::vector<V3f> p = grid(i / 24.0);
    AbcG::OPolyMeshSchema::Sample s(points(p), ints(kGridIndices), ints(kGridCounts));
    wave.getSchema().set(s);
  }
}

// The (u, v) and scalar values of the grid depend on a corner's position alone (and on the
// sample), so that a reader can be checked corner by corner whatever its triangulation.
void writeUVSets(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 1.0 / 24));
  AbcG::OXform xf(archive.getTop(), "grid", ts);
  AbcG::OPolyMesh mesh(xf, "gridShape", ts);
  Abc::OCompoundProperty arb = mesh.getSchema().getArbGeomParams();
  // Whether a parameter is indexed, and its scope, are declared here and again in the samples set
  // at the end of the loop; the two have to agree.
  AbcG::OV2fGeomParam uv2(arb, "UVMap2", true, AbcG::kFacevaryingScope, 1, ts);
  AbcG::OV2fGeomParam uv3(arb, "UVMap3", false, AbcG::kVertexScope, 1, ts);
  Abc::MetaData notUV;
  // A V2f parameter is taken for a UV set unless its metadata says otherwise, so the mark must be
  // in the metadata before the parameter is created with it.
  AbcG::SetIsUV(notUV, false);
  AbcG::OV2fGeomParam flow(arb, "flow", false, AbcG::kFacevaryingScope, 1, ts, notUV);
  AbcG::OFloatGeomParam rough(arb, "rough", false, AbcG::kVertexScope, 1, ts);
  AbcG::OFloatGeomParam mask(arb, "mask", false, AbcG::kFacevaryingScope, 1, ts);
  AbcG::OFloatGeomParam weight(arb, "weight", true, AbcG::kFacevaryingScope, 1, ts);
  const int n = 4; // points per side
  for (int smp = 0; smp < 3; ++smp) {
    // An identity transform is written for each frame, so the parent has as many samples as the
    // mesh.
    AbcG::XformSample still;
    xf.getSchema().set(still);
    std::vector<V3f> p;
    // Point v = j * n + i sits at x = i, z = j. That gives 16 points, 9 quads and 36 corners; the
    // first quad is 0, 4, 5, 1.
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) p.emplace_back(float(i), 0.1f * float(smp), float(j));
    std::vector<int32_t> indices, counts;
    for (int j = 0; j + 1 < n; ++j)
      for (int i = 0; i + 1 < n; ++i) {
        const int v = j * n + i;
        indices.insert(indices.end(), {v, v + n, v + n + 1, v + 1}); // clockwise, as the writers store them
        counts.push_back(4);
      }
    const float shift = 0.01f * float(smp);
    // Both read the position back from p and scale it to the range 0 to 1: vertex 5, at (1, 1),
    // gives 1/3 for each.
    auto u = [&](int v) { return p[size_t(v)].x / float(n - 1); };
    auto w = [&](int v) { return p[size_t(v)].z / float(n - 1); };
    std::vector<Imath::V2f> uv1, vals2, vals3, flows;
    std::vector<uint32_t> idx1, idx2, weightIdx;
    std::vector<float> roughness, masks, weights;
    // Runs once per face corner, in the order of the index array, so the arrays filled here have
    // 36 entries. Each index is taken before its value is appended and thus points at that new
    // value: 0, 1, 2 and so on, with nothing shared.
    for (int v : indices) {
      idx1.push_back(uint32_t(uv1.size()));
      uv1.emplace_back(u(v) + shift, w(v));
      idx2.push_back(uint32_t(vals2.size()));
      // Shrunk to the middle of the unit square and flipped in the second coordinate, with the
      // shift there and not in the first, so it can't be mistaken for the schema's UV set.
      vals2.emplace_back(0.25f + 0.5f * u(v), 0.75f - 0.5f * w(v) + shift);
      flows.emplace_back(u(v) * 10.0f, w(v) * 10.0f);
      masks.push_back(u(v) * w(v) + shift);
    }
    for (int v = 0; v < n * n; ++v) {
      // Per vertex, so 16 entries, with the two axes swapped: vertex 1 gives (0, 1/3 + shift).
      vals3.emplace_back(w(v), u(v) + shift);
      roughness.push_back(0.1f * float(v + 1) + shift);
    }
    // Weights: four distinct values, chosen per corner through an index.
    weights = {0.0f + shift, 0.25f, 0.5f, 0.75f};
    // The index is column plus row, modulo 4: vertex 5 gives 2 and so a weight of 0.5. Here many
    // corners share a value, unlike in the UV indices above, and only value 0 changes from sample
    // to sample.
    for (int v : indices) weightIdx.push_back(uint32_t((v % n + v / n) % 4));
    AbcG::OPolyMeshSchema::Sample s(points(p), ints(indices), ints(counts),
                                    AbcG::OV2fGeomParam::Sample(Abc::V2fArraySample(uv1.data(), uv1.size()),
                                                                Abc::UInt32ArraySample(idx1.data(), idx1.size()),
                                                                AbcG::kFacevaryingScope));
    mesh.getSchema().set(s);
    // Each parameter counts its own samples, so each is set exactly once per pass; leaving one out
    // would move its later values to earlier times.
    uv2.set(AbcG::OV2fGeomParam::Sample(Abc::V2fArraySample(vals2.data(), vals2.size()),
                                        Abc::UInt32ArraySample(idx2.data(), idx2.size()), AbcG::kFacevaryingScope));
    uv3.set(AbcG::OV2fGeomParam::Sample(Abc::V2fArraySample(vals3.data(), vals3.size()), AbcG::kVertexScope));
    flow.set(AbcG::OV2fGeomParam::Sample(Abc::V2fArraySample(flows.data(), flows.size()), AbcG::kFacevaryingScope));
    rough.set(AbcG::OFloatGeomParam::Sample(floats(roughness), AbcG::kVertexScope));
    mask.set(AbcG::OFloatGeomParam::Sample(floats(masks), AbcG::kFacevaryingScope));
    weight.set(AbcG::OFloatGeomParam::Sample(
        floats(weights), Abc::UInt32ArraySample(weightIdx.data(), weightIdx.size()), AbcG::kFacevaryingScope));
  }
}

void writeHair(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  AbcG::OCurves hair(archive.getTop(), "hair", ts);
  const std::vector<int32_t> nVertices = {4, 3, 5};
  for (int smp = 0; smp < 2; ++smp) {
    std::vector<V3f> p, v;
    std::vector<float> widths;
    for (size_t c = 0; c < nVertices.size(); ++c)
      for (int k = 0; k < nVertices[c]; ++k) {
        // The curves move 0.25 in x per 1/24 s, which is the 6 units per second stored as the x
        // velocity.
        p.emplace_back(float(c) + 0.25f * float(smp), float(k), 0.0f);
        v.emplace_back(6.0f, 0.0f, 0.5f * float(c));
        // Widths restart at 0.2 at each root and grow by 0.05 per vertex, so the five-point curve
        // ends at 0.4.
        widths.push_back(0.2f + 0.05f * float(k));
      }
    AbcG::OCurvesSchema::Sample s(points(p), ints(nVertices), AbcG::kLinear, AbcG::kNonPeriodic,
                                  AbcG::OFloatGeomParam::Sample(floats(widths), AbcG::kVertexScope));
    // Velocities are not part of the constructor call above and have to be added before set();
    // there is one per point.
    s.setVelocities(Abc::V3fArraySample(v.data(), v.size()));
    hair.getSchema().set(s);
  }
}

void writeWidths(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  AbcG::OCurves constant(archive.getTop(), "constant_width", ts);
  AbcG::OCurves uniform(archive.getTop(), "uniform_widths", ts);
  AbcG::OCurves indexed(archive.getTop(), "indexed_widths", ts);
  AbcG::OPoints dots(archive.getTop(), "constant_points", ts);
  const std::vector<int32_t> nVertices = {2, 4, 3};
  for (int smp = 0; smp < 2; ++smp) {
    std::vector<V3f> p;
    std::vector<uint32_t> index;
    for (size_t c = 0; c < nVertices.size(); ++c)
      for (int k = 0; k < nVertices[c]; ++k) {
        p.emplace_back(float(c), float(k), 0.1f * float(smp));
        // The starting value alternates with the curve, giving 0 1, then 1 0 1 0, then 0 1 0. An
        // index restarted or misaligned at a curve boundary would pick the wrong width.
        index.push_back(uint32_t((c + size_t(k)) % 2));
      }
    // The lengths follow the scopes: one value for the whole object, three for the three curves,
    // and two that the nine indices choose from. Only the constant width is animated, from 0.3 to
    // 0.4.
    const std::vector<float> one = {0.3f + 0.1f * float(smp)}, perCurve = {0.2f, 0.4f, 0.6f}, two = {0.05f, 0.25f};
    constant.getSchema().set(
        AbcG::OCurvesSchema::Sample(points(p), ints(nVertices), AbcG::kLinear, AbcG::kNonPeriodic,
                                    AbcG::OFloatGeomParam::Sample(floats(one), AbcG::kConstantScope)));
    // With uniform scope all four points of the second curve get 0.4.
    uniform.getSchema().set(
        AbcG::OCurvesSchema::Sample(points(p), ints(nVertices), AbcG::kLinear, AbcG::kNonPeriodic,
                                    AbcG::OFloatGeomParam::Sample(floats(perCurve), AbcG::kUniformScope)));
    indexed.getSchema().set(AbcG::OCurvesSchema::Sample(
        points(p), ints(nVertices), AbcG::kLinear, AbcG::kNonPeriodic,
        AbcG::OFloatGeomParam::Sample(floats(two), Abc::UInt32ArraySample(index.data(), index.size()),
                                      AbcG::kVertexScope)));
    std::vector<uint64_t> ids(p.size());
    for (size_t k = 0; k < ids.size(); ++k) ids[k] = k;
    // The points rise 0.1 in z per 1/24 s, which is 2.4 units per second.
    std::vector<V3f> v(p.size(), V3f(0.0f, 0.0f, 2.4f));
    dots.getSchema().set(AbcG::OPointsSchema::Sample(points(p), Abc::UInt64ArraySample(ids.data(), ids.size()),
                                                     Abc::V3fArraySample(v.data(), v.size()),
                                                     AbcG::OFloatGeomParam::Sample(floats(one), AbcG::kConstantScope)));
  }
}

// Particles 0, 0, 5, 10; mesh triangles 0, 2, 0, 2; curves 0, 0, 0, 2 over the four samples.
void writeEmptySamples(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  AbcG::OPoints born(archive.getTop(), "born", ts);
  AbcG::OPolyMesh gone(archive.getTop(), "gone", ts);
  AbcG::OCurves late(archive.getTop(), "late", ts);
  for (int smp = 0; smp < 4; ++smp) {
    std::vector<V3f> p, v;
    std::vector<uint64_t> ids;
    // The bound is -5, 0, 5, 10, so the loop does not run at all for the first two samples.
    for (int k = 0; k < 5 * (smp - 1); ++k) {
      p.emplace_back(0.1f * float(k), float(smp), 0.0f);
      v.emplace_back(1.0f, 0.0f, 0.0f);
      ids.push_back(uint64_t(k));
    }
    // Called for the empty samples too. Samples are placed in time by the order of the set()
    // calls, so skipping one would make the particles appear too early.
    born.getSchema().set(AbcG::OPointsSchema::Sample(points(p), Abc::UInt64ArraySample(ids.data(), ids.size()),
                                                     Abc::V3fArraySample(v.data(), v.size())));
    std::vector<V3f> grid3;
    std::vector<int32_t> indices, counts;
    if (smp % 2 == 1) {
      // All nine grid points are written but only the first quad uses them, so points 2, 5, 6, 7
      // and 8 belong to no face.
      grid3 = grid(smp / 24.0);
      indices.assign(kGridIndices.begin(), kGridIndices.begin() + 4);
      counts = {4};
    }
    gone.getSchema().set(AbcG::OPolyMeshSchema::Sample(points(grid3), ints(indices), ints(counts)));
    std::vector<V3f> strands;
    std::vector<int32_t> nVertices;
    // The first three samples are written with empty arrays; the last has two straight curves of
    // three points each.
    if (smp == 3)
      for (int c = 0; c < 2; ++c) {
        nVertices.push_back(3);
        for (int k = 0; k < 3; ++k) strands.emplace_back(float(c), float(k), 0.0f);
      }
    late.getSchema().set(AbcG::OCurvesSchema::Sample(points(strands), ints(nVertices), AbcG::kLinear));
  }
}

void writeNoElements(const std::string &path) {
  Abc::OArchive archive(Alembic::AbcCoreOgawa::WriteArchive(), path);
  const uint32_t ts = archive.addTimeSampling(AbcA::TimeSampling(1.0 / 24, 0.0));
  AbcG::OPolyMesh mesh(archive.getTop(), "no_faces", ts);
  AbcG::OCurves curves(archive.getTop(), "no_curves", ts);
  AbcG::OPoints dots(archive.getTop(), "no_points", ts);
  // The same empty vectors serve all three objects. Setting them is not the same as never calling
  // set(): each object has three samples, each of length zero.
  const std::vector<V3f> none;
  const std::vector<int32_t> nothing;
  const std::vector<uint64_t> ids;
  for (int smp = 0; smp < 3; ++smp) {
    mesh.getSchema().set(AbcG::OPolyMeshSchema::Sample(points(none), ints(nothing), ints(nothing)));
    curves.getSchema().set(AbcG::OCurvesSchema::Sample(points(none), ints(nothing), AbcG::kLinear));
    dots.getSchema().set(AbcG::OPointsSchema::Sample(points(none), Abc::UInt64ArraySample(ids.data(), ids.size())));
  }
}

} // namespace

int main(int argc, char **argv) {
  // A wrong call returns 2, a failed write 1, so a script can tell the two apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: abc_reference_write FOLDER\n");
    return 2;
  }
  // The folder must already exist, as nothing here creates it.
  const std::string folder = argv[1];
  // One try block covers all writers: the first exception skips the rest, while files finished
  // before it stay in the folder.
  try {
    writePolyMesh(folder + "/ref_polymesh.abc");
    writeSubD(folder + "/ref_subd.abc");
    writeCurves(folder + "/ref_curves.abc");
    writePoints(folder + "/ref_points.abc");
    writeXform(folder + "/ref_xform.abc");
    writeLongCycle(folder + "/ref_long_cycle.abc");
    writeUVSets(folder + "/ref_uvsets.abc");
    writeHair(folder + "/ref_hair.abc");
    writeWidths(folder + "/ref_widths.abc");
    writeEmptySamples(folder + "/ref_empty_samples.abc");
    writeNoElements(folder + "/ref_no_elements.abc");
  } catch (const std::exception &e) {
    std::fprintf(stderr, "abc_reference_write: %s\n", e.what());
    return 1;
  }
  return 0;
}
