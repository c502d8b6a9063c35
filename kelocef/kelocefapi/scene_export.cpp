/*
 * Carries a scene over into a renderer, turning the text values of its plugins into the typed
 * values the renderer expects. A full export replaces the render hosts, makes the render elements,
 * creates the plugins by name, sets their parameters and last forces a few settings. Each
 * parameter goes through setRenderParamFromText, which asks the renderer for the parameter's type
 * code and picks the conversion by it. The order matters: a reference is resolved by looking its
 * name up in the renderer, so the plugins have to exist before parameters are set. The scene's
 * lock is held while its records are read.
 */
#include "kelocef/kelocefapi/scene_export.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/value_text.h"
#include "sdk/kelo_renderer.h"
#include "sdk/property_definition.h"
#include "sdk/sdk_library.h"
#include "sdk/value.h"

namespace KeloCef {

namespace {

// The channel switches of "/SettingsKFBChannels" and the render element each turns on,
// in the order of the codes.
const struct {
  const char *name;
  // The codes have gaps, for instance from 112 to 114, so each row states its own and the position
  // in the table cannot stand in for it.
  int32_t type;
} kChannelSwitches[] = {
    {"re_atmosphere", 100},
    {"re_diffuse", 101},
    {"re_reflection", 102},
    {"re_refraction", 103},
    {"re_self_illumination", 104},
    {"re_shadows", 105},
    {"re_specular", 106},
    {"re_lighting", 107},
    {"re_gi", 108},
    {"re_caustics", 109},
    {"re_raw_gi", 110},
    {"re_raw_light", 111},
    {"re_raw_shadow", 112},
    {"re_render_id", 114},
    {"re_mat_id", 115},
    {"re_node_id", 116},
    {"re_zdepth", 117},
    {"re_reflect_filter", 118},
    {"re_raw_reflection", 119},
    {"re_refract_filter", 120},
    {"re_raw_refraction", 121},
    {"re_geo_normals", 123},
    {"re_background", 124},
    {"re_matte_shadow", 128},
    {"re_total_light", 129},
    {"re_raw_total_light", 130},
    {"re_normals_and_bump", 131},
    {"re_sample_rate", 132},
    {"re_sss", 133},
    {"re_dr_buckets", 134},
    {"re_reflect_glossiness", 135},
    {"re_reflect_hilight_glossiness", 136},
    {"re_refract_glossiness", 137},
};

constexpr int32_t kFloatOutput = 1001;
// Compared with the type of the input being set, while kFloatOutput is compared with the type of
// the output that feeds it.
constexpr int32_t kFloatTextureInput = 13;

// The codes whose text names other plugins. 12 is not among them, so such a parameter is passed on
// as plain text.
bool isReferenceCode(int32_t code) { return code == 10 || code == 11 || (code >= 13 && code <= 17); }

int64_t pluginId(Kelo::KeloRenderer *renderer, const std::string &name) {
  return Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(renderer->getHandle(), name.c_str());
}

// Both 0 and -1 stand for no plugin, so IDs from the renderer are tested here and not against one
// of the two.
bool hasPlugin(int64_t id) { return id != 0 && id != -1; }

// Creates a plugin of that name and class; the id, or -1.
int64_t newNamedPlugin(Kelo::KeloRenderer *renderer, const std::string &name, const std::string &className) {
  int64_t id = -1;
  // The call reports success as 0 and hands the ID back through its last argument; on any other
  // result that argument is ignored.
  if (Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(renderer->getHandle(), name.c_str(), className.c_str(),
                                                        renderer->autoCommitArg(), &id) != 0)
    return -1;
  return id;
}

std::string rendererName(const Kelo::Plugin &plugin) {
  const char *name = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginName)(plugin.renderer->getHandle(), plugin.id);
  // A null name becomes an empty string, since building a std::string from null is undefined.
  return name != nullptr ? name : std::string();
}

bool setText(const Kelo::Plugin &plugin, const std::string &name, const std::string &text) {
  return plugin.setValueAsString(name.c_str(), text.c_str());
}

// A float input fed by a colour texture reads the intensity of a TexAColorOp over it.
bool autogenColorToFloat(Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin, const std::string &name,
                         int64_t source) {
  // The name is made of the plugin and the parameter, so each input has a helper of its own:
  // "roughness" of "/Mat" gives "__autogen_color_to_float__/Mat_roughness__".
  const std::string op = "__autogen_color_to_float__" + rendererName(plugin) + "_" + name + "__";
  const int64_t id = newNamedPlugin(renderer, op, "TexAColorOp");
  if (id == -1) return false;
  Kelo::Plugin(renderer, id).setValue("color_a", Kelo::Value::makePlugin(source, renderer));
  // The input is pointed at one output of the helper, not at the helper itself, hence text and not
  // a plugin value.
  return setText(plugin, name, op + "::intensity");
}

// A colour input fed by a float output reads a TexFloatToColor over it.
bool autogenFloatToColor(Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin, const std::string &name,
                         const std::string &value) {
  const std::string conversion = "__autogen_float_to_color__" + rendererName(plugin) + "_" + name + "__";
  const int64_t id = newNamedPlugin(renderer, conversion, "TexFloatToColor");
  if (id == -1) return false;
  // The value goes in as text because it names an output as well as a plugin; a plugin value made
  // from the ID alone would lose the output.
  if (!setText(Kelo::Plugin(renderer, id), "input", value)) return false;
  return setText(plugin, name, conversion);
}

bool setReference(Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin, const std::string &name,
                  const std::string &value, int32_t code) {
  if (value.empty()) {
    // The material's own opacity stays as the renderer made it.
    if (name == "opacity" && std::strcmp(plugin.getType() ? plugin.getType() : "", "BRDFKeloMtl") == 0) return true;
    // An empty text clears the reference by setting plugin -1, so a value left from an earlier
    // export does not survive.
    return plugin.setValue(name.c_str(), Kelo::Value::makePlugin(-1, renderer));
  }
  // The whole text is tried as a plugin name first; only if the renderer knows no such plugin is
  // it taken apart as plugin and output.
  const int64_t target = pluginId(renderer, value);
  if (hasPlugin(target)) {
    if (code == kFloatTextureInput) return autogenColorToFloat(renderer, plugin, name, target);
    return plugin.setValue(name.c_str(), Kelo::Value::makePlugin(target, renderer));
  }
  // Float texture inputs skip this branch, since a float output can feed them without conversion.
  if (value.find(':') != std::string::npos && code != kFloatTextureInput) {
    std::vector<std::string> pieces;
    splitAtChars(value, ":", pieces);
    if (pieces.size() >= 2) {
      // Only the first and last pieces count, so a double colon does no harm: "/Tex::out_alpha"
      // gives the plugin "/Tex" and the output "out_alpha".
      const int64_t source = pluginId(renderer, pieces.front());
      if (hasPlugin(source)) {
        const char *className =
            Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginTypeByID)(renderer->getHandle(), source);
        Kelo::PropertyDefinition output(renderer, className != nullptr ? className : "", pieces.back());
        // If the output is not a float, or the conversion could not be set up, control falls
        // through and the text is handed over unchanged.
        if (output.getType() == kFloatOutput && autogenFloatToColor(renderer, plugin, name, value)) return true;
      }
    }
  }
  // The renderer reads "plugin::output" and the like itself.
  return setText(plugin, name, value);
}

bool setReferenceList(Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin, const std::string &name,
                      const std::string &value) {
  std::vector<std::string> names;
  readList(value, names);
  std::vector<Kelo::Value> references;
  for (const std::string &item : names) {
    const int64_t id = pluginId(renderer, item);
    // Names the renderer does not know are dropped, and the rest keep their order.
    if (hasPlugin(id)) references.push_back(Kelo::Value::makePlugin(id, renderer));
  }
  // With nothing left to refer to, the parameter keeps what it had and the call still counts as a
  // success.
  if (references.empty()) return true;
  return plugin.setValue(name.c_str(), Kelo::Value(std::move(references)));
}

// The IDs of the plugins of a class, in the renderer's order.
std::vector<int64_t> pluginsOfType(Kelo::KeloRenderer *renderer, const char *className) {
  int32_t count = 0;
  int64_t *ids = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(renderer->getHandle(), className, &count);
  std::vector<int64_t> result;
  if (ids != nullptr) {
    // The IDs are copied out because the array belongs to the library's allocator and has to be
    // given back through C_memory_free. A negative count is read as none.
    result.assign(ids, ids + (count > 0 ? count : 0));
    Kelo::sdkEntry(Kelo::C_memory_free)(ids);
  }
  return result;
}

void exportHosts(Kelo::KeloRenderer *renderer) {
  // The current hosts are removed first, so the export replaces the list and does not add to it.
  // With a mode of 0 or less, the renderer is left with no hosts.
  const std::string current = renderer->getAllHosts();
  if (!current.empty())
    Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_clientRemoveHosts)(renderer->getHandle(), current.c_str());
  DRManager &hosts = DRManager::instance();
  std::string enabled;
  if (hosts.getMode() > 0 && hosts.getEnabledHosts(enabled) && !enabled.empty())
    Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_clientAddHosts)(renderer->getHandle(), enabled.c_str());
}

void forceSettings(Kelo::KeloRenderer *renderer) {
  std::vector<int64_t> ids = pluginsOfType(renderer, "SettingsOptions");
  // If a class has several plugins, the last in the renderer's order is the one changed; the same
  // holds for the settings below.
  if (!ids.empty()) Kelo::Plugin(renderer, ids.back()).setValue("misc_lowThreadPriority", Kelo::Value(int32_t(1)));

  ids = pluginsOfType(renderer, "SettingsRTEngine");
  if (!ids.empty()) {
    const Kelo::Plugin engine(renderer, ids.back());
    bool ok = false;
    const Kelo::Value value = engine.getValue("undersampling", ok);
    if (ok) {
      bool known = true;
      int32_t undersampling = 0;
      switch (value.type()) {
      case Kelo::Value::TypeInt: undersampling = value.getInt(); break;
      case Kelo::Value::TypeFloat: undersampling = static_cast<int32_t>(value.getFloat()); break;
      case Kelo::Value::TypeBool: undersampling = value.getBool() ? 1 : 0; break;
      // A value of another type leaves the setting untouched.
      default: known = false;
      }
      // Realtime rendering takes no other undersampling than none or 4.
      if (known && undersampling != 0 && undersampling != 4) engine.setValue("undersampling", Kelo::Value(int32_t(4)));
    }
  }

  ids = pluginsOfType(renderer, "SettingsJPEG");
  if (ids.empty()) {
    // A scene without JPEG settings gets a plugin for them, and the IDs are asked for again to
    // pick it up.
    renderer->newPlugin("SettingsJPEG");
    ids = pluginsOfType(renderer, "SettingsJPEG");
  }
  if (!ids.empty()) Kelo::Plugin(renderer, ids.back()).setValue("quality", Kelo::Value(int32_t(100)));
}

} // namespace

bool setIntListFromText(const std::string &list, const Kelo::Plugin &plugin, const std::string &name) {
  std::vector<std::string> items;
  readList(list, items);
  std::vector<Kelo::Value> values;
  for (const std::string &item : items) {
    int32_t number = 0;
    // Items that do not read as integers are left out, so "1", "x", "3" sets the list 1, 3.
    if (readInt(item, number)) values.emplace_back(number);
  }
  // The test is on the items and not the numbers: text without items leaves the parameter alone,
  // while items that all fail to read set an empty list.
  if (items.empty()) return true;
  return plugin.setValue(name.c_str(), Kelo::Value(std::move(values)));
}

bool setStringListFromText(const std::string &list, const Kelo::Plugin &plugin, const std::string &name) {
  std::vector<std::string> items;
  readList(list, items);
  if (items.empty()) return true;
  std::vector<Kelo::Value> values;
  // The strings are moved out of items, which must not be read after this.
  for (std::string &item : items) values.emplace_back(std::move(item));
  return plugin.setValue(name.c_str(), Kelo::Value(std::move(values)));
}

bool setRenderParamFromText(Scene *scene, Kelo::KeloRenderer *renderer, const Kelo::Plugin &plugin,
                            const std::string &name, const std::string &value) {
  if (scene == nullptr || renderer == nullptr || plugin.renderer == nullptr) return false;
  const char *className = plugin.getType();
  Kelo::PropertyDefinition definition(renderer, className != nullptr ? className : "", name);
  // The type comes from the renderer's definition for the plugin's class, not from the look of the
  // text. A parameter the class does not have yields -1 and is refused.
  const int32_t code = definition.getType();
  if (code == -1) return false;
  // An element count of -1 marks a single value; anything else is a list.
  const bool list = definition.getElementsCount() != -1;
  switch (code) {
  case 0:
  case 3:
  case 100:
  case 103: return list ? setIntListFromText(value, plugin, name) : setText(plugin, name, value);
  case 5: {
    float rgb[3];
    // Text that does not read as a colour returns false before anything is set, so the parameter
    // keeps its value.
    return readColor(value, rgb) && plugin.setValue(name.c_str(), Kelo::Value(Kelo::Color{rgb[0], rgb[1], rgb[2]}));
  }
  case 6: {
    float rgba[4];
    return readColorAlpha(value, rgba) &&
           plugin.setValue(name.c_str(), Kelo::Value(Kelo::AColor{rgba[0], rgba[1], rgba[2], rgba[3]}));
  }
  case 9: {
    if (list) return setStringListFromText(value, plugin, name);
    std::string path = value;
    // The result is not needed: path starts as the value, and a miss gives the name back, so the
    // renderer gets the original text when no file is found. Folders are listed to depth 1 here,
    // against 3 in setupSceneRender.
    scene->findFile(value, path, 1);
    return setText(plugin, name, path);
  }
  default:
    if (isReferenceCode(code))
      return list ? setReferenceList(renderer, plugin, name, value) : setReference(renderer, plugin, name, value, code);
    return setText(plugin, name, value);
  }
}

Kelo::Plugin exportPluginToRenderer(PluginRecord *record, Scene *scene, Kelo::KeloRenderer *renderer) {
  if (record == nullptr || scene == nullptr || renderer == nullptr) return Kelo::Plugin();
  // The record is read under the scene's lock, which its caller took before finding it.
  std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
  if (record->noExport) return Kelo::Plugin();
  int64_t id = pluginId(renderer, record->name);
  // A plugin the renderer already has under this name is reused and its parameters are set anew,
  // so exporting again updates it.
  if (!hasPlugin(id)) id = newNamedPlugin(renderer, record->name, record->className);
  if (!hasPlugin(id)) return Kelo::Plugin();
  const Kelo::Plugin plugin(renderer, id);
  PluginList closure;
  scene->getReferenceClosure(record->name, closure);
  // Plugins this one refers to, directly or through others, are created by name and class only, so
  // the references below resolve. Their own parameters are set when they are exported themselves.
  for (PluginRecord *referenced : closure) {
    if (referenced != record && !hasPlugin(pluginId(renderer, referenced->name)))
      newNamedPlugin(renderer, referenced->name, referenced->className);
  }
  // A parameter the renderer refuses is skipped; the others are still set.
  for (const auto &[name, value] : record->params) setRenderParamFromText(scene, renderer, plugin, name, value);
  return plugin;
}

void ensureRenderElement(int32_t type, Kelo::KeloRenderer *renderer) {
  // One element of a type is enough, so a repeated export adds no second one.
  if (!renderer->getRenderElementPlugins(type).empty()) return;
  int64_t id = -1;
  Kelo::sdkEntry(Kelo::Kelo_newRenderElementPlugin)(renderer->getHandle(), type, nullptr, nullptr, &id);
}

void setupRenderElements(PluginRecord *channels, Kelo::KeloRenderer *renderer) {
  if (channels == nullptr) return;
  for (const auto &channel : kChannelSwitches) {
    bool on = false;
    // A switch that is off only means that nothing is made; an element already in the renderer
    // stays.
    if (channels->getBool(channel.name, on, true) && on) ensureRenderElement(channel.type, renderer);
  }
}

void exportSceneToRenderer(Scene *scene, Kelo::KeloRenderer *renderer) {
  if (scene == nullptr || renderer == nullptr) return;
  exportHosts(renderer);
  // Held to the end of the export, because the list below keeps plain pointers to the scene's
  // records. The nested exports take the same lock again, which a recursive mutex allows.
  std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
  setupRenderElements(scene->getPlugin("/SettingsKFBChannels"), renderer);
  // Settings the interface keeps for itself; the marks stay in the scene.
  for (const char *own : {"/RTEngine", "/SettingsKFBChannels", "/SettingsDR"}) scene->setNoExport(own, true);
  std::vector<PluginRecord *> exported;
  for (const auto &[name, record] : scene->plugins()) {
    if (!record->noExport) exported.push_back(record.get());
  }
  // Every name a parameter may refer to is known to the renderer before any is set.
  for (PluginRecord *record : exported) newNamedPlugin(renderer, record->name, record->className);
  for (PluginRecord *record : exported) exportPluginToRenderer(record, scene, renderer);
  // Comes last so that the forced values win over those the scene has just set.
  forceSettings(renderer);
}

void setupSceneRender(Scene *scene, Kelo::KeloRenderer *renderer) {
  if (scene == nullptr || renderer == nullptr) return;
  // Runs before the export takes the scene's lock, so the "pluginUpdated" notices are raised
  // outside that lock and the export reads the corrected paths.
  scene->searchForFiles(3, true);
  exportSceneToRenderer(scene, renderer);
}

bool exportPluginClosureToRenderer(Scene *scene, Kelo::KeloRenderer *renderer, const std::string &name) {
  if (scene == nullptr || renderer == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(scene->lockObject());
  PluginList closure;
  scene->getReferenceClosure(name, closure);
  // An empty closure means there is nothing under that name, which is reported as a failure.
  if (closure.empty()) return false;
  bool all = true;
  for (PluginRecord *record : closure) {
    // One failure does not stop the rest. A record marked noExport yields an invalid plugin, so it
    // too makes the result false.
    if (!exportPluginToRenderer(record, scene, renderer).isValid()) all = false;
  }
  return all;
}

} // namespace KeloCef
