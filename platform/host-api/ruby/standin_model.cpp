// The host's model classes over the C stand-in's in-memory model: every host object is a
// data object whose data pointer is its C API reference, as the plug-in reads it. One Ruby
// object per host object, so that identity comparisons hold. SketchupStandin.new_model
// makes a fresh model that becomes Sketchup.active_model; the builder methods (add_face,
// add_definition, add_instance, ...) set up what the tests need.
#include "platform/host-api/ruby/standin_classes.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"

namespace {

// Registers Ruby classes and methods that build and read an in-memory model through C calls. A
// call from Ruby first has its receiver checked and unwrapped by ptrOf or one of its typed
// helpers, then goes to the C functions, and host pointers that come back pass through wrap into
// gObjects, which remembers their Ruby objects. Points, transformations and meshes are different:
// they own their numbers and never enter gObjects. Matrices are converted between the 12 stored
// values and the 16 column-major ones at the border. defineStandinModel must run before the rest,
// since it fills cls and creates gObjects.
struct Classes {
  VALUE model, entities, face, definition, instance, behavior, material, layer, texture, image;
  VALUE point, vector, polygonMesh, transformation;
} cls;

// Stays nil until new_model is called, so active_model gives nil before that.
VALUE gActiveModel = Qnil;
VALUE gObjects = Qnil; // class => (host pointer => its Ruby object); a model and its
                       // top-level entities share their address

VALUE classUnder(VALUE under, const char *name) {
  // Looks only in the module itself, so a top-level constant of the same name is not picked up by
  // mistake. A class that the other define functions already made is reused with its methods.
  return rb_const_defined_at(under, rb_intern(name)) ? rb_const_get_at(under, rb_intern(name))
                                                     : rb_define_class_under(under, name, rb_cObject);
}

// The one Ruby object of a host pointer (nil for a null pointer).
VALUE wrap(VALUE klass, void *ptr) {
  // A null pointer becomes nil here, so callers can pass on a reference that was not found without
  // testing it first.
  if (ptr == nullptr) return Qnil;
  // The lookup goes by class first because one address can stand for two objects. With a single
  // table, asking a model for its top-level entities would return the Model object itself.
  VALUE objects = rb_hash_lookup2(gObjects, klass, Qundef);
  if (objects == Qundef) {
    objects = rb_hash_new();
    rb_hash_aset(gObjects, klass, objects);
  }
  const VALUE key = ULL2NUM(reinterpret_cast<uintptr_t>(ptr));
  const VALUE found = rb_hash_lookup2(objects, key, Qundef);
  if (found != Qundef) return found;
  // No mark and no free function: Ruby does not own the host object. The table entry below keeps
  // the wrapper alive, so a later lookup finds the same Ruby object again.
  const VALUE object = Data_Wrap_Struct(klass, nullptr, nullptr, ptr);
  rb_hash_aset(objects, key, object);
  return object;
}

// Guards the unwrapping of host objects and meshes. The class test alone is not enough: an object
// can have the right class and still be no data object, or hold a null pointer. All three cases
// raise TypeError before a pointer reaches the C functions.
void *ptrOf(VALUE object, VALUE klass) {
  if (!RTEST(rb_obj_is_kind_of(object, klass)) || !RB_TYPE_P(object, T_DATA) || DATA_PTR(object) == nullptr)
    rb_raise(rb_eTypeError, "expected a %s", rb_class2name(klass));
  return DATA_PTR(object);
}

// Works for the C API's reference types because each is a struct holding just a ptr.
template <class Ref> Ref refOf(VALUE object, VALUE klass) { return Ref{ptrOf(object, klass)}; }

SUModelRef modelOf(VALUE v) { return refOf<SUModelRef>(v, cls.model); }
SUEntitiesRef entitiesOf(VALUE v) { return refOf<SUEntitiesRef>(v, cls.entities); }
SUFaceRef faceOf(VALUE v) { return refOf<SUFaceRef>(v, cls.face); }
SUComponentDefinitionRef definitionOf(VALUE v) { return refOf<SUComponentDefinitionRef>(v, cls.definition); }
SUComponentInstanceRef instanceOf(VALUE v) { return refOf<SUComponentInstanceRef>(v, cls.instance); }

// Appends the objects at(parent, 0 .. count(parent) - 1) to out, each wrapped in klass.
template <class Parent, class Count, class At>
VALUE appendWrapped(VALUE out, VALUE klass, Parent parent, Count count, At at) {
  // Takes the count and getter functions as arguments, so one loop serves definitions, materials
  // and instances. Going through wrap means a list yields the same Ruby objects as a direct lookup
  // does.
  for (size_t i = 0; i < count(parent); ++i) rb_ary_push(out, wrap(klass, at(parent, i).ptr));
  return out;
}

VALUE entityId(SUEntityRef entity) {
  // Starts at 0 so that the result is defined even if the call below does not set it; its result
  // code is not looked at.
  int32_t id = 0;
  SUEntityGetID(entity, &id);
  return INT2NUM(id);
}

// Points, vectors: three doubles as data.
VALUE newTriple(VALUE klass, double x, double y, double z) {
  // The memory must come from Ruby's allocator, since RUBY_DEFAULT_FREE releases it with xfree. A
  // buffer from new would not match.
  double *d = ALLOC_N(double, 3);
  d[0] = x;
  d[1] = y;
  d[2] = z;
  return Data_Wrap_Struct(klass, nullptr, RUBY_DEFAULT_FREE, d);
}

// A point from a Point3d/Vector3d or an Array of three numbers.
SUPoint3D pointOf(VALUE v) {
  // Points and vectors share one layout, so either is accepted wherever three coordinates are
  // wanted, normals included. The T_DATA test comes first because DATA_PTR is valid only for data
  // objects.
  if (RB_TYPE_P(v, T_DATA) && (rb_obj_is_kind_of(v, cls.point) || rb_obj_is_kind_of(v, cls.vector))) {
    const double *d = static_cast<const double *>(DATA_PTR(v));
    return SUPoint3D{d[0], d[1], d[2]};
  }
  // rb_Array turns nil into an empty array and a lone number into an array of one, so both end in
  // the ArgumentError below.
  const VALUE a = rb_Array(v);
  if (RARRAY_LEN(a) != 3) rb_raise(rb_eArgError, "a point needs 3 values");
  return SUPoint3D{NUM2DBL(rb_ary_entry(a, 0)), NUM2DBL(rb_ary_entry(a, 1)), NUM2DBL(rb_ary_entry(a, 2))};
}

// Allocates the three doubles before initialize runs, which is why the other triple methods can
// read DATA_PTR without a null test.
VALUE tripleAlloc(VALUE klass) { return newTriple(klass, 0, 0, 0); }
VALUE tripleInitialize(int argc, VALUE *argv, VALUE self) {
  double *d = static_cast<double *>(DATA_PTR(self));
  // A single argument is a point, a vector or an array of three. Otherwise the arguments are
  // separate numbers: those left out stay 0 and those past the third are ignored, so new(1, 2)
  // gives (1, 2, 0).
  if (argc == 1) {
    const SUPoint3D p = pointOf(argv[0]);
    d[0] = p.x, d[1] = p.y, d[2] = p.z;
  } else {
    for (int i = 0; i < argc && i < 3; ++i) d[i] = NUM2DBL(argv[i]);
  }
  return self;
}
VALUE tripleToA(VALUE self) {
  const double *d = static_cast<const double *>(DATA_PTR(self));
  return rb_ary_new_from_args(3, rb_float_new(d[0]), rb_float_new(d[1]), rb_float_new(d[2]));
}
VALUE tripleX(VALUE self) { return rb_float_new(static_cast<const double *>(DATA_PTR(self))[0]); }
VALUE tripleY(VALUE self) { return rb_float_new(static_cast<const double *>(DATA_PTR(self))[1]); }
VALUE tripleZ(VALUE self) { return rb_float_new(static_cast<const double *>(DATA_PTR(self))[2]); }

// Transformations: d0..d8 the linear part row by row, d9..d11 the translation.
using Matrix = std::array<double, 16>;
// Checks the class before reading, as RTYPEDDATA_DATA itself does no check. Kept apart from ptrOf
// because a transformation is typed data, while the other objects here are plain data.
double *transformData(VALUE t) {
  if (!RTEST(rb_obj_is_kind_of(t, cls.transformation))) rb_raise(rb_eTypeError, "expected a Geom::Transformation");
  return static_cast<double *>(RTYPEDDATA_DATA(t));
}
VALUE newTransformation(const double *d) {
  // Creating the object through Ruby runs the allocator and transformInitialize, so the 16 slots
  // exist and hold the identity. Only the first 12 are then overwritten.
  const VALUE t = rb_class_new_instance(0, nullptr, cls.transformation);
  std::copy(d, d + 12, transformData(t));
  return t;
}
// Column-major 4x4 (as to_a) <=> the data.
void fromColumns(const double *a, double *d) {
  // Row i, column j sits at 3 * i + j in the data and at 4 * j + i in the columns. For row 0,
  // column 1 that copies a[4] to d[1]. The bottom row a[3], a[7], a[11], a[15] is not read, so a
  // scale given in a[15] has no effect.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) d[3 * i + j] = a[4 * j + i];
    d[9 + i] = a[12 + i];
  }
}
void toColumns(const double *d, double *a) {
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Starting from the identity supplies the bottom row 0, 0, 0, 1, which the 12 stored values do
  // not contain and the loops below do not write.
  std::copy(identity, identity + 16, a);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) a[4 * j + i] = d[3 * i + j];
    a[12 + i] = d[9 + i];
  }
}

// Transformation.new([16 values]) besides new and new([x, y, z]).
VALUE transformInitialize(int argc, VALUE *argv, VALUE self) {
  double *d = transformData(self);
  // Resets to the identity first, so the three-value form needs to set only the translation, and
  // new(nil) means the same as new.
  for (int i = 0; i < 12; ++i) d[i] = (i == 0 || i == 4 || i == 8) ? 1 : 0;
  if (argc == 0 || NIL_P(argv[0])) return self;
  // rb_Array also uses an object's to_a, so another Transformation arrives as its 16 values and is
  // copied, and a Point3d arrives as three values and becomes a translation.
  const VALUE items = rb_Array(argv[0]);
  if (RARRAY_LEN(items) == 3) {
    for (int i = 0; i < 3; ++i) d[9 + i] = NUM2DBL(rb_ary_entry(items, i));
  } else if (RARRAY_LEN(items) == 16) {
    double a[16];
    for (int i = 0; i < 16; ++i) a[i] = NUM2DBL(rb_ary_entry(items, i));
    fromColumns(a, d);
  } else {
    rb_raise(rb_eArgError, "a transformation needs 3 or 16 values");
  }
  return self;
}

// With self as A and other as B, the product applies B first and then A. A point gives a point,
// and anything else must be a Transformation; a Vector3d raises TypeError in transformData.
VALUE transformMultiply(VALUE self, VALUE other) {
  const double *a = transformData(self);
  if (rb_obj_is_kind_of(other, cls.point)) {
    const SUPoint3D p = pointOf(other);
    // The translation is added for points. With a linear part that doubles and a translation of
    // (1, 0, 0), the point (1, 1, 1) becomes (3, 2, 2).
    return newTriple(cls.point, a[0] * p.x + a[1] * p.y + a[2] * p.z + a[9],
                     a[3] * p.x + a[4] * p.y + a[5] * p.z + a[10], a[6] * p.x + a[7] * p.y + a[8] * p.z + a[11]);
  }
  const double *b = transformData(other);
  double r[12];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    // B's translation goes through A's linear part before A's own is added. If A doubles and moves
    // by (1, 0, 0) and B moves by (3, 0, 0), the result moves by 2 * 3 + 1 = 7 along x.
    r[9 + i] = a[3 * i] * b[9] + a[3 * i + 1] * b[10] + a[3 * i + 2] * b[11] + a[9 + i];
  }
  return newTransformation(r);
}

// Inverts the linear part as its adjugate divided by the determinant, then derives the translation
// from that inverse. The receiver is left unchanged and a new object is returned.
VALUE transformInverse(VALUE self) {
  const double *m = transformData(self);
  const double det =
      m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  // Tested before the divisions below; a matrix that flattens space, such as a scale of 0 along
  // one axis, ends here.
  if (det == 0) rb_raise(rb_eArgError, "the transformation cannot be inverted");
  double r[12];
  r[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  r[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  r[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  r[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  r[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  r[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  r[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  r[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  r[8] = (m[0] * m[4] - m[1] * m[3]) / det;
  // Needs r[0] to r[8] finished, because the new translation is the inverse linear part applied to
  // the old one, negated. For a scale of 2 and a translation of (4, 0, 0), r[0] is 4 / 8 = 0.5 and
  // r[9] is -(0.5 * 4) = -2.
  for (int i = 0; i < 3; ++i) r[9 + i] = -(r[3 * i] * m[9] + r[3 * i + 1] * m[10] + r[3 * i + 2] * m[11]);
  return newTransformation(r);
}

VALUE transformationFromColumns(const double *a) {
  double d[12];
  fromColumns(a, d);
  return newTransformation(d);
}

// Polygon meshes: points with normals and front and back texture coordinates, polygons of
// 1-based point indices (negative where the edge to the next corner is not drawn).
struct PolygonMeshData {
  // The three vectors here and normals run in parallel: entry i of each belongs to point i + 1.
  // Whatever changes the number of points must change all four, since meshUvAt checks an index
  // against points alone.
  std::vector<SUPoint3D> points, frontStq, backStq;
  std::vector<SUVector3D> normals;
  std::vector<std::vector<int>> polygons;
};
void freeMesh(void *p) { delete static_cast<PolygonMeshData *>(p); }
PolygonMeshData *meshData(VALUE self) { return static_cast<PolygonMeshData *>(ptrOf(self, cls.polygonMesh)); }
// The mesh data is created with new and so must be released with delete, which freeMesh does when
// Ruby collects the object.
VALUE meshAlloc(VALUE klass) { return Data_Wrap_Struct(klass, nullptr, freeMesh, new PolygonMeshData); }
// Accepts and ignores any arguments; the data already exists from meshAlloc.
VALUE meshInitialize(int, VALUE *, VALUE self) { return self; }
VALUE meshAddPoint(VALUE self, VALUE point) {
  PolygonMeshData *m = meshData(self);
  const SUPoint3D p = pointOf(point);
  m->points.push_back(p);
  // Fills in defaults so that the parallel vectors stay equally long: a normal along z, and x and
  // y as texture coordinates on both sides.
  m->normals.push_back(SUVector3D{0, 0, 1});
  m->frontStq.push_back(SUPoint3D{p.x, p.y, 1});
  m->backStq.push_back(SUPoint3D{p.x, p.y, 1});
  // The size after the insertion is the 1-based index of the new point, ready for use in a
  // polygon.
  return INT2NUM(int(m->points.size()));
}
VALUE meshAddPolygon(int argc, VALUE *argv, VALUE self) {
  PolygonMeshData *m = meshData(self);
  // The corners come either as one array or as separate arguments. A single array argument is
  // always read as the list of corners, never as one point.
  const VALUE items = argc == 1 && RB_TYPE_P(argv[0], T_ARRAY) ? argv[0] : rb_ary_new_from_values(argc, argv);
  std::vector<int> polygon;
  for (long i = 0; i < RARRAY_LEN(items); ++i) {
    const VALUE item = rb_ary_entry(items, i);
    if (RB_INTEGER_TYPE_P(item)) {
      // An index is stored as given, with its sign; whether it names an existing point is checked
      // only in entitiesFillFromMesh.
      polygon.push_back(NUM2INT(item));
    } else {
      // A corner given as coordinates is added as a new point, without looking for an equal one.
      // Three coordinate corners on an empty mesh give points 1, 2, 3 and the polygon [1, 2, 3].
      meshAddPoint(self, item);
      polygon.push_back(int(m->points.size()));
    }
  }
  m->polygons.push_back(polygon);
  return INT2NUM(int(m->polygons.size()));
}
VALUE meshCountPoints(VALUE self) { return INT2NUM(int(meshData(self)->points.size())); }
VALUE meshCountPolygons(VALUE self) { return INT2NUM(int(meshData(self)->polygons.size())); }
// The 1-based point k, or nil outside the mesh.
bool meshIndex(PolygonMeshData *, VALUE k, size_t count, size_t &i) {
  const long n = NUM2LONG(k);
  // The lower bound is tested before the cast, because a negative number turned into size_t would
  // become huge. Negative corner values from polygon_at are refused too, so callers must drop the
  // sign before asking for the point.
  if (n < 1 || size_t(n) > count) return false;
  i = size_t(n - 1);
  return true;
}
VALUE meshPointAt(VALUE self, VALUE k) {
  PolygonMeshData *m = meshData(self);
  size_t i;
  if (!meshIndex(m, k, m->points.size(), i)) return Qnil;
  return newTriple(cls.point, m->points[i].x, m->points[i].y, m->points[i].z);
}
VALUE meshNormalAt(VALUE self, VALUE k) {
  PolygonMeshData *m = meshData(self);
  size_t i;
  if (!meshIndex(m, k, m->normals.size(), i)) return Qnil;
  return newTriple(cls.vector, m->normals[i].x, m->normals[i].y, m->normals[i].z);
}
VALUE meshUvAt(VALUE self, VALUE k, VALUE front) {
  PolygonMeshData *m = meshData(self);
  size_t i;
  if (!meshIndex(m, k, m->points.size(), i)) return Qnil;
  const SUPoint3D &p = RTEST(front) ? m->frontStq[i] : m->backStq[i];
  return newTriple(cls.point, p.x, p.y, p.z);
}
VALUE meshPolygonAt(VALUE self, VALUE k) {
  PolygonMeshData *m = meshData(self);
  size_t i;
  if (!meshIndex(m, k, m->polygons.size(), i)) return Qnil;
  VALUE out = rb_ary_new();
  // Returns the signs as stored, so a caller can still see which edges are not drawn.
  for (int e : m->polygons[i]) rb_ary_push(out, INT2NUM(e));
  return out;
}

// Model

VALUE newModel(VALUE) {
  // Replaces the active model without releasing the previous one here; its Ruby objects also
  // remain in gObjects.
  gActiveModel = wrap(cls.model, KeloHostTest_ModelCreate().ptr);
  return gActiveModel;
}
VALUE activeModel(VALUE) { return gActiveModel; }

VALUE modelEntities(VALUE self) {
  // Begins as null so that wrap answers nil if the call does not set it.
  SUEntitiesRef e{nullptr};
  SUModelGetEntities(modelOf(self), &e);
  return wrap(cls.entities, e.ptr);
}
VALUE modelDefinitions(VALUE self) {
  return appendWrapped(rb_ary_new(), cls.definition, modelOf(self), KeloHostTest_ModelGetNumDefinitions,
                       KeloHostTest_ModelGetDefinition);
}
VALUE modelAddMaterial(VALUE self, VALUE name) {
  return wrap(cls.material, KeloHostTest_ModelAddMaterial(modelOf(self), StringValueCStr(name)).ptr);
}
VALUE modelMaterials(VALUE self) {
  return appendWrapped(rb_ary_new(), cls.material, modelOf(self), KeloHostTest_ModelGetNumMaterials,
                       KeloHostTest_ModelGetMaterial);
}
VALUE modelAddLayer(int argc, VALUE *argv, VALUE self) {
  VALUE name, visible;
  rb_scan_args(argc, argv, "11", &name, &visible);
  // A missing or nil second argument means visible; only an explicit false creates a hidden layer.
  return wrap(cls.layer,
              KeloHostTest_ModelAddLayer(modelOf(self), StringValueCStr(name), NIL_P(visible) || RTEST(visible)).ptr);
}
VALUE modelAddDefinition(int argc, VALUE *argv, VALUE self) {
  VALUE name, options;
  rb_scan_args(argc, argv, "1:", &name, &options);
  // Options are nil when no keywords were passed, so that is tested before the hash is read. Keys
  // other than group are ignored.
  const bool group = !NIL_P(options) && RTEST(rb_hash_aref(options, ID2SYM(rb_intern("group"))));
  return wrap(cls.definition, KeloHostTest_ModelAddDefinition(modelOf(self), StringValueCStr(name), group).ptr);
}
VALUE modelActivePath(VALUE self) {
  const SUModelRef m = modelOf(self);
  // The first call, with no buffer, only asks for the length; the second fills a vector of that
  // size. An empty path is reported as nil, not as an empty array.
  const size_t n = KeloHostTest_ModelGetActivePath(m, 0, nullptr);
  if (n == 0) return Qnil;
  std::vector<SUComponentInstanceRef> path(n);
  KeloHostTest_ModelGetActivePath(m, n, path.data());
  VALUE out = rb_ary_new();
  for (const auto &i : path) rb_ary_push(out, wrap(cls.instance, i.ptr));
  return out;
}
VALUE modelSetActivePath(VALUE self, VALUE path) {
  // Stays empty for nil, which passes a path of length 0. Every element is checked by instanceOf
  // before the model is called, so a wrong object raises while the old path is still in place.
  std::vector<SUComponentInstanceRef> refs;
  if (!NIL_P(path))
    for (long i = 0; i < RARRAY_LEN(rb_Array(path)); ++i) refs.push_back(instanceOf(rb_ary_entry(rb_Array(path), i)));
  KeloHostTest_ModelSetActivePath(modelOf(self), refs.data(), refs.size());
  return path;
}
VALUE modelEditTransform(VALUE self) {
  double a[16];
  KeloHostTest_ModelGetEditTransform(modelOf(self), a);
  return transformationFromColumns(a);
}
VALUE modelSetEditTransform(VALUE self, VALUE t) {
  double a[16];
  // The data is row by row while the host functions here take 4x4 columns, so it must be converted
  // rather than passed directly.
  toColumns(transformData(t), a);
  KeloHostTest_ModelSetEditTransform(modelOf(self), a);
  return t;
}
std::vector<SUByte> bytesOf(VALUE data) {
  // Raises TypeError for anything that cannot act as a String. The copy goes by length, so zero
  // bytes in the pixel data do not end it early.
  StringValue(data);
  const auto *p = reinterpret_cast<const SUByte *>(RSTRING_PTR(data));
  return std::vector<SUByte>(p, p + RSTRING_LEN(data));
}
// Padding counts for every row, the last included. A 2 x 2 picture at 24 bits with 2 bytes of
// padding needs 2 * (2 * 24 / 8 + 2) = 16 bytes.
size_t pixelBytes(size_t w, size_t h, size_t bpp, size_t padding) { return h * (w * bpp / 8 + padding); }
VALUE modelAddImage(int argc, VALUE *argv, VALUE self) {
  VALUE w, h, bpp, data, padding;
  rb_scan_args(argc, argv, "41", &w, &h, &bpp, &data, &padding);
  const size_t pad = NIL_P(padding) ? 0 : NUM2SIZET(padding);
  const std::vector<SUByte> bytes = bytesOf(data);
  // The host function receives a bare pointer without a length, so the buffer has to match the
  // dimensions exactly before the call.
  if (bytes.size() != pixelBytes(NUM2SIZET(w), NUM2SIZET(h), NUM2SIZET(bpp), pad))
    rb_raise(rb_eArgError, "the pixel data does not match the size");
  return wrap(
      cls.image,
      KeloHostTest_ModelAddImage(modelOf(self), NUM2SIZET(w), NUM2SIZET(h), NUM2SIZET(bpp), pad, bytes.data()).ptr);
}

// Entities

std::vector<SUPoint3D> pointList(VALUE points) {
  std::vector<SUPoint3D> out;
  const VALUE a = rb_Array(points);
  for (long i = 0; i < RARRAY_LEN(a); ++i) out.push_back(pointOf(rb_ary_entry(a, i)));
  return out;
}
SUMaterialRef materialOption(VALUE options, const char *name) {
  const VALUE m = NIL_P(options) ? Qnil : rb_hash_aref(options, ID2SYM(rb_intern(name)));
  // A missing option or nil gives a null reference, meaning no material for that side; an object
  // that is not a Material raises TypeError.
  return SUMaterialRef{NIL_P(m) ? nullptr : ptrOf(m, cls.material)};
}
VALUE entitiesAddFace(int argc, VALUE *argv, VALUE self) {
  VALUE points, options;
  rb_scan_args(argc, argv, "1:", &points, &options);
  const std::vector<SUPoint3D> outer = pointList(points);
  std::vector<std::vector<SUPoint3D>> holeList;
  // Each entry of holes is itself a list of points, one per inner loop; without the option the
  // list stays empty.
  const VALUE holes = NIL_P(options) ? Qnil : rb_hash_aref(options, ID2SYM(rb_intern("holes")));
  if (!NIL_P(holes))
    for (long i = 0; i < RARRAY_LEN(rb_Array(holes)); ++i)
      holeList.push_back(pointList(rb_ary_entry(rb_Array(holes), i)));
  const SUFaceRef face = KeloHostTest::addFace(entitiesOf(self), outer, holeList);
  // A null face is how the builder reports points it cannot use. It must be caught before the
  // materials are set on the face.
  if (face.ptr == nullptr) rb_raise(rb_eArgError, "the points do not make a face");
  KeloHostTest_FaceSetMaterials(face, materialOption(options, "front"), materialOption(options, "back"));
  return wrap(cls.face, face.ptr);
}
VALUE entitiesAddInstance(VALUE self, VALUE definition, VALUE transformation) {
  double a[16];
  toColumns(transformData(transformation), a);
  return wrap(cls.instance, KeloHostTest_EntitiesAddInstance(entitiesOf(self), definitionOf(definition), a).ptr);
}
VALUE entitiesToA(VALUE self) {
  const SUEntitiesRef e = entitiesOf(self);
  VALUE out = rb_ary_new();
  size_t n = 0;
  SUEntitiesGetNumFaces(e, &n);
  std::vector<SUFaceRef> faces(n);
  // The call writes the number of faces actually delivered back into n, and the loop below relies
  // on that count. It is skipped when there are none, as an empty vector has no buffer to offer.
  if (n > 0) SUEntitiesGetFaces(e, n, faces.data(), &n);
  for (size_t i = 0; i < n; ++i) rb_ary_push(out, wrap(cls.face, faces[i].ptr));
  // Instances follow the faces in the same array, so faces always come first in to_a and each.
  return appendWrapped(out, cls.instance, e, KeloHostTest_EntitiesGetNumInstances, KeloHostTest_EntitiesGetInstance);
}
VALUE entitiesEach(VALUE self) {
  RETURN_ENUMERATOR(self, 0, nullptr);
  // Iterates over a snapshot, so a block that adds faces or instances does not change what this
  // run visits. Without a block the line above has already returned an Enumerator.
  const VALUE all = entitiesToA(self);
  for (long i = 0; i < RARRAY_LEN(all); ++i) rb_yield(RARRAY_AREF(all, i));
  return self;
}
VALUE entitiesModel(VALUE self) { return wrap(cls.model, KeloHostTest_EntitiesGetModel(entitiesOf(self)).ptr); }
// Each polygon of the mesh becomes a face.
VALUE entitiesFillFromMesh(int argc, VALUE *argv, VALUE self) {
  // Only the first argument is used; further ones are accepted and ignored.
  if (argc < 1) rb_raise(rb_eArgError, "a mesh is needed");
  PolygonMeshData *m = meshData(argv[0]);
  int added = 0;
  for (const auto &polygon : m->polygons) {
    std::vector<SUPoint3D> pts;
    for (int e : polygon) {
      // The sign marks only the edge, so it is dropped to find the point: both 3 and -3 give index
      // 2. For 0 the subtraction wraps around, which is why the next line tests e itself.
      const size_t i = size_t(std::abs(e)) - 1;
      if (e == 0 || i >= m->points.size()) rb_raise(rb_eArgError, "a polygon names a point outside the mesh");
      pts.push_back(m->points[i]);
    }
    // Polygons that the host refuses are skipped and not counted, so the returned number can be
    // smaller than count_polygons.
    if (KeloHostTest_EntitiesAddFace(entitiesOf(self), pts.data(), pts.size(), 0, nullptr, nullptr).ptr) ++added;
  }
  return INT2NUM(added);
}

// Faces

VALUE faceMesh(int argc, VALUE *, VALUE self) {
  // One optional argument is allowed for callers that pass flags, but its value is not used;
  // normals and both sets of texture coordinates are filled in regardless.
  rb_check_arity(argc, 0, 1);
  const SUFaceRef face = faceOf(self);
  size_t nt = 0;
  // With capacities of 0 this call only measures: it returns the number of vertices and sets nt to
  // the number of triangles. The vectors must be resized to these before the second call writes
  // into them.
  const size_t nv = KeloHostTest_FaceGetPolygonMesh(face, 0, nullptr, nullptr, nullptr, nullptr, &nt, 0, nullptr);
  const VALUE mesh = rb_class_new_instance(0, nullptr, cls.polygonMesh);
  PolygonMeshData *m = meshData(mesh);
  m->points.resize(nv);
  m->normals.resize(nv);
  m->frontStq.resize(nv);
  m->backStq.resize(nv);
  std::vector<int> polygons(3 * nt);
  KeloHostTest_FaceGetPolygonMesh(face, nv, m->points.data(), m->normals.data(), m->frontStq.data(), m->backStq.data(),
                                  &nt, nt, polygons.data());
  // Three consecutive values make one triangle; with nt = 2, triangle 1 takes entries 3 to 5. They
  // are copied unchanged, so any negative index is kept.
  for (size_t t = 0; t < nt; ++t) m->polygons.push_back({polygons[3 * t], polygons[3 * t + 1], polygons[3 * t + 2]});
  return mesh;
}
VALUE faceSetHidden(VALUE self, VALUE hidden) {
  KeloHostTest_DrawingElementSetHidden(SUFaceToDrawingElement(faceOf(self)), RTEST(hidden));
  return hidden;
}
VALUE faceSetLayer(VALUE self, VALUE layer) {
  KeloHostTest_DrawingElementSetLayer(SUFaceToDrawingElement(faceOf(self)), SULayerRef{ptrOf(layer, cls.layer)});
  return layer;
}
VALUE faceSetEdgeHidden(VALUE self, VALUE loop, VALUE edge, VALUE hidden) {
  // The edge is addressed by its loop and its position in that loop. It is a drawing element of
  // its own, so hiding it leaves the hidden state of the face alone.
  const SUEdgeRef e = KeloHostTest_FaceGetEdge(faceOf(self), NUM2SIZET(loop), NUM2SIZET(edge));
  if (e.ptr == nullptr) rb_raise(rb_eIndexError, "no such edge");
  KeloHostTest_DrawingElementSetHidden(SUEdgeToDrawingElement(e), RTEST(hidden));
  return hidden;
}
VALUE faceSetVertexNormal(VALUE self, VALUE loop, VALUE use, VALUE normal) {
  // Accepts a Vector3d, a Point3d or an array, and passes the values on without scaling them to
  // unit length.
  const SUPoint3D n = pointOf(normal);
  KeloHostTest_FaceSetStartVertexNormal(faceOf(self), NUM2SIZET(loop), NUM2SIZET(use), SUVector3D{n.x, n.y, n.z});
  return normal;
}
VALUE faceSetStq(VALUE self, VALUE vertex, VALUE front, VALUE stq) {
  KeloHostTest_FaceSetSTQ(faceOf(self), NUM2SIZET(vertex), RTEST(front), pointOf(stq));
  return stq;
}
VALUE faceSetFaults(VALUE self, VALUE faults) {
  KeloHostTest_FaceSetFaults(faceOf(self), NUM2UINT(faults));
  return faults;
}
VALUE faceNormal(VALUE self) {
  const SUVector3D n = KeloHostTest_FaceGetNormal(faceOf(self));
  return newTriple(cls.vector, n.x, n.y, n.z);
}
VALUE faceEntityId(VALUE self) { return entityId(KeloHostTest_FaceToEntity(faceOf(self))); }

// Definitions, behaviours and instances

VALUE definitionEntityId(VALUE self) { return entityId(SUComponentDefinitionToEntity(definitionOf(self))); }
VALUE definitionEntities(VALUE self) {
  SUEntitiesRef e{nullptr};
  SUComponentDefinitionGetEntities(definitionOf(self), &e);
  return wrap(cls.entities, e.ptr);
}
VALUE definitionInstances(VALUE self) {
  return appendWrapped(rb_ary_new(), cls.instance, definitionOf(self), KeloHostTest_DefinitionGetNumInstances,
                       KeloHostTest_DefinitionGetInstance);
}
VALUE definitionModel(VALUE self) { return wrap(cls.model, KeloHostTest_DefinitionGetModel(definitionOf(self)).ptr); }
VALUE definitionName(VALUE self) { return rb_str_new_cstr(KeloHostTest_DefinitionGetName(definitionOf(self))); }
VALUE definitionIsGroup(VALUE self) { return KeloHostTest_DefinitionIsGroup(definitionOf(self)) ? Qtrue : Qfalse; }
// The behaviour shares the definition's pointer; nil when the definition has none.
VALUE definitionBehavior(VALUE self) {
  const SUComponentDefinitionRef d = definitionOf(self);
  if (!KeloHostTest_DefinitionHasBehavior(d)) return Qnil;
  // Made afresh on each call instead of through wrap, so two reads give two different Ruby
  // objects. Compare what cuts_opening? answers, not the objects.
  return Data_Wrap_Struct(cls.behavior, nullptr, nullptr, d.ptr);
}
VALUE definitionSetCutsOpening(VALUE self, VALUE cuts) {
  // Assigning either value also gives the definition a behaviour if it had none. After false,
  // behavior returns an object that answers false, whereas after remove_behavior it returns nil.
  KeloHostTest_DefinitionSetBehavior(definitionOf(self), true, RTEST(cuts));
  return cuts;
}
VALUE definitionRemoveBehavior(VALUE self) {
  KeloHostTest_DefinitionSetBehavior(definitionOf(self), false, false);
  return Qnil;
}
VALUE definitionSetAttribute(VALUE self, VALUE dictionary, VALUE key, VALUE value) {
  const SUEntityRef e = SUComponentDefinitionToEntity(definitionOf(self));
  // Integers are stored as int attributes, and a value beyond the range of int raises RangeError.
  // Everything else has to be a String without zero bytes, so a Float or nil raises.
  if (RB_INTEGER_TYPE_P(value))
    KeloHostTest_EntitySetIntAttribute(e, StringValueCStr(dictionary), StringValueCStr(key), NUM2INT(value));
  else
    KeloHostTest_EntitySetStringAttribute(e, StringValueCStr(dictionary), StringValueCStr(key), StringValueCStr(value));
  return value;
}
VALUE definitionEntitiesFaults(VALUE self, VALUE faults) {
  SUEntitiesRef e{nullptr};
  SUComponentDefinitionGetEntities(definitionOf(self), &e);
  KeloHostTest_EntitiesSetFaults(e, NUM2UINT(faults));
  return faults;
}
VALUE definitionEntitiesFaceRepeats(VALUE self, VALUE times) {
  SUEntitiesRef e{nullptr};
  SUComponentDefinitionGetEntities(definitionOf(self), &e);
  KeloHostTest_EntitiesRepeatFaces(e, NUM2SIZET(times));
  return times;
}
VALUE behaviorCutsOpening(VALUE self) {
  // The stored pointer is the definition's, so it is turned straight back into a definition
  // reference. definitionOf would refuse the object, whose class is Behavior.
  return KeloHostTest_DefinitionCutsOpening(SUComponentDefinitionRef{DATA_PTR(self)}) ? Qtrue : Qfalse;
}
VALUE instanceDefinition(VALUE self) {
  return wrap(cls.definition, KeloHostTest_InstanceGetDefinition(instanceOf(self)).ptr);
}
VALUE instanceParent(VALUE self) {
  const SUComponentInstanceRef i = instanceOf(self);
  const SUComponentDefinitionRef parent = KeloHostTest_InstanceGetParentDefinition(i);
  // An instance inside a component has that definition as its parent. At the top level there is
  // none, and the model is found through the instance's own definition instead.
  if (parent.ptr != nullptr) return wrap(cls.definition, parent.ptr);
  return wrap(cls.model, KeloHostTest_DefinitionGetModel(KeloHostTest_InstanceGetDefinition(i)).ptr);
}
VALUE instanceTransformation(VALUE self) {
  double a[16];
  KeloHostTest_InstanceGetTransform(instanceOf(self), a);
  return transformationFromColumns(a);
}
VALUE instanceEntityId(VALUE self) { return entityId(KeloHostTest_InstanceToEntity(instanceOf(self))); }

// Materials, layers, textures

VALUE materialEntityId(VALUE self) { return entityId(SUMaterialToEntity(SUMaterialRef{ptrOf(self, cls.material)})); }
VALUE materialName(VALUE self) {
  return rb_str_new_cstr(KeloHostTest_MaterialGetName(SUMaterialRef{ptrOf(self, cls.material)}));
}
VALUE materialTexture(VALUE self) {
  return wrap(cls.texture, KeloHostTest_MaterialGetTexture(SUMaterialRef{ptrOf(self, cls.material)}).ptr);
}
VALUE materialSetTexture(int argc, VALUE *argv, VALUE self) {
  VALUE w, h, bpp, data, options;
  rb_scan_args(argc, argv, "4:", &w, &h, &bpp, &data, &options);
  auto option = [&](const char *name, VALUE fallback) {
    const VALUE v = NIL_P(options) ? Qnil : rb_hash_aref(options, ID2SYM(rb_intern(name)));
    // An option passed as nil counts as left out: the padding becomes 0 and both scales 1.
    return NIL_P(v) ? fallback : v;
  };
  const size_t pad = NUM2SIZET(option("row_padding", INT2FIX(0)));
  const std::vector<SUByte> bytes = bytesOf(data);
  // Same rule as for images: the length must match exactly, since only the pointer is handed on.
  if (bytes.size() != pixelBytes(NUM2SIZET(w), NUM2SIZET(h), NUM2SIZET(bpp), pad))
    rb_raise(rb_eArgError, "the pixel data does not match the size");
  const SUTextureRef t = KeloHostTest_MaterialSetTexture(
      SUMaterialRef{ptrOf(self, cls.material)}, NUM2SIZET(w), NUM2SIZET(h), NUM2SIZET(bpp), pad, bytes.data(),
      NUM2DBL(option("s_scale", DBL2NUM(1))), NUM2DBL(option("t_scale", DBL2NUM(1))));
  return wrap(cls.texture, t.ptr);
}
VALUE textureTruncateData(VALUE self, VALUE size) {
  KeloHostTest_TextureTruncateData(SUTextureRef{ptrOf(self, cls.texture)}, NUM2SIZET(size));
  return self;
}
VALUE layerSetVisible(VALUE self, VALUE visible) {
  KeloHostTest_LayerSetVisibility(SULayerRef{ptrOf(self, cls.layer)}, RTEST(visible));
  return visible;
}

#define FN(f) RUBY_METHOD_FUNC(f)

} // namespace

// Expects defineGeomClasses to have run, because the allocator for Transformation is set there and
// newTransformation writes into the slots it provides. Within this function the table and cls come
// first, as the methods registered afterwards depend on both.
void defineStandinModel(VALUE sketchup, VALUE geom, VALUE standin) {
  gObjects = rb_hash_new();
  // Ruby's collector does not look into C++ globals by itself. Without these two registrations it
  // could free the object table or the active model while they are in use. The classes in cls stay
  // reachable as constants of their modules.
  rb_gc_register_address(&gObjects);
  rb_gc_register_address(&gActiveModel);
  cls.model = classUnder(sketchup, "Model");
  cls.entities = classUnder(sketchup, "Entities");
  cls.face = classUnder(sketchup, "Face");
  cls.definition = classUnder(sketchup, "ComponentDefinition");
  cls.instance = classUnder(sketchup, "ComponentInstance");
  cls.behavior = classUnder(sketchup, "Behavior");
  cls.material = classUnder(sketchup, "Material");
  cls.layer = classUnder(sketchup, "Layer");
  cls.texture = classUnder(sketchup, "Texture");
  cls.image = classUnder(sketchup, "Image");
  cls.point = classUnder(geom, "Point3d");
  cls.vector = classUnder(geom, "Vector3d");
  cls.polygonMesh = classUnder(geom, "PolygonMesh");
  cls.transformation = classUnder(geom, "Transformation");

  rb_define_module_function(standin, "new_model", FN(newModel), 0);
  rb_define_module_function(sketchup, "active_model", FN(activeModel), 0);

  // Point3d and Vector3d get the same functions, but neither derives from the other;
  // transformMultiply relies on this to tell them apart.
  for (VALUE triple : {cls.point, cls.vector}) {
    rb_define_alloc_func(triple, tripleAlloc);
    rb_define_method(triple, "initialize", FN(tripleInitialize), -1);
    rb_define_method(triple, "to_a", FN(tripleToA), 0);
    rb_define_method(triple, "x", FN(tripleX), 0);
    rb_define_method(triple, "y", FN(tripleY), 0);
    rb_define_method(triple, "z", FN(tripleZ), 0);
  }
  rb_define_method(cls.transformation, "initialize", FN(transformInitialize), -1);
  rb_define_method(cls.transformation, "*", FN(transformMultiply), 1);
  rb_define_method(cls.transformation, "inverse", FN(transformInverse), 0);

  // Without this allocator a new mesh would be an ordinary object, and ptrOf would reject it in
  // every mesh method.
  rb_define_alloc_func(cls.polygonMesh, meshAlloc);
  rb_define_method(cls.polygonMesh, "initialize", FN(meshInitialize), -1);
  rb_define_method(cls.polygonMesh, "add_point", FN(meshAddPoint), 1);
  rb_define_method(cls.polygonMesh, "add_polygon", FN(meshAddPolygon), -1);
  rb_define_method(cls.polygonMesh, "count_points", FN(meshCountPoints), 0);
  rb_define_method(cls.polygonMesh, "count_polygons", FN(meshCountPolygons), 0);
  rb_define_method(cls.polygonMesh, "point_at", FN(meshPointAt), 1);
  rb_define_method(cls.polygonMesh, "normal_at", FN(meshNormalAt), 1);
  rb_define_method(cls.polygonMesh, "uv_at", FN(meshUvAt), 2);
  rb_define_method(cls.polygonMesh, "polygon_at", FN(meshPolygonAt), 1);

  rb_define_method(cls.model, "entities", FN(modelEntities), 0);
  rb_define_method(cls.model, "definitions", FN(modelDefinitions), 0);
  rb_define_method(cls.model, "materials", FN(modelMaterials), 0);
  rb_define_method(cls.model, "add_material", FN(modelAddMaterial), 1);
  rb_define_method(cls.model, "add_layer", FN(modelAddLayer), -1);
  rb_define_method(cls.model, "add_definition", FN(modelAddDefinition), -1);
  rb_define_method(cls.model, "add_image", FN(modelAddImage), -1);
  rb_define_method(cls.model, "active_path", FN(modelActivePath), 0);
  rb_define_method(cls.model, "active_path=", FN(modelSetActivePath), 1);
  rb_define_method(cls.model, "edit_transform", FN(modelEditTransform), 0);
  rb_define_method(cls.model, "edit_transform=", FN(modelSetEditTransform), 1);

  // Supplies map, select and the like on top of each. The to_a defined below on the class itself
  // takes precedence over the one from Enumerable.
  rb_include_module(cls.entities, rb_mEnumerable);
  rb_define_method(cls.entities, "each", FN(entitiesEach), 0);
  rb_define_method(cls.entities, "to_a", FN(entitiesToA), 0);
  rb_define_method(cls.entities, "add_face", FN(entitiesAddFace), -1);
  rb_define_method(cls.entities, "add_instance", FN(entitiesAddInstance), 2);
  rb_define_method(cls.entities, "fill_from_mesh", FN(entitiesFillFromMesh), -1);
  rb_define_method(cls.entities, "model", FN(entitiesModel), 0);

  rb_define_method(cls.face, "mesh", FN(faceMesh), -1);
  rb_define_method(cls.face, "hidden=", FN(faceSetHidden), 1);
  rb_define_method(cls.face, "layer=", FN(faceSetLayer), 1);
  rb_define_method(cls.face, "set_edge_hidden", FN(faceSetEdgeHidden), 3);
  rb_define_method(cls.face, "set_vertex_normal", FN(faceSetVertexNormal), 3);
  rb_define_method(cls.face, "set_stq", FN(faceSetStq), 3);
  rb_define_method(cls.face, "faults=", FN(faceSetFaults), 1);
  rb_define_method(cls.face, "normal", FN(faceNormal), 0);
  rb_define_method(cls.face, "entityID", FN(faceEntityId), 0);

  rb_define_method(cls.definition, "entityID", FN(definitionEntityId), 0);
  rb_define_method(cls.definition, "entities", FN(definitionEntities), 0);
  rb_define_method(cls.definition, "instances", FN(definitionInstances), 0);
  rb_define_method(cls.definition, "model", FN(definitionModel), 0);
  rb_define_method(cls.definition, "name", FN(definitionName), 0);
  rb_define_method(cls.definition, "group?", FN(definitionIsGroup), 0);
  rb_define_method(cls.definition, "behavior", FN(definitionBehavior), 0);
  rb_define_method(cls.definition, "cuts_opening=", FN(definitionSetCutsOpening), 1);
  rb_define_method(cls.definition, "remove_behavior", FN(definitionRemoveBehavior), 0);
  rb_define_method(cls.definition, "set_attribute", FN(definitionSetAttribute), 3);
  rb_define_method(cls.definition, "entities_faults=", FN(definitionEntitiesFaults), 1);
  rb_define_method(cls.definition, "entities_face_repeats=", FN(definitionEntitiesFaceRepeats), 1);
  rb_define_method(cls.behavior, "cuts_opening?", FN(behaviorCutsOpening), 0);

  rb_define_method(cls.instance, "definition", FN(instanceDefinition), 0);
  rb_define_method(cls.instance, "parent", FN(instanceParent), 0);
  rb_define_method(cls.instance, "transformation", FN(instanceTransformation), 0);
  rb_define_method(cls.instance, "entityID", FN(instanceEntityId), 0);

  rb_define_method(cls.material, "entityID", FN(materialEntityId), 0);
  rb_define_method(cls.material, "name", FN(materialName), 0);
  rb_define_method(cls.material, "texture", FN(materialTexture), 0);
  rb_define_method(cls.material, "set_texture", FN(materialSetTexture), -1);
  rb_define_method(cls.texture, "truncate_data", FN(textureTruncateData), 1);
  rb_define_method(cls.layer, "visible=", FN(layerSetVisible), 1);
}
