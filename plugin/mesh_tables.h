#pragma once

#include <ruby.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

// The native records behind Kelo::IntTable, VectorTable, MaterialTable, BaseMeshTemplate
// and KeloImage. The model parser fills them (also on worker threads, which make no Ruby
// call), the mesh export reads them, and the scripts see the same storage through the
// Ruby classes. The records are laid out here in full so that test extensions built from
// this header can read them.
namespace KeloPlugin {

// A growable array that grows by half its capacity when an append finds it full.
template <class T> class GrowableArray {
public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  T *data() { return items_.data(); }
  const T *data() const { return items_.data(); }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }
  // Room for n entries in all; the count does not change.
  void reserve(size_t n) {
    if (n > items_.capacity()) items_.reserve(n);
  }
  void append(const T &value) {
    if (items_.size() == items_.capacity())
      items_.reserve(items_.capacity() + std::max<size_t>(items_.capacity() / 2, 1));
    items_.push_back(value);
  }
  void assign(const GrowableArray &other) { items_ = other.items_; }
  void clear() { items_.clear(); }

private:
  std::vector<T> items_;
};

struct Float3 {
  float x = 0, y = 0, z = 0;
};

using IntArray = GrowableArray<int32_t>;
// Points, normals, and UVs as (u, v, w).
using VectorArray = GrowableArray<Float3>;

// The slot numbering of one mesh's materials: single keys and front/back key pairs share
// one counter. Keys are Ruby value words compared as unsigned words, so Integer entity
// ids order by id.
struct MaterialSlots {
  std::map<uint64_t, int32_t> singles;
  std::map<std::pair<uint64_t, uint64_t>, int32_t> pairs;
  int32_t count = 0;
  bool inherit = false;
  // Keys that are heap objects (only a Ruby caller can hand them in); the collector's
  // mark reads the maps only when there are some, so that worker threads, which add
  // only Integer and nil keys, never share the maps with it.
  size_t heapKeys = 0;

  // The slot of a key (a == b) or of the pair (a, b); a new one is numbered next.
  int32_t fetch(VALUE a, VALUE b);
};

// One mesh: its eight member objects, a direct pointer to each member's record, and the
// key under which parse results list it (nil, an entity id or "Model").
struct MeshTemplateRecord {
  VALUE pointsObject = Qnil, normalsObject = Qnil, facesObject = Qnil, materialTableObject = Qnil,
        materialIdsObject = Qnil, frontUvsObject = Qnil, backUvsObject = Qnil, edgeVisibilityObject = Qnil;
  VectorArray *points = nullptr;
  VectorArray *normals = nullptr;
  IntArray *faces = nullptr;
  MaterialSlots *materialTable = nullptr;
  IntArray *materialIds = nullptr;
  VectorArray *frontUvs = nullptr;
  VectorArray *backUvs = nullptr;
  IntArray *edgeVisibility = nullptr;
  VALUE key = Qnil;
};

struct ImageRecord {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

} // namespace KeloPlugin
