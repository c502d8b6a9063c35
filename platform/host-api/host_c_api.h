/*
 * Declares a plain C boundary: objects cross it as one-pointer structs passed by value, and
 * results come back through pointer parameters while the return value carries the result code.
 * Lists take two steps, first a count that sizes the caller's array, then a call that fills it and
 * reports how many entries it wrote. Strings, typed values, UV helpers and mesh helpers have
 * release calls and belong to the caller. A reader goes from the model to its entities and faces,
 * then either through loops and edge uses to vertices, or through a mesh helper to triangles.
 */
#pragma once
// The modelling host's C interface as the plug-in calls it: reference handles, counts and out
// arrays, and a result code that is 0 on success. This is our own declaration of the calls the
// plug-in makes; libSketchUpAPI.so (the host stand-in in this folder) implements them over an
// in-memory model.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps a symbol visible to users of the shared library even when the library is built with hidden
// visibility as the default.
#define HOST_API_EXPORT __attribute__((visibility("default")))

// Result codes: 0 for success, anything else a failure.
typedef int SUResult;
// Success is 0 and so converts to false: compare with SU_ERROR_NONE. The shared release path
// returns 1 for a null pointer to a reference and 2 for a reference whose ptr is null.
enum {
  SU_ERROR_NONE = 0,
  SU_ERROR_NULL_POINTER_INPUT = 1,
  SU_ERROR_INVALID_INPUT = 2,
  SU_ERROR_NULL_POINTER_OUTPUT = 3,
  SU_ERROR_INVALID_OUTPUT = 4,
  SU_ERROR_OVERWRITE_VALID = 5,
  SU_ERROR_NO_DATA = 7,
  SU_ERROR_OUT_OF_RANGE = 8,
  SU_ERROR_GENERIC = 11,
};

// Every reference is one pointer; a null pointer is an invalid reference. The host's Ruby objects
// wrap the same pointer as their data.
#define HOST_API_REF(name)                                                                                             \
  typedef struct {                                                                                                     \
    void *ptr;                                                                                                         \
  } name
// Each use defines a distinct struct, so passing a face reference where an edge reference is
// expected does not compile. For entities, ptr has to hold the address of the Entity base, because
// the checks in host_model.h cast it back to Entity before they read its kind.
HOST_API_REF(SUModelRef);
// The model's Entities struct does not derive from Entity and carries no kind, so as<> cannot
// check a pointer to it. The same holds for Model, Loop and EdgeUse.
HOST_API_REF(SUEntitiesRef);
HOST_API_REF(SUEntityRef);
HOST_API_REF(SUFaceRef);
HOST_API_REF(SUEdgeRef);
HOST_API_REF(SUEdgeUseRef);
HOST_API_REF(SULoopRef);
HOST_API_REF(SUVertexRef);
HOST_API_REF(SUMaterialRef);
HOST_API_REF(SULayerRef);
HOST_API_REF(SUDrawingElementRef);
HOST_API_REF(SUComponentDefinitionRef);
HOST_API_REF(SUAttributeDictionaryRef);
HOST_API_REF(SUTypedValueRef);
HOST_API_REF(SUStringRef);
HOST_API_REF(SUUVHelperRef);
HOST_API_REF(SUMeshHelperRef);
HOST_API_REF(SUTextureRef);
HOST_API_REF(SUImageRef);
HOST_API_REF(SUTextureWriterRef);
#undef HOST_API_REF

// Also carries texture coordinates: the STQ calls put s, t and q in x, y and z.
typedef struct {
  double x, y, z;
} SUPoint3D;
typedef struct {
  double x, y, z;
} SUVector3D;
typedef unsigned char SUByte;

// Typed values: only the kinds the stand-in stores.
typedef int SUTypedValueType;
// A TypedValue starts as Empty with empty text and number 0, so the type is what tells an unset
// value from a stored empty string or zero.
enum {
  SUTypedValueType_Empty = 0,
  SUTypedValueType_Int32 = 4,
  SUTypedValueType_String = 9,
};

// Model
HOST_API_EXPORT SUResult SUModelGetEntities(SUModelRef model, SUEntitiesRef *entities);

// Entities
HOST_API_EXPORT SUResult SUEntitiesGetNumFaces(SUEntitiesRef entities, size_t *count);
// Loop up to the returned count, not the number asked for: under KeloHostFault_ShortFaceList the
// list is one shorter than SUEntitiesGetNumFaces says.
HOST_API_EXPORT SUResult SUEntitiesGetFaces(SUEntitiesRef entities, size_t len, SUFaceRef faces[], size_t *count);

// Entity
HOST_API_EXPORT SUResult SUEntityGetID(SUEntityRef entity, int32_t *entity_id);
HOST_API_EXPORT SUResult SUEntityGetNumAttributeDictionaries(SUEntityRef entity, size_t *count);
HOST_API_EXPORT SUResult SUEntityGetAttributeDictionaries(SUEntityRef entity, size_t len,
                                                          SUAttributeDictionaryRef dictionaries[], size_t *count);

// Attribute dictionary
HOST_API_EXPORT SUResult SUAttributeDictionaryGetName(SUAttributeDictionaryRef dictionary, SUStringRef *name);
HOST_API_EXPORT SUResult SUAttributeDictionaryGetValue(SUAttributeDictionaryRef dictionary, const char *key,
                                                       SUTypedValueRef *value);

// Typed value
HOST_API_EXPORT SUResult SUTypedValueCreate(SUTypedValueRef *value);
HOST_API_EXPORT SUResult SUTypedValueGetType(SUTypedValueRef value, SUTypedValueType *type);
HOST_API_EXPORT SUResult SUTypedValueGetString(SUTypedValueRef value, SUStringRef *string);
HOST_API_EXPORT SUResult SUTypedValueRelease(SUTypedValueRef *value);

// String
HOST_API_EXPORT SUResult SUStringCreate(SUStringRef *string);
HOST_API_EXPORT SUResult SUStringGetUTF8Length(SUStringRef string, size_t *length);
// Sizes are in bytes, not characters: a letter such as é takes two bytes in UTF-8.
HOST_API_EXPORT SUResult SUStringGetUTF8(SUStringRef string, size_t out_length, char out[], size_t *returned_length);
HOST_API_EXPORT SUResult SUStringRelease(SUStringRef *string);

// Component definition
HOST_API_EXPORT SUResult SUComponentDefinitionGetEntities(SUComponentDefinitionRef definition, SUEntitiesRef *entities);
// There is no result code here, so a caller can only test the returned ptr for null.
HOST_API_EXPORT SUEntityRef SUComponentDefinitionToEntity(SUComponentDefinitionRef definition);

// Face
HOST_API_EXPORT SUDrawingElementRef SUFaceToDrawingElement(SUFaceRef face);
// A new face has null front and back materials, so a face without a material is an ordinary case.
HOST_API_EXPORT SUResult SUFaceGetFrontMaterial(SUFaceRef face, SUMaterialRef *material);
HOST_API_EXPORT SUResult SUFaceGetBackMaterial(SUFaceRef face, SUMaterialRef *material);
// The helper object keeps a plain pointer to the face, so the face has to outlive it.
HOST_API_EXPORT SUResult SUFaceGetUVHelper(SUFaceRef face, bool front, bool back, SUTextureWriterRef texture_writer,
                                           SUUVHelperRef *uv_helper);
HOST_API_EXPORT SUResult SUFaceGetOuterLoop(SUFaceRef face, SULoopRef *loop);
HOST_API_EXPORT SUResult SUFaceGetNumInnerLoops(SUFaceRef face, size_t *count);
// buildFace stores holes in the order given and turns them clockwise about the face normal,
// opposite to the outline.
HOST_API_EXPORT SUResult SUFaceGetInnerLoops(SUFaceRef face, size_t len, SULoopRef loops[], size_t *count);

// Drawing element and layer
HOST_API_EXPORT SUResult SUDrawingElementGetHidden(SUDrawingElementRef element, bool *hidden);
HOST_API_EXPORT SUResult SUDrawingElementGetLayer(SUDrawingElementRef element, SULayerRef *layer);
// This flag is stored apart from the element's own hidden flag, so finding out whether an element
// shows takes both calls.
HOST_API_EXPORT SUResult SULayerGetVisibility(SULayerRef layer, bool *visible);

// Material
HOST_API_EXPORT SUEntityRef SUMaterialToEntity(SUMaterialRef material);

// Mesh helper and UV helper
HOST_API_EXPORT SUResult SUMeshHelperCreateWithUVHelper(SUMeshHelperRef *mesh, SUFaceRef face, SUUVHelperRef uv_helper);
HOST_API_EXPORT SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef mesh, size_t *count);
HOST_API_EXPORT SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef mesh, size_t *count);
HOST_API_EXPORT SUResult SUMeshHelperGetVertices(SUMeshHelperRef mesh, size_t len, SUPoint3D vertices[], size_t *count);
// Entry i belongs to mesh vertex i. buildFace writes q as 1, but a test can override it, and s and
// t then need dividing by q.
HOST_API_EXPORT SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D stq[],
                                                       size_t *count);
HOST_API_EXPORT SUResult SUMeshHelperGetBackSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D stq[], size_t *count);
// Takes three entries per triangle: a square face has 4 vertices, 2 triangles and 6 indices.
HOST_API_EXPORT SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef mesh, size_t len, size_t indices[],
                                                      size_t *count);
// Takes the reference by pointer so that it can be unset: a second release through it is refused,
// while other copies of the reference keep the old address.
HOST_API_EXPORT SUResult SUMeshHelperRelease(SUMeshHelperRef *mesh);
HOST_API_EXPORT SUResult SUUVHelperRelease(SUUVHelperRef *uv_helper);

// Loop, edge use, edge and vertex
HOST_API_EXPORT SUResult SULoopGetNumVertices(SULoopRef loop, size_t *count);
// A loop has one edge use per vertex, so SULoopGetNumVertices sizes this array.
HOST_API_EXPORT SUResult SULoopGetEdgeUses(SULoopRef loop, size_t len, SUEdgeUseRef edge_uses[], size_t *count);
HOST_API_EXPORT SUResult SUEdgeUseGetStartVertex(SUEdgeUseRef edge_use, SUVertexRef *vertex);
HOST_API_EXPORT SUResult SUEdgeUseGetEndVertex(SUEdgeUseRef edge_use, SUVertexRef *vertex);
// Starts out as the face normal and differs from it once smooth shading is set for that corner.
HOST_API_EXPORT SUResult SUEdgeUseGetStartVertexNormal(SUEdgeUseRef edge_use, SUVector3D *normal);
HOST_API_EXPORT SUResult SUEdgeUseGetEdge(SUEdgeUseRef edge_use, SUEdgeRef *edge);
HOST_API_EXPORT SUDrawingElementRef SUEdgeToDrawingElement(SUEdgeRef edge);
HOST_API_EXPORT SUResult SUVertexGetPosition(SUVertexRef vertex, SUPoint3D *position);

// Texture
HOST_API_EXPORT SUResult SUTextureGetImageDataSize(SUTextureRef texture, size_t *data_size, size_t *bits_per_pixel);
// Rows may end in padding: 2 rows of 3 pixels at 24 bits with 3 padding bytes take 2 * (9 + 3) =
// 24 bytes, not 18.
HOST_API_EXPORT SUResult SUTextureGetImageData(SUTextureRef texture, size_t data_size, SUByte pixel_data[]);
HOST_API_EXPORT SUResult SUTextureGetDimensions(SUTextureRef texture, size_t *width, size_t *height, double *s_scale,
                                                double *t_scale);

// Image
HOST_API_EXPORT SUResult SUImageGetDataSize(SUImageRef image, size_t *data_size, size_t *bits_per_pixel);
HOST_API_EXPORT SUResult SUImageGetData(SUImageRef image, size_t data_size, SUByte pixel_data[]);
HOST_API_EXPORT SUResult SUImageGetPixelDimensions(SUImageRef image, size_t *width, size_t *height);

#ifdef __cplusplus
}
#endif
