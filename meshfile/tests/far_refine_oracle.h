/*
 * Refines a polygon cage uniformly to a given level and returns the vertex positions of that
 * level, with its polygons on request. farRefine flattens a FarInput into a Far descriptor, builds
 * a refiner from it and interpolates level by level through FarPoint, whose Clear and
 * AddWithWeight are what the primvar refiner calls. All levels lie one after another in a single
 * buffer, so each step reads what the step before wrote.
 */
#pragma once

// The oracle of the subdivision tests: OpenSubdiv's Far layer run directly on the same
// polygons, creases and corners, with no code of ours in between.

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>

#include <memory>
#include <vector>

#include "meshfile/tests/subdivision_test_support.h"

namespace subdivtest {

struct FarPoint {
  float x = 0, y = 0, z = 0;
  void Clear(void * = nullptr) { x = y = z = 0; }
  void AddWithWeight(const FarPoint &p, float w) {
    x += w * p.x;
    y += w * p.y;
    z += w * p.z;
  }
};

struct FarInput {
  std::vector<Point> points;
  std::vector<Polygon> polygons;
  // Two vertex indices for each entry of creaseWeights.
  std::vector<int> creasePairs;
  std::vector<float> creaseWeights;
  std::vector<int> corners;
  std::vector<float> cornerWeights;
};

// Scheme 1 selects Loop, which takes triangles only; every other value selects Catmull-Clark.
inline std::vector<Point> farRefine(const FarInput &in, int level, int scheme,
                                    std::vector<Polygon> *lastFaces = nullptr) {
  using namespace OpenSubdiv;
  std::vector<int> perFace, indices;
  for (const Polygon &p : in.polygons) {
    perFace.push_back(int(p.size()));
    indices.insert(indices.end(), p.begin(), p.end());
  }
  // The descriptor only points into perFace, indices and the input, so these must live until
  // Create returns.
  Far::TopologyDescriptor d;
  d.numVertices = int(in.points.size());
  d.numFaces = int(perFace.size());
  d.numVertsPerFace = perFace.data();
  d.vertIndicesPerFace = indices.data();
  d.numCreases = int(in.creaseWeights.size());
  d.creaseVertexIndexPairs = in.creasePairs.data();
  d.creaseWeights = in.creaseWeights.data();
  d.numCorners = int(in.cornerWeights.size());
  d.cornerVertexIndices = in.corners.data();
  d.cornerWeights = in.cornerWeights.data();
  Sdc::Options options;
  // Border edges stay sharp, but border corners are still smoothed unless listed in corners.
  options.SetVtxBoundaryInterpolation(Sdc::Options::VTX_BOUNDARY_EDGE_ONLY);
  using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
  std::unique_ptr<Far::TopologyRefiner> refiner(
      Factory::Create(d, Factory::Options(scheme == 1 ? Sdc::SCHEME_LOOP : Sdc::SCHEME_CATMARK, options)));
  if (!refiner) return {};
  refiner->RefineUniform(Far::TopologyRefiner::UniformOptions(level));
  std::vector<FarPoint> all(size_t(refiner->GetNumVerticesTotal()));
  for (size_t i = 0; i < in.points.size(); ++i) all[i] = {in.points[i][0], in.points[i][1], in.points[i][2]};
  Far::PrimvarRefiner primvars(*refiner);
  FarPoint *src = all.data();
  for (int l = 1; l <= level; ++l) {
    // The next level starts right after the vertices of level l - 1, where src points.
    FarPoint *dst = src + refiner->GetLevel(l - 1).GetNumVertices();
    primvars.Interpolate(l, src, dst);
    src = dst;
  }
  const Far::TopologyLevel &last = refiner->GetLevel(level);
  std::vector<Point> out;
  // After the loop src is the start of the last level; at level 0 it is still the cage.
  for (int v = 0; v < last.GetNumVertices(); ++v) out.push_back({src[v].x, src[v].y, src[v].z});
  if (lastFaces)
    for (int f = 0; f < last.GetNumFaces(); ++f) {
      auto fv = last.GetFaceVertices(f);
      lastFaces->push_back(Polygon(fv.begin(), fv.end()));
    }
  return out;
}

} // namespace subdivtest
