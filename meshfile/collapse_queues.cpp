#include "meshfile/collapse_queues.h"

namespace KUtils {

void EdgeHeap::swapEntries(int a, int b) {
  const CollapseEdge t = records[a];
  records[a] = records[b];
  records[b] = t;
  setPosition(a);
  setPosition(b);
}

// The record at p moves up past every parent it comes before, else down past every
// child that comes before it. Moved records are written once each (with their new
// position), which gives the same heap as swapping step by step.
void EdgeHeap::fixUp(int p) {
  const CollapseEdge rec = records[p];
  const int start = p;
  while (p > 0 && collapseEdgeBefore(rec, records[(p - 1) / 2])) {
    records[p] = records[(p - 1) / 2];
    setPosition(p);
    p = (p - 1) / 2;
  }
  if (p == start) {
    const int n = records.count();
    for (;;) {
      const int left = 2 * p + 1;
      if (left >= n)
        break;
      int candidate = left;
      if (left + 1 < n && collapseEdgeBefore(records[left + 1], records[left]))
        candidate = left + 1;
      if (!collapseEdgeBefore(records[candidate], rec))
        break;
      records[p] = records[candidate];
      setPosition(p);
      p = candidate;
    }
  }
  if (p != start) {
    records[p] = rec;
    setPosition(p);
  }
}

void EdgeHeap::push(const CollapseEdge &edge) {
  const IntPair key = edge.key();
  if (contains(key))
    remove(key);
  records.append(edge);
  setPosition(records.count() - 1);
  fixUp(records.count() - 1);
}

void EdgeHeap::remove(const IntPair &key) {
  const int p = positionOf(key);
  if (p < 0)
    return;
  map->erase(key);
  const int last = records.count() - 1;
  if (p != last) {
    records[p] = records[last];
    setPosition(p);
  }
  records.setCount(last);
  if (p != last)
    fixUp(p);
}

void EdgeHeap::replace(int position, const CollapseEdge &edge) {
  map->erase(records[position].key());
  records[position] = edge;
  setPosition(position);
  fixUp(position);
}

CollapseEdge EdgeHeap::pop() {
  const CollapseEdge result = records[0];
  map->erase(result.key());
  const int last = records.count() - 1;
  if (last > 0) {
    records[0] = records[last];
    setPosition(0);
  }
  records.setCount(last);
  if (last > 0)
    fixUp(0);
  return result;
}

void EdgeHeap::makeEmpty() {
  for (int i = 0; i < records.count(); ++i)
    map->erase(records[i].key());
  records.setCount(0);
}

}  // namespace KUtils
