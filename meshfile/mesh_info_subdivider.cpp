// The refinement itself is OpenSubdiv's: this file hands it the polygons, creases and
// corners of a topology, interpolates positions (and velocities, and map vertices) level
// by level with its primvar refiner, and turns the last level back into triangles.

#include "meshfile/mesh_info_subdivider.h"

#include <opensubdiv/far/error.h>
#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyDescriptor.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "meshfile/subdivision_topology.h"
#include "utils/debug_output.h"
#include "utils/multi_threaded_for.h"
#include "utils/progress_callback.h"
#include "utils/thread_manager.h"
#include "utils/thread_failure.h"

using namespace OpenSubdiv;
using KUtils::RefArray;
using KUtils::Vector;

namespace {

// OpenSubdiv reports refused topologies through process-wide callbacks whose default
// prints to standard output; they go to the debug sink instead, set once.
void farError(Far::ErrorType, const char *message) { KUtils::debugPrintf("OpenSubdiv error: %s\n", message); }
void farWarning(const char *message) { KUtils::debugPrintf("OpenSubdiv warning: %s\n", message); }
void setFarCallbacksOnce() {
  static std::once_flag once;
  // Subdividers may start on several threads at the same time. The callbacks are global to the
  // process, so call_once lets one thread install them while the others wait.
  std::call_once(once, [] {
    Far::SetErrorCallback(farError);
    Far::SetWarningCallback(farWarning);
  });
}

// The primvar refiner's view of a Vector array: Clear and AddWithWeight on elements.
struct VertexRef {
  Vector *v;
  // The refiner clears a destination vertex and then adds its weighted sources one by one. A
  // boundary edge point takes two sources at weight 0.5, so x values 2 and 6 give 0 + 1 + 3 = 4.
  void Clear(void * = nullptr) { *v = Vector(); }
  void AddWithWeight(const VertexRef &src, float weight) {
    v->x += weight * src.v->x;
    v->y += weight * src.v->y;
    v->z += weight * src.v->z;
  }
};
struct VertexBuffer {
  Vector *base;
  // Returned by value, but it points into the array, so writes through it reach the element. There
  // is no bounds check: base must have room for the whole level.
  VertexRef operator[](int i) const { return VertexRef{base + i}; }
};

// One refined topology: the geometry, or one map channel.
struct RefinementState {
  // The vectors back the raw pointers that buildRefiner puts into descriptor, so they must not be
  // resized between filling it and creating the refiner.
  std::vector<int> faceCorners;
  std::vector<int> cornersPerFace;
  std::vector<int> cornerIndices, creaseIndices;
  std::vector<float> cornerWeights, creaseWeights;
  Far::TopologyDescriptor descriptor;
  std::unique_ptr<Far::TopologyRefiner> refiner;
  // Base-level inputs, renumbered when some vertices are used by no polygon.
  const Vector *positions = nullptr;
  const Vector *secondPositions = nullptr;
  const Vector *velocities = nullptr;
  // Storage for the compacted inputs. It stays empty when all vertices are used, and the pointers
  // above then refer directly to the arrays of the descriptor or the second mesh, which must stay
  // alive until interpolate is done.
  std::vector<Vector> ownPositions, ownSecondPositions, ownVelocities;
  RefArray<Vector> refinedPositions, refinedSecondPositions, refinedVelocities;
};

// The attribute lets the compiler check the arguments against the format. Positions count from 1
// with the request as the first, hence 2 and 3.
void message(const SubdivisionRequest &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void message(const SubdivisionRequest &r, const char *format, ...) {
  // Longer messages are cut to 1023 characters. The finished text is passed on as an argument of
  // "%s", so a percent sign in a mesh name is not read as a format again.
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (r.progress)
    r.progress->warning("%s", text);
  else
    fprintf(stderr, "Warning: %s\n", text);
}

class MeshInfoSubdividerImpl;

// Runs one work item per map channel plus one for the geometry. With 3 channels, items 0 to 2 are
// the channels and item 3 is the geometry. Channel items write their result into their own
// channel, while the geometry item leaves its result in state for run to store after the loop.
class MultiThreadedSubdivision : public KUtils::MultiThreadedFor {
public:
  MultiThreadedSubdivision(MeshInfoSubdividerImpl *s, GeometryDescriptor *g, RefinementState *st)
      : subdivider(s), geometry(g), state(st) {}
  void body(int item, int *abort, int, int) override {
    try {
      processItem(item);
    } catch (...) {
      // Out of memory in any part fails the whole subdivision on the thread that runs it.
      failure.capture();
      KUtils::storeAbortCode(abort, -1);
    }
  }
  const char *getThreadName() override { return "Subdivision"; }
  virtual void processItem(int item);

  MeshInfoSubdividerImpl *subdivider;
  GeometryDescriptor *geometry;
  RefinementState *state;
  // Set by the geometry item alone and read by run once the loop is over. While it is false, run
  // skips storeMesh and refined() stays 0.
  bool geometryBuilt = false;
  KUtils::ThreadFailure failure;
};

// buildRefiner, interpolate and makeTriangles are called from several threads at once, each call
// with its own RefinementState. They may read the members but must not change them.
class MeshInfoSubdividerImpl : public MeshInfoSubdivider {
public:
  void init(const SubdivisionRequest &r) override;
  void run(KUtils::ThreadManager *threads) override;
  int refined() const override { return refinedFlag; }

  bool buildRefiner(TopologyDescriptor &d, RefinementState &s, bool withSecond);
  void interpolate(TopologyDescriptor &d, RefinementState &s);
  RefArray<int> makeTriangles(const RefinementState &s) const;
  RefArray<int> makeMaterialIDs(const RefinementState &s) const;
  void storeMesh(MeshInfoSubdiv *target, const RefArray<Vector> &positions, const RefArray<int> &triangles,
                 const RefArray<int> &ids, const RefArray<Vector> &velocities);
  void processMapChannel(GeometryDescriptor &geometry, int item);

  SubdivisionRequest request;
  // Nonzero when the second mesh has the same triangles as the first and can share its refiner.
  // Set by init and cleared again by run if the vertex counts have come to differ.
  int32_t sameTopology = 0;
  int32_t borderInterpolation = 1;
  int refinedFlag = 0;
};

void MultiThreadedSubdivision::processItem(int item) {
  MeshInfoSubdiv *mesh = subdivider->request.mesh;
  if (item == mesh->getNumMapChannels()) {
    if (subdivider->buildRefiner(*geometry, *state, subdivider->sameTopology != 0)) {
      subdivider->interpolate(*geometry, *state);
      geometryBuilt = true;
    }
    return;
  }
  subdivider->processMapChannel(*geometry, item);
}

void MeshInfoSubdividerImpl::init(const SubdivisionRequest &r) {
  // Copies the pointers, not what they point to: the meshes, the name and the progress object must
  // live until run has returned.
  request = r;
  borderInterpolation = 1;
  refinedFlag = 0;
  MeshInfoSubdiv *mesh = request.mesh;
  if (request.scheme == 1 && mesh) {
    const int n = mesh->getNumPolygons();
    const PolygonRecord *polys = mesh->getPolygons();
    // Loop rules need triangles, so a single larger polygon switches the whole mesh to
    // Catmull-Clark. The change is made in the copied request, which all later steps read.
    for (int p = 0; p < n; ++p)
      if (polys[p].numCorners != 3) {
        request.scheme = 0;
        if (request.progress)
          request.progress->warning(
              "Loop subdivision is supported only for triangular meshes. Switching %s to Catmull-Clark subdivision.",
              request.name ? request.name : "");
        break;
      }
  }
  sameTopology = 0;
  MeshInfoSubdiv *second = request.secondMesh;
  if (mesh && second && second->getNumVertices() == mesh->getNumVertices() &&
      second->getNumFaces() == mesh->getNumFaces()) {
    const int *a = mesh->getFaces(), *b = second->getFaces();
    // Widened before the multiplication, since three times a large face count can exceed an int.
    const int64_t n = int64_t(mesh->getNumFaces()) * 3;
    sameTopology = 1;
    for (int64_t i = 0; i < n && sameTopology; ++i) sameTopology = a[i] == b[i];
  }
}

// Turns a descriptor into a refined OpenSubdiv topology and picks the base arrays for interpolate.
// Returns false for an empty topology, a polygon below three corners, a corner index out of range
// or a topology that OpenSubdiv refuses; interpolate must not be called then, as there may be no
// refiner.
bool MeshInfoSubdividerImpl::buildRefiner(TopologyDescriptor &d, RefinementState &s, bool withSecond) {
  const int numVertices = d.numVertices();
  const int numPolygons = d.numPolygons();
  const PolygonRecord *polys = d.polygons();
  if (numVertices <= 0 || numPolygons <= 0 || !polys) return false;
  // First -1 means unused and 0 means used; the loop after the polygons replaces the marks by
  // consecutive numbers. If 4 vertices have polygons on 0, 2 and 3, the table becomes 0, -1, 1, 2
  // and used is 3.
  std::vector<int> newIndex(size_t(numVertices), -1);
  s.cornersPerFace.resize(size_t(numPolygons));
  s.faceCorners.clear();
  s.faceCorners.reserve(size_t(d.cornerTotal));
  for (int p = 0; p < numPolygons; ++p) {
    // A polygon that a damaged outline cut below three corners has no surface.
    if (polys[p].numCorners < 3) return false;
    s.cornersPerFace[size_t(p)] = polys[p].numCorners;
    for (int k = 0; k < polys[p].numCorners; ++k) {
      const int v = polys[p].corners[k];
      if (v < 0 || v >= numVertices) return false;
      newIndex[size_t(v)] = 0;
      s.faceCorners.push_back(v);
    }
  }
  int used = 0;
  for (int v = 0; v < numVertices; ++v)
    if (newIndex[size_t(v)] == 0) newIndex[size_t(v)] = used++;

  s.positions = d.positions();
  s.velocities = d.numVelocities() > 0 ? d.velocities() : nullptr;
  // The vertex counts must agree because the second positions are read with the first mesh's
  // vertex indices, both when compacting and when refining.
  s.secondPositions =
      withSecond && d.refinesSecondMesh() && request.secondMesh && request.secondMesh->getNumVertices() == numVertices
          ? request.secondMesh->getVertices()
          : nullptr;
  if (used < numVertices) {
    // Vertices of no polygon are left out; everything that names base vertices follows.
    for (int &v : s.faceCorners) v = newIndex[size_t(v)];
    auto compact = [&](const Vector *from, std::vector<Vector> &to) -> const Vector * {
      if (!from) return nullptr;
      to.resize(size_t(used));
      for (int v = 0; v < numVertices; ++v)
        if (newIndex[size_t(v)] >= 0) to[size_t(newIndex[size_t(v)])] = from[v];
      return to.data();
    };
    s.positions = compact(s.positions, s.ownPositions);
    s.secondPositions = compact(s.secondPositions, s.ownSecondPositions);
    s.velocities = compact(s.velocities, s.ownVelocities);
  }
  // A weight that is NaN or infinite becomes 0, which OpenSubdiv treats as smooth.
  auto weightOf = [](float w) { return std::isfinite(w) ? w : 0.0f; };
  s.cornerIndices.clear();
  s.cornerWeights.clear();
  for (int i = 0; i < d.corners.size(); ++i) {
    const int v = newIndex[size_t(d.corners.indices[i])];
    if (v >= 0) {
      s.cornerIndices.push_back(v);
      s.cornerWeights.push_back(weightOf(d.corners.weights[i]));
    }
  }
  s.creaseIndices.clear();
  s.creaseWeights.clear();
  for (int i = 0; i < d.creases.size(); ++i) {
    const int a = newIndex[size_t(d.creases.indices[2 * i])], b = newIndex[size_t(d.creases.indices[2 * i + 1])];
    // A crease needs both ends: if either vertex was dropped above, the pair and its weight are
    // left out together, which keeps two indices per weight.
    if (a >= 0 && b >= 0) {
      s.creaseIndices.insert(s.creaseIndices.end(), {a, b});
      s.creaseWeights.push_back(weightOf(d.creases.weights[i]));
    }
  }

  Far::TopologyDescriptor &desc = s.descriptor;
  desc.numVertices = used;
  desc.numFaces = numPolygons;
  desc.numVertsPerFace = s.cornersPerFace.data();
  desc.vertIndicesPerFace = s.faceCorners.data();
  desc.numCreases = int(s.creaseWeights.size());
  desc.creaseVertexIndexPairs = s.creaseIndices.data();
  desc.creaseWeights = s.creaseWeights.data();
  desc.numCorners = int(s.cornerWeights.size());
  desc.cornerVertexIndices = s.cornerIndices.data();
  desc.cornerWeights = s.cornerWeights.data();
  desc.numHoles = 0;
  desc.holeIndices = nullptr;
  desc.isLeftHanded = false;
  // UVs do not travel as face-varying data. Each usable map channel gets a refiner of its own in
  // processMapChannel, so that it can have other seams than the geometry.
  desc.numFVarChannels = 0;
  desc.fvarChannels = nullptr;

  Sdc::Options options;
  // The value 1 set by init is OpenSubdiv's edge-only mode: border edges stay sharp, while border
  // corners are rounded unless they carry a corner weight.
  options.SetVtxBoundaryInterpolation(Sdc::Options::VtxBoundaryInterpolation(borderInterpolation));
  using Factory = Far::TopologyRefinerFactory<Far::TopologyDescriptor>;
  Factory::Options factoryOptions(request.scheme == 1 ? Sdc::SCHEME_LOOP : Sdc::SCHEME_CATMARK, options);
  // Skips OpenSubdiv's full validation of the topology. Create can still refuse the input and
  // return null, which is checked below.
  factoryOptions.validateFullTopology = false;
  s.refiner.reset(Factory::Create(desc, factoryOptions));
  if (!s.refiner) return false;
  Far::TopologyRefiner::UniformOptions uniform(request.level);
  // With this off, the children of vertices come first in a level, so base vertex i is still
  // vertex i after refinement.
  uniform.orderVerticesFromFacesFirst = false;
  // The last level is used just for its face corners and parent faces, so the remaining relations
  // are not built there, where they would take the most memory.
  uniform.fullTopologyInLastLevel = false;
  s.refiner->RefineUniform(uniform);
  return true;
}

void MeshInfoSubdividerImpl::interpolate(TopologyDescriptor &d, RefinementState &s) {
  const Far::TopologyRefiner &refiner = *s.refiner;
  const int maxLevel = refiner.GetMaxLevel();
  const int baseCount = refiner.GetLevel(0).GetNumVertices();
  const int lastCount = refiner.GetLevel(maxLevel).GetNumVertices();
  const int extra = d.numExtraVertices();
  // Room for the levels between the base and the last one, which goes straight into the result. A
  // cube at level 2 has 8, 26 and 98 vertices, 132 in all, so scratch holds 26. Successive refine
  // calls reuse it, each starting at offset 0.
  std::vector<Vector> scratch(size_t(refiner.GetNumVerticesTotal() - baseCount - (maxLevel > 0 ? lastCount : 0)));
  Far::PrimvarRefiner primvars(refiner);
  auto refine = [&](const Vector *base, RefArray<Vector> &result) {
    result.allocate(lastCount + extra);
    if (maxLevel == 0) {
      std::copy(base, base + baseCount, result.data);
      return;
    }
    VertexBuffer src{const_cast<Vector *>(base)};
    size_t offset = 0;
    // A level is computed from the one before it, so src moves on to the level just written.
    // Intermediate levels lie one after the other in scratch.
    for (int level = 1; level <= maxLevel; ++level) {
      VertexBuffer dst{level == maxLevel ? result.data : scratch.data() + offset};
      primvars.Interpolate(level, src, dst);
      if (level < maxLevel) offset += size_t(refiner.GetLevel(level).GetNumVertices());
      src = dst;
    }
  };
  refine(s.positions, s.refinedPositions);
  if (s.secondPositions) refine(s.secondPositions, s.refinedSecondPositions);
  if (s.velocities) refine(s.velocities, s.refinedVelocities);
}

RefArray<int> MeshInfoSubdividerImpl::makeTriangles(const RefinementState &s) const {
  const Far::TopologyLevel &last = s.refiner->GetLevel(s.refiner->GetMaxLevel());
  const int numFaces = last.GetNumFaces();
  const bool loop = request.scheme == 1;
  RefArray<int> triangles;
  triangles.allocate(numFaces * (loop ? 3 : 6));
  int *out = triangles.data;
  for (int f = 0; f < numFaces; ++f) {
    const Far::ConstIndexArray c = last.GetFaceVertices(f);
    // A Catmull-Clark face short of four corners is padded with the degenerate triangle c0, c2,
    // c2. Two triangles per face must hold throughout, because makeMaterialIDs and the edge words
    // in storeMesh count on it.
    if (loop || c.size() < 4) {
      *out++ = c[0], *out++ = c[1], *out++ = c[2];
      if (!loop) *out++ = c[0], *out++ = c[2], *out++ = c[2];
      continue;
    }
    *out++ = c[0], *out++ = c[1], *out++ = c[2];
    *out++ = c[0], *out++ = c[2], *out++ = c[3];
  }
  return triangles;
}

RefArray<int> MeshInfoSubdividerImpl::makeMaterialIDs(const RefinementState &s) const {
  MeshInfoSubdiv *mesh = request.mesh;
  const int *ids = mesh->getMaterialIDs();
  const int numPolygons = mesh->getNumPolygons();
  const PolygonRecord *polys = mesh->getPolygons();
  RefArray<int> out;
  if (!ids || numPolygons <= 0) return out;
  const int maxLevel = s.refiner->GetMaxLevel();
  const int numFaces = s.refiner->GetLevel(maxLevel).GetNumFaces();
  const int perFace = request.scheme == 1 ? 1 : 2;
  out.allocate(numFaces * perFace);
  for (int f = 0; f < numFaces; ++f) {
    int face = f;
    // Climbs from a face of the last level to its base polygon. In a mesh of quads at level 2,
    // face 37 comes from face 9 of level 1, and that from polygon 2.
    for (int level = maxLevel; level > 0; --level) face = s.refiner->GetLevel(level).GetFaceParentFace(face);
    // Base faces were handed over in polygon order, so the face index is also the polygon index.
    // The whole polygon takes the ID of its first triangle.
    const int id = ids[polys[face].firstTriangle];
    for (int k = 0; k < perFace; ++k) out[f * perFace + k] = id;
  }
  return out;
}

void MeshInfoSubdividerImpl::storeMesh(MeshInfoSubdiv *target, const RefArray<Vector> &positions,
                                       const RefArray<int> &triangles, const RefArray<int> &ids,
                                       const RefArray<Vector> &velocities) {
  const bool hadIDs = target->getMaterialIDs() != nullptr;
  // The polygon records describe the old triangles and would be wrong for the new ones. Anything
  // that still needs them, such as makeMaterialIDs, has to run before this.
  target->freePolygons();
  target->setVertices(positions);
  target->setFaces(triangles);
  target->setVelocities(velocities);
  target->computeNormals();
  target->normalsDone();
  if (hadIDs) target->setMaterialIDs(ids);
  // Loop faces are real triangles without inner diagonals, so all their edges are visible.
  if (request.scheme == 1) {
    target->clearEdgeVisibility();
  } else {
    // Even triangles hide their third edge, odd ones their first: the quad's diagonal.
    RefArray<int> words;
    words.allocate(edgeVisibilityWords(triangles.size / 3));
    // An even triangle has bits 011 (edges 0 and 1), an odd one 110 (edges 1 and 2). A pair makes
    // 6 * 8 + 3 = 0x33, repeated five times for the ten triangles of a word. As ten is even, a
    // word starts with an even triangle.
    std::fill(words.data, words.data + words.size, int(0x33cf3cf3));
    target->setEdgeVisibility(words);
  }
  target->updateDone();
}

// Refines one map channel and writes it back at once. A channel that fails a check is returned
// unchanged.
void MeshInfoSubdividerImpl::processMapChannel(GeometryDescriptor &geometry, int item) {
  MeshInfoSubdiv *mesh = request.mesh;
  MapChannelBase *channel = mesh->getMapChannel(item);
  if (!channel || channel->getChannelIndex() < 0 || channel->getNumFaces() != mesh->getNumFaces() ||
      channel->getNumVertices() < 0)
    return;
  // Map triangles index the channel's own vertices; a channel that does not is left alone.
  const int numMapVertices = channel->getNumVertices();
  const int *mapFaces = channel->getFaces();
  const int64_t numIndices = int64_t(channel->getNumFaces()) * 3;
  if (numIndices > 0 && !mapFaces) return;
  for (int64_t i = 0; i < numIndices; ++i)
    if (mapFaces[i] < 0 || mapFaces[i] >= numMapVertices) return;

  MapChannelDescriptor map(mesh, item);
  splitNonManifoldVertices(map);
  if (request.subdivideUVs) {
    map.transferCorners(geometry.corners, mesh->getFaces(), mesh->getNumVertices());
    map.transferCreases(geometry.creases, mesh->getPolygons(), mesh->getNumPolygons());
    map.pinMapBorders(geometry, request.mapBorderMode);
  } else {
    // The channel is refined even when UVs are not to be smoothed, because it needs one map
    // triangle for each triangle of the refined mesh.
    map.pinAllVertices();
  }
  RefinementState state;
  if (!buildRefiner(map, state, false)) return;
  interpolate(map, state);
  channel->setVertices(state.refinedPositions);
  channel->setFaces(makeTriangles(state));
}

// faces x 4^level triangles, against what a channel can hold.
bool resultFits(MeshInfoSubdiv *mesh, int scheme, int level) {
  const int n = mesh->getNumPolygons();
  const PolygonRecord *polys = mesh->getPolygons();
  double faces = 0.0;
  // The first Catmull-Clark step splits a polygon of n corners into n quads, later steps split by
  // four, so it counts as n / 4 faces. A cube at level 2 gives 6 * 16 = 96 quads, 192 triangles
  // and 2304 bytes at three 4-byte indices each. Doubles keep high levels from overflowing.
  for (int p = 0; p < n; ++p) faces += scheme == 1 ? 1.0 : double(polys[p].numCorners) / 4.0;
  const double triangles = faces * std::pow(4.0, level) * (scheme == 1 ? 1.0 : 2.0);
  return triangles * 12.0 <= double(kMaxSubdividedBytes);
}

void MeshInfoSubdividerImpl::run(KUtils::ThreadManager *threads) {
  // Cleared first, so that an early return below does not leave the answer of a previous run.
  refinedFlag = 0;
  MeshInfoSubdiv *mesh = request.mesh;
  if (!mesh || request.level < 1) return;
  const char *name = request.name ? request.name : "the mesh";
  if (request.scheme != 0 && request.scheme != 1) {
    message(request, "Unknown subdivision scheme %d: %s is left unsubdivided.", int(request.scheme), name);
    return;
  }
  if (request.level > kMaxSubdivisionLevel) {
    message(request, "Subdivision level %d is above the largest level %d: %s is left unsubdivided.", int(request.level),
            kMaxSubdivisionLevel, name);
    return;
  }
  if (!resultFits(mesh, request.scheme, request.level)) {
    message(request, "Subdivision level %d of %s would give more faces than a mesh can hold: it is left unsubdivided.",
            int(request.level), name);
    return;
  }
  setFarCallbacksOnce();

  GeometryDescriptor geometry(mesh);
  if (request.preserveGeomBorders) pinBorderVertices(geometry);
  splitNonManifoldVertices(geometry);
  if (sameTopology && request.secondMesh->getNumVertices() != mesh->getNumVertices())
    sameTopology = 0; // the split gave the first sample vertices the second lacks

  // Made only when the caller gave no manager, and deleted on both ways out: before the rethrow
  // and at the end.
  KUtils::ThreadManager *own = threads ? nullptr : KUtils::newThreadManager();
  RefinementState state;
  MultiThreadedSubdivision job(this, &geometry, &state);
  if (request.subdivideUVs) {
    // The map channels read the mesh's edge table while they run; it is complete before.
    geometry.buildHalfEdges();
    geometry.buildEdges();
  }
  job.run(threads ? threads : own, mesh->getNumMapChannels() + 1, 0, request.progress, true);
  if (job.failure.failed()) {
    if (own) KUtils::deleteThreadManager(own);
    job.failure.rethrow();
  }

  if (job.geometryBuilt) {
    RefArray<int> triangles = makeTriangles(state);
    // Must come before storeMesh, which frees the polygons and replaces the triangles that the IDs
    // are looked up through.
    RefArray<int> ids = makeMaterialIDs(state);
    storeMesh(mesh, state.refinedPositions, triangles, ids, state.refinedVelocities);
    if (sameTopology) {
      storeMesh(request.secondMesh, state.refinedSecondPositions, triangles, ids, state.refinedVelocities);
      // Only the first mesh's channels were refined. Those of the second still have the old
      // triangle count and no longer fit its new faces.
      request.secondMesh->freeMapChannels();
    }
    refinedFlag = 1;
  }
  if (own) KUtils::deleteThreadManager(own);
}

} // namespace

// The caller owns the object and can delete it through the interface, whose destructor is virtual.
MeshInfoSubdivider *newMeshInfoSubdivider() { return new (std::nothrow) MeshInfoSubdividerImpl; }
