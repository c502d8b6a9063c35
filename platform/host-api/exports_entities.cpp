// The C interface over models, entity collections, entities, attribute dictionaries, typed
// values and texts.

#include <cstring>

#include "platform/host-api/host_api_objects.h"

using namespace host_standin;

namespace {

// The cast checks nothing: a null handle stays null, which callers test for, but a handle to some
// other kind of object would pass unnoticed.
Entities *asEntities(SUEntitiesRef r) { return static_cast<Entities *>(r.ptr); }
Entity *asEntity(SUEntityRef r) { return static_cast<Entity *>(r.ptr); }

} // namespace

extern "C" {

SUResult SUModelGetEntities(SUModelRef model, SUEntitiesRef *entities) {
  if (!model.ptr) return SU_ERROR_INVALID_INPUT;
  if (!entities) return SU_ERROR_NULL_POINTER_OUTPUT;
  // The handle points into the model itself, so the caller gets no ownership and must not use it
  // after the model is gone.
  entities->ptr = &static_cast<Model *>(model.ptr)->entities;
  return SU_ERROR_NONE;
}

// Each stored face counts faceRepeats times: 3 faces with a repeat of 4 report 12.
// KeloHostFault_ShortFaceList is not applied here, so under that fault SUEntitiesGetFaces can
// deliver one face fewer than this count.
SUResult SUEntitiesGetNumFaces(SUEntitiesRef entities, size_t *count) {
  Entities *e = asEntities(entities);
  if (!e) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = e->faces.size() * e->faceRepeats;
  return SU_ERROR_NONE;
}

SUResult SUEntitiesGetFaces(SUEntitiesRef entities, size_t len, SUFaceRef faces[], size_t *count) {
  Entities *e = asEntities(entities);
  if (!e) return SU_ERROR_INVALID_INPUT;
  size_t available = e->faces.size() * e->faceRepeats;
  // The test for more than zero keeps the unsigned count from wrapping round on an empty
  // collection.
  if ((e->faults & KeloHostFault_ShortFaceList) && available > 0) --available;
  if (e->faceRepeats == 1)
    return copyOut(e->faces, available, len, faces, count,
                   [](const std::unique_ptr<Face> &f) { return SUFaceRef{entityPtr(f.get())}; });
  // The repeated list does not go through copyOut, so the output pointers are checked here.
  if (!faces || !count) return SU_ERROR_NULL_POINTER_OUTPUT;
  const size_t n = std::min(len, available);
  // The index wraps over the stored faces, so the same handles come round again: with 3 faces and
  // a repeat of 2, entry 4 is face 1. An empty collection makes n zero, so the modulo by zero is
  // never reached.
  for (size_t i = 0; i < n; ++i) faces[i] = SUFaceRef{entityPtr(e->faces[i % e->faces.size()].get())};
  *count = n;
  return SU_ERROR_NONE;
}

SUResult SUEntityGetID(SUEntityRef entity, int32_t *entity_id) {
  Entity *e = asEntity(entity);
  if (!e) return SU_ERROR_INVALID_INPUT;
  if (!entity_id) return SU_ERROR_NULL_POINTER_OUTPUT;
  *entity_id = e->id;
  return SU_ERROR_NONE;
}

SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef entity, size_t *count) {
  Entity *e = asEntity(entity);
  if (!e) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = e->dictionaries.size();
  return SU_ERROR_NONE;
}

SUResult SUEntityGetAttributeDictionaries(SUEntityRef entity, size_t len, SUAttributeDictionaryRef dictionaries[],
                                          size_t *count) {
  Entity *e = asEntity(entity);
  if (!e) return SU_ERROR_INVALID_INPUT;
  // The handles are plain addresses of dictionaries that the entity keeps owning through its
  // unique_ptrs; they end with the entity.
  return copyOut(e->dictionaries, e->dictionaries.size(), len, dictionaries, count,
                 [](const std::unique_ptr<AttributeDictionary> &d) { return SUAttributeDictionaryRef{d.get()}; });
}

SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef dictionary, SUStringRef *name) {
  auto *d = static_cast<AttributeDictionary *>(dictionary.ptr);
  if (!d) return SU_ERROR_INVALID_INPUT;
  // The string must already exist, as made by SUStringCreate; a handle that is still null is
  // refused as a missing output.
  if (!name || !name->ptr) return SU_ERROR_NULL_POINTER_OUTPUT;
  static_cast<StringObject *>(name->ptr)->text = d->name;
  return SU_ERROR_NONE;
}

SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef dictionary, const char *key, SUTypedValueRef *value) {
  auto *d = static_cast<AttributeDictionary *>(dictionary.ptr);
  if (!d || !key) return SU_ERROR_INVALID_INPUT;
  if (!value || !value->ptr) return SU_ERROR_NULL_POINTER_OUTPUT;
  // Looking up with find leaves the dictionary unchanged for an unknown key, and the caller's
  // value keeps its old content.
  auto it = d->values.find(key);
  if (it == d->values.end()) return SU_ERROR_NO_DATA;
  // Type and content are replaced together, so a value object can be used again for lookup after
  // lookup.
  static_cast<TypedValueObject *>(value->ptr)->value = it->second;
  return SU_ERROR_NONE;
}

SUResult SUTypedValueCreate(SUTypedValueRef *value) {
  if (!value) return SU_ERROR_NULL_POINTER_OUTPUT;
  // The handle must start out null: overwriting one in use would lose the object it holds.
  if (value->ptr) return SU_ERROR_OVERWRITE_VALID;
  value->ptr = new TypedValueObject;
  return SU_ERROR_NONE;
}

SUResult SUTypedValueGetType(SUTypedValueRef value, SUTypedValueType *type) {
  auto *v = static_cast<TypedValueObject *>(value.ptr);
  if (!v) return SU_ERROR_INVALID_INPUT;
  if (!type) return SU_ERROR_NULL_POINTER_OUTPUT;
  *type = v->value.type;
  return SU_ERROR_NONE;
}

SUResult SUTypedValueGetString(SUTypedValueRef value, SUStringRef *string) {
  auto *v = static_cast<TypedValueObject *>(value.ptr);
  if (!v) return SU_ERROR_INVALID_INPUT;
  if (!string || !string->ptr) return SU_ERROR_NULL_POINTER_OUTPUT;
  // Values of other types are not converted to text; the caller's string is left as it was.
  if (v->value.type != SUTypedValueType_String) return SU_ERROR_NO_DATA;
  static_cast<StringObject *>(string->ptr)->text = v->value.text;
  return SU_ERROR_NONE;
}

// The handle carries an untyped pointer, so the type named here must match the one allocated in
// SUTypedValueCreate.
SUResult SUTypedValueRelease(SUTypedValueRef *value) { return releaseObject<TypedValueObject>(value); }

SUResult SUStringCreate(SUStringRef *string) {
  if (!string) return SU_ERROR_NULL_POINTER_OUTPUT;
  if (string->ptr) return SU_ERROR_OVERWRITE_VALID;
  string->ptr = new StringObject;
  return SU_ERROR_NONE;
}

// The length is in bytes, not characters, and leaves out the NUL: a buffer for the whole text
// needs one byte more.
SUResult SUStringGetUTF8Length(SUStringRef string, size_t *length) {
  auto *s = static_cast<StringObject *>(string.ptr);
  if (!s) return SU_ERROR_INVALID_INPUT;
  if (!length) return SU_ERROR_NULL_POINTER_OUTPUT;
  *length = s->text.size();
  return SU_ERROR_NONE;
}

// Copies at most out_length - 1 bytes and a terminating NUL; returned_length counts the bytes
// copied without the NUL.
SUResult SUStringGetUTF8(SUStringRef string, size_t out_length, char out[], size_t *returned_length) {
  auto *s = static_cast<StringObject *>(string.ptr);
  if (!s) return SU_ERROR_INVALID_INPUT;
  if (!out || !returned_length) return SU_ERROR_NULL_POINTER_OUTPUT;
  // Without room even for the NUL nothing is written; this also keeps out_length - 1 below from
  // wrapping to a huge size.
  if (out_length == 0) {
    *returned_length = 0;
    return SU_ERROR_NONE;
  }
  // A 5-byte text in a 4-byte buffer gives 3 bytes and the NUL. The cut goes by bytes, so it can
  // split a multi-byte UTF-8 character.
  size_t n = std::min(out_length - 1, s->text.size());
  std::memcpy(out, s->text.data(), n);
  out[n] = '\0';
  *returned_length = n;
  return SU_ERROR_NONE;
}

SUResult SUStringRelease(SUStringRef *string) { return releaseObject<StringObject>(string); }

SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef definition, SUEntitiesRef *entities) {
  Definition *d = asDefinition(definition.ptr);
  if (!d) return SU_ERROR_INVALID_INPUT;
  if (!entities) return SU_ERROR_NULL_POINTER_OUTPUT;
  // As with a model, the collection belongs to its definition and lives no longer than it.
  entities->ptr = &d->entities;
  return SU_ERROR_NONE;
}

// There is no result code here, so a null handle is the only sign of failure; SUEntityGetID and
// the other entity calls answer it with SU_ERROR_INVALID_INPUT.
SUEntityRef SUComponentDefinitionToEntity(SUComponentDefinitionRef definition) {
  return SUEntityRef{asDefinition(definition.ptr) ? definition.ptr : nullptr};
}

SUEntityRef SUMaterialToEntity(SUMaterialRef material) {
  return SUEntityRef{asMaterial(material.ptr) ? material.ptr : nullptr};
}

// Reports the element's own flag only; the visibility of its layer has to be asked for separately,
// through SUDrawingElementGetLayer and SULayerGetVisibility.
SUResult SUDrawingElementGetHidden(SUDrawingElementRef element, bool *hidden) {
  DrawingElement *e = asDrawingElement(element.ptr);
  if (!e) return SU_ERROR_INVALID_INPUT;
  if (!hidden) return SU_ERROR_NULL_POINTER_OUTPUT;
  *hidden = e->hidden;
  return SU_ERROR_NONE;
}

SUResult SUDrawingElementGetLayer(SUDrawingElementRef element, SULayerRef *layer) {
  DrawingElement *e = asDrawingElement(element.ptr);
  if (!e) return SU_ERROR_INVALID_INPUT;
  if (!layer) return SU_ERROR_NULL_POINTER_OUTPUT;
  // An element without a layer is a valid case with its own result, and the output handle is not
  // touched.
  if (!e->layer) return SU_ERROR_NO_DATA;
  layer->ptr = entityPtr(e->layer);
  return SU_ERROR_NONE;
}

SUResult SULayerGetVisibility(SULayerRef layer, bool *visible) {
  Layer *l = asLayer(layer.ptr);
  if (!l) return SU_ERROR_INVALID_INPUT;
  if (!visible) return SU_ERROR_NULL_POINTER_OUTPUT;
  *visible = l->visible;
  return SU_ERROR_NONE;
}

} // extern "C"
