#include "plugin/klmesh_file_class.h"

#include <cstdint>
#include <cstring>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/kelocef_handles.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/mesh_value_words.h"
#include "plugin/plugin_renderer.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_records.h"
#include "plugin/ruby_values.h"
#include "plugin/value_encoding.h"
#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/proxy_mesh_data.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

// A proxy's material slots become indices of the Array that make_default_multi_material
// returns; slots outside this range are refused rather than allocating a huge Array.
constexpr int32_t kMaxMaterialSlot = 65535;
// Triangles the renderer keeps in a proxy's preview.
constexpr int32_t kPreviewFaces = 1000;

// Each object has a private renderer of its own, which goes with it: a script that makes
// mesh files in a loop must not leave one renderer behind per file. A renderer deleted when
// the renderer library is gone (collection at the end of the process) releases nothing.
struct MeshFileHolder {
  Kelo::KeloRenderer *renderer = nullptr;
  ~MeshFileHolder() { delete renderer; }
};

const rb_data_type_t meshFileType = recordType<MeshFileHolder>("Kelo::KLMeshFile");

Kelo::KeloRenderer *makePrivateRenderer() {
  try {
    Kelo::RendererOptions options = makeRendererOptions(0, kPrivateRendererFlags);
    return new Kelo::KeloRenderer(options);
  } catch (const Kelo::KeloException &) {
  } catch (...) {
  }
  return nullptr;
}

VALUE allocateMeshFile(VALUE klass) {
  auto *holder = new MeshFileHolder;
  const VALUE self = TypedData_Wrap_Struct(klass, &meshFileType, holder);
  holder->renderer = makePrivateRenderer();
  return self;
}

MeshFileHolder &holderOf(VALUE self) { return *recordOf<MeshFileHolder>(self, &meshFileType); }

// Runs the C++ part of a method: C++ objects end inside it, library errors (the library
// gone) read as "nothing done", and Ruby errors raised inside pass on afterwards.
template <class F> VALUE boundary(F &&body) {
  return rubyBoundary([&]() -> VALUE {
    try {
      return body();
    } catch (const Kelo::KeloException &) {
      return Qnil;
    }
  });
}

// The last plugin of the class that the library lists; -1 when there is none.
int64_t lastPluginOfType(KeloRendererHandle handle, const char *className) {
  int32_t count = 0;
  int64_t *ids = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(handle, className, &count);
  const int64_t last = ids != nullptr && count > 0 ? ids[count - 1] : -1;
  Kelo::sdkEntry(Kelo::C_memory_free)(ids);
  return last;
}

// The file of the last loaded proxy; false when nothing was loaded.
bool loadedFile(Kelo::KeloRenderer &renderer, std::string &path) {
  const int64_t id = lastPluginOfType(renderer.getHandle(), "GeomMeshFile");
  if (id == -1) return false;
  bool ok = false;
  path = Kelo::Plugin(&renderer, id).getString("file", ok);
  return true;
}

// add_mesh's transformation: nil or false is none; otherwise an Array of 16 numbers read
// as four columns, of which the fourth row (elements 3, 7, 11, 15) is not used.
bool readTransformation(VALUE value, Kelo::Matrix &matrix, Kelo::Vector &offset) {
  if (NIL_P(value) || value == Qfalse) return false;
  if (!RB_TYPE_P(value, T_ARRAY) || RARRAY_LEN(value) != 16)
    rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- parameter 'transformation' is not an Array of 16 numbers");
  float m[16] = {};
  for (int i = 0; i < 16; ++i)
    if (i % 4 != 3) m[i] = static_cast<float>(NUM2DBL(rb_ary_entry(value, i)));
  for (int c = 0; c < 3; ++c) matrix.v[c] = Kelo::Vector{m[4 * c], m[4 * c + 1], m[4 * c + 2]};
  offset = Kelo::Vector{m[12], m[13], m[14]};
  return true;
}

// The winding pass reads the vertex and the normal of every corner, and the renderer reads
// the tables by the triangle count: such input must point inside the tables before it
// reaches either. An empty slot table means no slots.
void checkMeshTables(const MeshTableSet &t) {
  const IntArray &triangles = *t.triangles;
  const size_t vertices = t.vertices->size();
  if (triangles.size() % 3 != 0)
    rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- %zu triangle indices are not three per triangle",
             triangles.size());
  for (size_t i = 0; i < triangles.size(); ++i)
    if (triangles[i] < 0 || static_cast<size_t>(triangles[i]) >= vertices)
      rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- triangle index %d at %zu is outside the %zu vertices",
               int(triangles[i]), i, vertices);
  if (t.normals->size() < vertices)
    rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- %zu normals for %zu vertices", t.normals->size(), vertices);
  for (const VectorArray *uvs : {t.uvs1, t.uvs2})
    if (uvs->size() < vertices)
      rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- %zu UVWs for %zu vertices", uvs->size(), vertices);
  if (!t.slots->empty() && t.slots->size() < triangles.size() / 3)
    rb_raise(rb_eArgError, "[KLMeshFile::addMesh] -- %zu material slots for %zu triangles", t.slots->size(),
             triangles.size() / 3);
}

Float3 toFloat3(const Kelo::Vector &v) { return Float3{v.x, v.y, v.z}; }

Kelo::Vector toVector(const Float3 &v) { return Kelo::Vector{v.x, v.y, v.z}; }

struct MeshArguments {
  const char *name;
  MeshTableSet tables;
  bool transformed;
  Kelo::Matrix matrix;
  Kelo::Vector offset;
};

void addMesh(Kelo::KeloRenderer &renderer, const MeshArguments &a) {
  const MeshTableSet &t = a.tables;
  std::vector<Float3> vertices(t.vertices->data(), t.vertices->data() + t.vertices->size());
  std::vector<int32_t> faces(t.triangles->data(), t.triangles->data() + t.triangles->size());
  std::vector<Float3> normals(t.normals->data(), t.normals->data() + t.normals->size());
  // Both channels keep the caller's triangle order.
  const std::vector<int32_t> mapChannels = mapChannelWords(t);
  if (a.transformed) {
    // Vertices are moved, normals turned (not renormalised), in single precision.
    for (Float3 &p : vertices) {
      const Kelo::Vector q = multiplyMatrixVector(a.matrix, toVector(p));
      p = Float3{q.x + a.offset.x, q.y + a.offset.y, q.z + a.offset.z};
    }
    for (Float3 &n : normals) n = toFloat3(multiplyMatrixVector(a.matrix, toVector(n)));
  }
  // A triangle whose corner normals face against its corner order is turned over.
  for (size_t t = 0; t + 2 < faces.size(); t += 3) {
    const Float3 &pa = vertices[size_t(faces[t])], &pb = vertices[size_t(faces[t + 1])],
                 &pc = vertices[size_t(faces[t + 2])];
    const Float3 &na = normals[size_t(faces[t])], &nb = normals[size_t(faces[t + 1])],
                 &nc = normals[size_t(faces[t + 2])];
    const float ux = pb.x - pa.x, uy = pb.y - pa.y, uz = pb.z - pa.z;
    const float vx = pc.x - pa.x, vy = pc.y - pa.y, vz = pc.z - pa.z;
    const float cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    const float nx = na.x + nb.x + nc.x, ny = na.y + nb.y + nc.y, nz = na.z + nb.z + nc.z;
    if (nx * cx + ny * cy + nz * cz < 0.0f) std::swap(faces[t + 1], faces[t + 2]);
  }
  const KeloRendererHandle handle = renderer.getHandle();
  int64_t id = -1;
  if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(handle, a.name, "GeomStaticMesh", renderer.autoCommitArg(),
                                                        &id) != 0 ||
      id == 0 || id == -1)
    return;
  const AddressValue vertexWords = vectorListAt(vertices.data(), vertices.size());
  const AddressValue faceWords = intListAt(faces.data(), faces.size());
  const AddressValue normalWords = vectorListAt(normals.data(), normals.size());
  const AddressValue slotWords = intListAt(t.slots->data(), t.slots->size());
  const std::pair<const char *, const int32_t *> properties[] = {
      {"vertices", vertexWords.data()}, {"faces", faceWords.data()},       {"faceNormals", faceWords.data()},
      {"normals", normalWords.data()},  {"face_mtlIDs", slotWords.data()}, {"map_channels", mapChannels.data()},
  };
  for (const auto &[property, words] : properties)
    if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_setPropertyBytesValueByID)(handle, id, property, words,
                                                                          renderer.autoCommitArg()) != 0)
      break;
}

VALUE meshFileInitialize(VALUE) { return Qnil; }

VALUE meshFileAddMesh(VALUE self, VALUE name, VALUE vertices, VALUE triangles, VALUE normals, VALUE uvs1, VALUE uvs2,
                      VALUE slots, VALUE transformation) {
  MeshFileHolder &holder = holderOf(self);
  MeshArguments a{nullptr,
                  {unwrapVectorTable(vertices), unwrapIntTable(triangles), unwrapVectorTable(normals),
                   unwrapVectorTable(uvs1), unwrapVectorTable(uvs2), unwrapIntTable(slots)},
                  false,
                  {},
                  {}};
  VALUE nameText = KeloRuby::textValue(name, false);
  // The numbers' to_f may run a script that changes the name or the tables: the name's
  // bytes are taken and the tables checked only once every conversion is done.
  a.transformed = readTransformation(transformation, a.matrix, a.offset);
  a.name = KeloRuby::cText(nameText);
  checkMeshTables(a.tables);
  if (holder.renderer == nullptr) return Qnil;
  boundary([&]() -> VALUE {
    addMesh(*holder.renderer, a);
    return Qnil;
  });
  RB_GC_GUARD(nameText);
  return Qnil;
}

VALUE meshFileSave(VALUE self, VALUE path) {
  MeshFileHolder &holder = holderOf(self);
  VALUE pathText = KeloRuby::textValue(path, false);
  const char *pathBytes = KeloRuby::cText(pathText);
  if (holder.renderer == nullptr) return Qnil;
  const VALUE written = boundary([&]() -> VALUE {
    Kelo::KeloRenderer &renderer = *holder.renderer;
    const KeloRendererHandle handle = renderer.getHandle();
    int32_t count = 0;
    int64_t *ids = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(handle, "GeomStaticMesh", &count);
    std::vector<Kelo::Plugin> meshes;
    for (int32_t i = 0; ids != nullptr && i < count; ++i)
      meshes.push_back(Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_pluginExistsByID)(handle, ids[i]) != 0
                           ? Kelo::Plugin(&renderer, ids[i])
                           : Kelo::Plugin());
    Kelo::sdkEntry(Kelo::C_memory_free)(ids);
    if (meshes.empty()) return Qfalse;
    // The proxy-creation record: the file name and the preview's size, nothing else.
    KeloSDKProxyCreateParams parameters{};
    parameters.fileName = pathBytes;
    parameters.previewFaces = kPreviewFaces;
    return renderer.createProxyFile(meshes, nullptr, &parameters) ? Qtrue : Qfalse;
  });
  RB_GC_GUARD(pathText);
  return NIL_P(written) ? Qfalse : written;
}

VALUE meshFileLoad(VALUE self, VALUE path) {
  MeshFileHolder &holder = holderOf(self);
  VALUE pathText = KeloRuby::textValue(path, false);
  const char *pathBytes = KeloRuby::cText(pathText);
  if (holder.renderer == nullptr) return Qnil;
  const VALUE loaded = boundary([&]() -> VALUE {
    Kelo::KeloRenderer &renderer = *holder.renderer;
    int64_t id = -1;
    if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(renderer.getHandle(), nullptr, "GeomMeshFile",
                                                          renderer.autoCommitArg(), &id) != 0 ||
        id == 0 || id == -1)
      return Qfalse;
    const AddressValue file = textAt(pathBytes);
    Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_setPropertyBytesValueByID)(renderer.getHandle(), id, "file", file.data(),
                                                                      renderer.autoCommitArg());
    return Qtrue;
  });
  RB_GC_GUARD(pathText);
  return NIL_P(loaded) ? Qfalse : loaded;
}

// The preview of the last loaded proxy as host geometry: one point per vertex, one polygon
// per triangle, into the entities through fill_from_mesh.
VALUE meshFileAddPreview(VALUE self, VALUE entities) {
  MeshFileHolder &holder = holderOf(self);
  if (!RTEST(rb_obj_is_kind_of(entities, KeloRuby::hostClasses().entities)))
    rb_raise(rb_eArgError,
             "[KLMeshFile::addPreviewMeshToEntitiesObject] -- parameter 'entities' is not a Sketchup::Entities "
             "object");
  if (holder.renderer == nullptr) return Qnil;
  return boundary([&]() -> VALUE {
    Kelo::KeloRenderer &renderer = *holder.renderer;
    std::string path;
    if (!loadedFile(renderer, path)) return Qnil;
    float *libraryVertices = nullptr;
    int32_t *libraryFaces = nullptr;
    int32_t vertexCount = 0, faceCount = 0;
    const int32_t read = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_readProxyPreview)(
        renderer.getHandle(), path.c_str(), &libraryVertices, &vertexCount, &libraryFaces, &faceCount);
    std::vector<float> vertices;
    std::vector<int32_t> faces;
    if (read != 0 && vertexCount >= 0 && faceCount >= 0 && libraryVertices != nullptr && libraryFaces != nullptr) {
      vertices.assign(libraryVertices, libraryVertices + 3 * size_t(vertexCount));
      faces.assign(libraryFaces, libraryFaces + 3 * size_t(faceCount));
    }
    Kelo::sdkEntry(Kelo::C_memory_free)(libraryVertices);
    Kelo::sdkEntry(Kelo::C_memory_free)(libraryFaces);
    if (read == 0) return Qnil;
    for (int32_t corner : faces)
      if (corner < 0 || corner >= vertexCount) return Qnil;
    // The Ruby side in one protected run: its lambda owns no C++ object, and a raise
    // inside comes out after the vectors above are gone.
    return protectRuby([&]() -> VALUE {
      const VALUE mesh =
          rb_funcall(rb_path2class("Geom::PolygonMesh"), rb_intern("new"), 2, INT2NUM(vertexCount), INT2NUM(faceCount));
      if (!RTEST(mesh)) return Qnil;
      // The point indices live in a Ruby Array, where the collector sees them.
      VALUE points = rb_ary_new_capa(vertexCount);
      for (int32_t v = 0; v < vertexCount; ++v) {
        const Kelo::Vector p{vertices[3 * v], vertices[3 * v + 1], vertices[3 * v + 2]};
        rb_ary_push(points, rb_funcall(mesh, rb_intern("add_point"), 1, vectorToArray(p)));
      }
      for (size_t t = 0; t + 2 < faces.size(); t += 3)
        rb_funcall(mesh, rb_intern("add_polygon"), 3, rb_ary_entry(points, faces[t]),
                   rb_ary_entry(points, faces[t + 1]), rb_ary_entry(points, faces[t + 2]));
      rb_funcall(entities, rb_intern("fill_from_mesh"), 1, mesh);
      RB_GC_GUARD(points);
      return Qtrue;
    });
  });
}

// "Color(r, g, b)", each component as a default-formatted stream writes a float.
std::string colorText(const Kelo::Color &color) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << "Color(" << color.r << ", " << color.g << ", " << color.b << ")";
  return text.str();
}

// What make_default_multi_material found when it could not go on.
const VALUE kNoBrdf = Qundef;

VALUE makeDefaultMultiMaterial(Kelo::KeloRenderer &renderer, const char *name) {
  std::string path;
  if (!loadedFile(renderer, path)) return Qnil;
  Kelo::ProxyMeshData data(64);
  if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_readProxyFullPrepare)(renderer.getHandle(), path.c_str(), &data.record) ==
          0 ||
      !data.allocateBuffers() ||
      Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_readProxyFullFinalize)(renderer.getHandle(), &data.record) == 0)
    return Qnil;
  const std::vector<uint8_t> &idBytes = data.buffers[KELO_SDK_PROXY_MATERIAL_IDS];
  std::vector<int32_t> ids(idBytes.size() / sizeof(int32_t));
  if (!ids.empty()) std::memcpy(ids.data(), idBytes.data(), ids.size() * sizeof(int32_t));
  for (int32_t id : ids)
    if (id < 0 || id > kMaxMaterialSlot) return Qnil;

  const KeloCefApi &api = keloCefApi();
  const KeloCefScene scene = KeloCef::ActiveScene().get();
  if (scene == nullptr) return Qnil;
  // Other Ruby threads run while the hold waits for the scene: the name is ours first.
  const std::string wantedMulti = name;
  // The plugins are made and set under the scene's lock (their handles are the library's
  // records, which the interface application may delete once it is free); the events
  // and the Ruby objects come after.
  std::string multiName;
  std::map<int32_t, std::string> subMaterials;
  std::vector<std::string> updated;
  bool complete = true;
  VALUE failure = Qfalse; // what the result is when a step fails
  {
    const KeloCef::SceneHold hold(scene);
    const KeloCefPlugin multi = api.KeloCef_sceneNewPlugin(scene, wantedMulti.c_str(), "MtlMulti", false);
    if (multi == nullptr) return Qnil;
    multiName = KeloCef::pluginName(multi);
    for (int32_t id : ids) {
      if (subMaterials.count(id) != 0) continue;
      const std::string wanted = multiName + " sub-material " + std::to_string(static_cast<uint32_t>(id));
      const KeloCefPlugin sub = api.KeloCef_sceneNewPlugin(scene, wanted.c_str(), "MtlZELTRA", false);
      if (sub == nullptr) {
        complete = false;
        break;
      }
      const std::string subName = KeloCef::pluginName(sub);
      subMaterials[id] = subName;
      const KeloCefPlugin brdf = api.KeloCef_sceneGetPlugin(scene, (subName + "/KeloBRDF").c_str());
      if (brdf == nullptr) {
        complete = false;
        failure = kNoBrdf;
        break;
      }
      api.KeloCef_pluginSetUserData(scene, brdf, "diffuse_color", colorText(randomColor()).c_str());
      updated.push_back(subName);
    }
    if (complete) {
      std::string idList = "List(", nameList = "List(";
      for (const auto &[id, subName] : subMaterials) {
        if (idList.size() > 5) {
          idList += ",";
          nameList += ",";
        }
        idList += std::to_string(id);
        nameList += subName;
      }
      idList += ")";
      nameList += ")";
      api.KeloCef_pluginSetParam(scene, multi, "ids_list", idList.c_str());
      api.KeloCef_pluginSetParam(scene, multi, "mtls_list", nameList.c_str());
    }
  }
  for (const std::string &subName : updated) api.KeloCef_handlerCall1("pluginUpdated", subName.c_str());
  if (!complete) return failure;
  // Each sub-material at the index of its slot, then the multi-material at index n (where
  // it replaces the sub-material of slot n, if there is one).
  const VALUE result = protectRuby([&]() -> VALUE {
    const long n = static_cast<long>(subMaterials.size());
    const VALUE array = rb_ary_new_capa(n + 1);
    for (const auto &[id, subName] : subMaterials) rb_ary_store(array, id, KeloRuby::utf8String(subName));
    rb_ary_store(array, n, KeloRuby::utf8String(multiName));
    return array;
  });
  api.KeloCef_handlerCall1("pluginUpdated", multiName.c_str());
  api.KeloCef_refreshUI();
  return result;
}

VALUE meshFileMakeDefaultMultiMaterial(VALUE self, VALUE name) {
  MeshFileHolder &holder = holderOf(self);
  VALUE nameText = KeloRuby::textValue(name, false);
  const char *nameBytes = KeloRuby::cText(nameText);
  if (holder.renderer == nullptr) return Qnil;
  const VALUE result = boundary([&]() -> VALUE { return makeDefaultMultiMaterial(*holder.renderer, nameBytes); });
  RB_GC_GUARD(nameText);
  if (result == kNoBrdf) rb_raise(rb_eStandardError, "[makeDefaultMultiMaterial] -- could not find brdf");
  return result;
}

} // namespace

VALUE defineKLMeshFileClass(VALUE under, const char *name) {
  const VALUE klass = rb_define_class_under(under, name, rb_cObject);
  rb_define_alloc_func(klass, guarded<allocateMeshFile>);
  rb_define_method(klass, "initialize", RUBY_METHOD_FUNC(guarded<meshFileInitialize>), 0);
  rb_define_method(klass, "add_mesh", RUBY_METHOD_FUNC(guarded<meshFileAddMesh>), 8);
  rb_define_method(klass, "save", RUBY_METHOD_FUNC(guarded<meshFileSave>), 1);
  rb_define_method(klass, "load", RUBY_METHOD_FUNC(guarded<meshFileLoad>), 1);
  rb_define_method(klass, "add_preview_to_entities", RUBY_METHOD_FUNC(guarded<meshFileAddPreview>), 1);
  rb_define_method(klass, "make_default_multi_material", RUBY_METHOD_FUNC(guarded<meshFileMakeDefaultMultiMaterial>),
                   1);
  return klass;
}

} // namespace KeloPlugin
