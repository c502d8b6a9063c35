#include "kelocef/kelocefapi/plugin_json_reader.h"

#include <map>
#include <set>
#include <vector>

#include <picojson.h>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/legacy_upgrade.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/plugin_factory.h"
#include "kelocef/kelocefapi/plugin_merge.h"
#include "kelocef/kelocefapi/plugin_names.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"

namespace KeloCef {

namespace {

const char kHelperScene[] = "__unlikely_prefix__jsonParseHelperScene";
// Data written before the descriptions carried a version.
constexpr int32_t kUnversioned = 7;

// A member's text: a string's content, else picojson's text form of the value (whole
// numbers below 2^53 as integers, other numbers "%.17g", "true", "null", "array"...).
std::string valueText(const picojson::value &value) {
  return value.is<std::string>() ? value.get<std::string>() : value.to_str();
}

std::string memberString(const picojson::object &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->second.is<std::string>() ? it->second.get<std::string>() : std::string();
}

// Entries that the description does not know are dropped (older data names entries
// that are gone); a value that one it knows refuses ends the read with the reason.
bool setMembers(PluginContainer &helper, const std::string &plugin, const picojson::object &object, const char *member,
                bool userData, std::string &out) {
  auto it = object.find(member);
  if (it == object.end() || !it->second.is<picojson::object>()) return true;
  const PluginRecord *record = helper.getPlugin(plugin);
  for (const auto &[name, value] : it->second.get<picojson::object>()) {
    const std::string text = valueText(value);
    const bool set = userData ? helper.setUserData(plugin, name, text) : helper.setParam(plugin, name, text);
    const ParamDescription *d = record != nullptr ? record->description(name) : nullptr;
    if (!set && d != nullptr) {
      out = refusedValueReason(plugin, name, text, "a value of type " + d->type);
      return false;
    }
  }
  return true;
}

} // namespace

bool parsePluginJson(const std::string &json, bool createIfMissing, bool noExport, PluginContainer &target,
                     std::string &out, bool update) {
  picojson::value root;
  std::string error;
  try {
    picojson::parse(root, json.begin(), json.end(), &error);
  } catch (const std::exception &e) {
    error = e.what(); // a number beyond a double's range
  }
  if (!error.empty()) {
    debugLine(error);
    out = "Failed parsing json: " + error;
    return false;
  }
  std::vector<picojson::value> items;
  if (root.is<picojson::array>())
    items = root.get<picojson::array>();
  else
    items.push_back(root);

  // A helper scene of this read's own: see loadXmlText.
  Scene helperScene(kHelperScene);
  Scene *helper = &helperScene;
  std::map<std::string, std::string> renames;
  int32_t version = kUnversioned;

  for (const picojson::value &item : items) {
    if (!item.is<picojson::object>()) {
      debugLine(json);
      out = "Failed to parse json, updatePluginFromJson expects an object, or a list of objects";
      debugLine(out);
      return false;
    }
    const picojson::object &object = item.get<picojson::object>();
    const std::string className = memberString(object, "class");
    const std::string name = memberString(object, "name");
    // A version is carried to the objects after it.
    auto versionMember = object.find("version");
    if (versionMember != object.end() && !readPluginVersion(valueText(versionMember->second), version, out)) {
      debugLine(out);
      return false;
    }
    if (name.empty()) {
      out = "Invalid/Missing 'name' for parsePluginJson";
      return false;
    }
    if (className.empty()) {
      out = "Invalid/Missing 'class' for parsePluginJson";
      return false;
    }
    std::string cleaned;
    if (!normalizePluginName(name, cleaned)) cleaned = name; // not UTF-8: the plugin cannot be made below
    out = cleaned;
    if (cleaned != name) renames[name] = cleaned;

    bool create = !update;
    if (update && !target.hasPlugin(name)) {
      if (!createIfMissing) {
        out = name + " doesn't exist in the scene- we can't update it.";
        return false;
      }
      create = true;
    }
    if (!helper->hasPlugin(name)) {
      if (create) {
        if (!createPluginOfClass(className, name, noExport, *helper, out, true)) {
          out = "Unable to create plugin " + name + " of type " + className + " [parsePluginJson]";
          return false;
        }
      } else if (!makePluginFromDescription(className, name, noExport, *helper, out)) {
        // Only the entries of the text are carried into the target's plugin.
        out = "Unable to make plugin " + name + " of type " + className + " [parsePluginJson]";
        return false;
      }
    }
    const std::string plugin = out;
    if (!setMembers(*helper, plugin, object, "params", false, out) ||
        !setMembers(*helper, plugin, object, "userData", true, out)) {
      debugLine(out);
      return false;
    }
    applyFrameHandlers(*helper, plugin);
    // Older data is brought up to date; what it reports does not stop the read.
    upgradeLegacyPlugin(helper, helper->getPlugin(plugin), version);
  }

  applyPluginRenames(renames, *helper);
  std::set<std::string> merged;
  const bool result = mergeLoadedPlugins(target, *helper, out, &merged, update);
  findRootPlugin(target, merged, out);
  return result;
}

} // namespace KeloCef
