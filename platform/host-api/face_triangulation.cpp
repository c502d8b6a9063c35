#include "platform/host-api/face_triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Ear clipping over a doubly linked ring. Holes are joined to the ring first by a bridge from the
// hole's rightmost vertex to a vertex of the ring it can see (the ray test of Eberly's
// "Triangulation by Ear Clipping"); the bridge's two ends appear twice in the ring. Only reflex
// vertices can lie inside a candidate ear, so the ear test scans the reflex vertices alone: a
// convex outline is cut in linear time.

namespace host_standin {
namespace {

struct Node {
  Point2 p;
  size_t index; // vertex index handed out
  int prev, next;
  bool reflex = false;
  bool removed = false;
};

double cross(const Point2 &a, const Point2 &b, const Point2 &c) {
  return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool samePoint(const Point2 &a, const Point2 &b) { return a.x == b.x && a.y == b.y; }

// Inside or on the border of the counter-clockwise triangle abc.
bool inTriangle(const Point2 &a, const Point2 &b, const Point2 &c, const Point2 &p) {
  return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
}

double signedArea(const std::vector<Point2> &ring) {
  double area = 0;
  for (size_t i = 0, n = ring.size(); i < n; ++i) {
    const Point2 &a = ring[i];
    const Point2 &b = ring[(i + 1) % n];
    area += a.x * b.y - b.x * a.y;
  }
  return area / 2;
}

class Ring {
public:
  std::vector<Node> nodes;

  int append(const Point2 &p, size_t index, int after) {
    int id = static_cast<int>(nodes.size());
    nodes.push_back(Node{p, index, id, id});
    if (after >= 0) {
      Node &a = nodes[after];
      nodes[id].prev = after;
      nodes[id].next = a.next;
      nodes[a.next].prev = id;
      a.next = id;
    }
    return id;
  }

  // A ring of `pts` in the given order, linked after `after` (or on its own).
  int addLoop(const std::vector<Point2> &pts, size_t firstIndex, bool reverse) {
    int first = -1, last = -1;
    for (size_t k = 0; k < pts.size(); ++k) {
      size_t i = reverse ? pts.size() - 1 - k : k;
      last = append(pts[i], firstIndex + i, last);
      if (first < 0) first = last;
    }
    return first;
  }

  bool isReflex(int i) const {
    const Node &n = nodes[i];
    return cross(nodes[n.prev].p, n.p, nodes[n.next].p) < 0;
  }
};

// Joins the hole ring starting at `holeStart` (clockwise) to the outline ring that contains
// `outerStart`. False when no visible vertex is found.
bool bridgeHole(Ring &ring, int outerStart, int holeStart) {
  // The hole's rightmost vertex M.
  int m = holeStart;
  for (int i = ring.nodes[holeStart].next; i != holeStart; i = ring.nodes[i].next)
    if (ring.nodes[i].p.x > ring.nodes[m].p.x ||
        (ring.nodes[i].p.x == ring.nodes[m].p.x && ring.nodes[i].p.y < ring.nodes[m].p.y))
      m = i;
  const Point2 M = ring.nodes[m].p;

  // The closest crossing of the ray from M to +x with an edge of the outline ring.
  double bestX = std::numeric_limits<double>::infinity();
  int edgeStart = -1;
  int i = outerStart;
  do {
    const Node &a = ring.nodes[i];
    const Node &b = ring.nodes[a.next];
    // Seen from inside the ring, the edges on the ray's side run upwards.
    if (a.p.y <= M.y && b.p.y >= M.y && a.p.y != b.p.y) {
      double x = a.p.x + (M.y - a.p.y) * (b.p.x - a.p.x) / (b.p.y - a.p.y);
      if (x >= M.x && x < bestX) {
        bestX = x;
        edgeStart = i;
      }
    }
    i = a.next;
  } while (i != outerStart);
  if (edgeStart < 0) return false;

  const Node &ea = ring.nodes[edgeStart];
  const Node &eb = ring.nodes[ea.next];
  const Point2 I{bestX, M.y};
  int p;
  if (samePoint(ea.p, I)) {
    p = edgeStart;
  } else if (samePoint(eb.p, I)) {
    p = ea.next;
  } else {
    p = ea.p.x > eb.p.x ? edgeStart : ea.next;
    // A reflex vertex inside the triangle (M, I, P) may hide P; take the one closest in angle.
    const Point2 P = ring.nodes[p].p;
    Point2 t0 = M, t1 = I, t2 = P;
    if (cross(t0, t1, t2) < 0) std::swap(t1, t2);
    double bestTan = std::numeric_limits<double>::infinity();
    int j = outerStart;
    do {
      const Node &n = ring.nodes[j];
      if (j != p && ring.isReflex(j) && !samePoint(n.p, P) && inTriangle(t0, t1, t2, n.p)) {
        double dx = n.p.x - M.x;
        double tan = dx > 0 ? std::fabs(n.p.y - M.y) / dx : std::numeric_limits<double>::infinity();
        if (tan < bestTan || (tan == bestTan && n.p.x < ring.nodes[p].p.x)) {
          bestTan = tan;
          p = j;
        }
      }
      j = n.next;
    } while (j != outerStart);
  }

  // Several ring nodes can sit at P's position (earlier bridges): take the one whose corner
  // opens towards M.
  const Point2 P = ring.nodes[p].p;
  int j = outerStart;
  do {
    const Node &n = ring.nodes[j];
    if (samePoint(n.p, P)) {
      const Point2 &a = ring.nodes[n.prev].p;
      const Point2 &b = ring.nodes[n.next].p;
      bool convex = cross(a, n.p, b) >= 0;
      bool inCone =
          convex ? cross(a, n.p, M) >= 0 && cross(n.p, b, M) >= 0 : !(cross(a, n.p, M) < 0 && cross(n.p, b, M) < 0);
      if (inCone) {
        p = j;
        break;
      }
    }
    j = n.next;
  } while (j != outerStart);

  // Splice: ... P, M, hole ..., M', P', (P's old next) ...
  int pNext = ring.nodes[p].next;
  int mPrev = ring.nodes[m].prev;
  int p2 = ring.append(ring.nodes[p].p, ring.nodes[p].index, -1);
  int m2 = ring.append(ring.nodes[m].p, ring.nodes[m].index, -1);
  ring.nodes[p].next = m;
  ring.nodes[m].prev = p;
  ring.nodes[mPrev].next = m2;
  ring.nodes[m2].prev = mPrev;
  ring.nodes[m2].next = p2;
  ring.nodes[p2].prev = m2;
  ring.nodes[p2].next = pNext;
  ring.nodes[pNext].prev = p2;
  return true;
}

} // namespace

bool triangulatePolygon(const std::vector<Point2> &outer, const std::vector<std::vector<Point2>> &holes,
                        std::vector<size_t> &triangles) {
  triangles.clear();
  if (outer.size() < 3) return false;
  for (const Point2 &p : outer)
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
  if (!(signedArea(outer) > 0)) return false;

  Ring ring;
  size_t total = outer.size();
  for (const auto &h : holes) total += h.size();
  ring.nodes.reserve(total + 2 * holes.size());
  int start = ring.addLoop(outer, 0, false);

  // Holes are bridged from right to left, so every bridge stays outside the holes still open.
  struct HoleStart {
    int node;
    double maxX;
  };
  std::vector<HoleStart> open;
  size_t first = outer.size();
  for (const auto &h : holes) {
    if (h.size() < 3) return false;
    double area = signedArea(h);
    if (!std::isfinite(area) || area == 0) return false;
    int node = ring.addLoop(h, first, area > 0);
    double maxX = -std::numeric_limits<double>::infinity();
    for (const Point2 &p : h) maxX = std::max(maxX, p.x);
    open.push_back({node, maxX});
    first += h.size();
  }
  std::sort(open.begin(), open.end(), [](const HoleStart &a, const HoleStart &b) { return a.maxX > b.maxX; });
  for (const HoleStart &h : open)
    if (!bridgeHole(ring, start, h.node)) return false;

  std::vector<int> reflex;
  size_t live = 0;
  {
    int i = start;
    do {
      ++live;
      if (ring.isReflex(i)) {
        ring.nodes[i].reflex = true;
        reflex.push_back(i);
      }
      i = ring.nodes[i].next;
    } while (i != start);
  }
  triangles.reserve(3 * (live - 2));

  auto isEar = [&](int i, bool allowFlat) {
    const Node &n = ring.nodes[i];
    const Point2 &a = ring.nodes[n.prev].p;
    const Point2 &c = ring.nodes[n.next].p;
    double turn = cross(a, n.p, c);
    if (turn < 0 || (turn == 0 && !allowFlat)) return false;
    for (int r : reflex) {
      const Node &q = ring.nodes[r];
      if (q.removed || !q.reflex || r == n.prev || r == n.next || r == i) continue;
      if (samePoint(q.p, a) || samePoint(q.p, n.p) || samePoint(q.p, c)) continue;
      if (inTriangle(a, n.p, c, q.p)) return false;
    }
    return true;
  };

  int cur = start;
  size_t sinceClip = 0;
  bool allowFlat = false;
  while (live > 3) {
    if (isEar(cur, allowFlat)) {
      Node &n = ring.nodes[cur];
      triangles.push_back(ring.nodes[n.prev].index);
      triangles.push_back(n.index);
      triangles.push_back(ring.nodes[n.next].index);
      n.removed = true;
      ring.nodes[n.prev].next = n.next;
      ring.nodes[n.next].prev = n.prev;
      for (int k : {n.prev, n.next})
        if (ring.nodes[k].reflex && !ring.isReflex(k)) ring.nodes[k].reflex = false;
      --live;
      cur = n.prev;
      sinceClip = 0;
      allowFlat = false;
      if (reflex.size() > 64 && reflex.size() > 2 * live)
        reflex.erase(std::remove_if(reflex.begin(), reflex.end(),
                                    [&](int r) { return ring.nodes[r].removed || !ring.nodes[r].reflex; }),
                     reflex.end());
      continue;
    }
    cur = ring.nodes[cur].next;
    if (++sinceClip > live) {
      // A whole turn without an ear: accept flat corners once (collinear outline points and
      // the two ends of a bridge), then give up.
      if (allowFlat) return false;
      allowFlat = true;
      sinceClip = 0;
    }
  }
  const Node &n = ring.nodes[cur];
  triangles.push_back(ring.nodes[n.prev].index);
  triangles.push_back(n.index);
  triangles.push_back(ring.nodes[n.next].index);
  return true;
}

} // namespace host_standin
