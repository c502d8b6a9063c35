#pragma once

// Preview simplification by edge collapse, cheapest first. A collapse keeps one endpoint
// where it is and merges the other into it, so no vertex ever moves; its cost is how far
// the kept vertex lies from the planes of the faces the merged vertex drags along
// (weighted by their area). Each connected component keeps its own queue of edges, and a
// queue of components picks the globally cheapest collapse at every step. Vertices on
// border edges are protected: an edge between a border and an inner vertex keeps the
// border vertex, and an edge between two border vertices costs extra. Runs on the
// calling thread; output vertices and faces keep the input's relative order.

#include <cstdint>
#include <vector>

#include "meshfile/collapse_queues.h"
#include "meshfile/simplifier_mesh.h"

namespace KUtils {

class EdgeCollapseSimplifier;

struct CollapseComponent {
  CollapseComponent(EdgeCollapseSimplifier *s, EdgePositionMap *positions, int rootVertex)
      : root(rootVertex), edges(positions), simplifier(s) {}

  void addFace(int face);
  int collapseOne();
  void reduceTo(int targetFaces);

  Box box{0};
  int32_t root;
  int32_t faceCount = 0;
  EdgeHeap edges;
  EdgeCollapseSimplifier *simplifier;
};

class EdgeCollapseSimplifier : public Simplifier {
public:
  explicit EdgeCollapseSimplifier(SimplifierMesh *m) : Simplifier(m) {}
  void simplify(int targetFaces) override;

  void buildTopology();
  int matchCount(int face, const CollapseEdge &edge) const;
  CollapseEdge makeEdge(int a, int b) const;
  double edgeCost(const CollapseEdge &edge) const;
  int collapseEdge(EdgeHeap &heap, const CollapseEdge &edge);
  void compact(double extent, const Box &box);

private:
  friend struct CollapseComponent;
  using DirtySet = std::vector<IntPair>;
  struct MarkedEdge {
    IntPair key;
    int index;
  };
  void markFaceEdges(DirtySet &set, int face, int vertex) const;
  // Takes a face out of a vertex's list; false when a long list keeps it as gone.
  bool dropFace(int vertex, int face);
  void rebuildLists();
  int liveCount(int vertex) const { return faceLists[size_t(vertex)].count() - stale[size_t(vertex)]; }

  Table<int, -1> componentParent{-1};
  Table<char, -1> border{-1};
  std::vector<Table<int, -1>> faceLists;
  Table<int, -1> mergedInto{-1};
  DirtySet dirty;
  std::vector<MarkedEdge> order;
  std::vector<char> gone;     // per face: collapsed away
  std::vector<int> stale;     // per vertex: gone faces still in its list
  std::vector<int> seenAt;    // per vertex: the collapse that last walked its faces
  std::vector<int> toRebuild; // vertices whose lists are half gone
  int stamp = 0;
};

} // namespace KUtils
