#include "meshfile/clustering_simplifier.h"

#include <cmath>
#include <vector>

#include "utils/thread_manager.h"
#include "utils/thread_failure.h"

namespace KUtils {

namespace {

// One cell's output vertex: among the first vertex found in each of the cell's 27
// sub-boxes, the one with the smallest summed (area-weighted) distance to the planes of
// the cell's faces; the cell's minimum corner when no sub-box holds a vertex.
class ChooseVertices : public MultiThreaded {
public:
  ChooseVertices(SimplifierMesh &m, const std::vector<ClusterCellMap::Node *> &c, Table<Vector, -1> &out, int g)
      : mesh(m), cells(c), newVertices(out), gridSize(g) {}

  int runThread(int *abort, int *, int threadIndex, int numThreads) override {
    try {
      for (size_t i = size_t(threadIndex); i < cells.size(); i += size_t(numThreads)) {
        if (loadAbortCode(abort)) break;
        chooseVertex(cells[i]->key, cells[i]->value);
      }
    } catch (...) {
      // Out of memory here fails the preview on the thread that waits for it.
      failure.capture();
      storeAbortCode(abort, -1);
    }
    return 0;
  }

  ThreadFailure failure;

private:
  void chooseVertex(int key, const ClusterCell &cell) {
    mesh.vertexNormals[cell.id] = averageFaceNormal(mesh, cell.faces);
    const int g = gridSize;
    const float L = 1.0f / float(g);
    const int ix = key % g, iy = (key / g) % g, iz = (key / g / g) % g;
    const Vector origin(float(ix) * L, float(iy) * L, float(iz) * L);
    Vector result = origin;
    double best = 1e99;
    if (L > 0.0f) {
      const float P = 0.33333334f * L;
      for (float tx = 0.0f; tx < L; tx += P)
        for (float ty = 0.0f; ty < L; ty += P)
          for (float tz = 0.0f; tz < L; tz += P) {
            const Vector lo(origin.x + tx, origin.y + ty, origin.z + tz);
            const Vector hi(tx + (P + origin.x), ty + (P + origin.y), tz + (P + origin.z));
            const Vector *candidate = firstVertexIn(cell, lo, hi);
            if (!candidate) continue;
            double error = 0.0;
            for (int f = 0; f < cell.faces.count(); ++f)
              error += facePlaneDistance(mesh, mesh.faces[cell.faces[f]], *candidate);
            if (error < best) {
              best = error;
              result = *candidate;
            }
          }
    }
    newVertices[cell.id] = result;
  }

  const Vector *firstVertexIn(const ClusterCell &cell, const Vector &lo, const Vector &hi) const {
    for (int f = 0; f < cell.faces.count(); ++f) {
      const SimplifierFace &face = mesh.faces[cell.faces[f]];
      for (int c = 0; c < 3; ++c) {
        const Vector &p = mesh.vertices[face.corners[c]];
        if (p.x >= lo.x && p.x < hi.x && p.y >= lo.y && p.y < hi.y && p.z >= lo.z && p.z < hi.z) return &p;
      }
    }
    return nullptr;
  }

  SimplifierMesh &mesh;
  const std::vector<ClusterCellMap::Node *> &cells;
  Table<Vector, -1> &newVertices;
  int gridSize;
};

} // namespace

int64_t ClusteringSimplifier::wideCellIndex(const Vector &p) const {
  const int g = gridSize;
  int axis[3];
  for (int i = 0; i < 3; ++i) {
    const float scaled = p[i] * float(g);
    // Unit-box coordinates are in [0, 1]; the clamp keeps 1.0 in the last cell.
    // (A NaN coordinate lands in cell 0 rather than in an undefined conversion.)
    int v = scaled > 0.0f ? (scaled >= 2147483520.0f ? INT32_MAX : int(scaled)) : 0;
    if (v > g - 1) v = g - 1;
    axis[i] = v;
  }
  return int64_t(axis[0]) + int64_t(g) * axis[1] + int64_t(g) * g * axis[2];
}

int ClusteringSimplifier::cellIndex(const Vector &p) const { return int(wideCellIndex(p)); }

int64_t ClusteringSimplifier::countSurvivingFaces() {
  // The search may try grids far above 1000 cells per axis, whose keys need 64 bits.
  std::vector<int64_t> keys(size_t(mesh->vertices.count()));
  for (int i = 0; i < mesh->vertices.count(); ++i) keys[size_t(i)] = wideCellIndex(mesh->vertices[i]);
  int64_t count = 0;
  for (int k = 0; k < mesh->faces.count(); ++k) {
    const int32_t *c = mesh->faces[k].corners;
    const int64_t a = keys[size_t(c[0])], b = keys[size_t(c[1])], d = keys[size_t(c[2])];
    if (a != b && b != d && a != d) ++count;
  }
  return count;
}

int ClusteringSimplifier::computeGridSize(int t) {
  if (t > mesh->faces.count()) return 0;
  int64_t g = 50;
  const int64_t half = t / 2, twice = int64_t(2) * t;
  for (int pass = 0; pass < 5; ++pass) {
    gridSize = int32_t(g);
    gridSizeSq = int32_t(g * g);
    const int64_t count = countSurvivingFaces();
    if (pass == 0) {
      // No face keeps three cells even at 50 per axis: there is no grid to scale from,
      // and the mesh is left as it is.
      if (count == 0) return 0;
      const double scaled = std::ceil(double(g) * double(t) / double(count));
      g = scaled > 1e9 ? int64_t(1e9) : int64_t(scaled);
      continue;
    }
    if (count < half) {
      g *= 2;
      if (g > 1000) return 1000;
    } else if (count <= twice) {
      return int(g);
    } else {
      g /= 2;
    }
  }
  return g > 1000 ? 1000 : int(g);
}

void ClusteringSimplifier::simplify(int t) {
  SimplifierMesh &m = *mesh;
  const Box box = m.computeBox();
  const float ex = box.pmax.x - box.pmin.x, ey = box.pmax.y - box.pmin.y, ez = box.pmax.z - box.pmin.z;
  const float extentCheck = std::fmax(ex, std::fmax(ey, ez));
  // No vertices, or all of them in one point: nothing can be scaled into the unit box.
  if (!(extentCheck > 0.0f) || !std::isfinite(1.0f / extentCheck) || !std::isfinite(extentCheck)) return;
  const double extent = m.scaleToUnitBox(box);
  gridSize = computeGridSize(t);
  if (gridSize == 0) {
    m.scaleFromUnitBox(box, extent);
    return;
  }
  gridSizeSq = gridSize * gridSize;

  ClusterCellMap cells;
  Table<int, -1> vertexCell(m.vertices.count(), -1, -1);
  int counter = 0;
  for (int k = 0; k < m.faces.count(); ++k) {
    SimplifierFace &face = m.faces[k];
    m.computeFaceNormal(face);
    int keys[3];
    ClusterCell *cell[3];
    for (int c = 0; c < 3; ++c) {
      keys[c] = cellIndex(m.vertices[face.corners[c]]);
      auto it = cells.find(keys[c]);
      if (it == cells.end()) {
        ClusterCell fresh;
        fresh.id = counter++;
        it = cells.insert(keys[c], fresh);
      }
      cell[c] = &it.value();
      vertexCell[face.corners[c]] = cell[c]->id;
    }
    cell[0]->faces.append(k);
    if (keys[1] != keys[0]) cell[1]->faces.append(k);
    if (keys[2] != keys[0] && keys[2] != keys[1]) cell[2]->faces.append(k);
  }

  const int n = cells.count();
  Table<Vector, -1> newVertices(-1);
  newVertices.setCount(n);
  m.vertexNormals.setCount(n);
  {
    // The threads take the cells in the map's order, each every T-th one.
    std::vector<ClusterCellMap::Node *> order;
    order.reserve(size_t(n));
    for (auto it = cells.begin(); it != cells.end(); ++it) order.push_back(it.node());
    ChooseVertices job(m, order, newVertices, gridSize);
    ThreadManager *threads = newThreadManager();
    job.run(threads, numThreads, nullptr, false);
    deleteThreadManager(threads);
    job.failure.rethrow();
  }
  m.extraVectors.freeMem();

  int written = 0;
  for (int k = 0; k < m.faces.count(); ++k) {
    SimplifierFace face = m.faces[k];
    for (int c = 0; c < 3; ++c) face.corners[c] = vertexCell[face.corners[c]];
    if (face.corners[0] == face.corners[1] || face.corners[1] == face.corners[2] || face.corners[0] == face.corners[2])
      continue;
    m.faces[written++] = face;
  }
  m.faces.setCount(written);
  m.vertices.swap(newVertices);
  m.scaleFromUnitBox(box, extent);
}

} // namespace KUtils
