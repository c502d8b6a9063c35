/*
 * Builds the fixed square scene for texture previews and adjusts a renderer's plugins around the
 * exported asset, keeping no state besides the renderer itself. The names found after a swatch or
 * the square is set up form the base set, and before the next export whatever is not in that set
 * is deleted. After the export, file paths are resolved first, then mapping channels are reset,
 * and for a material the nodes left without one receive the asset. That last step needs the asset
 * to be in the renderer already, since it is looked up by name.
 */
#include "kelocef/kelocefapi/preview_renderer_content.h"

#include <cmath>
#include <utility>

#include "kelocef/kelocefapi/scene.h"
#include "sdk/kelo_renderer.h"
#include "sdk/property_definition.h"
#include "sdk/sdk_library.h"
#include "sdk/value.h"

namespace KeloCef {

namespace {

using Kelo::sdkEntry;

// The view angle below is derived from these two, so either can change and the square still fits:
// atan(5 / 20) is about 0.245, which makes the whole angle about 0.49 radians, or 28 degrees.
const float kSquareHalfSize = 5.0f;
const float kCameraDistance = 20.0f;

// The identity matrix keeps axes and scale as they are, so only the offset moves the plugin.
Kelo::Transform translation(float x, float y, float z) {
  Kelo::Transform t;
  t.m.v[0] = {1, 0, 0};
  t.m.v[1] = {0, 1, 0};
  t.m.v[2] = {0, 0, 1};
  t.offset = {x, y, z};
  return t;
}

// A plugin of the built scene with its values; one that the renderer refuses is left
// out together with its values.
Kelo::Plugin makePlugin(Kelo::KeloRenderer &renderer, const char *className, const char *name,
                        const std::vector<std::pair<const char *, Kelo::Value>> &values) {
  Kelo::Plugin plugin = renderer.newPlugin(className, name);
  if (!plugin.isValid()) return plugin;
  for (const auto &[property, value] : values) plugin.setValue(property, value);
  return plugin;
}

// A null name becomes empty text, because a std::string must not be built from a null pointer.
std::string pluginName(Kelo::KeloRenderer &renderer, int64_t id) {
  const char *name = sdkEntry(Kelo::Kelo_KeloRenderer_getPluginName)(renderer.getHandle(), id);
  return name != nullptr ? name : "";
}

} // namespace

// Returns a copy of the ids as they are at the time of the call, so callers may delete or create
// plugins while they loop over it.
std::vector<int64_t> rendererPluginIds(Kelo::KeloRenderer &renderer, const char *className) {
  int32_t count = 0;
  int64_t *ids = sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(renderer.getHandle(), className, &count);
  std::vector<int64_t> result;
  if (ids != nullptr && count > 0) result.assign(ids, ids + count);
  // Tested apart from the count, so that an array returned with a count of zero is released too.
  if (ids != nullptr) sdkEntry(Kelo::C_memory_free)(ids);
  return result;
}

// Names rather than ids are kept because recreatePlugin makes a node anew under its old name, and
// the base set still has to recognise it.
std::set<std::string> rendererPluginNames(Kelo::KeloRenderer &renderer) {
  std::set<std::string> names;
  for (int64_t id : rendererPluginIds(renderer)) names.insert(pluginName(renderer, id));
  return names;
}

// With an empty set every plugin is deleted.
void deletePluginsNotNamed(Kelo::KeloRenderer &renderer, const std::set<std::string> &keep) {
  for (int64_t id : rendererPluginIds(renderer))
    if (!keep.count(pluginName(renderer, id)))
      sdkEntry(Kelo::Kelo_KeloRenderer_deletePluginByID)(renderer.getHandle(), id, renderer.autoCommitArg());
}

std::vector<std::string> classPropertyNames(Kelo::KeloRenderer &renderer, const std::string &className) {
  std::vector<std::string> names;
  KeloTextVectorHandle vector =
      sdkEntry(Kelo::Kelo_KeloRenderer_getClassPropertyNames)(renderer.getHandle(), className.c_str());
  if (vector == nullptr) return names;
  const int32_t size = sdkEntry(Kelo::getVectorSize)(vector);
  for (int32_t i = 0; i < size; ++i) {
    const char *name = sdkEntry(Kelo::getVectorElement)(vector, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  // The names have been copied into strings by now, so the result does not depend on the vector.
  sdkEntry(Kelo::releaseVector)(vector);
  return names;
}

// Corners 0 to 3 run counterclockwise from (-h, -h) in the plane z = 0, and the triangles 0-1-3
// and 1-2-3 share the diagonal 1-3. Both keep that winding, so they face +z, where the view
// stands. With h = 5 the square has an edge of 10.
void setSquareMesh(const Kelo::Plugin &mesh, float h) {
  if (!mesh.isValid()) return;
  const float vertices[12] = {-h, -h, 0, h, -h, 0, h, h, 0, -h, h, 0};
  const int32_t faces[6] = {0, 1, 3, 1, 2, 3};
  Kelo::KeloRenderer &renderer = *mesh.renderer;
  auto setRaw = sdkEntry(Kelo::Kelo_KeloRenderer_setPropertyBytesValueRawByID);
  // Sizes are in bytes, 48 for the vertices and 24 for the faces; sizeof gives them only while
  // both are true arrays and not pointers.
  setRaw(renderer.getHandle(), mesh.id, "vertices", vertices, sizeof vertices, renderer.autoCommitArg());
  setRaw(renderer.getHandle(), mesh.id, "faces", faces, sizeof faces, renderer.autoCommitArg());
  std::vector<Kelo::Value> channels;
  // The texture coordinates follow the order of the corners, so the same face indices serve both:
  // corner 0 gets (0, 0), corner 2 gets (1, 1), and the picture covers the square once.
  Kelo::appendMapChannel(channels, {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, std::vector<int32_t>(faces, faces + 6),
                         0);
  mesh.setValue("map_channels", Kelo::Value(std::move(channels)));
}

void buildTexturePreviewScene(Kelo::KeloRenderer &renderer) {
  using V = Kelo::Value;
  makePlugin(renderer, "RenderView", "/RenderView",
             {{"transform", V(translation(0, 0, kCameraDistance))},
              // Half the view has the tangent h / d = 0.25: the square fills it.
              {"fov", V(float(2.0 * std::atan(kSquareHalfSize / kCameraDistance)))}});
  // No light plugin is made here; the white environment together with GI switched on lights the
  // square.
  makePlugin(renderer, "SettingsEnvironment", nullptr,
             {{"use_gi", V(int32_t(1))}, {"gi_color", V(Kelo::Color{1, 1, 1})}});
  makePlugin(renderer, "SettingsGI", nullptr, {{"on", V(int32_t(1))}});
  makePlugin(renderer, "SettingsColorMapping", nullptr,
             {{"type", V(int32_t(0))},
              {"affect_background", V(int32_t(1))},
              {"dark_mult", V(1.0f)},
              {"bright_mult", V(1.0f)},
              {"gamma", V(2.2f)},
              {"subpixel_mapping", V(int32_t(0))},
              {"clamp_output", V(int32_t(0))},
              {"clamp_level", V(1.0f)},
              {"adaptation_only", V(int32_t(2))},
              {"linearWorkflow", V(int32_t(0))}});
  Kelo::Plugin mesh = renderer.newPlugin("GeomStaticMesh", nullptr);
  setSquareMesh(mesh, kSquareHalfSize);
  // PreviewManager finds this plugin by its name and connects the texture to its diffuse value, so
  // the name must stay the same in both places.
  Kelo::Plugin brdf = makePlugin(renderer, "BRDFKeloMtl", "/TextureBRDF", {});
  // The scene is joined from the inside out, and a reference is added only when the plugin it
  // points to was made.
  std::vector<std::pair<const char *, Kelo::Value>> materialValues;
  if (brdf.isValid()) materialValues.emplace_back("brdf", V(brdf));
  Kelo::Plugin material = makePlugin(renderer, "MtlSingleBRDF", nullptr, materialValues);
  std::vector<std::pair<const char *, Kelo::Value>> nodeValues;
  if (material.isValid()) nodeValues.emplace_back("material", V(material));
  if (mesh.isValid()) nodeValues.emplace_back("geometry", V(mesh));
  nodeValues.emplace_back("transform", V(translation(0, 0, 0)));
  makePlugin(renderer, "Node", nullptr, nodeValues);
}

// Runs on the renderer's plugins rather than the scene's, after the host's event, so plugins that
// the host added there are covered as well.
void resolveRendererFilePaths(Kelo::KeloRenderer &renderer, Scene &scene) {
  for (int64_t id : rendererPluginIds(renderer)) {
    const Kelo::Plugin plugin(&renderer, id);
    const std::string className = plugin.getType();
    for (const std::string &property : classPropertyNames(renderer, className)) {
      const Kelo::PropertyDefinition definition(&renderer, className.c_str(), property);
      if (definition.getType() != KELO_SDK_TYPE_STRING || definition.getElementsCount() != -1) continue;
      bool ok = false;
      const std::string value = plugin.getValueAsString(property, ok);
      if (!ok || value.empty()) continue;
      std::string path;
      scene.findFile(value, path, 1);
      plugin.setValueAsString(property.c_str(), path.c_str());
    }
  }
}

// Puts the exported plugins on channel 0, the one given to the square's coordinates, whatever
// channel the user's scene chose.
void resetMapChannels(Kelo::KeloRenderer &renderer) {
  const Kelo::Value zero(int32_t(0));
  for (int64_t id : rendererPluginIds(renderer)) {
    const Kelo::Plugin plugin(&renderer, id);
    // Plugins without such a property refuse it.
    for (const char *property : {"map_channel", "uvw_channel", "anisotropy_map_channel", "mapping_channel"})
      plugin.setValue(property, zero);
  }
}

// Name, class and values are all read before the deletion, since the old id is of no use
// afterwards. A property that cannot be read as text is not carried over. If the renderer refuses
// the new plugin, the invalid one is returned and the old one is already gone.
Kelo::Plugin recreatePlugin(Kelo::KeloRenderer &renderer, const Kelo::Plugin &plugin) {
  const std::string name = pluginName(renderer, plugin.id);
  const std::string className = plugin.getType();
  std::vector<std::pair<std::string, std::string>> values;
  for (const std::string &property : classPropertyNames(renderer, className)) {
    bool ok = false;
    std::string text = plugin.getValueAsString(property, ok);
    if (ok) values.emplace_back(property, std::move(text));
  }
  renderer.deletePlugin(plugin);
  Kelo::Plugin made = renderer.newPlugin(className.c_str(), name.c_str());
  if (!made.isValid()) return made;
  for (const auto &[property, text] : values) made.setValueAsString(property.c_str(), text.c_str());
  return made;
}

void giveMaterialToNodes(Kelo::KeloRenderer &renderer, const std::string &assetName) {
  const int64_t assetId = sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(renderer.getHandle(), assetName.c_str());
  // Without the asset in the renderer the nodes stay untouched.
  if (assetId == 0 || assetId == -1) return;
  const Kelo::Value asset = Kelo::Value::makePlugin(assetId, &renderer);
  // Nodes whose material still exists keep it. Say a node was given the asset as id 12, and the
  // next preview deletes that and exports it again as id 40: 12 no longer exists, so the node is
  // made anew and given 40.
  for (int64_t id : rendererPluginIds(renderer, "Node")) {
    const Kelo::Plugin node(&renderer, id);
    bool ok = false;
    const Kelo::Value material = node.getValue("material", ok);
    // A reference to a plugin that is gone (the asset of the preview before) counts as
    // none: the node would show nothing.
    if (ok && material.type() == Kelo::Value::TypePlugin && material.getPluginId() != 0 &&
        material.getPluginId() != -1 &&
        sdkEntry(Kelo::Kelo_KeloRenderer_pluginExistsByID)(renderer.getHandle(), material.getPluginId()) != 0)
      continue;
    // The material is set last, so it replaces any reference that was carried over as text.
    recreatePlugin(renderer, node).setValue("material", asset);
  }
}

} // namespace KeloCef
