#pragma once
// Test-only calls of the host stand-in: they build the in-memory model that the host's C
// interface then reads, and read back what the host's Ruby classes need. The plug-in never calls
// them; tests and the Ruby stand-in classes do.

#include "platform/host-api/host_c_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void *ptr;
} SUComponentInstanceRef;

// Models live until released (the Ruby classes keep theirs for the life of the process).
HOST_API_EXPORT SUModelRef KeloHostTest_ModelCreate(void);
HOST_API_EXPORT void KeloHostTest_ModelRelease(SUModelRef model);

HOST_API_EXPORT SUMaterialRef KeloHostTest_ModelAddMaterial(SUModelRef model, const char *name);
HOST_API_EXPORT SULayerRef KeloHostTest_ModelAddLayer(SUModelRef model, const char *name, bool visible);
HOST_API_EXPORT void KeloHostTest_LayerSetVisibility(SULayerRef layer, bool visible);
// A definition; `group` marks the definition of a group (one instance).
HOST_API_EXPORT SUComponentDefinitionRef KeloHostTest_ModelAddDefinition(SUModelRef model, const char *name,
                                                                         bool group);
HOST_API_EXPORT size_t KeloHostTest_ModelGetNumDefinitions(SUModelRef model);
HOST_API_EXPORT SUComponentDefinitionRef KeloHostTest_ModelGetDefinition(SUModelRef model, size_t index);

// A face of `outer_count` outline points followed by `hole_count` holes of `hole_sizes[i]` points
// each (all points of the holes one after the other in `hole_points`). The outline's order gives
// the face normal (counter-clockwise about it); holes may run either way. An invalid reference
// when the outline has no area.
HOST_API_EXPORT SUFaceRef KeloHostTest_EntitiesAddFace(SUEntitiesRef entities, const SUPoint3D *outer,
                                                       size_t outer_count, size_t hole_count, const size_t *hole_sizes,
                                                       const SUPoint3D *hole_points);
HOST_API_EXPORT void KeloHostTest_FaceSetMaterials(SUFaceRef face, SUMaterialRef front, SUMaterialRef back);
HOST_API_EXPORT void KeloHostTest_DrawingElementSetHidden(SUDrawingElementRef element, bool hidden);
HOST_API_EXPORT void KeloHostTest_DrawingElementSetLayer(SUDrawingElementRef element, SULayerRef layer);
// Loop 0 is the outline, 1.. the holes in the order given; edge k runs from the loop's vertex k
// to the next.
HOST_API_EXPORT SUEdgeRef KeloHostTest_FaceGetEdge(SUFaceRef face, size_t loop, size_t edge);
// The shaded normal at the start vertex of the loop's edge use k (smooth shading).
HOST_API_EXPORT void KeloHostTest_FaceSetStartVertexNormal(SUFaceRef face, size_t loop, size_t edge_use,
                                                           SUVector3D normal);
// Overrides the texture coordinates (s, t, q) of one mesh vertex (loop vertices in order, the
// outline first).
HOST_API_EXPORT void KeloHostTest_FaceSetSTQ(SUFaceRef face, size_t vertex, bool front, SUPoint3D stq);
HOST_API_EXPORT SUVector3D KeloHostTest_FaceGetNormal(SUFaceRef face);

// Faults the host can show, for the plug-in's checks of what it is given.
enum {
  KeloHostFault_None = 0,
  KeloHostFault_MeshHelperFails = 1,   // the mesh helper cannot be made (triangulation failed)
  KeloHostFault_VertexCountHigh = 2,   // the vertex count is one more than the vertices given
  KeloHostFault_TriangleCountHigh = 4, // the triangle count is one more than the indices given
  KeloHostFault_ShortFrontSTQ = 8,     // one front STQ fewer than the vertices
  KeloHostFault_ShortEdgeUses = 16,    // the outline gives one edge use fewer than its count
  KeloHostFault_ShortFaceList = 32,    // (entities) the face list is one short of the count
  KeloHostFault_ShortInnerLoops = 64,  // one inner loop fewer than the count
};
HOST_API_EXPORT void KeloHostTest_FaceSetFaults(SUFaceRef face, unsigned faults);
HOST_API_EXPORT void KeloHostTest_EntitiesSetFaults(SUEntitiesRef entities, unsigned faults);
// The collection counts and lists its faces `times` over, as a collection that many times as
// large would, without holding more faces (0 counts as 1).
HOST_API_EXPORT void KeloHostTest_EntitiesRepeatFaces(SUEntitiesRef entities, size_t times);
// Replaces what the face's mesh helper returns: `vertex_count` vertices with their front and back
// STQ, `index_count` corner indices, and the counts the count calls report.
HOST_API_EXPORT void KeloHostTest_FaceSetMesh(SUFaceRef face, size_t reported_vertices, size_t reported_triangles,
                                              const SUPoint3D *vertices, const SUPoint3D *front_stq,
                                              const SUPoint3D *back_stq, size_t vertex_count, const size_t *indices,
                                              size_t index_count);

// The face's triangulation as the host's Ruby polygon mesh gives it: positions, shaded normals,
// front and back STQ per vertex, and three 1-based corners per triangle, negative where the
// edge from that corner to the next is not a visible face edge. Returns the vertex count and
// writes at most `len` vertices; the triangle count goes to `triangle_count`, and `polygons`
// gets at most `polygon_len` triangles. 0 when the face has no mesh.
HOST_API_EXPORT size_t KeloHostTest_FaceGetPolygonMesh(SUFaceRef face, size_t len, SUPoint3D *points,
                                                       SUVector3D *normals, SUPoint3D *front_stq, SUPoint3D *back_stq,
                                                       size_t *triangle_count, size_t polygon_len, int *polygons);

// Entity attributes in named dictionaries.
HOST_API_EXPORT void KeloHostTest_EntitySetStringAttribute(SUEntityRef entity, const char *dictionary, const char *key,
                                                           const char *value);
HOST_API_EXPORT void KeloHostTest_EntitySetIntAttribute(SUEntityRef entity, const char *dictionary, const char *key,
                                                        int32_t value);
HOST_API_EXPORT SUEntityRef KeloHostTest_FaceToEntity(SUFaceRef face);
HOST_API_EXPORT SUEntityRef KeloHostTest_InstanceToEntity(SUComponentInstanceRef instance);

// Instances: a placement of `definition` in `entities` by a column-major 4x4 transformation
// (translation in elements 12 to 14; null for the identity).
HOST_API_EXPORT SUComponentInstanceRef KeloHostTest_EntitiesAddInstance(SUEntitiesRef entities,
                                                                        SUComponentDefinitionRef definition,
                                                                        const double *transform);
HOST_API_EXPORT SUComponentDefinitionRef KeloHostTest_InstanceGetDefinition(SUComponentInstanceRef instance);
HOST_API_EXPORT void KeloHostTest_InstanceGetTransform(SUComponentInstanceRef instance, double transform[16]);
// The definition whose entities hold the instance; invalid when the model's top level holds it.
HOST_API_EXPORT SUComponentDefinitionRef KeloHostTest_InstanceGetParentDefinition(SUComponentInstanceRef instance);
HOST_API_EXPORT SUModelRef KeloHostTest_EntitiesGetModel(SUEntitiesRef entities);
HOST_API_EXPORT SUModelRef KeloHostTest_DefinitionGetModel(SUComponentDefinitionRef definition);
HOST_API_EXPORT size_t KeloHostTest_DefinitionGetNumInstances(SUComponentDefinitionRef definition);
HOST_API_EXPORT SUComponentInstanceRef KeloHostTest_DefinitionGetInstance(SUComponentDefinitionRef definition,
                                                                          size_t index);
HOST_API_EXPORT size_t KeloHostTest_EntitiesGetNumInstances(SUEntitiesRef entities);
HOST_API_EXPORT SUComponentInstanceRef KeloHostTest_EntitiesGetInstance(SUEntitiesRef entities, size_t index);
HOST_API_EXPORT const char *KeloHostTest_DefinitionGetName(SUComponentDefinitionRef definition);
HOST_API_EXPORT bool KeloHostTest_DefinitionIsGroup(SUComponentDefinitionRef definition);
// The behaviour: whether it cuts openings; `has_behavior` false makes `behavior` read nil.
HOST_API_EXPORT void KeloHostTest_DefinitionSetBehavior(SUComponentDefinitionRef definition, bool has_behavior,
                                                        bool cuts_opening);
HOST_API_EXPORT bool KeloHostTest_DefinitionHasBehavior(SUComponentDefinitionRef definition);
HOST_API_EXPORT bool KeloHostTest_DefinitionCutsOpening(SUComponentDefinitionRef definition);
HOST_API_EXPORT const char *KeloHostTest_MaterialGetName(SUMaterialRef material);
HOST_API_EXPORT size_t KeloHostTest_ModelGetNumMaterials(SUModelRef model);
HOST_API_EXPORT SUMaterialRef KeloHostTest_ModelGetMaterial(SUModelRef model, size_t index);

// The host's editing state: the instances of the open path, outermost first, and the
// transformation of the edited context (column-major 4x4, identity by default).
HOST_API_EXPORT void KeloHostTest_ModelSetActivePath(SUModelRef model, const SUComponentInstanceRef *path,
                                                     size_t count);
HOST_API_EXPORT size_t KeloHostTest_ModelGetActivePath(SUModelRef model, size_t len, SUComponentInstanceRef *path);
HOST_API_EXPORT void KeloHostTest_ModelSetEditTransform(SUModelRef model, const double transform[16]);
HOST_API_EXPORT void KeloHostTest_ModelGetEditTransform(SUModelRef model, double transform[16]);

// Pixel data: `height` rows of `width` pixels of blue, green, red (and alpha at 32 bits), each
// row followed by `row_padding` bytes; `data` holds height * (width * bpp / 8 + row_padding)
// bytes.
HOST_API_EXPORT SUTextureRef KeloHostTest_MaterialSetTexture(SUMaterialRef material, size_t width, size_t height,
                                                             size_t bits_per_pixel, size_t row_padding,
                                                             const SUByte *data, double s_scale, double t_scale);
HOST_API_EXPORT SUTextureRef KeloHostTest_MaterialGetTexture(SUMaterialRef material);
HOST_API_EXPORT SUImageRef KeloHostTest_ModelAddImage(SUModelRef model, size_t width, size_t height,
                                                      size_t bits_per_pixel, size_t row_padding, const SUByte *data);
// Cuts a texture's data to `size` bytes (when shorter): a host whose data is shorter than its rows.
HOST_API_EXPORT void KeloHostTest_TextureTruncateData(SUTextureRef texture, size_t size);

// The objects of the kinds the caller releases that are alive now, and the release calls
// refused because the reference was null or unset, counted over the whole process.
typedef struct {
  size_t strings, typed_values, uv_helpers, mesh_helpers;
  size_t refused_releases;
} KeloHostHandleCounts;
HOST_API_EXPORT KeloHostHandleCounts KeloHostTest_HandleCounts(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

namespace KeloHostTest {

// KeloHostTest_EntitiesAddFace with the outline and each hole as a list of its own.
inline SUFaceRef addFace(SUEntitiesRef entities, const std::vector<SUPoint3D> &outer,
                         const std::vector<std::vector<SUPoint3D>> &holes = {}) {
  std::vector<size_t> sizes;
  std::vector<SUPoint3D> points;
  for (const std::vector<SUPoint3D> &hole : holes) {
    sizes.push_back(hole.size());
    points.insert(points.end(), hole.begin(), hole.end());
  }
  return KeloHostTest_EntitiesAddFace(entities, outer.data(), outer.size(), sizes.size(), sizes.data(), points.data());
}

} // namespace KeloHostTest
#endif
