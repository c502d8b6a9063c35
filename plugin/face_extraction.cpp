/*
 * Turns the faces of a host entity collection into triangles appended to the mesh record that the
 * accumulator's owner points to. fillTemplate decides whether a collection counts at all, then
 * hands its faces one by one to parseFace, which finds the material slot and reads the
 * triangulation either through the C API or through the host's Ruby objects. Both routes fill the
 * same accumulator buffers, which are resized for each face and overwritten by the next.
 * appendFace runs only after a route has succeeded, so a face that fails halfway leaves no partial
 * geometry in the owner.
 */
#include "plugin/face_extraction.h"

#include <cstring>
#include <string>

#include "plugin/host_handles.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_values.h"
#include "utils/debug_output.h"

namespace KeloPlugin {

size_t PositionHash::operator()(const PositionKey &k) const {
  // -0.0 equals 0.0, so both hash alike.
  auto bits = [](double v) {
    uint64_t b;
    v = v == 0.0 ? 0.0 : v;
    // Copying the bytes reads the double's bit pattern without breaking the aliasing rules, as a
    // pointer cast would.
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  uint64_t h = bits(k.x) * 0x9E3779B97F4A7C15ull;
  // The shifts of the running value make the mix depend on the order of the coordinates, so points
  // that merely swap x and y do not collide as a rule.
  h ^= bits(k.y) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
  h ^= bits(k.z) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

namespace {

bool ok(SUResult r) { return r == SU_ERROR_NONE; }

// The UTF-8 text of a host string.
bool hostText(SUStringRef s, std::string &out) {
  size_t length = 0;
  if (!ok(SUStringGetUTF8Length(s, &length))) return false;
  // One byte more than the text, for the terminating zero. The resize below then cuts the string
  // to the count the host reports.
  out.assign(length + 1, '\0');
  size_t got = 0;
  if (!ok(SUStringGetUTF8(s, out.size(), out.data(), &got))) return false;
  out.resize(got);
  return true;
}

// The "class" value of the info dictionary when it is a string.
bool classValue(SUAttributeDictionaryRef dictionary, std::string &out) {
  SUTypedValueRef value{nullptr};
  HostHandleGuard valueGuard(&value);
  if (!ok(SUTypedValueCreate(&value))) return false;
  SUTypedValueType type = SUTypedValueType_Empty;
  // A missing key and a value of another type both give false, which fillTemplate treats like a
  // collection without a class.
  if (!ok(SUAttributeDictionaryGetValue(dictionary, "class", &value)) || !ok(SUTypedValueGetType(value, &type)) ||
      type != SUTypedValueType_String)
    return false;
  SUStringRef text{nullptr};
  HostHandleGuard textGuard(&text);
  return ok(SUStringCreate(&text)) && ok(SUTypedValueGetString(value, &text)) && hostText(text, out);
}

// The material key of a face side: the material's entity id, or nil.
VALUE materialKey(SUFaceRef face, bool front) {
  SUMaterialRef material{nullptr};
  // The getters' results are not checked: for a side without a material the handle stays null, the
  // ID query below fails, and the key becomes nil.
  if (front)
    SUFaceGetFrontMaterial(face, &material);
  else
    SUFaceGetBackMaterial(face, &material);
  int32_t id = 0;
  if (!ok(SUEntityGetID(SUMaterialToEntity(material), &id))) return Qnil;
  return INT2FIX(id);
}

// True for a face that is hidden itself or lies on an invisible layer. A query that fails counts
// as visible, so the face is kept.
bool skipFace(SUFaceRef face) {
  const SUDrawingElementRef element = SUFaceToDrawingElement(face);
  bool hidden = false;
  if (ok(SUDrawingElementGetHidden(element, &hidden)) && hidden) return true;
  SULayerRef layer{nullptr};
  bool visible = true;
  return ok(SUDrawingElementGetLayer(element, &layer)) && ok(SULayerGetVisibility(layer, &visible)) && !visible;
}

// Sizes the buffers for nv points and nt triangles, with the limit tested before anything is
// allocated. Normals and edge bits are also reset, because the edge pass writes just the entries
// it finds a match for and values of the previous face would otherwise show through.
bool sizeFace(MeshAccumulator &acc, size_t nv, size_t nt) {
  if (nv > kMaxFaceItems || nt > kMaxFaceItems) return false;
  acc.positions.resize(nv);
  acc.normals.assign(nv, SUVector3D{0, 0, 0});
  acc.frontStq.resize(nv);
  acc.backStq.resize(nv);
  acc.corners.resize(3 * nt);
  acc.edgeBits.assign(3 * nt, 0);
  return true;
}

// Rejects a face whose triangles name a point it does not have. It also catches index 0 of the
// Ruby route, which wraps to the largest size_t when 1 is subtracted.
bool cornersInRange(const MeshAccumulator &acc) {
  const size_t nv = acc.positions.size();
  for (size_t c : acc.corners)
    if (c >= nv) return false;
  return true;
}

// The key keeps the direction of the edge: (2, 5) gives 0x200000005 and (5, 2) gives 0x500000002.
// Keys are unique as long as both indices fit in 32 bits.
uint64_t edgeKey(size_t a, size_t b) { return (uint64_t(a) << 32) ^ uint64_t(b); }

// The loops of the face, outer first.
bool faceLoops(MeshAccumulator &acc, SUFaceRef face) {
  acc.loops.clear();
  SULoopRef outer{nullptr};
  size_t inner = 0;
  if (!ok(SUFaceGetOuterLoop(face, &outer)) || !ok(SUFaceGetNumInnerLoops(face, &inner)) || inner > kMaxFaceItems)
    return false;
  // Slot 0 is for the outer loop, so the inner ones are read from slot 1 on.
  acc.loops.resize(inner + 1);
  acc.loops[0] = outer;
  size_t got = 0;
  if (inner > 0 && (!ok(SUFaceGetInnerLoops(face, inner, acc.loops.data() + 1, &got)) || got != inner)) return false;
  return true;
}

// Gives the edge bits and the vertex normals of the C API route from the face's loops.
// Positions and triangle edges are looked up in hash indexes, so the pass stays linear in
// the corner count.
bool edgePass(MeshAccumulator &acc, SUFaceRef face) {
  if (!faceLoops(acc, face)) return false;
  // Small faces (most of them) are searched directly; larger ones through hash indexes.
  const bool indexed = acc.positions.size() > kLinearSearchLimit;
  if (indexed) {
    acc.vertexAt.clear();
    for (size_t j = 0; j < acc.positions.size(); ++j) {
      const SUPoint3D &p = acc.positions[j];
      acc.vertexAt.emplace(PositionKey{p.x, p.y, p.z}, j); // keeps the first
    }
    acc.cornerOfEdge.clear();
    for (size_t i = 0; i < acc.corners.size(); ++i) {
      const size_t t = i / 3, c = i % 3;
      // The edge of corner i runs to the next corner of the same triangle, wrapping at the third:
      // corner 5 has t = 1 and c = 2, so its edge ends at corner 3.
      const size_t a = acc.corners[i], b = acc.corners[3 * t + (c + 1) % 3];
      acc.cornerOfEdge.emplace(edgeKey(a, b), i); // the first triangle, then a-b, b-c, c-a
    }
  }
  // Finds the mesh point at exactly this position, without a tolerance. Both branches give the
  // lowest index among equal points, so the size of the face does not change the result.
  auto find = [&](const SUPoint3D &p, size_t &index) {
    if (!indexed) {
      for (size_t j = 0; j < acc.positions.size(); ++j)
        if (acc.positions[j].x == p.x && acc.positions[j].y == p.y && acc.positions[j].z == p.z) {
          index = j;
          return true;
        }
      return false;
    }
    auto it = acc.vertexAt.find(PositionKey{p.x, p.y, p.z});
    if (it == acc.vertexAt.end()) return false;
    index = it->second;
    return true;
  };
  // Finds the triangle corner whose edge runs from point j to point k. The reverse direction does
  // not match.
  auto cornerOf = [&](size_t j, size_t k, size_t &corner) {
    if (!indexed) {
      for (size_t i = 0; i < acc.corners.size(); ++i)
        if (acc.corners[i] == j && acc.corners[3 * (i / 3) + (i % 3 + 1) % 3] == k) {
          corner = i;
          return true;
        }
      return false;
    }
    auto it = acc.cornerOfEdge.find(edgeKey(j, k));
    if (it == acc.cornerOfEdge.end()) return false;
    corner = it->second;
    return true;
  };
  for (SULoopRef loop : acc.loops) {
    size_t count = 0, got = 0;
    if (!ok(SULoopGetNumVertices(loop, &count)) || count > kMaxFaceItems) return false;
    acc.edgeUses.resize(count);
    if (count > 0 && (!ok(SULoopGetEdgeUses(loop, count, acc.edgeUses.data(), &got)) || got != count)) return false;
    for (SUEdgeUseRef use : acc.edgeUses) {
      SUVertexRef start{nullptr}, end{nullptr};
      SUPoint3D p, q;
      if (!ok(SUEdgeUseGetStartVertex(use, &start)) || !ok(SUEdgeUseGetEndVertex(use, &end)) ||
          !ok(SUVertexGetPosition(start, &p)) || !ok(SUVertexGetPosition(end, &q)))
        return false;
      size_t j = 0, k = 0;
      // A loop vertex that is not among the mesh points is passed over; it does not fail the face.
      if (!find(p, j)) continue;
      SUVector3D normal;
      // Stored before the hidden test, so a hidden edge still gives its start point a normal.
      if (ok(SUEdgeUseGetStartVertexNormal(use, &normal))) acc.normals[j] = normal;
      SUEdgeRef edge{nullptr};
      bool hidden = false;
      if (ok(SUEdgeUseGetEdge(use, &edge)) && ok(SUDrawingElementGetHidden(SUEdgeToDrawingElement(edge), &hidden)) &&
          hidden)
        continue;
      if (!find(q, k)) continue;
      size_t corner = 0;
      // Edges inside the face, made by the triangulation, belong to no loop and so keep the 0 from
      // sizeFace.
      if (cornerOf(j, k, corner)) acc.edgeBits[corner] = 1;
    }
  }
  return true;
}

// The triangulation of the C API route into the accumulator.
bool readThroughCApi(MeshAccumulator &acc, SUFaceRef face) {
  SUUVHelperRef uv{nullptr};
  HostHandleGuard uvGuard(&uv);
  if (!ok(SUFaceGetUVHelper(face, true, true, SUTextureWriterRef{nullptr}, &uv))) return false;
  SUMeshHelperRef mesh{nullptr};
  HostHandleGuard meshGuard(&mesh);
  if (!ok(SUMeshHelperCreateWithUVHelper(&mesh, face, uv))) return false;
  size_t nv = 0, nt = 0, got = 0;
  // The sizes must be known and the buffers resized before the reads below, which write through
  // raw pointers. Once one step fails, the && chain skips the remaining host calls, and a count
  // other than the one asked for is a failure too.
  bool good =
      ok(SUMeshHelperGetNumVertices(mesh, &nv)) && ok(SUMeshHelperGetNumTriangles(mesh, &nt)) && sizeFace(acc, nv, nt);
  good = good && ok(SUMeshHelperGetVertices(mesh, nv, acc.positions.data(), &got)) && got == nv;
  good = good && ok(SUMeshHelperGetFrontSTQCoords(mesh, nv, acc.frontStq.data(), &got)) && got == nv;
  good = good && ok(SUMeshHelperGetBackSTQCoords(mesh, nv, acc.backStq.data(), &got)) && got == nv;
  good = good && ok(SUMeshHelperGetVertexIndices(mesh, 3 * nt, acc.corners.data(), &got)) && got == 3 * nt;
  // The edge pass comes last since it searches the positions and corners read above.
  return good && cornersInRange(acc) && edgePass(acc, face);
}

// The three doubles a host point or vector object holds; false for any other object, whose
// data (if it has any) is laid out in some other way.
bool hostDoubles(VALUE object, SUPoint3D &out) {
  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  if (!RB_TYPE_P(object, T_DATA) || DATA_PTR(object) == nullptr ||
      !(RTEST(rb_obj_is_kind_of(object, host.point)) || RTEST(rb_obj_is_kind_of(object, host.vector))))
    return false;
  const auto *d = static_cast<const double *>(DATA_PTR(object));
  out = SUPoint3D{d[0], d[1], d[2]};
  return true;
}

// The block given to protectRuby returns a VALUE, so the number leaves through the captured
// variable.
int32_t rubyInt(VALUE value) {
  int32_t result = 0;
  protectRuby([&] {
    result = KeloRuby::toInt(value);
    return Qnil;
  });
  return result;
}

// The triangulation of the Ruby route: the host's polygon mesh of the face.
bool readThroughRuby(MeshAccumulator &acc, VALUE rubyFace) {
  const VALUE seven = INT2FIX(7);
  VALUE mesh = protectedCall(rubyFace, "mesh", 1, &seven);
  const int32_t nv = rubyInt(protectedCall(mesh, "count_points"));
  const int32_t nt = rubyInt(protectedCall(mesh, "count_polygons"));
  if (nv < 0 || nt < 0 || !sizeFace(acc, size_t(nv), size_t(nt))) return false;
  for (int32_t k = 1; k <= nv; ++k) {
    // Mesh indices start at 1, the buffers at 0, hence k - 1 below. The second entry is read by
    // uv_at alone, where it selects the front or the back side; the other calls pass a count of 1.
    VALUE args[2] = {INT2FIX(k), Qtrue};
    const VALUE point = protectedCall(mesh, "point_at", 1, args);
    const VALUE normal = protectedCall(mesh, "normal_at", 1, args);
    const VALUE front = protectedCall(mesh, "uv_at", 2, args);
    args[1] = Qfalse;
    const VALUE back = protectedCall(mesh, "uv_at", 2, args);
    if (!RTEST(point) || !RTEST(normal) || !RTEST(front) || !RTEST(back)) return false;
    SUPoint3D n;
    if (!hostDoubles(point, acc.positions[k - 1]) || !hostDoubles(normal, n) ||
        !hostDoubles(front, acc.frontStq[k - 1]) || !hostDoubles(back, acc.backStq[k - 1]))
      return false;
    acc.normals[k - 1] = SUVector3D{n.x, n.y, n.z};
  }
  for (int32_t k = 1; k <= nt; ++k) {
    const VALUE index = INT2FIX(k);
    const VALUE polygon = protectedCall(mesh, "polygon_at", 1, &index);
    if (!RTEST(polygon)) return false;
    for (long c = 0; c < 3; ++c) {
      const VALUE i = LONG2FIX(c);
      const int32_t e = rubyInt(protectedCall(polygon, "[]", 1, &i));
      const size_t corner = 3 * size_t(k - 1) + size_t(c);
      // The sign of a polygon entry carries the edge's visibility and its magnitude the 1-based
      // point. 5 gives point 4 with the edge bit set, -5 gives point 4 with the bit clear.
      // Widening to 64 bits first lets even the smallest int32_t be negated.
      acc.corners[corner] = size_t(e < 0 ? -int64_t(e) : int64_t(e)) - 1;
      acc.edgeBits[corner] = e >= 1;
    }
  }
  // Keeps the mesh reachable for the garbage collector until the last call on it is done.
  RB_GC_GUARD(mesh);
  return cornersInRange(acc);
}

// The matrix is stored by columns: m[0] to m[2] is where the x axis goes, and m[9] to m[11] is the
// translation. Normals are directions, so they are passed with translate false. A null transform
// leaves the point as it is.
Float3 transformed(const Float3 &p, const MeshTransform *t, bool translate) {
  if (t == nullptr) return p;
  const float *m = t->m;
  Float3 r{m[0] * p.x, m[1] * p.x, m[2] * p.x};
  r.x += m[3] * p.y;
  r.y += m[4] * p.y;
  r.z += m[5] * p.y;
  r.x += m[6] * p.z;
  r.y += m[7] * p.z;
  r.z += m[8] * p.z;
  if (translate) {
    r.x += m[9];
    r.y += m[10];
    r.z += m[11];
  }
  return r;
}

Float3 narrow(double x, double y, double z) { return Float3{float(x), float(y), float(z)}; }

// Divides the homogeneous coordinates by their third one: (2, 1, 2) becomes (1, 0.5). The third
// component of the result is free then, and tells whether this side has a material of its own.
Float3 uv(const SUPoint3D &stq, bool ownMaterial) {
  const double inverse = 1.0 / stq.z;
  return Float3{float(stq.x * inverse), float(stq.y * inverse), ownMaterial ? 1.0f : 0.0f};
}

// Appends the face in the accumulator to the owner.
void appendFace(MeshAccumulator &acc, int32_t slot, bool frontOwn, bool backOwn, const MeshTransform *transform) {
  MeshTemplateRecord &owner = *acc.owner;
  // Taken before any point is appended, since it shifts this face's corners into the owner's
  // numbering: with 4 points already there, corner 2 becomes 6.
  const size_t offset = owner.points->size();
  const size_t nv = acc.positions.size();
  for (size_t i = 0; i < nv; ++i) {
    const SUPoint3D &p = acc.positions[i];
    const SUVector3D &n = acc.normals[i];
    owner.points->append(transformed(narrow(p.x, p.y, p.z), transform, true));
    owner.normals->append(transformed(narrow(n.x, n.y, n.z), transform, false));
    owner.frontUvs->append(uv(acc.frontStq[i], frontOwn));
    owner.backUvs->append(uv(acc.backStq[i], backOwn));
  }
  // Edge bits are packed 30 to a word and numbered by corner across the whole mesh, so this count
  // must be taken before the face's corners are appended. With f = 27, corner c = 3 gives g = 30
  // and starts word 1, and c = 4 sets bit 1 of it.
  const size_t f = owner.faces->size();
  for (size_t c = 0; c < acc.corners.size(); ++c) {
    const size_t g = f + c;
    if (g % 30 == 0) owner.edgeVisibility->append(0);
    if (acc.edgeBits[c]) (*owner.edgeVisibility)[g / 30] |= int32_t(1u << (g % 30));
  }
  for (size_t corner : acc.corners) owner.faces->append(static_cast<int32_t>(offset + corner));
  for (size_t t = 0; t < acc.corners.size() / 3; ++t) owner.materialIds->append(slot);
}

} // namespace

// Looks a dictionary up by name and writes *found only on a match. One string handle is reused for
// the names, and the loop covers as many dictionaries as the host returned.
bool findAttributeDictionary(SUEntityRef entity, const char *name, SUAttributeDictionaryRef *found) {
  size_t count = 0;
  if (!ok(SUEntityGetNumAttributeDictionaries(entity, &count)) || count == 0 || count > kMaxFaceItems) return false;
  std::vector<SUAttributeDictionaryRef> dictionaries(count);
  if (!ok(SUEntityGetAttributeDictionaries(entity, count, dictionaries.data(), &count))) return false;
  SUStringRef text{nullptr};
  HostHandleGuard textGuard(&text);
  if (!ok(SUStringCreate(&text))) return false;
  std::string dictionaryName;
  for (size_t i = 0; i < count; ++i) {
    if (ok(SUAttributeDictionaryGetName(dictionaries[i], &text)) && hostText(text, dictionaryName) &&
        dictionaryName == name) {
      *found = dictionaries[i];
      return true;
    }
  }
  return false;
}

// The slot stands for the pair of front and back keys and is fetched before the geometry is read.
// A nil rubyFace selects the C API route.
void parseFace(MeshAccumulator &acc, SUFaceRef face, VALUE rubyFace, const MeshTransform *transform) {
  if (skipFace(face)) return;
  const VALUE frontKey = materialKey(face, true);
  const VALUE backKey = materialKey(face, false);
  const int32_t slot = acc.owner->materialTable->fetch(frontKey, backKey);
  const bool read = NIL_P(rubyFace) ? readThroughCApi(acc, face) : readThroughRuby(acc, rubyFace);
  if (read) appendFace(acc, slot, !NIL_P(frontKey), !NIL_P(backKey), transform);
}

void fillTemplate(MeshAccumulator &acc, SUEntitiesRef entities, VALUE rubyEntities,
                  const SUAttributeDictionaryRef *infoDictionary, const MeshTransform *transform) {
  size_t n = 0;
  if (!ok(SUEntitiesGetNumFaces(entities, &n)) || n == 0) return;
  if (n > kMaxFaceItems) {
    // Left out, but never silently: a template this large is not made.
    KUtils::debugPrintf("parse_model: a collection of %zu faces is more than the %zu of one mesh; it is left out\r\n",
                        n, kMaxFaceItems);
    return;
  }
  // A collection without a readable class goes on as ordinary geometry; of those with one, the
  // three kinds named here pass.
  if (infoDictionary != nullptr) {
    std::string kind;
    if (classValue(*infoDictionary, kind) && kind != "LightMesh" && kind != "KeloClipper" && kind != "GeomHair")
      return; // geometry the renderer gets another way
  }
  MeshTemplateRecord &owner = *acc.owner;
  // Room for one triangle per face, the least a face can have: 10 faces reserve 30 entries.
  owner.faces->reserve(3 * n);
  owner.points->reserve(3 * n);
  owner.normals->reserve(3 * n);

  if (NIL_P(rubyEntities)) {
    acc.faces.resize(n);
    size_t got = 0;
    if (!ok(SUEntitiesGetFaces(entities, n, acc.faces.data(), &got)) || got != n) return;
    for (size_t i = 0; i < n; ++i) parseFace(acc, acc.faces[i], Qnil, transform);
    return;
  }

  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  // The exact class is required; an instance of a subclass is turned away as well.
  if (rb_obj_class(rubyEntities) != host.entities) return;
  const VALUE faceClass = host.face;
  const VALUE found = protectedCall(rubyEntities, "grep", 1, &faceClass);
  VALUE list = protectedCall(found, "to_a");
  // The Ruby list must agree with the C API's face count, or nothing is taken from the collection.
  if (!RB_TYPE_P(list, T_ARRAY) || size_t(RARRAY_LEN(list)) != n) return;
  for (long i = 0; i < RARRAY_LEN(list); ++i) {
    const VALUE rubyFace = RARRAY_AREF(list, i);
    // The class is checked before the object's data pointer is used as a face handle. An entry
    // that fails ends the loop, while the faces before it stay in the mesh.
    if (rb_obj_class(rubyFace) != host.face || DATA_PTR(rubyFace) == nullptr) break;
    parseFace(acc, SUFaceRef{DATA_PTR(rubyFace)}, rubyFace, transform);
  }
  // The loop works with raw handles taken from the list's objects, so the list must stay reachable
  // until it ends.
  RB_GC_GUARD(list);
}

} // namespace KeloPlugin
