/*
 * Builds plugins in a container from class descriptions, in layers: a bare record under a free
 * name, then the described defaults and frame handlers, then companion plugins linked by reference
 * for a few material classes. Each layer takes the container's lock again while the layer above
 * holds it, so the lock has to allow repeated locking by one thread. The name given back can
 * differ from the wanted one, so later steps use the returned name. A failure partway does not
 * remove plugins already made.
 */
#include "kelocef/kelocefapi/plugin_factory.h"

#include <cstdlib>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"
#include "sdk/scoped_lock.h"

namespace KeloCef {

namespace {

// The entry must be a JSON object, which setDefaults checks first. A default that is missing or
// not a JSON string, such as a bare 5, gives empty text.
std::string defaultText(const picojson::value &entry) {
  const auto &fields = entry.get<picojson::object>();
  const auto it = fields.find("defaultValue");
  return it != fields.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
}

void setDefaults(PluginContainer &container, const std::string &plugin, const picojson::object &entries,
                 bool userData) {
  for (const auto &[name, entry] : entries) {
    if (!entry.is<picojson::object>()) {
      debugLine(std::string(userData ? "invalid userdata param info in json " : "invalid param info in json ") + "\"" +
                name + "\"");
      continue;
    }
    // Defaults that do not fit their description are refused like any value.
    if (userData)
      container.setUserData(plugin, name, defaultText(entry));
    else
      container.setParam(plugin, name, defaultText(entry));
  }
}

// A component from 0 to 1. glibc's rand() reaches 2^31 - 1, so it is first limited
// to the 0..32767 range that the division by 32767 expects.
float randomComponent() { return static_cast<float>(std::rand() & 0x7FFF) / 32767.0f; }

// For owner "/Mat" and suffix "/KeloBRDF" the wanted name is "/Mat/KeloBRDF", numbered if taken,
// so callers must store companionName rather than build the name themselves. Companions get
// defaults only, no companions of their own.
bool createCompanion(const std::string &className, const std::string &owner, const char *suffix, bool noExport,
                     PluginContainer &container, std::string &companionName) {
  return createPluginWithDefaults(className, owner + suffix, noExport, container, companionName);
}

} // namespace

std::string uniquePluginName(const std::string &className, const std::string &wanted, PluginContainer &container) {
  std::string base = wanted.empty() ? "/" + className : wanted;
  if (base[0] != '/') base.insert(0, "/");
  std::string name = base;
  // The number is added to the base, not to the last try: "Wood" tries "/Wood", "/Wood1",
  // "/Wood2". The name is only sure to stay free while the caller holds the container's lock until
  // the plugin is added.
  for (unsigned n = 1; container.hasPlugin(name); ++n) name = base + std::to_string(n);
  return name;
}

bool makePluginFromDescription(const std::string &className, const std::string &wanted, bool noExport,
                               PluginContainer &container, std::string &finalName) {
  picojson::object info;
  if (!PluginDescriptions::instance().getPluginInfo(className, info)) return false;
  ScopedLock guard(container.lockObject());
  const std::string name = uniquePluginName(className, wanted, container);
  const auto typeIt = info.find("type");
  const std::string type =
      typeIt != info.end() && typeIt->second.is<std::string>() ? typeIt->second.get<std::string>() : std::string();
  PluginRecord *record = container.newPlugin(className, name, type, noExport);
  if (record == nullptr) return false;
  finalName = record->name;
  return true;
}

bool createPluginWithDefaults(const std::string &className, const std::string &wanted, bool noExport,
                              PluginContainer &container, std::string &finalName) {
  const PluginDescriptions &descriptions = PluginDescriptions::instance();
  picojson::object params;
  // Checked before anything is made, so a class without "params" leaves the container as it was; a
  // missing "userData" is accepted further down.
  if (!descriptions.getParamsInfo(className, params)) return false;
  ScopedLock guard(container.lockObject());
  std::string name;
  if (!makePluginFromDescription(className, wanted, noExport, container, name)) return false;
  setDefaults(container, name, params, false);
  picojson::object userData;
  if (descriptions.getUserDataInfo(className, userData)) setDefaults(container, name, userData, true);
  // Run last, once the defaults of both maps have been set.
  applyFrameHandlers(container, name);
  finalName = name;
  return true;
}

bool createPluginOfClass(const std::string &className, const std::string &wanted, bool noExport,
                         PluginContainer &container, std::string &finalName, bool withoutChildren) {
  ScopedLock guard(container.lockObject());
  std::string name;
  if (!createPluginWithDefaults(className, wanted, noExport, container, name)) return false;
  // Set before the companions are made: if one of them fails, the call returns false but finalName
  // already names the plugin, which stays in the container.
  finalName = name;
  std::string companion;
  if (className == "MtlZELTRA") {
    const float rgb[3] = {randomComponent(), randomComponent(), randomComponent()};
    // Replaces the described default, and comes before the withoutChildren check, so a plugin made
    // without children gets a random colour too.
    container.setParam(name, "material_id_color", formatColor(rgb));
    if (withoutChildren) return true;
    if (!createCompanion("BRDFKeloMtl", name, "/KeloBRDF", noExport, container, companion)) return false;
    // This entry takes a list, as in "List(/Mat/KeloBRDF)", while the single references below are
    // the bare companion name.
    container.setParam(name, "brdfs", "List(" + companion + ")");
  } else if (className == "MtlSingleBRDF" && !withoutChildren) {
    if (!createCompanion("BRDFKeloMtl", name, "/KeloBRDF", noExport, container, companion)) return false;
    container.setParam(name, "brdf", companion);
  } else if (className == "BRDFReflection" && !withoutChildren) {
    if (!createCompanion("TexFresnel", name, "/TexFresnel", noExport, container, companion)) return false;
    container.setParam(name, "transparency_tex", companion);
  }
  return true;
}

bool getPluginPrototype(const std::string &className, std::string &json) {
  return PluginDescriptions::instance().prototype(className, json);
}

void applyPluginRenames(const std::map<std::string, std::string> &renames, PluginContainer &container) {
  if (renames.empty()) return;
  ScopedLock guard(container.lockObject());
  // All renames in one pass over each plugin's references.
  for (const auto &entry : container.plugins()) {
    PluginRecord &plugin = *entry.second;
    renameReferences(plugin, plugin.params, renames);
    renameReferences(plugin, plugin.userData, renames);
  }
}

} // namespace KeloCef
