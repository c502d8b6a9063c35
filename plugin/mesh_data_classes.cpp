/*
 * Gives scripts Ruby objects over the native mesh records. Each define function stores its class
 * in a global handle, which the record accessors pass on for the kind check and from which new
 * tables are made, so the Int, Vector and Material table classes must be defined before the first
 * template is allocated. A template holds eight member objects and points straight at their
 * records, so scripts and native code work on the same storage. Setters and appenders convert the
 * script's values before they touch a record, because a conversion may run script code or raise.
 */
#include "plugin/mesh_data_classes.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_records.h"

#include <cmath>
#include <cstring>

namespace KeloPlugin {

namespace {

VALUE gIntTable = Qnil, gVectorTable = Qnil, gMaterialTable = Qnil, gMeshTemplate = Qnil, gKeloImage = Qnil;
// Stays nil until materialOf first needs it; the class is looked up by its path at that moment,
// not at start-up.
VALUE gMaterialSync = Qnil;

// The collector does not scan C++ globals, so the address of the slot is registered to keep the
// class alive. Ruby remembers the address itself, so slot must be a variable that lives as long as
// the process, not a local.
VALUE keepClass(VALUE &slot, VALUE klass) {
  slot = klass;
  rb_gc_register_address(&slot);
  return klass;
}

void markMaterialSlots(void *data) {
  // Object keys stand for themselves and come back from `materials`: they must live (and
  // stay where they are, since the maps order them by their words) as long as the table.
  const auto *slots = static_cast<const MaterialSlots *>(data);
  if (slots->heapKeys == 0) return;
  // Integer and nil keys can sit in the same maps as heap objects; marking such an immediate value
  // does nothing, so no test per key is needed.
  for (const auto &entry : slots->singles) rb_gc_mark(entry.first);
  for (const auto &entry : slots->pairs) {
    rb_gc_mark(entry.first.first);
    rb_gc_mark(entry.first.second);
  }
}

// Marking the member objects also keeps the template's direct record pointers valid, since those
// point into the members. Members that are still nil while the template is being allocated do no
// harm here.
void markMeshTemplate(void *data) {
  const auto *t = static_cast<const MeshTemplateRecord *>(data);
  for (VALUE member : {t->pointsObject, t->normalsObject, t->facesObject, t->materialTableObject, t->materialIdsObject,
                       t->frontUvsObject, t->backUvsObject, t->edgeVisibilityObject, t->key})
    rb_gc_mark(member);
}

// Only the types whose records hold Ruby values pass a mark function; the integer, vector and
// image records hold plain numbers.
const rb_data_type_t intTableType = recordType<IntArray>("Kelo::IntTable");
const rb_data_type_t vectorTableType = recordType<VectorArray>("Kelo::VectorTable");
const rb_data_type_t materialTableType = recordType<MaterialSlots>("Kelo::MaterialTable", markMaterialSlots);
const rb_data_type_t meshTemplateType = recordType<MeshTemplateRecord>("Kelo::BaseMeshTemplate", markMeshTemplate);
const rb_data_type_t keloImageType = recordType<ImageRecord>("Kelo::KeloImage");

// These accessors also serve as template arguments below: the one that is passed decides which
// record type and which kind check a shared method uses.
IntArray *ints(VALUE self) { return recordOf<IntArray>(self, &intTableType, gIntTable); }
VectorArray *vectors(VALUE self) { return recordOf<VectorArray>(self, &vectorTableType, gVectorTable); }
MaterialSlots *slots(VALUE self) { return recordOf<MaterialSlots>(self, &materialTableType, gMaterialTable); }
MeshTemplateRecord *mesh(VALUE self) { return recordOf<MeshTemplateRecord>(self, &meshTemplateType, gMeshTemplate); }
ImageRecord *image(VALUE self) { return recordOf<ImageRecord>(self, &keloImageType, gKeloImage); }

// A value outside 32 bits keeps only its low 32 bits, so 4294967295 is stored as -1; one that does
// not fit 64 bits raises a RangeError in NUM2LL.
int32_t toInt32(VALUE value) { return static_cast<int32_t>(NUM2LL(value)); }

float toFloat(VALUE value) { return static_cast<float>(NUM2DBL(value)); }

// An index of an existing entry; anything else is outside the data. The index is converted
// first: its to_int may run a script that changes the table (initialize_copy makes it
// shorter), so the size is read only afterwards.
template <class Table> size_t entryIndex(VALUE index, const Table &table) {
  const long long i = NUM2LL(index);
  const size_t count = table.size();
  // Unlike a Ruby Array, a negative index does not count from the end. With three entries 0 to 2
  // pass, while -1 and 3 raise, so a setter can't extend a table.
  if (i < 0 || static_cast<unsigned long long>(i) >= count)
    rb_raise(rb_eIndexError, "index %lld outside of table of size %zu", i, count);
  return static_cast<size_t>(i);
}

// What every class here checks in `initialize`: a receiver with its record.
template <auto Record> VALUE checkedInitialize(VALUE self) {
  // Called for its check alone; the returned pointer is not needed.
  Record(self);
  return self;
}

// IntTable and VectorTable: the room for n entries made ahead, and emptiness.
template <auto Record> VALUE tableSetCount(VALUE self, VALUE n) {
  auto *t = Record(self);
  const long long count = NUM2LL(n);
  // Only capacity changes: after setCount(10) on an empty table the size is still 0 and setting
  // index 0 raises until something is appended. Zero and negative counts are ignored.
  if (count > 0) t->reserve(static_cast<size_t>(count));
  return Qnil;
}
template <auto Record> VALUE tableEmpty(VALUE self) { return Record(self)->empty() ? Qtrue : Qfalse; }

// IntTable

VALUE intSet(VALUE self, VALUE index, VALUE value) {
  IntArray *t = ints(self);
  // The value is converted before entryIndex reads the size. The other way round, a script run by
  // the conversion could shorten the table between the check and the write.
  const int32_t v = toInt32(value);
  const size_t i = entryIndex(index, *t);
  (*t)[i] = v;
  return Qnil;
}
VALUE intAppend(VALUE self, VALUE value) {
  IntArray *t = ints(self);
  t->append(toInt32(value));
  return Qnil;
}
VALUE intSize(VALUE self) { return SIZET2NUM(ints(self)->size()); }

// VectorTable

VALUE vectorSet(VALUE self, VALUE index, VALUE x, VALUE y, VALUE z) {
  VectorArray *t = vectors(self);
  // All three coordinates are converted before the index is checked, for the same reason as in
  // intSet.
  const Float3 v{toFloat(x), toFloat(y), toFloat(z)};
  const size_t i = entryIndex(index, *t);
  (*t)[i] = v;
  return Qnil;
}
VALUE vectorAppend(VALUE self, VALUE x, VALUE y, VALUE z) {
  VectorArray *t = vectors(self);
  // The whole vector is built before append runs, so a coordinate that can't be converted raises
  // and leaves the table as it was.
  t->append(Float3{toFloat(x), toFloat(y), toFloat(z)});
  return Qnil;
}
VALUE vectorDup(VALUE self) {
  const VectorArray *source = vectors(self);
  // The copy is made from the VectorTable class itself, not from the class of self, so dup on an
  // instance of a subclass returns a plain VectorTable.
  const VALUE copy = rb_funcall(gVectorTable, rb_intern("new"), 0);
  vectors(copy)->assign(*source);
  return copy;
}

// MaterialTable

VALUE materialInitialize(VALUE self) {
  MaterialSlots *s = slots(self);
  s->count = 0;
  s->inherit = false;
  return self;
}
// Passing the same key twice asks for a single material, two different keys for a front and back
// pair.
VALUE materialFetch(VALUE self, VALUE a, VALUE b) { return INT2NUM(slots(self)->fetch(a, b)); }

// An Integer key is the host material of that entity id, found by the scripts; any other
// key stands for itself.
VALUE materialOf(VALUE key) {
  if (!RB_INTEGER_TYPE_P(key)) return key;
  // The handle is set only once the lookup has succeeded; if the class does not exist yet,
  // rb_path2class raises and the next call tries again.
  if (NIL_P(gMaterialSync)) {
    gMaterialSync = rb_path2class("Kelo::MaterialSync");
    rb_gc_register_address(&gMaterialSync);
  }
  return rb_funcall(gMaterialSync, rb_intern("find_skp_material_by_id"), 1, key);
}

// The entries as a Ruby Array of [slot, key] and [slot, first key, second key], taken before any script
// lookup runs: a lookup may run the collector or change the table, and no C++ object may be alive when it
// raises.
VALUE entryList(VALUE self) {
  const MaterialSlots *s = slots(self);
  VALUE list = rb_ary_new_capa(static_cast<long>(s->singles.size() + s->pairs.size()));
  for (const auto &entry : s->singles)
    rb_ary_push(list, rb_ary_new_from_args(2, INT2NUM(entry.second), VALUE(entry.first)));
  for (const auto &entry : s->pairs)
    rb_ary_push(list,
                rb_ary_new_from_args(3, INT2NUM(entry.second), VALUE(entry.first.first), VALUE(entry.first.second)));
  return list;
}

// The material of an entry: the material of its key, or the pair of its keys' materials.
VALUE entryMaterial(VALUE entry) {
  // Two elements mean slot and single key, three mean slot and key pair.
  if (RARRAY_LEN(entry) == 2) return materialOf(RARRAY_AREF(entry, 1));
  return rb_assoc_new(materialOf(RARRAY_AREF(entry, 1)), materialOf(RARRAY_AREF(entry, 2)));
}

VALUE materialMaterials(VALUE self) {
  VALUE list = entryList(self);
  VALUE out = rb_ary_new_capa(slots(self)->count);
  for (long i = 0; i < RARRAY_LEN(list); ++i) {
    const VALUE entry = RARRAY_AREF(list, i);
    // The list runs in key order, singles before pairs, so each material is stored at its slot
    // number instead of being pushed. If key 9 got slot 0 and key 5 got slot 1, key 5 is visited
    // first but still lands at index 1.
    rb_ary_store(out, NUM2LONG(RARRAY_AREF(entry, 0)), entryMaterial(entry));
  }
  // Keeps the list, and through it the keys, alive until the last lookup is done, even if a script
  // changes the table meanwhile.
  RB_GC_GUARD(list);
  return out;
}

// Hash material (or [front, back]) => slot over the single or the pair entries.
VALUE materialHash(VALUE self, bool pairs) {
  VALUE list = entryList(self);
  VALUE out = rb_hash_new();
  for (long i = 0; i < RARRAY_LEN(list); ++i) {
    const VALUE entry = RARRAY_AREF(list, i);
    // When two keys lead to the same material, the later entry overwrites the earlier one: ids 5
    // (slot 0) and 9 (slot 1) with one shared material leave only slot 1 in the hash.
    if ((RARRAY_LEN(entry) == 3) == pairs) rb_hash_aset(out, entryMaterial(entry), RARRAY_AREF(entry, 0));
  }
  RB_GC_GUARD(list);
  return out;
}

VALUE materialSingles(VALUE self) { return materialHash(self, false); }
VALUE materialDoubles(VALUE self) { return materialHash(self, true); }

// BaseMeshTemplate

VALUE allocMeshTemplate(VALUE klass) {
  // The members are made here and not in initialize, because dup and clone allocate an object
  // without calling initialize, and meshCopy then needs the member tables to exist.
  auto *record = new MeshTemplateRecord;
  const VALUE self = TypedData_Wrap_Struct(klass, &meshTemplateType, record);
  // The template is reachable (and marks its members) while they are made.
  record->pointsObject = rb_class_new_instance(0, nullptr, gVectorTable);
  record->normalsObject = rb_class_new_instance(0, nullptr, gVectorTable);
  record->facesObject = rb_class_new_instance(0, nullptr, gIntTable);
  record->materialTableObject = rb_class_new_instance(0, nullptr, gMaterialTable);
  record->materialIdsObject = rb_class_new_instance(0, nullptr, gIntTable);
  record->frontUvsObject = rb_class_new_instance(0, nullptr, gVectorTable);
  record->backUvsObject = rb_class_new_instance(0, nullptr, gVectorTable);
  record->edgeVisibilityObject = rb_class_new_instance(0, nullptr, gIntTable);
  // The pointers are taken once from the finished members. They stay right because the code here
  // never swaps a member object, only the contents of its record.
  record->points = vectors(record->pointsObject);
  record->normals = vectors(record->normalsObject);
  record->faces = ints(record->facesObject);
  record->materialTable = slots(record->materialTableObject);
  record->materialIds = ints(record->materialIdsObject);
  record->frontUvs = vectors(record->frontUvsObject);
  record->backUvs = vectors(record->backUvsObject);
  record->edgeVisibility = ints(record->edgeVisibilityObject);
  record->key = Qnil;
  return self;
}

// Takes any number of arguments and ignores them; the tables already exist from allocation.
VALUE meshInitialize(int, VALUE *, VALUE self) {
  mesh(self);
  return self;
}

// A reader returns the member object itself, not a copy, so what a script appends to it changes
// the template.
#define MEMBER_READER(fn, member)                                                                                      \
  VALUE fn(VALUE self) { return mesh(self)->member; }
MEMBER_READER(meshPoints, pointsObject)
MEMBER_READER(meshFaces, facesObject)
MEMBER_READER(meshNormals, normalsObject)
MEMBER_READER(meshMaterialTable, materialTableObject)
MEMBER_READER(meshMaterialIds, materialIdsObject)
MEMBER_READER(meshEdgeVisibility, edgeVisibilityObject)
MEMBER_READER(meshFrontUvs, frontUvsObject)
MEMBER_READER(meshBackUvs, backUvsObject)
#undef MEMBER_READER

VALUE meshInherit(VALUE self) { return mesh(self)->materialTable->inherit ? Qtrue : Qfalse; }
// Points alone decide; faces or material ids without points still count as empty.
VALUE meshEmpty(VALUE self) { return mesh(self)->points->empty() ? Qtrue : Qfalse; }
VALUE meshMaterials(VALUE self) { return rb_funcall(mesh(self)->materialTableObject, rb_intern("materials"), 0); }

// Copies of both tables, or the Part's error when their lengths differ.
void copyPair(VALUE front, VALUE back, const char *message, VALUE &frontCopy, VALUE &backCopy) {
  // The copies are made first and their lengths compared, not those of the originals, since making
  // a copy calls into Ruby. The callers then index both copies with one counter, which needs equal
  // lengths.
  frontCopy = vectorDup(front);
  backCopy = vectorDup(back);
  if (vectors(frontCopy)->size() != vectors(backCopy)->size()) rb_raise(rb_eStandardError, "%s", message);
}

VALUE meshUvsWithInheritance(VALUE self, VALUE front, VALUE back, VALUE uScale, VALUE vScale) {
  mesh(self);
  const float u = toFloat(uScale), v = toFloat(vScale);
  // With both scales within 0.001 of 1 the caller gets its own two tables back, neither copied nor
  // compared in length. Any other scale gives fresh copies, so a caller must not rely on getting
  // either.
  if (std::fabs(u - 1.0f) < 0.001f && std::fabs(v - 1.0f) < 0.001f) return rb_assoc_new(front, back);
  VALUE frontCopy, backCopy;
  copyPair(front, back, "parse_uvs_with_inheritance expects equal length front and back uv VectorTables", frontCopy,
           backCopy);
  for (VALUE table : {frontCopy, backCopy}) {
    VectorArray *t = vectors(table);
    for (size_t i = 0; i < t->size(); ++i) {
      Float3 &e = (*t)[i];
      // Only entries with w equal to 0 are scaled. With scales 2 and 0.5, (0.5, 0.5, 0) becomes
      // (1, 0.25, 0), while (0.5, 0.5, 3) stays as it is.
      if (e.z == 0.0f) {
        e.x *= u;
        e.y *= v;
      }
    }
  }
  return rb_assoc_new(frontCopy, backCopy);
}

VALUE meshUvsWithoutInheritance(VALUE self, VALUE front, VALUE back) {
  mesh(self);
  VALUE frontCopy, backCopy;
  copyPair(front, back, "parse_uvs_without_inheritance expects equal length front and back uv VectorTables", frontCopy,
           backCopy);
  VectorArray *f = vectors(frontCopy);
  VectorArray *b = vectors(backCopy);
  for (size_t i = 0; i < f->size(); ++i) {
    // A NaN w counts as a material of its own (it is not 0).
    const bool frontOwn = !((*f)[i].z == 0.0f);
    const bool backOwn = !((*b)[i].z == 0.0f);
    // A side with w equal to 0 takes over the whole entry of the other side: front (0, 0, 0) and
    // back (0.2, 0.4, 3) both end as (0.2, 0.4, 3). If both sides or neither have their own,
    // nothing changes.
    if (frontOwn && !backOwn)
      (*b)[i] = (*f)[i];
    else if (!frontOwn && backOwn)
      (*f)[i] = (*b)[i];
  }
  return rb_assoc_new(frontCopy, backCopy);
}

// initialize_copy: dup and clone make a blank object of the class and then copy the record
// into it; without this a copied table would come out empty. A template's copy gets copies
// of the member tables (its own fresh members), not the same member objects.
template <auto Record> VALUE tableCopy(VALUE self, VALUE original) {
  auto *target = Record(self);
  const auto *source = Record(original);
  // The whole record is replaced, so whatever self held is lost. For a MaterialTable this carries
  // heapKeys along with the maps, without which the copy's object keys would not be marked.
  if (target != source) *target = *source;
  return self;
}

VALUE meshCopy(VALUE self, VALUE original) {
  MeshTemplateRecord *target = mesh(self);
  const MeshTemplateRecord *source = mesh(original);
  if (target == source) return self;
  // The contents go into the target's own members. Assigning the whole record instead would make
  // both templates share the same tables.
  target->points->assign(*source->points);
  target->normals->assign(*source->normals);
  target->faces->assign(*source->faces);
  *target->materialTable = *source->materialTable;
  target->materialIds->assign(*source->materialIds);
  target->frontUvs->assign(*source->frontUvs);
  target->backUvs->assign(*source->backUvs);
  target->edgeVisibility->assign(*source->edgeVisibility);
  target->key = source->key;
  return self;
}

// KeloImage

VALUE imageWidth(VALUE self) { return INT2NUM(image(self)->width); }
VALUE imageHeight(VALUE self) { return INT2NUM(image(self)->height); }
VALUE imageBitmap(VALUE self) {
  const ImageRecord *r = image(self);
  // Ruby gets its own copy of the bytes on each call, so changing the string does not change the
  // image.
  return rb_str_new(reinterpret_cast<const char *>(r->pixels.data()), static_cast<long>(r->pixels.size()));
}

// The cast hides the function's signature from the compiler, so the argument count given at
// registration must match the parameters after self by hand: 2 for intSet, 4 for vectorSet.
#define FN(f) RUBY_METHOD_FUNC(guarded<f>)

} // namespace

VALUE defineIntTableClass(VALUE under, const char *name) {
  const VALUE c = keepClass(gIntTable, rb_define_class_under(under, name, rb_cObject));
  rb_define_alloc_func(c, guarded<allocateRecord<IntArray, &intTableType>>);
  rb_define_method(c, "initialize", FN(checkedInitialize<ints>), 0);
  rb_define_method(c, "setInt", FN(intSet), 2);
  rb_define_method(c, "appendInt", FN(intAppend), 1);
  rb_define_method(c, "setCount", FN(tableSetCount<ints>), 1);
  rb_define_method(c, "size", FN(intSize), 0);
  rb_define_method(c, "empty?", FN(tableEmpty<ints>), 0);
  rb_define_private_method(c, "initialize_copy", FN(tableCopy<ints>), 1);
  return c;
}

VALUE defineVectorTableClass(VALUE under, const char *name) {
  const VALUE c = keepClass(gVectorTable, rb_define_class_under(under, name, rb_cObject));
  rb_define_alloc_func(c, guarded<allocateRecord<VectorArray, &vectorTableType>>);
  rb_define_method(c, "initialize", FN(checkedInitialize<vectors>), 0);
  rb_define_method(c, "setVector", FN(vectorSet), 4);
  rb_define_method(c, "appendVector", FN(vectorAppend), 3);
  rb_define_method(c, "setCount", FN(tableSetCount<vectors>), 1);
  rb_define_method(c, "empty?", FN(tableEmpty<vectors>), 0);
  rb_define_method(c, "dup", FN(vectorDup), 0);
  // Since dup is replaced by vectorDup, it is clone that comes through here.
  rb_define_private_method(c, "initialize_copy", FN(tableCopy<vectors>), 1);
  return c;
}

VALUE defineMaterialTableClass(VALUE under, const char *name) {
  const VALUE c = keepClass(gMaterialTable, rb_define_class_under(under, name, rb_cObject));
  rb_define_alloc_func(c, guarded<allocateRecord<MaterialSlots, &materialTableType>>);
  rb_define_method(c, "initialize", FN(materialInitialize), 0);
  rb_define_method(c, "fetch", FN(materialFetch), 2);
  rb_define_method(c, "materials", FN(materialMaterials), 0);
  rb_define_method(c, "single_materials", FN(materialSingles), 0);
  rb_define_method(c, "double_materials", FN(materialDoubles), 0);
  rb_define_private_method(c, "initialize_copy", FN(tableCopy<slots>), 1);
  return c;
}

VALUE defineBaseMeshTemplateClass(VALUE under, const char *name) {
  const VALUE c = keepClass(gMeshTemplate, rb_define_class_under(under, name, rb_cObject));
  rb_define_alloc_func(c, guarded<allocMeshTemplate>);
  // With -1 Ruby passes an argument count and an array, which is the signature meshInitialize has.
  rb_define_method(c, "initialize", FN(meshInitialize), -1);
  rb_define_method(c, "points", FN(meshPoints), 0);
  rb_define_method(c, "faces", FN(meshFaces), 0);
  rb_define_method(c, "normals", FN(meshNormals), 0);
  rb_define_method(c, "material_table", FN(meshMaterialTable), 0);
  rb_define_method(c, "material_ids", FN(meshMaterialIds), 0);
  rb_define_method(c, "edge_visibility", FN(meshEdgeVisibility), 0);
  rb_define_method(c, "front_uvs", FN(meshFrontUvs), 0);
  rb_define_method(c, "back_uvs", FN(meshBackUvs), 0);
  rb_define_method(c, "inherit?", FN(meshInherit), 0);
  rb_define_method(c, "empty?", FN(meshEmpty), 0);
  rb_define_method(c, "materials", FN(meshMaterials), 0);
  rb_define_method(c, "parse_uvs_with_inheritance", FN(meshUvsWithInheritance), 4);
  rb_define_method(c, "parse_uvs_without_inheritance", FN(meshUvsWithoutInheritance), 2);
  rb_define_private_method(c, "initialize_copy", FN(meshCopy), 1);
  return c;
}

VALUE defineKeloImageClass(VALUE under, const char *name) {
  const VALUE c = keepClass(gKeloImage, rb_define_class_under(under, name, rb_cObject));
  rb_define_alloc_func(c, guarded<allocateRecord<ImageRecord, &keloImageType>>);
  rb_define_method(c, "initialize", FN(checkedInitialize<image>), 0);
  rb_define_method(c, "width", FN(imageWidth), 0);
  rb_define_method(c, "height", FN(imageHeight), 0);
  rb_define_method(c, "bitmap", FN(imageBitmap), 0);
  rb_define_private_method(c, "initialize_copy", FN(tableCopy<image>), 1);
  return c;
}

// The record belongs to the Ruby object, so the caller must keep that object reachable for as long
// as it uses the pointer.
VectorArray *unwrapVectorTable(VALUE table) { return vectors(table); }
IntArray *unwrapIntTable(VALUE table) { return ints(table); }
MeshTemplateRecord *unwrapMeshTemplate(VALUE m) { return mesh(m); }

// Calling new from Ruby runs the allocator and initialize, so the class must be defined by then.
VALUE newMeshTemplate() { return rb_funcall(gMeshTemplate, rb_intern("new"), 0); }

} // namespace KeloPlugin
