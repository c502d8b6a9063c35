#pragma once

// The two priority queues of the edge-collapse simplifier. Each connected component keeps
// an EdgeHeap: an indexed min-heap of its edges with a map from edge key to heap position,
// so that any edge can be found, removed or re-costed without a search. The
// ComponentHeap orders the components by the cost of their cheapest edge, so that the
// globally cheapest collapse is always taken next. The exact order, ties included,
// decides which collapses happen, so both orders are total and fixed.

#include <cstdint>
#include <cstdlib>
#include <new>

#include "utils/hash_map.h"
#include "utils/int_pair.h"
#include "utils/table.h"

namespace KUtils {

struct CollapseEdge {
  int32_t first = 0;  // smaller vertex index
  int32_t second = 0; // larger vertex index
  double cost = 0.0;
  int32_t keep = 0; // the endpoint that stays

  IntPair key() const { return IntPair(first, second); }
};

// Cost first (a NaN cost compares false), then the first vertex, then the second.
inline bool collapseEdgeBefore(const CollapseEdge &a, const CollapseEdge &b) {
  if (a.cost != b.cost) return a.cost < b.cost;
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

using EdgePositionMap = HashMap<IntPair, int>;

class EdgeHeap {
public:
  // The position map may be shared by the heaps of several components, since no edge
  // belongs to two of them; the heap touches only its own keys.
  explicit EdgeHeap(EdgePositionMap *positions) : map(positions) {}
  EdgeHeap(const EdgeHeap &) = delete;
  EdgeHeap &operator=(const EdgeHeap &) = delete;

  void push(const CollapseEdge &edge);
  void remove(const IntPair &key);
  void replace(int position, const CollapseEdge &edge);
  CollapseEdge pop();
  const CollapseEdge &top() const { return records[0]; }
  bool empty() const { return records.count() == 0; }
  int count() const { return records.count(); }
  // Every record leaves the heap and the map.
  void makeEmpty();
  void swapEntries(int a, int b);

  // The heap position of a key, -1 when absent.
  int positionOf(const IntPair &key) const {
    auto it = map->find(key);
    return it != map->end() ? it.value() : -1;
  }
  bool contains(const IntPair &key) const { return positionOf(key) >= 0; }
  const CollapseEdge &at(int position) const { return records[position]; }

private:
  void fixUp(int position);
  // Map nodes never move while they live, so each record keeps its node and a move
  // rewrites the position without hashing the key again.
  void place(int position, const CollapseEdge &edge, EdgePositionMap::Node *node) {
    records[position] = edge;
    nodes[position] = node;
    node->value = position;
  }
  EdgePositionMap::Node *enter(const CollapseEdge &edge, int position) {
    return map->insert(edge.key(), position).node();
  }

  EdgePositionMap *map;
  Table<CollapseEdge, -1> records{-1};
  Table<EdgePositionMap::Node *, -1> nodes{-1};
};

// A heap of components (index 1 is the top) keyed by the cost of each component's
// cheapest edge, 1e99 for a component without edges. T needs a member `edges` (an
// EdgeHeap). Keys are read at every comparison; a component's key changes only while it
// is outside the heap. The heap never owns the components.
template <typename T> class ComponentHeap {
public:
  ComponentHeap() = default;
  ComponentHeap(const ComponentHeap &) = delete;
  ComponentHeap &operator=(const ComponentHeap &) = delete;
  ~ComponentHeap() {
    if (ownsStorage) free(elements);
  }

  static double key(const T *c) { return c->edges.empty() ? 1e99 : c->edges.top().cost; }

  void push(T *component) {
    if (count == capacity) resize(count == 0 ? 4 : 2 * count);
    int i = ++count;
    elements[i] = component;
    while (i > 1 && key(elements[i]) < key(elements[i / 2])) {
      T *t = elements[i];
      elements[i] = elements[i / 2];
      elements[i / 2] = t;
      i /= 2;
    }
  }

  T *pop() {
    T *result = elements[1];
    // The hole descends along the cheaper children; the last element fills it.
    int hole = 1;
    while (2 * hole < count) {
      int child = 2 * hole;
      if (child + 1 < count && key(elements[child + 1]) < key(elements[child])) ++child;
      elements[hole] = elements[child];
      hole = child;
    }
    elements[hole] = elements[count];
    --count;
    int i = hole;
    while (i > 1 && key(elements[i]) < key(elements[i / 2])) {
      T *t = elements[i];
      elements[i] = elements[i / 2];
      elements[i / 2] = t;
      i /= 2;
    }
    if (4 * count <= capacity && count > 4 && ownsStorage) resize(2 * count);
    return result;
  }

  T *top() const { return elements[1]; }
  int size() const { return count; }
  bool empty() const { return count == 0; }
  int getCapacity() const { return capacity; }

private:
  void resize(int n) {
    // Index 0 is unused, so n elements need n + 1 slots.
    T **fresh = static_cast<T **>(malloc(sizeof(T *) * size_t(n + 1)));
    if (!fresh) throw std::bad_alloc();
    for (int i = 1; i <= count; ++i) fresh[i] = elements[i];
    if (ownsStorage) free(elements);
    elements = fresh;
    capacity = n;
    ownsStorage = true;
  }

  T **elements = nullptr;
  int count = 0;
  int capacity = 0;
  bool ownsStorage = false;
};

} // namespace KUtils
