// A test-only extension (not part of the plug-in): reads the contents of Kelo::IntTable
// and Kelo::VectorTable objects into Arrays, through the plug-in's own record layout, so
// that tests can compare what native code wrote.
#include <ruby.h>

#include "plugin/mesh_tables.h"

using namespace KeloPlugin;

namespace {

template <class T> const T *record(VALUE table, const char *className) {
  const VALUE klass = rb_path2class(className);
  if (!RTEST(rb_obj_is_kind_of(table, klass)) || !RTYPEDDATA_P(table) || RTYPEDDATA_DATA(table) == nullptr)
    rb_raise(rb_eTypeError, "expected a %s", className);
  return static_cast<const T *>(RTYPEDDATA_DATA(table));
}

VALUE ints(VALUE, VALUE table) {
  const IntArray *a = record<IntArray>(table, "Kelo::IntTable");
  VALUE out = rb_ary_new_capa(long(a->size()));
  for (size_t i = 0; i < a->size(); ++i) rb_ary_push(out, INT2NUM((*a)[i]));
  return out;
}

VALUE vectors(VALUE, VALUE table) {
  const VectorArray *a = record<VectorArray>(table, "Kelo::VectorTable");
  VALUE out = rb_ary_new_capa(long(a->size()));
  for (size_t i = 0; i < a->size(); ++i)
    rb_ary_push(out,
                rb_ary_new_from_args(3, rb_float_new((*a)[i].x), rb_float_new((*a)[i].y), rb_float_new((*a)[i].z)));
  return out;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void Init_kelo_table_reader() {
  const VALUE reader = rb_define_module("KeloTableReader");
  rb_define_module_function(reader, "ints", RUBY_METHOD_FUNC(ints), 1);
  rb_define_module_function(reader, "vectors", RUBY_METHOD_FUNC(vectors), 1);
}
