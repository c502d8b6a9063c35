/*
 * Brings a plugin just read from a document to newer entry names. At most one class rule applies,
 * chosen by class name and document version; it renames, moves or drops entries of the record, and
 * for the environment it also takes texts from the document itself. The general upgrade of stored
 * plugins then runs whichever rule applied, and it alone decides the result.
 */
#include "kelocef/kelocefapi/xml_plugin_upgrade.h"

#include <string>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/legacy_upgrade.h"
#include "kelocef/kelocefapi/plugin_entry_moves.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/value_text.h"

namespace KeloCef {

namespace {

// Prefixes that the rules below extend: "bg" turns into "bg_mult" and "bg_tex_tex_mult", for
// example.
const char *const kEnvironmentSlots[] = {"bg", "gi", "reflect", "refract"};

// The environment's four slots moved from plain parameters to texture frames in two
// steps: version 5 and older kept them as parameters, versions 6 and 7 as user data
// under older keys, which only the document still holds.
void upgradeEnvironment(PluginRecord &plugin, int32_t version, const XmlNode *keloplugin) {
  if (version <= 5) {
    for (const std::string x : kEnvironmentSlots) moveParamToUserData(plugin, x + "_mult", x + "_tex_tex_mult", false);
    for (const std::string x : kEnvironmentSlots) moveTextureParamToUserData(plugin, x + "_tex", x + "_tex_tex");
    for (const std::string x : kEnvironmentSlots) moveParamToUserData(plugin, x + "_color", x + "_tex_color", false);
  } else if (findXmlParameter(keloplugin, "bg_color", true) != nullptr) {
    // U[key] (created when absent) takes the document's text of the parameter.
    auto fromDocument = [&](const std::string &key, const std::string &param, bool userDataOnly) {
      // The entry exists afterwards even when the document lacks the parameter; a text it already
      // held then stays.
      std::string &entry = plugin.userData[key];
      if (std::string text; xmlParameterText(keloplugin, param, userDataOnly, text)) entry = text;
    };
    for (const std::string x : kEnvironmentSlots) fromDocument(x + "_tex_tex_mult", x + "_tex_mult", false);
    for (const std::string x : kEnvironmentSlots) removePluginEntry(plugin, x + "_tex_mult");
    // Colours count only from elements marked as user data, the same test that let "bg_color" open
    // this branch; the multipliers above are taken with or without the mark.
    for (const std::string x : kEnvironmentSlots) fromDocument(x + "_tex_color", x + "_color", true);
    for (const std::string x : kEnvironmentSlots) removePluginEntry(plugin, x + "_color");
    // The reflect family's switch moves like the other three.
    for (const std::string x : kEnvironmentSlots) renameUserData(plugin, x + "_tex_on", x + "_tex_tex_on");
  }
  for (const std::string x : kEnvironmentSlots) clearOwnTextureReference(plugin, x + "_tex", x + "_tex_tex");
}

void upgradeOutput(PluginRecord &plugin) {
  int32_t rawFile = 0;
  // Only a number other than 0 replaces img_file; "0" or a text that does not read keeps it. The
  // copy has to come before klimg_file is dropped.
  if (readInt(plugin.params["img_rawFile"], rawFile) && rawFile != 0)
    plugin.params["img_file"] = plugin.userData["klimg_file"];
  removePluginEntry(plugin, "klimg_file");
}

void upgradeCamera(PluginRecord &plugin) {
  removePluginEntry(plugin, "orthographicWidth");
  removePluginEntry(plugin, "orthographic");
  auto on = plugin.params.find("on");
  if (on == plugin.params.end()) return;
  std::string dontAffect;
  // When the old text cannot be inverted, "on" is still erased and dont_affect_settings is not
  // written.
  if (invertedSwitch(on->second, dontAffect)) plugin.params["dont_affect_settings"] = dontAffect;
  plugin.params.erase("on");
}

} // namespace

bool upgradeXmlPlugin(PluginRecord &plugin, int32_t version, const XmlNode *keloplugin) {
  const std::string &cls = plugin.className;
  // The limits differ by class: a BRDFLight of version 7 is left alone, a SettingsEnvironment of
  // version 7 is still changed. readXmlAsset passes 0 for a plugin without a version, which is
  // within all of these limits.
  if (version < 7 && cls == "BRDFLight") {
    // The intensity move decides for the other two: if it returns false, color and transparency
    // stay where they are.
    if (moveParamToUserData(plugin, "intensity", "colorMultiplier_float", false)) {
      moveParamToUserData(plugin, "color", "color_color", false);
      moveParamToUserData(plugin, "transparency", "transparency_color", false);
    }
  } else if (version <= 2 && cls == "CameraPhysical") {
    upgradeCamera(plugin);
  } else if (version <= 7 && cls == "SettingsEnvironment") {
    upgradeEnvironment(plugin, version, keloplugin);
  } else if (version <= 1 && cls == "SettingsOutput") {
    upgradeOutput(plugin);
  } else if (version <= 3 && cls == "SettingsLightCache") {
    renameParam(plugin, "retrace_on", "retrace_enabled", false);
  } else if (version <= 7 && cls == "BRDFDiffuse") {
    renameParam(plugin, "use_color_tex_alpha_as_transparency", "color_tex_alpha_as_transparency", false);
  }
  // Runs after the class rules, so it meets the entries under their new names. A false result
  // undoes none of those changes, and readXmlAsset keeps the plugin regardless.
  const bool result = upgradeLegacyPlugin(plugin.owner, &plugin, version);
  if (!result) debugLine("Trouble upgrading from xml for " + plugin.name);
  return result;
}

} // namespace KeloCef
