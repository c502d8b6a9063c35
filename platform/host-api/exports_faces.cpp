// The C interface over faces: materials, loops, edge uses, edges, vertices, and the UV and mesh
// helpers that hand out a face's triangulation.

#include "platform/host-api/host_api_objects.h"

using namespace host_standin;

namespace {

SUPoint3D point(const Vec3 &v) { return SUPoint3D{v.x, v.y, v.z}; }
// Edge use, loop and mesh refs hold the object's own address, as the getters below store it, so a
// plain cast undoes that and a null ref stays null. Faces, edges and vertices go through entityPtr
// and the as... lookups instead; the two kinds of pointer must not be mixed.
EdgeUse *asEdgeUse(SUEdgeUseRef r) { return static_cast<EdgeUse *>(r.ptr); }
Loop *asLoop(SULoopRef r) { return static_cast<Loop *>(r.ptr); }
MeshHelperObject *asMesh(SUMeshHelperRef r) { return static_cast<MeshHelperObject *>(r.ptr); }

// Serves both sides of a face. A side with no material is not a bad call: the ref is set to null
// and the answer is SU_ERROR_NO_DATA, so callers must tell that code from SU_ERROR_INVALID_INPUT.
SUResult material(SUFaceRef face, SUMaterialRef *material, bool front) {
  Face *f = asFace(face.ptr);
  if (!f) return SU_ERROR_INVALID_INPUT;
  if (!material) return SU_ERROR_NULL_POINTER_OUTPUT;
  Material *m = front ? f->front : f->back;
  // Written in both cases, so a ref reused from an earlier call never keeps the old material.
  material->ptr = m ? entityPtr(m) : nullptr;
  return m ? SU_ERROR_NONE : SU_ERROR_NO_DATA;
}

// Texture coordinates are stored as Vec3 and handed out as SUPoint3D, which is why the vertex
// converter serves here too.
SUResult stq(SUMeshHelperRef mesh, size_t len, SUPoint3D out[], size_t *count, bool front) {
  MeshHelperObject *m = asMesh(mesh);
  if (!m) return SU_ERROR_INVALID_INPUT;
  const auto &src = front ? m->mesh.frontStq : m->mesh.backStq;
  return copyOut(src, src.size(), len, out, count, point);
}

} // namespace

extern "C" {

// Passes the same pointer on under another ref type; a ref that is not a face becomes a null ref
// rather than an error, since there is no result code to return.
SUDrawingElementRef SUFaceToDrawingElement(SUFaceRef face) {
  return SUDrawingElementRef{asFace(face.ptr) ? face.ptr : nullptr};
}

SUResult SUFaceGetFrontMaterial(SUFaceRef face, SUMaterialRef *m) { return material(face, m, true); }
SUResult SUFaceGetBackMaterial(SUFaceRef face, SUMaterialRef *m) { return material(face, m, false); }

// The texture writer is accepted but not used. On success the caller owns the new helper and gives
// it back through SUUVHelperRelease.
SUResult SUFaceGetUVHelper(SUFaceRef face, bool front, bool back, SUTextureWriterRef, SUUVHelperRef *uv_helper) {
  Face *f = asFace(face.ptr);
  if (!f) return SU_ERROR_INVALID_INPUT;
  if (!uv_helper) return SU_ERROR_NULL_POINTER_OUTPUT;
  // The ref must be null on entry, because writing over a live helper would lose the only handle
  // that can release it.
  if (uv_helper->ptr) return SU_ERROR_OVERWRITE_VALID;
  uv_helper->ptr = new UVHelperObject{f, front, back};
  return SU_ERROR_NONE;
}

SUResult SUUVHelperRelease(SUUVHelperRef *uv_helper) { return releaseObject<UVHelperObject>(uv_helper); }

// The UV helper only has to be present; nothing is read from it, and the mesh comes from the face
// alone.
SUResult SUMeshHelperCreateWithUVHelper(SUMeshHelperRef *mesh, SUFaceRef face, SUUVHelperRef uv_helper) {
  Face *f = asFace(face.ptr);
  if (!f || !uv_helper.ptr) return SU_ERROR_INVALID_INPUT;
  if (!mesh) return SU_ERROR_NULL_POINTER_OUTPUT;
  if (mesh->ptr) return SU_ERROR_OVERWRITE_VALID;
  // Checked before anything is allocated, so a failed call leaves the ref null and nothing to
  // release.
  if (f->mesh.failed || (f->faults & KeloHostFault_MeshHelperFails)) return SU_ERROR_GENERIC;
  auto *m = new MeshHelperObject{f->mesh};
  // Only the reported number grows: a mesh of 4 vertices reports 5, while SUMeshHelperGetVertices
  // still has 4 to copy. The caller sees a count that disagrees with the data.
  if (f->faults & KeloHostFault_VertexCountHigh) ++m->mesh.reportedVertices;
  if (f->faults & KeloHostFault_TriangleCountHigh) ++m->mesh.reportedTriangles;
  // The empty check matters because pop_back on an empty vector is undefined.
  if ((f->faults & KeloHostFault_ShortFrontSTQ) && !m->mesh.frontStq.empty()) m->mesh.frontStq.pop_back();
  mesh->ptr = m;
  return SU_ERROR_NONE;
}

SUResult SUMeshHelperRelease(SUMeshHelperRef *mesh) { return releaseObject<MeshHelperObject>(mesh); }

// Returns the stored count and not the length of the vertex list; the two can differ through a
// fault bit or KeloHostTest_FaceSetMesh.
SUResult SUMeshHelperGetNumVertices(SUMeshHelperRef mesh, size_t *count) {
  MeshHelperObject *m = asMesh(mesh);
  if (!m) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = m->mesh.reportedVertices;
  return SU_ERROR_NONE;
}

SUResult SUMeshHelperGetNumTriangles(SUMeshHelperRef mesh, size_t *count) {
  MeshHelperObject *m = asMesh(mesh);
  if (!m) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = m->mesh.reportedTriangles;
  return SU_ERROR_NONE;
}

SUResult SUMeshHelperGetVertices(SUMeshHelperRef mesh, size_t len, SUPoint3D vertices[], size_t *count) {
  MeshHelperObject *m = asMesh(mesh);
  if (!m) return SU_ERROR_INVALID_INPUT;
  return copyOut(m->mesh.vertices, m->mesh.vertices.size(), len, vertices, count, point);
}

SUResult SUMeshHelperGetFrontSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D out[], size_t *count) {
  return stq(mesh, len, out, count, true);
}

SUResult SUMeshHelperGetBackSTQCoords(SUMeshHelperRef mesh, size_t len, SUPoint3D out[], size_t *count) {
  return stq(mesh, len, out, count, false);
}

// The indices are a flat list, three to a triangle. They need no conversion, so the converter
// given to copyOut returns each one as it is.
SUResult SUMeshHelperGetVertexIndices(SUMeshHelperRef mesh, size_t len, size_t indices[], size_t *count) {
  MeshHelperObject *m = asMesh(mesh);
  if (!m) return SU_ERROR_INVALID_INPUT;
  return copyOut(m->mesh.indices, m->mesh.indices.size(), len, indices, count, [](size_t i) { return i; });
}

SUResult SUFaceGetOuterLoop(SUFaceRef face, SULoopRef *loop) {
  Face *f = asFace(face.ptr);
  if (!f) return SU_ERROR_INVALID_INPUT;
  if (!loop) return SU_ERROR_NULL_POINTER_OUTPUT;
  // The outer loop is a member of the face, so the ref is good only as long as the face lives.
  loop->ptr = &f->outer;
  return SU_ERROR_NONE;
}

// Counts all holes even when KeloHostFault_ShortInnerLoops is set, so that SUFaceGetInnerLoops can
// then deliver fewer than announced.
SUResult SUFaceGetNumInnerLoops(SUFaceRef face, size_t *count) {
  Face *f = asFace(face.ptr);
  if (!f) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = f->inner.size();
  return SU_ERROR_NONE;
}

SUResult SUFaceGetInnerLoops(SUFaceRef face, size_t len, SULoopRef loops[], size_t *count) {
  Face *f = asFace(face.ptr);
  if (!f) return SU_ERROR_INVALID_INPUT;
  size_t available = f->inner.size();
  // With 2 holes and the fault set, 1 is offered. The test for zero keeps the unsigned value from
  // wrapping round.
  if ((f->faults & KeloHostFault_ShortInnerLoops) && available > 0) --available;
  return copyOut(f->inner, available, len, loops, count,
                 [](const std::unique_ptr<Loop> &l) { return SULoopRef{l.get()}; });
}

// Each edge use has one start vertex, so in a closed loop the number of uses is the number of
// vertices.
SUResult SULoopGetNumVertices(SULoopRef loop, size_t *count) {
  Loop *l = asLoop(loop);
  if (!l) return SU_ERROR_INVALID_INPUT;
  if (!count) return SU_ERROR_NULL_POINTER_OUTPUT;
  *count = l->uses.size();
  return SU_ERROR_NONE;
}

SUResult SULoopGetEdgeUses(SULoopRef loop, size_t len, SUEdgeUseRef edge_uses[], size_t *count) {
  Loop *l = asLoop(loop);
  if (!l) return SU_ERROR_INVALID_INPUT;
  size_t available = l->uses.size();
  // The loop carries its own flag because a loop ref gives no way back to the fault bits of its
  // face.
  if (l->shortByOne && available > 0) --available;
  return copyOut(l->uses, available, len, edge_uses, count,
                 [](const std::unique_ptr<EdgeUse> &u) { return SUEdgeUseRef{u.get()}; });
}

SUResult SUEdgeUseGetStartVertex(SUEdgeUseRef edge_use, SUVertexRef *vertex) {
  EdgeUse *u = asEdgeUse(edge_use);
  if (!u) return SU_ERROR_INVALID_INPUT;
  if (!vertex) return SU_ERROR_NULL_POINTER_OUTPUT;
  // Stored through entityPtr so that asVertex can read the ref back in SUVertexGetPosition.
  vertex->ptr = entityPtr(u->start);
  return SU_ERROR_NONE;
}

SUResult SUEdgeUseGetEndVertex(SUEdgeUseRef edge_use, SUVertexRef *vertex) {
  EdgeUse *u = asEdgeUse(edge_use);
  if (!u) return SU_ERROR_INVALID_INPUT;
  if (!vertex) return SU_ERROR_NULL_POINTER_OUTPUT;
  vertex->ptr = entityPtr(u->end);
  return SU_ERROR_NONE;
}

// The normal belongs to the edge use and not to the vertex, so the same vertex can have another
// normal in another use.
SUResult SUEdgeUseGetStartVertexNormal(SUEdgeUseRef edge_use, SUVector3D *normal) {
  EdgeUse *u = asEdgeUse(edge_use);
  if (!u) return SU_ERROR_INVALID_INPUT;
  if (!normal) return SU_ERROR_NULL_POINTER_OUTPUT;
  *normal = SUVector3D{u->startNormal.x, u->startNormal.y, u->startNormal.z};
  return SU_ERROR_NONE;
}

SUResult SUEdgeUseGetEdge(SUEdgeUseRef edge_use, SUEdgeRef *edge) {
  EdgeUse *u = asEdgeUse(edge_use);
  if (!u) return SU_ERROR_INVALID_INPUT;
  if (!edge) return SU_ERROR_NULL_POINTER_OUTPUT;
  edge->ptr = entityPtr(u->edge);
  return SU_ERROR_NONE;
}

SUDrawingElementRef SUEdgeToDrawingElement(SUEdgeRef edge) {
  return SUDrawingElementRef{asEdge(edge.ptr) ? edge.ptr : nullptr};
}

SUResult SUVertexGetPosition(SUVertexRef vertex, SUPoint3D *position) {
  Vertex *v = asVertex(vertex.ptr);
  if (!v) return SU_ERROR_INVALID_INPUT;
  if (!position) return SU_ERROR_NULL_POINTER_OUTPUT;
  *position = point(v->position);
  return SU_ERROR_NONE;
}

} // extern "C"
