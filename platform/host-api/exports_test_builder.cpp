// The test-only calls that build the stand-in's model and read back what the host's Ruby classes
// show of it.

#include <cstring>
#include <unordered_map>

#include "platform/host-api/host_api_objects.h"

using namespace host_standin;

namespace {

// Model and entities refs hold the plain address, as ModelCreate and EntitiesGetModel store it, so
// they are cast directly and a null ref gives a null pointer.
Model *asModel(SUModelRef r) { return static_cast<Model *>(r.ptr); }
Entities *asEntities(SUEntitiesRef r) { return static_cast<Entities *>(r.ptr); }
Vec3 vec(const SUPoint3D &p) { return Vec3{p.x, p.y, p.z}; }

// Builds the pixel block with its padding included in every row. For width 3, height 2, 24 bits
// and 3 bytes of padding a row is 3 * 24 / 8 + 3 = 12 bytes and the block 24.
Pixels makePixels(size_t width, size_t height, size_t bpp, size_t padding, const SUByte *data) {
  Pixels p;
  p.width = width;
  p.height = height;
  p.bitsPerPixel = bpp;
  p.rowPadding = padding;
  size_t size = height * (width * bpp / 8 + padding);
  // The caller's data must cover the full size, padding included. Without data the block is filled
  // with zeros, so the size still fits the dimensions.
  if (data)
    p.data.assign(data, data + size);
  else
    p.data.assign(size, 0);
  return p;
}

// Numbers the loops of a face: 0 is the outer loop and 1 upwards are the holes. With two holes, 2
// gives inner[1] and 3 gives null. The face keeps ownership.
Loop *loopOf(Face *f, size_t loop) {
  if (!f) return nullptr;
  if (loop == 0) return &f->outer;
  return loop <= f->inner.size() ? f->inner[loop - 1].get() : nullptr;
}

// A null matrix means identity; otherwise exactly 16 doubles are read, so a shorter array must not
// be passed.
std::array<double, 16> transformOrIdentity(const double *t) {
  std::array<double, 16> out = identityTransform();
  if (t) std::memcpy(out.data(), t, sizeof(double) * 16);
  return out;
}

} // namespace

extern "C" {

// The caller owns the model and ends it with ModelRelease. Materials, layers, definitions and
// images are held by the model, so refs to them end with it.
SUModelRef KeloHostTest_ModelCreate(void) { return SUModelRef{new Model}; }

void KeloHostTest_ModelRelease(SUModelRef model) { delete asModel(model); }

// The live counts belong to the handle types and not to a model, so a test should compare the
// values before and after its own work.
KeloHostHandleCounts KeloHostTest_HandleCounts(void) {
  return KeloHostHandleCounts{LiveCount<StringObject>::alive, LiveCount<TypedValueObject>::alive,
                              LiveCount<UVHelperObject>::alive, LiveCount<MeshHelperObject>::alive, refusedReleases};
}

SUMaterialRef KeloHostTest_ModelAddMaterial(SUModelRef model, const char *name) {
  Model *m = asModel(model);
  if (!m) return SUMaterialRef{nullptr};
  // Held by unique_ptr, so the material keeps its address when the vector grows and refs handed
  // out earlier stay good.
  m->materials.push_back(std::make_unique<Material>());
  m->materials.back()->name = name ? name : "";
  return SUMaterialRef{entityPtr(m->materials.back().get())};
}

size_t KeloHostTest_ModelGetNumMaterials(SUModelRef model) {
  Model *m = asModel(model);
  return m ? m->materials.size() : 0;
}

SUMaterialRef KeloHostTest_ModelGetMaterial(SUModelRef model, size_t index) {
  Model *m = asModel(model);
  if (!m || index >= m->materials.size()) return SUMaterialRef{nullptr};
  return SUMaterialRef{entityPtr(m->materials[index].get())};
}

// The text belongs to the material: the pointer lasts only while the material lives and its name
// is unchanged. An unknown ref gives an empty string, never null.
const char *KeloHostTest_MaterialGetName(SUMaterialRef material) {
  Material *m = asMaterial(material.ptr);
  return m ? m->name.c_str() : "";
}

// The order of adding matters: the first layer of the model becomes the layer of faces and
// instances added afterwards.
SULayerRef KeloHostTest_ModelAddLayer(SUModelRef model, const char *name, bool visible) {
  Model *m = asModel(model);
  if (!m) return SULayerRef{nullptr};
  m->layers.push_back(std::make_unique<Layer>());
  m->layers.back()->name = name ? name : "";
  m->layers.back()->visible = visible;
  return SULayerRef{entityPtr(m->layers.back().get())};
}

void KeloHostTest_LayerSetVisibility(SULayerRef layer, bool visible) {
  if (Layer *l = asLayer(layer.ptr)) l->visible = visible;
}

SUComponentDefinitionRef KeloHostTest_ModelAddDefinition(SUModelRef model, const char *name, bool group) {
  Model *m = asModel(model);
  if (!m) return SUComponentDefinitionRef{nullptr};
  auto d = std::make_unique<Definition>();
  d->name = name ? name : "";
  d->group = group;
  // The definition's entities need both links: the model gives new faces and instances their
  // layer, and ownerDefinition lets an instance placed inside find its parent definition.
  d->entities.model = m;
  d->entities.ownerDefinition = d.get();
  // Moving the unique_ptr does not move the definition itself, so the ownerDefinition pointer set
  // above stays right.
  m->definitions.push_back(std::move(d));
  return SUComponentDefinitionRef{entityPtr(m->definitions.back().get())};
}

size_t KeloHostTest_ModelGetNumDefinitions(SUModelRef model) {
  Model *m = asModel(model);
  return m ? m->definitions.size() : 0;
}

SUComponentDefinitionRef KeloHostTest_ModelGetDefinition(SUModelRef model, size_t index) {
  Model *m = asModel(model);
  if (!m || index >= m->definitions.size()) return SUComponentDefinitionRef{nullptr};
  return SUComponentDefinitionRef{entityPtr(m->definitions[index].get())};
}

// The points of all holes come in one array, one hole after the other. With hole_sizes 3 and 4,
// the first hole takes points 0 to 2 and the second 3 to 6.
SUFaceRef KeloHostTest_EntitiesAddFace(SUEntitiesRef entities, const SUPoint3D *outer, size_t outer_count,
                                       size_t hole_count, const size_t *hole_sizes, const SUPoint3D *hole_points) {
  Entities *e = asEntities(entities);
  if (!e || !outer) return SUFaceRef{nullptr};
  std::vector<Vec3> out;
  for (size_t i = 0; i < outer_count; ++i) out.push_back(vec(outer[i]));
  std::vector<std::vector<Vec3>> holes(hole_count);
  size_t at = 0;
  for (size_t h = 0; h < hole_count; ++h)
    for (size_t i = 0; i < hole_sizes[h]; ++i) holes[h].push_back(vec(hole_points[at++]));
  auto face = std::make_unique<Face>();
  face->parent = e;
  // The layer is taken once, at this moment; a model without layers leaves it null, and layers
  // added later do not change it.
  face->layer = e->model && !e->model->layers.empty() ? e->model->layers.front().get() : nullptr;
  // The face joins the entities only after it has been built. On failure the unique_ptr destroys
  // it and the entities stay as they were.
  if (!buildFace(*face, out, holes)) return SUFaceRef{nullptr};
  e->faces.push_back(std::move(face));
  return SUFaceRef{entityPtr(e->faces.back().get())};
}

// Sets both sides at once. A side whose ref yields no material is cleared, and its getter then
// answers SU_ERROR_NO_DATA.
void KeloHostTest_FaceSetMaterials(SUFaceRef face, SUMaterialRef front, SUMaterialRef back) {
  if (Face *f = asFace(face.ptr)) {
    f->front = asMaterial(front.ptr);
    f->back = asMaterial(back.ptr);
  }
}

void KeloHostTest_DrawingElementSetHidden(SUDrawingElementRef element, bool hidden) {
  if (DrawingElement *e = asDrawingElement(element.ptr)) e->hidden = hidden;
}

// A ref that yields no layer takes the element off its layer instead of leaving the old one.
void KeloHostTest_DrawingElementSetLayer(SUDrawingElementRef element, SULayerRef layer) {
  if (DrawingElement *e = asDrawingElement(element.ptr)) e->layer = asLayer(layer.ptr);
}

// The edge is found by its place in the loop, using the loop numbering of loopOf; a loop or place
// out of range gives a null ref.
SUEdgeRef KeloHostTest_FaceGetEdge(SUFaceRef face, size_t loop, size_t edge) {
  Loop *l = loopOf(asFace(face.ptr), loop);
  if (!l || edge >= l->uses.size()) return SUEdgeRef{nullptr};
  return SUEdgeRef{entityPtr(l->uses[edge]->edge)};
}

// Changes one use only, so the corner of a neighbouring face at the same vertex keeps its own
// normal.
void KeloHostTest_FaceSetStartVertexNormal(SUFaceRef face, size_t loop, size_t edge_use, SUVector3D normal) {
  Loop *l = loopOf(asFace(face.ptr), loop);
  if (l && edge_use < l->uses.size()) l->uses[edge_use]->startNormal = Vec3{normal.x, normal.y, normal.z};
}

// Replaces an existing entry and never extends the list, so a vertex index past the end is
// ignored.
void KeloHostTest_FaceSetSTQ(SUFaceRef face, size_t vertex, bool front, SUPoint3D stq) {
  Face *f = asFace(face.ptr);
  if (!f) return;
  auto &list = front ? f->mesh.frontStq : f->mesh.backStq;
  if (vertex < list.size()) list[vertex] = vec(stq);
}

SUVector3D KeloHostTest_FaceGetNormal(SUFaceRef face) {
  Face *f = asFace(face.ptr);
  return f ? SUVector3D{f->normal.x, f->normal.y, f->normal.z} : SUVector3D{0, 0, 0};
}

// The bits replace the earlier set, so passing 0 turns every fault off.
void KeloHostTest_FaceSetFaults(SUFaceRef face, unsigned faults) {
  Face *f = asFace(face.ptr);
  if (!f) return;
  f->faults = faults;
  // The loop needs its own copy, since SULoopGetEdgeUses sees only the loop. The holes are not
  // touched, so this fault shows on the outer loop alone.
  f->outer.shortByOne = (faults & KeloHostFault_ShortEdgeUses) != 0;
}

void KeloHostTest_EntitiesSetFaults(SUEntitiesRef entities, unsigned faults) {
  if (Entities *e = asEntities(entities)) e->faults = faults;
}

void KeloHostTest_EntitiesRepeatFaces(SUEntitiesRef entities, size_t times) {
  // Zero is raised to 1, so the stored number of repeats is never below one.
  if (Entities *e = asEntities(entities)) e->faceRepeats = std::max<size_t>(times, 1);
}

// Replaces the face's whole mesh with the given one. The reported counts are taken as they are and
// may disagree with the arrays, which lets a test describe an inconsistent mesh. All three point
// arrays must hold vertex_count entries.
void KeloHostTest_FaceSetMesh(SUFaceRef face, size_t reported_vertices, size_t reported_triangles,
                              const SUPoint3D *vertices, const SUPoint3D *front_stq, const SUPoint3D *back_stq,
                              size_t vertex_count, const size_t *indices, size_t index_count) {
  Face *f = asFace(face.ptr);
  if (!f) return;
  FaceMesh m;
  for (size_t i = 0; i < vertex_count; ++i) {
    m.vertices.push_back(vec(vertices[i]));
    m.frontStq.push_back(vec(front_stq[i]));
    m.backStq.push_back(vec(back_stq[i]));
  }
  m.indices.assign(indices, indices + index_count);
  m.reportedVertices = reported_vertices;
  m.reportedTriangles = reported_triangles;
  f->mesh = std::move(m);
}

// Returns the total number of vertices and copies at most len of them, so a first call with len 0
// tells the size. Each output array may be null. polygon_len counts triangles, so polygons needs
// room for three times as many integers.
size_t KeloHostTest_FaceGetPolygonMesh(SUFaceRef face, size_t len, SUPoint3D *points, SUVector3D *normals,
                                       SUPoint3D *front_stq, SUPoint3D *back_stq, size_t *triangle_count,
                                       size_t polygon_len, int *polygons) {
  Face *f = asFace(face.ptr);
  // Set before the early returns, so the caller reads 0 triangles on every failure.
  if (triangle_count) *triangle_count = 0;
  if (!f || f->mesh.failed) return 0;
  const FaceMesh &m = f->mesh;
  size_t nv = m.vertices.size();
  // One index out of range rejects the whole mesh, because the vertex count bounds everything done
  // with the indices below.
  for (size_t i : m.indices)
    if (i >= nv) return 0;

  // Directed loop edges by their vertex indices, and the shaded normal of each loop vertex.
  std::unordered_map<uint64_t, bool> visible;
  // Starts from the face normal, so a mesh vertex that no loop reaches still has a usable one.
  std::vector<Vec3> shaded(nv, f->normal);
  size_t first = 0;
  // Relies on the vertices being numbered loop by loop: the outer loop first, then the holes in
  // order. With 4 outer vertices and a hole of 3, the hole has 4 to 6 and its last edge runs from
  // 6 back to 4. Calling it in another order would shift every number.
  auto addLoop = [&](const Loop &loop) {
    size_t n = loop.uses.size();
    for (size_t k = 0; k < n; ++k) {
      size_t a = first + k, b = first + (k + 1) % n;
      // The key keeps the start in the upper half and the end in the lower, so 1 to 2 and 2 to 1
      // are different edges. A triangle must run along an edge in the loop's direction to find it.
      visible[(uint64_t(a) << 32) | b] = !loop.uses[k]->edge->hidden;
      // A mesh set by a test can have fewer vertices than the loops, so the write is bounded.
      if (a < nv) shaded[a] = loop.uses[k]->startNormal;
    }
    first += n;
  };
  addLoop(f->outer);
  for (const auto &l : f->inner) addLoop(*l);

  for (size_t i = 0; i < std::min(len, nv); ++i) {
    if (points) points[i] = SUPoint3D{m.vertices[i].x, m.vertices[i].y, m.vertices[i].z};
    if (normals) normals[i] = SUVector3D{shaded[i].x, shaded[i].y, shaded[i].z};
    if (front_stq) front_stq[i] = SUPoint3D{m.frontStq[i].x, m.frontStq[i].y, m.frontStq[i].z};
    if (back_stq) back_stq[i] = SUPoint3D{m.backStq[i].x, m.backStq[i].y, m.backStq[i].z};
  }
  size_t nt = m.indices.size() / 3;
  if (triangle_count) *triangle_count = nt;
  // A null polygons array skips the copying, though the triangle count has already been given.
  for (size_t t = 0; polygons && t < std::min(nt, polygon_len); ++t)
    for (size_t c = 0; c < 3; ++c) {
      size_t a = m.indices[3 * t + c], b = m.indices[3 * t + (c + 1) % 3];
      // Edges that are not in the map are the inner cuts of the triangulation, and they are
      // treated like hidden ones.
      auto it = visible.find((uint64_t(a) << 32) | b);
      // Numbers start at 1 because the sign carries the visibility and 0 has none. In a square cut
      // into 0, 1, 2 and 0, 2, 3 with all edges shown, the first triangle becomes 1, 2, -3: the
      // edge from 2 to 0 is a cut.
      int corner = static_cast<int>(a + 1);
      polygons[3 * t + c] = it != visible.end() && it->second ? corner : -corner;
    }
  return nv;
}

void KeloHostTest_EntitySetStringAttribute(SUEntityRef entity, const char *dictionary, const char *key,
                                           const char *value) {
  // The cast takes any kind of entity without checking which, so the pointer must be one stored by
  // entityPtr; FaceToEntity and InstanceToEntity give such refs.
  auto *e = static_cast<Entity *>(entity.ptr);
  if (!e || !dictionary || !key || !value) return;
  TypedValue &v = e->dictionary(dictionary).values[key];
  // The type is set along with the value, since the key may already hold a value of the other
  // type.
  v.type = SUTypedValueType_String;
  v.text = value;
}

void KeloHostTest_EntitySetIntAttribute(SUEntityRef entity, const char *dictionary, const char *key, int32_t value) {
  auto *e = static_cast<Entity *>(entity.ptr);
  if (!e || !dictionary || !key) return;
  TypedValue &v = e->dictionary(dictionary).values[key];
  v.type = SUTypedValueType_Int32;
  v.number = value;
  // Clears the text so that no string from an earlier value under this key is left beside the
  // number.
  v.text.clear();
}

SUEntityRef KeloHostTest_FaceToEntity(SUFaceRef face) { return SUEntityRef{asFace(face.ptr) ? face.ptr : nullptr}; }

SUEntityRef KeloHostTest_InstanceToEntity(SUComponentInstanceRef instance) {
  return SUEntityRef{asInstance(instance.ptr) ? instance.ptr : nullptr};
}

// Places a definition in a set of entities and records it on both sides: the entities own the
// instance, the definition only points to it. A null transform means identity.
SUComponentInstanceRef KeloHostTest_EntitiesAddInstance(SUEntitiesRef entities, SUComponentDefinitionRef definition,
                                                        const double *transform) {
  Entities *e = asEntities(entities);
  Definition *d = asDefinition(definition.ptr);
  if (!e || !d) return SUComponentInstanceRef{nullptr};
  auto i = std::make_unique<Instance>();
  i->definition = d;
  i->parent = e;
  i->layer = e->model && !e->model->layers.empty() ? e->model->layers.front().get() : nullptr;
  i->transform = transformOrIdentity(transform);
  // Must come before the move below, which leaves i empty.
  d->instances.push_back(i.get());
  e->instances.push_back(std::move(i));
  return SUComponentInstanceRef{entityPtr(e->instances.back().get())};
}

SUComponentDefinitionRef KeloHostTest_InstanceGetDefinition(SUComponentInstanceRef instance) {
  Instance *i = asInstance(instance.ptr);
  return SUComponentDefinitionRef{i ? entityPtr(i->definition) : nullptr};
}

// Always writes 16 doubles; an unknown instance reads as identity, which cannot be told from a
// real identity.
void KeloHostTest_InstanceGetTransform(SUComponentInstanceRef instance, double transform[16]) {
  Instance *i = asInstance(instance.ptr);
  std::array<double, 16> t = i ? i->transform : identityTransform();
  std::memcpy(transform, t.data(), sizeof(double) * 16);
}

// The parent is the definition whose entities hold the instance, not the one it shows. Entities
// without an owning definition give a null ref.
SUComponentDefinitionRef KeloHostTest_InstanceGetParentDefinition(SUComponentInstanceRef instance) {
  Instance *i = asInstance(instance.ptr);
  return SUComponentDefinitionRef{i && i->parent->ownerDefinition ? entityPtr(i->parent->ownerDefinition) : nullptr};
}

SUModelRef KeloHostTest_EntitiesGetModel(SUEntitiesRef entities) {
  Entities *e = asEntities(entities);
  return SUModelRef{e ? e->model : nullptr};
}

SUModelRef KeloHostTest_DefinitionGetModel(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return SUModelRef{d ? d->entities.model : nullptr};
}

// Counts the placements of this definition in whatever entities they lie, whereas
// EntitiesGetNumInstances counts one set of entities with any definition.
size_t KeloHostTest_DefinitionGetNumInstances(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return d ? d->instances.size() : 0;
}

// The index follows the order in which the instances were added.
SUComponentInstanceRef KeloHostTest_DefinitionGetInstance(SUComponentDefinitionRef definition, size_t index) {
  Definition *d = asDefinition(definition.ptr);
  if (!d || index >= d->instances.size()) return SUComponentInstanceRef{nullptr};
  return SUComponentInstanceRef{entityPtr(d->instances[index])};
}

size_t KeloHostTest_EntitiesGetNumInstances(SUEntitiesRef entities) {
  Entities *e = asEntities(entities);
  return e ? e->instances.size() : 0;
}

SUComponentInstanceRef KeloHostTest_EntitiesGetInstance(SUEntitiesRef entities, size_t index) {
  Entities *e = asEntities(entities);
  if (!e || index >= e->instances.size()) return SUComponentInstanceRef{nullptr};
  return SUComponentInstanceRef{entityPtr(e->instances[index].get())};
}

// The pointer stays owned by the definition and must be copied if it is needed for longer.
const char *KeloHostTest_DefinitionGetName(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return d ? d->name.c_str() : "";
}

bool KeloHostTest_DefinitionIsGroup(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return d && d->group;
}

// Both flags are replaced together, so pass the present value of the one that should stay.
void KeloHostTest_DefinitionSetBehavior(SUComponentDefinitionRef definition, bool has_behavior, bool cuts_opening) {
  if (Definition *d = asDefinition(definition.ptr)) {
    d->hasBehavior = has_behavior;
    d->cutsOpening = cuts_opening;
  }
}

bool KeloHostTest_DefinitionHasBehavior(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return d && d->hasBehavior;
}

bool KeloHostTest_DefinitionCutsOpening(SUComponentDefinitionRef definition) {
  Definition *d = asDefinition(definition.ptr);
  return d && d->cutsOpening;
}

// Replaces the whole path, and a count of 0 empties it. Refs that are not instances are dropped,
// so the stored path can be shorter than count.
void KeloHostTest_ModelSetActivePath(SUModelRef model, const SUComponentInstanceRef *path, size_t count) {
  Model *m = asModel(model);
  if (!m) return;
  m->activePath.clear();
  for (size_t i = 0; i < count; ++i)
    if (Instance *inst = asInstance(path[i].ptr)) m->activePath.push_back(inst);
}

// Returns the full length even when len is smaller or path is null, so the caller can ask for the
// size first.
size_t KeloHostTest_ModelGetActivePath(SUModelRef model, size_t len, SUComponentInstanceRef *path) {
  Model *m = asModel(model);
  if (!m) return 0;
  for (size_t i = 0; path && i < std::min(len, m->activePath.size()); ++i)
    path[i] = SUComponentInstanceRef{entityPtr(m->activePath[i])};
  return m->activePath.size();
}

// Null puts the edit transform back to identity.
void KeloHostTest_ModelSetEditTransform(SUModelRef model, const double transform[16]) {
  if (Model *m = asModel(model)) m->editTransform = transformOrIdentity(transform);
}

void KeloHostTest_ModelGetEditTransform(SUModelRef model, double transform[16]) {
  Model *m = asModel(model);
  std::array<double, 16> t = m ? m->editTransform : identityTransform();
  std::memcpy(transform, t.data(), sizeof(double) * 16);
}

SUTextureRef KeloHostTest_MaterialSetTexture(SUMaterialRef material, size_t width, size_t height, size_t bits_per_pixel,
                                             size_t row_padding, const SUByte *data, double s_scale, double t_scale) {
  Material *m = asMaterial(material.ptr);
  if (!m) return SUTextureRef{nullptr};
  // The former texture is destroyed here, so refs to it must not be used after this call.
  m->texture = std::make_unique<Texture>();
  m->texture->pixels = makePixels(width, height, bits_per_pixel, row_padding, data);
  m->texture->sScale = s_scale;
  m->texture->tScale = t_scale;
  return SUTextureRef{entityPtr(m->texture.get())};
}

// A material without a texture and an unknown material both give a null ref.
SUTextureRef KeloHostTest_MaterialGetTexture(SUMaterialRef material) {
  Material *m = asMaterial(material.ptr);
  return SUTextureRef{m && m->texture ? entityPtr(m->texture.get()) : nullptr};
}

// Images are only ever added, and the model owns them; the ref returned stays good as later ones
// join.
SUImageRef KeloHostTest_ModelAddImage(SUModelRef model, size_t width, size_t height, size_t bits_per_pixel,
                                      size_t row_padding, const SUByte *data) {
  Model *m = asModel(model);
  if (!m) return SUImageRef{nullptr};
  m->images.push_back(std::make_unique<Image>());
  m->images.back()->pixels = makePixels(width, height, bits_per_pixel, row_padding, data);
  return SUImageRef{entityPtr(m->images.back().get())};
}

// Only shortens. Width, height and bits per pixel stay as they were, so the data no longer fills
// the rows they describe; a size equal to or above the present one changes nothing.
void KeloHostTest_TextureTruncateData(SUTextureRef texture, size_t size) {
  Texture *t = asTexture(texture.ptr);
  if (t && size < t->pixels.data.size()) t->pixels.data.resize(size);
}

} // extern "C"
