// Geom::Transformation holds its matrix as doubles that the plug-in reads directly:
// d0..d8 the linear part row by row, d9..d11 the translation (16 slots in all).
// Geom::PolygonMesh is the host's mesh class.
#include "platform/host-api/ruby/standin_classes.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kTransformSlots = 16;

void freeTransform(void *data) { delete[] static_cast<double *>(data); }

size_t transformSize(const void *) { return sizeof(double) * kTransformSlots; }

const rb_data_type_t transformType = {
    "Geom::Transformation", {nullptr, freeTransform, transformSize, nullptr, {nullptr}}, nullptr, nullptr, 0};

VALUE allocateTransform(VALUE klass) {
  double *d = new double[kTransformSlots]();
  d[0] = d[4] = d[8] = 1.0;
  return TypedData_Wrap_Struct(klass, &transformType, d);
}

double *transformData(VALUE self) { return static_cast<double *>(rb_check_typeddata(self, &transformType)); }

// The 16 values column by column, as the host gives them.
VALUE transformToA(VALUE self) {
  const double *d = transformData(self);
  const double columns[16] = {d[0], d[3], d[6], 0.0, d[1], d[4],  d[7],  0.0,
                              d[2], d[5], d[8], 0.0, d[9], d[10], d[11], 1.0};
  VALUE out = rb_ary_new_capa(16);
  for (double v : columns) rb_ary_push(out, rb_float_new(v));
  return out;
}

} // namespace

void defineGeomClasses(VALUE geom) {
  const VALUE transformation = rb_define_class_under(geom, "Transformation", rb_cObject);
  rb_define_alloc_func(transformation, allocateTransform);
  // initialize, * and inverse: standin_model.cpp.
  rb_define_method(transformation, "to_a", RUBY_METHOD_FUNC(transformToA), 0);

  rb_define_class_under(geom, "PolygonMesh", rb_cObject);
}
