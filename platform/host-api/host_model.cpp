/*
 * Turns 3D outlines into complete faces: buildFace derives a unit normal and two in-plane axes,
 * projects the points to 2D with them, creates the loops and has the projected rings triangulated.
 * The outline comes first and the holes follow in order, in the vertices, the mesh and the
 * triangulator's input alike, which is what makes the returned indices valid. The remaining
 * functions supply entity ids, dictionaries, checked casts and the model's starting state.
 */
#include "platform/host-api/host_model.h"

#include <algorithm>
#include <cmath>

#include "platform/host-api/face_triangulation.h"

namespace host_standin {

// The atomic increment gives threads that create entities at the same time different ids.
int32_t nextEntityId() {
  static std::atomic<int32_t> next{1};
  return next.fetch_add(1);
}

// Finds or creates. The returned reference survives later additions, because the vector holds
// pointers and not the dictionaries themselves.
AttributeDictionary &Entity::dictionary(const std::string &name) {
  for (auto &d : dictionaries)
    if (d->name == name) return *d;
  dictionaries.push_back(std::make_unique<AttributeDictionary>());
  dictionaries.back()->name = name;
  return *dictionaries.back();
}

// The kind has to be tested first, since static_cast would accept a layer or material unchecked.
DrawingElement *asDrawingElement(void *p) {
  auto *e = static_cast<Entity *>(p);
  if (!e) return nullptr;
  switch (e->kind) {
  case Kind::Face:
  case Kind::Edge:
  case Kind::Instance:
  case Kind::Image: return static_cast<DrawingElement *>(e);
  default: return nullptr;
  }
}

std::array<double, 16> identityTransform() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Model::Model() : editTransform(identityTransform()) {
  // This back pointer ties the model to its address, so a Model must not be moved.
  entities.model = this;
  auto layer0 = std::make_unique<Layer>();
  layer0->name = "Layer0";
  layers.push_back(std::move(layer0));
}

namespace {

Vec3 sub(const Vec3 &a, const Vec3 &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(const Vec3 &a, const Vec3 &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 crossV(const Vec3 &a, const Vec3 &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 scaled(const Vec3 &a, double s) { return {a.x * s, a.y * s, a.z * s}; }

// Newell's normal: robust for concave outlines, its length twice the area.
Vec3 newellNormal(const std::vector<Vec3> &pts) {
  // For the unit square (0,0), (1,0), (1,1), (0,1) only the third edge adds to z: (1 - 0) * (1 +
  // 1) = 2, twice the area.
  Vec3 n;
  for (size_t i = 0; i < pts.size(); ++i) {
    const Vec3 &a = pts[i];
    const Vec3 &b = pts[(i + 1) % pts.size()];
    n.x += (a.y - b.y) * (a.z + b.z);
    n.y += (a.z - b.z) * (a.x + b.x);
    n.z += (a.x - b.x) * (a.y + b.y);
  }
  return n;
}

// Reads face.normal and face.layer, so both must be set before the call.
void addLoop(Face &face, Loop &loop, const std::vector<Vec3> &pts) {
  size_t first = face.vertices.size();
  for (const Vec3 &p : pts) {
    auto v = std::make_unique<Vertex>();
    v->position = p;
    face.vertices.push_back(std::move(v));
  }
  for (size_t k = 0; k < pts.size(); ++k) {
    auto edge = std::make_unique<Edge>();
    edge->layer = face.layer;
    auto use = std::make_unique<EdgeUse>();
    use->loop = &loop;
    use->edge = edge.get();
    use->start = face.vertices[first + k].get();
    // The modulo closes the loop: the last edge ends at the loop's first vertex.
    use->end = face.vertices[first + (k + 1) % pts.size()].get();
    use->startNormal = face.normal;
    face.edges.push_back(std::move(edge));
    loop.uses.push_back(std::move(use));
  }
}

} // namespace

bool buildFace(Face &face, const std::vector<Vec3> &outer, const std::vector<std::vector<Vec3>> &holes) {
  if (outer.size() < 3) return false;
  Vec3 n = newellNormal(outer);
  double len = std::sqrt(dot(n, n));
  // Written as a negation so that a NaN length is rejected too.
  if (!(len > 0) || !std::isfinite(len)) return false;
  n = scaled(n, 1 / len);
  face.normal = n;

  // Texture axes in the plane: the world axis least aligned with the normal, made orthogonal.
  double ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  // The smallest component keeps u well away from zero length. For the normal (0,0,1) this picks
  // x, giving u = (1,0,0) and v = (0,1,0).
  Vec3 axis = ax <= ay && ax <= az ? Vec3{1, 0, 0} : ay <= az ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
  Vec3 u = sub(axis, scaled(n, dot(axis, n)));
  u = scaled(u, 1 / std::sqrt(dot(u, u)));
  face.uAxis = u;
  face.vAxis = crossV(n, u);

  auto to2 = [&](const Vec3 &p) { return Point2{dot(p, face.uAxis), dot(p, face.vAxis)}; };
  std::vector<Point2> outer2;
  for (const Vec3 &p : outer) outer2.push_back(to2(p));

  // Inner loops run clockwise about the normal, so that each loop edge runs the way of the
  // triangle that borders it.
  std::vector<std::vector<Vec3>> inner = holes;
  std::vector<std::vector<Point2>> holes2;
  for (auto &h : inner) {
    if (h.size() < 3) return false;
    if (dot(newellNormal(h), n) > 0) std::reverse(h.begin(), h.end());
    holes2.emplace_back();
    for (const Vec3 &p : h) holes2.back().push_back(to2(p));
  }

  // A rebuild destroys the old vertices, edges and loops, so pointers to them from before the call
  // end here.
  face.vertices.clear();
  face.edges.clear();
  face.outer.uses.clear();
  face.inner.clear();
  addLoop(face, face.outer, outer);
  for (const auto &h : inner) {
    face.inner.push_back(std::make_unique<Loop>());
    addLoop(face, *face.inner.back(), h);
  }

  FaceMesh &mesh = face.mesh;
  mesh = FaceMesh{};
  for (const auto &v : face.vertices) {
    mesh.vertices.push_back(v->position);
    Vec3 stq{dot(v->position, face.uAxis), dot(v->position, face.vAxis), 1};
    mesh.frontStq.push_back(stq);
    mesh.backStq.push_back(stq);
  }
  // A failed cut is recorded in the mesh only; the face keeps its loops and the function still
  // returns true.
  mesh.failed = !triangulatePolygon(outer2, holes2, mesh.indices);
  mesh.reportedVertices = mesh.vertices.size();
  mesh.reportedTriangles = mesh.indices.size() / 3;
  return true;
}

} // namespace host_standin
