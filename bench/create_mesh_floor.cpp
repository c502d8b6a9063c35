// The floor of the create_mesh benchmark, as a Ruby extension: one plain copy of the bytes of
// the same tables that Kelo.create_mesh reads (points, triangles, normals, both UVW tables,
// slots, edge visibility), read through the plug-in's own record layout, and nothing else.
#include <ruby.h>

#include <cstring>
#include <vector>

#include "plugin/mesh_tables.h"

using namespace KeloPlugin;

namespace {

template <class T> const T *record(VALUE table, const char *className) {
  if (!RTEST(rb_obj_is_kind_of(table, rb_path2class(className))) || !RTYPEDDATA_P(table) ||
      RTYPEDDATA_DATA(table) == nullptr)
    rb_raise(rb_eTypeError, "expected a %s", className);
  return static_cast<const T *>(RTYPEDDATA_DATA(table));
}

template <class T> size_t copyInto(std::vector<char> &into, const GrowableArray<T> &table) {
  const size_t bytes = table.size() * sizeof(T);
  into.resize(bytes);
  if (bytes > 0) std::memcpy(into.data(), table.data(), bytes);
  return bytes;
}

// CreateMeshFloor.copy(points, triangles, normals, uvs1, uvs2, slots, edges): the bytes copied.
VALUE copyTables(int argc, VALUE *argv, VALUE) {
  rb_check_arity(argc, 7, 7);
  const int vectorArgs[] = {0, 2, 3, 4}, intArgs[] = {1, 5, 6};
  std::vector<char> copies[7];
  size_t bytes = 0;
  for (int i : vectorArgs) bytes += copyInto(copies[i], *record<VectorArray>(argv[i], "Kelo::VectorTable"));
  for (int i : intArgs) bytes += copyInto(copies[i], *record<IntArray>(argv[i], "Kelo::IntTable"));
  return SIZET2NUM(bytes);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void Init_create_mesh_floor() {
  const VALUE floor = rb_define_module("CreateMeshFloor");
  rb_define_module_function(floor, "copy", RUBY_METHOD_FUNC(copyTables), -1);
}
