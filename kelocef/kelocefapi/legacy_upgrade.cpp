/*
 * Rewrites a plugin record from older data into the current parameter layout, in place. The entry
 * point at the end chooses the conversion by class name and version. The fresnel and simple BRDF
 * conversions first carry the old values over to the names of the texture slots, then call
 * applyFrameHandlers with the container and the plugin's name, so the values must be stored before
 * that call.
 */
#include "kelocef/kelocefapi/legacy_upgrade.h"

#include <cstring>
#include <string>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_entry_moves.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/settings_upgrade_rules.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/upgrade_steps.h"

namespace KeloCef {

namespace {

// Newer data stores the current layout; only these versions carry the old one.
constexpr int32_t kLastLegacyVersion = 7;

// The former fresnel texture kept plain values and texture links as parameters of
// their own; the current one composes four texture slots from user-data frames.
void convertFresnel(PluginContainer &owner, PluginRecord &plugin) {
  static const char *const kMoves[][2] = {
      {"fresnel_ior", "fresnel_ior_tex_float"},
      {"fresnel_ior_tex", "fresnel_ior_tex_tex"},
      {"fresnel_ior_tex_mult", "fresnel_ior_tex_tex_mult"},
      {"refract_ior", "refract_ior_tex_float"},
      {"refract_ior_tex", "refract_ior_tex_tex"},
      {"refract_ior_tex_mult", "refract_ior_tex_tex_mult"},
      {"white_color", "white_color_color"},
      {"white_color_tex", "white_color_tex"},
      {"white_color_tex_mult", "white_color_tex_mult"},
      {"black_color", "black_color_color"},
      {"black_color_tex", "black_color_tex"},
      {"black_color_tex_mult", "black_color_tex_mult"},
  };
  plugin.className = "TexFresnel";
  plugin.userData.clear();
  // Must run before params is cleared below, as the old values still sit there: "fresnel_ior", for
  // one, goes to the user data entry "fresnel_ior_tex_float".
  for (const auto &move : kMoves) moveParamToUserData(plugin, move[0], move[1], false);
  // Set for all four slots, whether or not the old plugin linked a texture.
  for (const char *on :
       {"fresnel_ior_tex_tex_on", "refract_ior_tex_tex_on", "white_color_tex_on", "black_color_tex_on"})
    plugin.userData[on] = "1";
  // Drops whatever the moves left, so params holds just the four slots, empty when the frame
  // handlers start.
  plugin.params.clear();
  for (const char *slot : {"black_color", "white_color", "fresnel_ior_tex", "refract_ior_tex"})
    plugin.params[slot] = std::string();
  applyFrameHandlers(owner, plugin.name);
}

bool upgradeKeloMtl(PluginContainer &owner, PluginRecord &plugin) {
  // The one step that can fail here; linear_workflow and the frame handlers are then left alone.
  if (!setInteger(plugin, "use_environment_override", 0)) return false;
  plugin.setBool("linear_workflow", true, true);
  applyFrameHandlers(owner, plugin.name);
  return true;
}

// The old plain colour, its texture link and multiplier become the user data of the
// colour's texture slot. No step is required.
bool upgradeSimpleBrdf(PluginContainer &owner, PluginRecord &plugin) {
  float color[3] = {0, 0, 0};
  std::string texture;
  float multiplier = 1.0f;
  plugin.getColor("color", color);
  plugin.getString("color_tex", texture);
  plugin.getFloat("color_tex_mult", multiplier);
  // Reset only after the old factor was read: an old 0.5 ends up in color_tex_tex_mult, while
  // color_tex_mult becomes 1.0.
  plugin.setFloat("color_tex_mult", 1.0f);
  plugin.setColor("color_tex_color", color, true);
  plugin.setString("color_tex_tex", texture, true);
  plugin.setFloat("color_tex_tex_mult", multiplier, true);
  plugin.setBool("linear_workflow", true, true);
  applyFrameHandlers(owner, plugin.name);
  return true;
}

bool isSimpleBrdf(const std::string &className) {
  static const char *const kClasses[] = {"BRDFDiffuse", "BRDFReflection", "BRDFRefraction",
                                         "BRDFSSS",     "BRDFPhong",      "BRDFBlinn",
                                         "BRDFMirror",  "BRDFGlass",      "BRDFGlassGlossy"};
  for (const char *name : kClasses)
    if (className == name) return true;
  return false;
}

} // namespace

bool upgradeLegacyPlugin(PluginContainer *owner, PluginRecord *plugin, int32_t version) {
  if (owner == nullptr || plugin == nullptr) return false;
  // Comes before the version check, so version 8 data is converted too. The checks below then see
  // the class name "TexFresnel".
  if (plugin->className == "TexFresnelZELTRA") convertFresnel(*owner, *plugin);
  if (version > kLastLegacyVersion) return true;
  if (plugin->className == "BRDFKeloMtl") return upgradeKeloMtl(*owner, *plugin);
  if (isSimpleBrdf(plugin->className)) return upgradeSimpleBrdf(*owner, *plugin);
  // A class without a rule falls through to true: nothing to upgrade counts as success.
  if (SettingsUpgradeRule rule = findSettingsUpgradeRule(plugin->className)) return rule(*owner, *plugin);
  return true;
}

} // namespace KeloCef
