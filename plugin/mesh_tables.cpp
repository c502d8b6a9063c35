/*
 * Numbers the materials of a mesh: a key or pair seen before gets its old slot back, a new one
 * takes the next number.
 */
#include "plugin/mesh_tables.h"

namespace KeloPlugin {

int32_t MaterialSlots::fetch(VALUE a, VALUE b) {
  const bool single = a == b;
  auto isHeap = [](VALUE v) { return !RB_SPECIAL_CONST_P(v); };
  auto isUnset = [](VALUE v) { return NIL_P(v) || v == Qfalse; };
  if (single) {
    auto found = singles.find(a);
    if (found != singles.end()) return found->second;
    singles.emplace(a, count);
    if (isHeap(a)) ++heapKeys; // never written for immediates: the collector may read it meanwhile
    inherit = inherit || isUnset(a);
  } else {
    auto found = pairs.find({a, b});
    if (found != pairs.end()) return found->second;
    pairs.emplace(std::make_pair(uint64_t(a), uint64_t(b)), count);
    if (isHeap(a) || isHeap(b)) heapKeys += isHeap(a) + isHeap(b);
    inherit = inherit || isUnset(a) || isUnset(b);
  }
  // On an empty table (5, 5) gives 0, (5, 6) gives 1 and (6, 5) gives 2.
  return count++;
}

} // namespace KeloPlugin
