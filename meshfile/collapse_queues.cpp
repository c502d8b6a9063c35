/*
 * Keeps a binary min-heap whose records, nodes and map positions stay in step, because a moved
 * record goes through place(), which updates all three. push(), remove(), replace() and pop()
 * first leave the arrays without a gap, then fixUp() restores the order. The children of position
 * p are at 2p + 1 and 2p + 2.
 */
#include "meshfile/collapse_queues.h"

namespace KUtils {

void EdgeHeap::swapEntries(int a, int b) {
  const CollapseEdge ra = records[a];
  EdgePositionMap::Node *na = nodes[a];
  place(a, records[b], nodes[b]);
  place(b, ra, na);
}

// The record at p moves up past every parent it comes before, else down past every
// child that comes before it. Moved records are written once each (with their new
// position), which gives the same heap as swapping step by step.
void EdgeHeap::fixUp(int p) {
  const CollapseEdge rec = records[p];
  EdgePositionMap::Node *node = nodes[p];
  const int start = p;
  while (p > 0 && collapseEdgeBefore(rec, records[(p - 1) / 2])) {
    place(p, records[(p - 1) / 2], nodes[(p - 1) / 2]);
    p = (p - 1) / 2;
  }
  // A record that rose comes before the parents it passed, and so before all they preceded; only
  // one that did not rise can need to sink.
  if (p == start) {
    const int n = records.count();
    for (;;) {
      const int left = 2 * p + 1;
      if (left >= n) break;
      int candidate = left;
      if (left + 1 < n && collapseEdgeBefore(records[left + 1], records[left])) candidate = left + 1;
      if (!collapseEdgeBefore(records[candidate], rec)) break;
      place(p, records[candidate], nodes[candidate]);
      p = candidate;
    }
  }
  if (p != start) place(p, rec, node);
}

void EdgeHeap::push(const CollapseEdge &edge) {
  if (contains(edge.key())) remove(edge.key());
  const int p = records.count();
  records.append(edge);
  nodes.append(enter(edge, p));
  fixUp(p);
}

void EdgeHeap::remove(const IntPair &key) {
  const int p = positionOf(key);
  if (p < 0) return;
  map->erase(key);
  const int last = records.count() - 1;
  // If the removed record is the last one, its node was just erased and must not be written
  // through place().
  if (p != last) place(p, records[last], nodes[last]);
  records.setCount(last);
  nodes.setCount(last);
  // The filler may come from another branch, so it can belong above p as well as below.
  if (p != last) fixUp(p);
}

void EdgeHeap::replace(int position, const CollapseEdge &edge) {
  EdgePositionMap::Node *node = nodes[position];
  // Unlike push(), this makes no search for the new key elsewhere in the heap; the caller must
  // know that it is absent.
  if (records[position].key() != edge.key()) {
    map->erase(records[position].key());
    node = enter(edge, position);
  }
  place(position, edge, node);
  fixUp(position);
}

CollapseEdge EdgeHeap::pop() {
  // The heap must not be empty here.
  const CollapseEdge result = records[0];
  map->erase(result.key());
  const int last = records.count() - 1;
  if (last > 0) place(0, records[last], nodes[last]);
  records.setCount(last);
  nodes.setCount(last);
  if (last > 0) fixUp(0);
  return result;
}

void EdgeHeap::makeEmpty() {
  for (int i = 0; i < records.count(); ++i) map->erase(records[i].key());
  records.setCount(0);
  nodes.setCount(0);
}

} // namespace KUtils
