#include "plugin/mesh_export.h"

#include <cstring>
#include <set>
#include <vector>

#include "plugin/kelocef_handles.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/mesh_value_words.h"
#include "plugin/plugin_renderer.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"
#include "sdk/value.h"

namespace KeloPlugin {

namespace {

// The renderer merges vertices closer than this; the single nearest to 1e-6.
constexpr float kWeldThreshold = 1e-6f;

// The tables of one create_mesh call, unwrapped (each raised "invalid self" otherwise).
struct MeshTables {
  MeshTableSet mesh;
  IntArray *edgeVisibility;
};

// The nine properties of a static mesh in the order they are set, each copied once from
// its table into the renderer's word form. "faceNormals" is the "faces" list itself: one
// normal per vertex, indexed like the vertices.
struct MeshWords {
  std::vector<int32_t> mapChannels, vertices, faces, normals, slots, edgeVisibility, dynamic, weld;

  MeshWords(const MeshTables &t, bool dynamicGeometry) : mapChannels(mapChannelWords(t.mesh)) {
    const MeshTableSet &m = t.mesh;
    appendVectorList(vertices, m.vertices->data(), m.vertices->size());
    appendIntList(faces, m.triangles->data(), m.triangles->size());
    appendVectorList(normals, m.normals->data(), m.normals->size());
    appendIntList(slots, m.slots->data(), m.slots->size());
    appendIntList(edgeVisibility, t.edgeVisibility->data(), t.edgeVisibility->size());
    // The integer form: the renderer takes the flag as 0 or 1.
    appendInt(dynamic, dynamicGeometry ? 1 : 0);
    appendFloat(weld, kWeldThreshold);
  }
};

// Replaces the plugin of that name with a new "GeomStaticMesh" holding the tables. False
// when there is no renderer (nothing was sent); a refused creation or write is not reported.
bool exportMesh(const char *name, const MeshTables &tables, bool dynamicGeometry) {
  const MeshWords words(tables, dynamicGeometry);
  Kelo::KeloRenderer *renderer = createRendererIfMissing();
  if (renderer == nullptr) return false;
  const KeloRendererHandle handle = renderer->getHandle();
  const int64_t existing = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(handle, name);
  if (existing != 0 && existing != -1)
    Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_deletePluginByID)(handle, existing, renderer->autoCommitArg());
  int64_t id = -1;
  if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(handle, name, "GeomStaticMesh", renderer->autoCommitArg(),
                                                        &id) != 0 ||
      id == 0 || id == -1)
    return true;
  const std::pair<const char *, const std::vector<int32_t> *> properties[] = {
      {"vertices", &words.vertices},
      {"faces", &words.faces},
      {"faceNormals", &words.faces},
      {"normals", &words.normals},
      {"map_channels", &words.mapChannels},
      {"face_mtlIDs", &words.slots},
      {"edge_visibility", &words.edgeVisibility},
      {"dynamic_geometry", &words.dynamic},
      {"weld_threshold", &words.weld},
  };
  for (const auto &[property, value] : properties)
    Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_setPropertyBytesValueByID)(handle, id, property, value->data(),
                                                                      renderer->autoCommitArg());
  return true;
}

// The renderer plugins of a class, in the renderer's order, without those that no longer exist.
std::vector<int64_t> existingPluginsOfType(KeloRendererHandle handle, const char *className) {
  int32_t count = 0;
  int64_t *ids = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(handle, className, &count);
  std::vector<int64_t> result;
  for (int32_t i = 0; ids != nullptr && i < count; ++i)
    if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_pluginExistsByID)(handle, ids[i]) != 0) result.push_back(ids[i]);
  Kelo::sdkEntry(Kelo::C_memory_free)(ids);
  return result;
}

std::string rendererPluginName(KeloRendererHandle handle, int64_t id) {
  const char *name = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginName)(handle, id);
  return name != nullptr ? name : "";
}

// The active scene's materials that are the material or reach it through references.
void addSceneMaterials(const std::string &material, std::set<std::string> &used) {
  const KeloCefApi &api = keloCefApi();
  const KeloCefScene scene = KeloCef::ActiveScene().get();
  if (scene == nullptr) return;
  KeloCef::StringListHandle materials;
  api.KeloCef_sceneFindPluginsByType(scene, "material", materials.get());
  const int64_t count = api.KeloCef_stringListSize(materials.get());
  for (int64_t i = 0; i < count; ++i) {
    std::string name;
    {
      const KeloCef::SceneHold hold(scene);
      const KeloCefPlugin plugin =
          api.KeloCef_sceneGetPlugin(scene, api.KeloCef_stringListGetItem(materials.get(), int32_t(i)));
      if (plugin == nullptr) continue;
      name = KeloCef::pluginName(plugin);
    }
    KeloCef::StringListHandle reached;
    api.KeloCef_getPluginChildrenUrls(scene, name.c_str(), reached.get());
    const int64_t n = api.KeloCef_stringListSize(reached.get());
    for (int64_t j = 0; j < n; ++j) {
      const char *item = api.KeloCef_stringListGetItem(reached.get(), int32_t(j));
      if (item != nullptr && material == item) {
        used.insert(name);
        break;
      }
    }
  }
}

} // namespace

bool materialUsed(Kelo::KeloRenderer &renderer, const std::string &material) {
  std::set<std::string> used;
  addSceneMaterials(material, used);
  const KeloRendererHandle handle = renderer.getHandle();
  for (int64_t id : existingPluginsOfType(handle, "MtlSkp2Sided")) {
    const Kelo::Plugin plugin(&renderer, id);
    bool ok = false;
    const std::string front = plugin.getString("front", ok);
    const std::string back = plugin.getString("back", ok);
    if (used.count(front) != 0 && used.count(back) != 0) used.insert(rendererPluginName(handle, id));
  }
  // A multi-material inside another counts only when the renderer lists it first.
  for (int64_t id : existingPluginsOfType(handle, "MtlMulti")) {
    for (const Kelo::Value &item : Kelo::Plugin(&renderer, id).getValueList("mtls_list")) {
      if (item.type() != Kelo::Value::TypePlugin) continue;
      if (used.count(rendererPluginName(handle, item.getPluginId())) != 0) {
        used.insert(rendererPluginName(handle, id));
        break;
      }
    }
  }
  for (int64_t id : existingPluginsOfType(handle, "Node")) {
    int64_t materialId = -1;
    Kelo::sdkEntry(Kelo::Kelo_getPropertyObjectByID)(handle, id, "material", &materialId);
    if (materialId == 0 || materialId == -1 ||
        Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_pluginExistsByID)(handle, materialId) == 0)
      continue;
    if (used.count(rendererPluginName(handle, materialId)) != 0) return true;
  }
  return false;
}

VALUE createMesh(VALUE, VALUE name, VALUE vertices, VALUE triangles, VALUE normals, VALUE uvs1, VALUE uvs2, VALUE slots,
                 VALUE edgeVisibility, VALUE dynamic) {
  // Every argument is checked (and may raise) before anything is made or sent.
  const MeshTables tables{{unwrapVectorTable(vertices), unwrapIntTable(triangles), unwrapVectorTable(normals),
                           unwrapVectorTable(uvs1), unwrapVectorTable(uvs2), unwrapIntTable(slots)},
                          unwrapIntTable(edgeVisibility)};
  VALUE nameText = KeloRuby::textValue(name, false);
  const char *nameBytes = KeloRuby::cText(nameText);
  const bool dynamicGeometry = RTEST(dynamic);
  const VALUE sent = rubyBoundary([&]() -> VALUE {
    try {
      return exportMesh(nameBytes, tables, dynamicGeometry) ? Qtrue : Qfalse;
    } catch (const Kelo::KeloException &) {
      return Qfalse;
    }
  });
  RB_GC_GUARD(nameText);
  if (sent == Qfalse) raiseNoRenderer();
  return Qnil;
}

VALUE isMaterialUsed(VALUE, VALUE name) {
  VALUE text = KeloRuby::textValue(name, false);
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  const char *material = KeloRuby::cText(text);
  const VALUE used = rubyBoundary([&]() -> VALUE {
    try {
      return materialUsed(renderer, material) ? Qtrue : Qfalse;
    } catch (const Kelo::KeloException &) {
      return Qfalse;
    }
  });
  RB_GC_GUARD(text);
  return used;
}

} // namespace KeloPlugin
