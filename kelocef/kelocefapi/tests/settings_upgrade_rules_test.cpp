// The upgrade rules of old settings, camera, output, light and channel plugins, with the
// project's descriptions (this program's folder holds them): each case is a plugin made
// with its defaults, given the stored entries of an old release, upgraded as data of
// version 7, and compared with the entries the rules must leave.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/legacy_upgrade.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/settings_upgrade_rules.h"
#include "kelocef/kelocefapi/scene_export.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/kelo_renderer.h"
#include "sdk/render_element.h"
#include "sdk/tests/standin.h"

namespace {

using kelocef_test::DebugCapture;
using kelocef_test::EventLog;
using Entries = std::map<std::string, std::string>;
// Works in both directions. In stored values it tells apply to erase an entry; in wanted values it
// matches what check reports for an entry that isn't there. It is compared by content, so no case
// can use this text as a real value.
const char kAbsent[] = "<absent>";

// Filled by brace lists, so the order of the members is part of every table below. Values are
// stored on top of the defaults that createPlugin gave, so a case lists just the entries its rule
// depends on.
struct Case {
  const char *className;
  Entries params, userData; // stored values; kAbsent erases an entry
  // The return value wanted from upgradeLegacyPlugin. The wanted entries are compared for false as
  // well, because a rule that stops half way keeps the steps it has done.
  bool result;
  // Entries that aren't listed here are not compared. To prove that a rule leaves an entry alone,
  // list it with its stored value, as the environment cases do with "/Old" and "/Kept".
  Entries wantParams, wantUserData; // kAbsent: the entry must be gone
  // The whole debug text wanted from the upgrade. Cases that leave it out demand silence, so a
  // stray message fails them.
  const char *debug = "";
};

// Overwrites or erases in place; unlisted entries keep what the map already holds, and erasing a
// name that isn't there does nothing.
void apply(std::map<std::string, std::string> &map, const Entries &entries) {
  for (const auto &[name, value] : entries) {
    if (value == kAbsent)
      map.erase(name);
    else
      map[name] = value;
  }
}

// Looks entries up with find, which neither inserts nor throws, and reads a missing one as
// kAbsent. One comparison thus covers wrong value, missing entry and entry that should be gone,
// and a mismatch doesn't keep the remaining entries from being compared.
void check(const std::map<std::string, std::string> &map, const Entries &wanted, const std::string &where) {
  for (const auto &[name, value] : wanted) {
    const auto it = map.find(name);
    EXPECT_EQ(it == map.end() ? std::string(kAbsent) : it->second, value) << where << " " << name;
  }
}

// Each case gets its own scene, so nothing an upgrade writes or deletes reaches the next one. A
// failed ASSERT returns from this helper only: the rest of this list is skipped, but the calling
// test goes on.
void runCases(const std::vector<Case> &cases) {
  int index = 0;
  for (const Case &c : cases) {
    KeloCef::Scene scene("rules");
    std::string name;
    ASSERT_TRUE(scene.createPlugin(c.className, "/P", name, false, false, true)) << c.className;
    KeloCef::PluginRecord *plugin = scene.getPlugin(name);
    apply(plugin->params, c.params);
    apply(plugin->userData, c.userData);
    // Set up after the plugin is created and edited, so the text compared below belongs to the
    // upgrade.
    DebugCapture capture;
    // The index counts from 0 in each runCases call, so a failure is found by class name and
    // position within that one list.
    const std::string where = std::string(c.className) + " case " + std::to_string(index++);
    EXPECT_EQ(KeloCef::upgradeLegacyPlugin(&scene, plugin, 7), c.result) << where;
    EXPECT_EQ(capture.text(), c.debug) << where;
    check(plugin->params, c.wantParams, where + " param");
    check(plugin->userData, c.wantUserData, where + " user data");
  }
}

// The environment rule moves the old use_ switches into override_ user data and then turns the
// switches on. In the first case use_reflect "0" becomes override_reflect "0", and reflect_tex
// takes the background "/Sky"; refraction was on, so its texture stays "/Old". In the second,
// use_gi and use_bg are off, so their colours turn black and their texture flags go to "0".
TEST(SettingsUpgrade, EnvironmentGiAndSampling) {
  // In the GI cases engine 1 becomes 2 while 3 stays, and the result is copied to the matching
  // _cache entry. An engine that isn't a number, "x", is left as stored and cached as "0". Tuned
  // values such as saturation "0.5" are replaced by the rule's own.
  runCases({
      {"SettingsEnvironment",
       {{"use_gi", "1"},
        {"use_bg", "1"},
        {"use_reflect", "0"},
        {"use_refract", "1"},
        {"bg_tex", "/Sky"},
        {"refract_tex", "/Old"}},
       {{"gi_tex_color", "Color(1, 1, 1)"}, {"bg_tex_color", "Color(1, 1, 1)"}},
       true,
       {{"use_gi", "1"},
        {"use_bg", "1"},
        {"use_reflect", "1"},
        {"use_refract", "1"},
        {"reflect_tex", "/Sky"},
        {"refract_tex", "/Old"},
        {"secondary_matte_tex", "/Sky"}},
       {{"gi_tex_color", "Color(1, 1, 1)"},
        {"bg_tex_color", "Color(1, 1, 1)"},
        {"override_gi", "1"},
        {"override_reflect", "0"},
        {"override_refract", "1"}}},
      {"SettingsEnvironment",
       {{"use_gi", "0"}, {"use_bg", "0"}, {"use_reflect", "1"}, {"use_refract", "0"}, {"bg_tex", ""}},
       {{"gi_tex_tex_on", "1"}, {"bg_tex_tex_on", "1"}},
       true,
       {{"use_gi", "1"}, {"use_bg", "1"}, {"refract_tex", ""}, {"secondary_matte_tex", ""}},
       {{"gi_tex_color", "Color(0, 0, 0)"},
        {"gi_tex_tex_on", "0"},
        {"bg_tex_color", "Color(0, 0, 0)"},
        {"bg_tex_tex_on", "0"},
        {"override_reflect", "1"},
        {"override_refract", "0"}}},
      // No use_refract: false at once, nothing written, no message.
      {"SettingsEnvironment",
       {{"use_gi", "0"}, {"use_refract", kAbsent}, {"secondary_matte_tex", "/Kept"}},
       {{"override_gi", "7"}},
       false,
       {{"use_gi", "0"}, {"secondary_matte_tex", "/Kept"}},
       {{"override_gi", "7"}}},
      {"SettingsGI",
       {{"primary_engine", "1"}, {"secondary_engine", "3"}, {"saturation", "0.5"}, {"ao_subdivs", "2"}},
       {},
       true,
       {{"primary_engine", "2"},
        {"secondary_engine", "3"},
        {"primary_multiplier", "1"},
        {"refract_caustics", "1"},
        {"saturation", "1"},
        {"contrast_base", "0.5"},
        {"ray_distance_on", "0"},
        {"ao_subdivs", "8"}},
       {{"primary_engine_cache", "2"}, {"secondary_engine_cache", "3"}}},
      {"SettingsGI",
       {{"primary_engine", "x"}, {"secondary_engine", "1"}},
       {},
       true,
       {{"primary_engine", "x"}, {"secondary_engine", "2"}},
       {{"primary_engine_cache", "0"}, {"secondary_engine_cache", "2"}}},
      {"SettingsIrradianceMap",
       {{"lookup_mode", "0"}},
       {},
       true,
       {{"interp_frames", "2"}, {"lookup_mode", "3"}, {"calc_interp_samples", "15"}, {"multiple_views", "0"}},
       {}},
      {"SettingsLightCache",
       {{"depth", "5"}},
       {},
       true,
       {{"depth", "100"},
        {"retrace_enabled", "1"},
        {"retrace_leak_prevention", "0.8"},
        {"filter_size", "0.06"},
        {"premultiplied", "1"}},
       {}},
      {"SettingsDMCGI", {{"subdivs", "50"}}, {}, true, {{"subdivs", "8"}}, {}},
      {"SettingsCaustics", {{"show_calc_phase", "0"}}, {}, true, {{"show_calc_phase", "1"}}, {}},
      {"SettingsDMCSampler",
       {},
       {},
       true,
       {{"use_local_subdivs", "0"},
        {"adaptive_amount", "0.85"},
        {"adaptive_threshold", "0.005"},
        {"adaptive_min_samples", "16"}},
       {}},
  });
  // The stored sampler type maps 0, 2 and 3 to 3 and keeps 1. With dmc_use_dmc_sampler_thresh at
  // "0" the plugin's own dmc_threshold of 0.2 has to survive, while the old subdivision entries
  // and fixed_per_pixel_filtering are removed.
  for (const auto &[stored, wanted] :
       std::vector<std::pair<const char *, const char *>>{{"0", "3"}, {"1", "1"}, {"2", "3"}, {"3", "3"}})
    runCases({{"SettingsImageSampler",
               {{"type", stored},
                {"dmc_threshold", "0.2"},
                {"fixed_per_pixel_filtering", "1"},
                {"subdivision_minRate", "1"},
                {"subdivision_normals_threshold", "0.1"}},
               {{"dmc_use_dmc_sampler_thresh", "0"}},
               true,
               {{"type", wanted},
                {"min_shade_rate", "6"},
                {"fixed_subdivs", "1"},
                {"fixed_per_pixel_filtering", kAbsent},
                {"dmc_adaptive_method", "1"},
                {"dmc_threshold", "0.2"},
                {"subdivision_minRate", kAbsent},
                {"subdivision_normals_threshold", kAbsent},
                {"progressive_maxSubdivs", "100"},
                {"progressive_threshold", "0.05"}},
               {{"min_shade_rate_cache", "6"}}}});
  // The other two states of the threshold flag: "1" replaces the stored 0.2 with 0.05, and a
  // missing flag behaves like "0" and keeps 0.2.
  runCases({{"SettingsImageSampler",
             {{"dmc_threshold", "0.2"}},
             {{"dmc_use_dmc_sampler_thresh", "1"}},
             true,
             {{"dmc_threshold", "0.05"}},
             {}},
            {"SettingsImageSampler",
             {{"dmc_threshold", "0.2"}},
             {{"dmc_use_dmc_sampler_thresh", kAbsent}},
             true,
             {{"dmc_threshold", "0.2"}},
             {}}});
}

// This rule deletes the plugin it is given, so the test goes back to the scene by name afterwards
// and never holds the record's pointer across the upgrade.
TEST(SettingsUpgrade, ImageFilterLeavesTheScene) {
  EventLog::instance().listenToSceneEvents();
  KeloCef::Scene scene("filter");
  std::string name;
  ASSERT_TRUE(scene.createPlugin("SettingsImageFilter", "/Filter", name, false, false, true));
  ASSERT_NE(scene.newPlugin("TexNoise", "/Filter/Child", "texture", false), nullptr);
  ASSERT_TRUE(scene.createPlugin("MtlSingleBRDF", "/Mat", name, false, false, true));
  // The material points at the child, not at the filter, so the check below shows that references
  // to plugins deleted along with the filter are cleared too.
  scene.getPlugin("/Mat")->params["brdf"] = "/Filter/Child";
  // Drops the events raised by the set-up; without this the final check for an empty log would see
  // them.
  EventLog::instance().clear();
  // The upgrade still answers true although the record is gone, so a caller must not use the
  // plugin pointer after it. Data version 3 shows that the rule also runs for data older than the
  // 7 used in the tables.
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, scene.getPlugin("/Filter"), 3));
  EXPECT_FALSE(scene.hasPlugin("/Filter"));
  EXPECT_FALSE(scene.hasPlugin("/Filter/Child"));
  EXPECT_EQ(scene.getPlugin("/Mat")->params["brdf"], "") << "the reference is cleared";
  EXPECT_TRUE(EventLog::instance().events().empty()) << "no pluginDeleted";
}

// Several of these rules split one old parameter into a flag and a cached value in user data: a
// mtl_maxDepth of 5 gives mtl_maxDepth_on "1" and mtl_maxDepth_cache "5", while 0 gives "0" and
// "0".
TEST(SettingsUpgrade, EngineOptionsGeometryAndColour) {
  // A quality_preset of 5 becomes 4 with quality_use_custom "1"; 3 stays 3 with "0". In the colour
  // mapping cases subpixel_mapping follows clamp_output: "1" gives "1", and the unreadable "on"
  // gives "0" even where "1" was stored. The RTEngine case stores rt_mode and show_mask both as
  // parameters and as user data, and both copies must go.
  runCases({
      {"SettingsRTEngine",
       {{"coherent_tracing", "1"}, {"max_render_time", "3"}},
       {},
       true,
       {{"coherent_tracing", "0"},
        {"stereo_eye_distance", "6.3"},
        {"max_sample_level", "10000"},
        {"max_render_time", "0"},
        {"noise_threshold", "0"}},
       {{"interactivity", "2"}, {"max_sample_level_cache", "10000"}, {"max_sample_level_on", "0"}}},
      {"SettingsOptions",
       {{"mtl_maxDepth", "5"},
        {"ray_bias", "0"},
        {"misc_lowThreadPriority", kAbsent},
        {"geom_doHidden", "1"},
        {"misc_abortOnMissingAsset", "1"},
        {"probabilistic_vol_on", "1"}},
       {{"quality_preset", "5"}},
       true,
       {{"geom_doHidden", "0"},
        {"gi_texFilteringMultiplier", "5"},
        {"mtl_transpCutoff", "0.001"},
        {"misc_abortOnMissingAsset", kAbsent},
        {"probabilistic_vol_on", kAbsent},
        {"misc_transferAssets", "1"},
        {"dr_assetsCacheLimitValue", "100"}},
       {{"mtl_maxDepth_on", "1"},
        {"mtl_maxDepth_cache", "5"},
        {"ray_bias_on", "0"},
        {"ray_bias_cache", "0"},
        {"batch_render", "0"},
        {"quality_preset", "4"},
        {"quality_use_custom", "1"}}},
      {"SettingsOptions",
       {{"mtl_maxDepth", "0"}, {"ray_bias", "0.001"}, {"misc_lowThreadPriority", "1"}},
       {{"quality_preset", "3"}},
       true,
       {{"misc_lowThreadPriority", kAbsent}},
       {{"mtl_maxDepth_on", "0"},
        {"mtl_maxDepth_cache", "0"},
        {"ray_bias_on", "1"},
        {"ray_bias_cache", "0.001"},
        {"quality_preset", "3"},
        {"quality_use_custom", "0"}}},
      // Unreadable depth and bias count as 0 (flag off, cache 0); no preset.
      {"SettingsOptions",
       {{"mtl_maxDepth", "deep"}, {"ray_bias", kAbsent}},
       {{"quality_preset", kAbsent}},
       true,
       {},
       {{"mtl_maxDepth_on", "0"},
        {"mtl_maxDepth_cache", "0"},
        {"ray_bias_on", "0"},
        {"ray_bias_cache", "0"},
        {"quality_preset", kAbsent},
        {"quality_use_custom", "0"}}},
      {"SettingsRaycaster",
       {{"maxLevels", "10"}},
       {},
       true,
       {{"maxLevels", "80"}, {"faceLevelCoef", "1"}, {"embreeHair", "1"}, {"embreeRayPackets", "0"}},
       {}},
      {"SettingsDefaultDisplacement",
       {},
       {},
       true,
       {{"edgeLength", "4"}, {"maxSubdivs", "256"}, {"tightBounds", "1"}},
       {}},
      {"SettingsUnitsInfo",
       {},
       {},
       true,
       {{"photometric_scale", "0.00209439"},
        {"seconds_scale", "0.0333333"},
        {"frames_scale", "30"},
        {"rgb_color_space", "1"}},
       {}},
      {"SettingsColorMapping",
       {{"clamp_output", "1"}, {"gamma", "1"}},
       {},
       true,
       {{"type", "0"}, {"adaptation_only", "2"}, {"gamma", "2.2"}, {"subpixel_mapping", "1"}, {"clamp_output", "1"}},
       {}},
      {"SettingsColorMapping",
       {{"clamp_output", "on"}, {"subpixel_mapping", "1"}},
       {},
       true,
       {{"subpixel_mapping", "0"}},
       {}},
      {"RTEngine",
       {{"enabled", "1"},
        {"rt_mode", "1"},
        {"noise_threshold", "0.1"},
        {"max_sample_level", "5"},
        {"max_render_time", "1"},
        {"show_mask", "1"},
        {"stop_when_render_done", "1"}},
       {{"render_mode", kAbsent}, {"rt_mode", "2"}, {"show_mask", "0"}},
       true,
       {{"enabled", "0"},
        {"rt_mode", kAbsent},
        {"noise_threshold", kAbsent},
        {"max_sample_level", kAbsent},
        {"max_render_time", kAbsent},
        {"show_mask", kAbsent},
        {"stop_when_render_done", kAbsent}},
       {{"render_mode", "-1"}, {"rt_mode", kAbsent}, {"show_mask", kAbsent}}},
  });
}

// Numeric camera types 9 and 10 are kept, while 3 and -2 fall back to 0. A missing type is not
// created, yet the rest of the rule still runs, as curve "1" shows.
TEST(SettingsUpgrade, CameraLightsAndDenoiser) {
  // The denoiser's enabled value is copied to enabled_cache: "0" stays "0", but the unreadable
  // "maybe" counts as on and gives "1". The light cases store noDecay as "1" to show that the rule
  // resets it rather than finding it at "0".
  runCases({
      {"CameraPhysical",
       {{"type", "2"}, {"white_balance", "Color(1, 0.5, 0)"}, {"film_width", "24"}},
       {},
       true,
       {{"dont_affect_settings", "0"},
        {"exposure", "1"},
        {"type", "0"},
        {"film_width", "36"},
        {"white_balance", "Color(1, 1, 1)"},
        {"specify_focus", "1"},
        {"bmpaperture_resolution", "512"}},
       {}},
      {"SettingsCamera",
       {{"type", "9"}, {"height", "1"}},
       {},
       true,
       {{"type", "9"}, {"height", "180"}, {"fov", "6.28319"}, {"dist", "2"}},
       {}},
      {"SettingsCamera", {{"type", "10"}}, {}, true, {{"type", "10"}}, {}},
      {"SettingsCamera", {{"type", "3"}}, {}, true, {{"type", "0"}}, {}},
      {"SettingsCamera", {{"type", "-2"}}, {}, true, {{"type", "0"}}, {}},
      {"SettingsCamera", {{"type", kAbsent}}, {}, true, {{"type", kAbsent}, {"curve", "1"}}, {}},
      {"RenderChannelDenoiser", {{"enabled", "0"}}, {}, true, {}, {{"enabled_cache", "0"}}},
      {"RenderChannelDenoiser", {{"enabled", "maybe"}}, {}, true, {}, {{"enabled_cache", "1"}}},
      {"LightDome", {{"tex_adaptive", "0.5"}}, {}, true, {{"tex_adaptive", "1"}}, {}},
      {"LightRect",
       {{"noDecay", "1"}, {"ignoreLightNormals", "0"}},
       {},
       true,
       {{"tex_adaptive", "1"}, {"noDecay", "0"}, {"ignoreLightNormals", "1"}},
       {}},
      {"LightSphere", {{"noDecay", "1"}}, {}, true, {{"noDecay", "0"}}, {}},
  });
}

// The upgrade turns the image size into an index of an aspect preset: 1920x1080 gives 0, 640x640
// gives 1, 800x600 gives 2, 1280x1024 gives 3 and 800x1000 gives 4. The sizes that match none of
// these give 5, and then the ratio is written out as two user data entries.
TEST(SettingsUpgrade, OutputAspect) {
  struct Size {
    const char *width, *height, *index;
  } sizes[] = {{"1920", "1080", "0"}, {"640", "640", "1"},  {"800", "600", "2"},  {"1280", "1024", "3"},
               {"800", "1000", "4"},  {"1000", "400", "5"}, {"300", "1000", "5"}, {"1000", "300", "5"}};
  // Collects one line per custom size, holding width, height and the two ratio entries, for the
  // script below.
  std::string ratios;
  for (const Size &s : sizes) {
    KeloCef::Scene scene("output");
    std::string name;
    ASSERT_TRUE(scene.createPlugin("SettingsOutput", "/O", name, false, false, true));
    KeloCef::PluginRecord *o = scene.getPlugin("/O");
    o->params["img_width"] = s.width;
    o->params["img_height"] = s.height;
    // None of the sizes has a ratio of 1.5, so the index can't come from this entry without a
    // mismatch; the rule has to compute it from width and height and remove the entry.
    o->params["img_imageAspect"] = "1.5";
    // Both ratio entries are taken out first, so finding them after the upgrade proves that the
    // rule wrote them.
    o->userData.erase("img_aspect_ratio_width");
    o->userData.erase("img_aspect_ratio_height");
    ASSERT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, o, 7)) << s.width;
    EXPECT_EQ(o->userData["img_aspect_ratio"], s.index) << s.width << "x" << s.height;
    EXPECT_EQ(o->params.count("img_imageAspect"), 0u);
    for (const char *w : {"bmp_width", "rgn_width", "r_width"}) EXPECT_EQ(o->params[w], s.width) << w;
    for (const char *h : {"bmp_height", "rgn_height", "r_height"}) EXPECT_EQ(o->params[h], s.height) << h;
    for (const char *offset : {"rgn_left", "rgn_top", "r_left", "r_top"}) EXPECT_EQ(o->params[offset], "0") << offset;
    float width = 0, height = 0;
    const bool hasRatio =
        o->getFloat("img_aspect_ratio_width", width, true) && o->getFloat("img_aspect_ratio_height", height, true);
    // Holds in both directions: index 5 needs both ratio entries, and a preset must not leave the
    // pair behind.
    EXPECT_EQ(hasRatio, std::string(s.index) == "5") << s.width << "x" << s.height;
    if (hasRatio)
      ratios += std::string(s.width) + " " + s.height + " " + o->userData["img_aspect_ratio_width"] + " " +
                o->userData["img_aspect_ratio_height"] + "\n";
  }
  // The custom ratios against numpy's single-precision arithmetic, to six digits.
  const std::string script = R"(
import sys, numpy as np
for line in sys.stdin.read().split('\n'):
    if not line: continue
    w, h, rw, rh = line.split()
    r = np.float32(w) / np.float32(h)
    want = (r, np.float32(1)) if int(w) > int(h) else (np.float32(1), np.float32(1) / r)
    print('ok' if ('%g' % want[0], '%g' % want[1]) == (rw, rh) else 'bad %s %s' % (line, want))
)";
  // The larger side is given relative to 1: 1000x400 gives 2.5 and 1, 300x1000 gives 1 and
  // 3.33333. Three "ok" lines also pin the count, so a custom size whose entries were missing
  // would fail here too.
  EXPECT_EQ(kelocef_test::runPython(script, ratios), "ok\nok\nok\n") << ratios;

  runCases({
      // A missing height: false without a message, after the removals.
      {"SettingsOutput",
       {{"img_height", kAbsent}, {"frame_rate", "25"}, {"img_imageAspectLocked", "1"}},
       {},
       false,
       {{"frame_rate", kAbsent}, {"img_imageAspectLocked", kAbsent}, {"bmp_width", "640"}},
       {}},
      // A height of 0 matches no preset: both ratio entries 1, sizes as read.
      {"SettingsOutput",
       {{"img_width", "800"}, {"img_height", "0"}},
       {},
       true,
       {{"bmp_width", "800"}, {"bmp_height", "0"}, {"r_height", "0"}},
       {{"img_aspect_ratio", "5"}, {"img_aspect_ratio_width", "1"}, {"img_aspect_ratio_height", "1"}}},
  });
}

// Each known name in the old list turns its re_ switch on and the list is emptied. An unknown name
// is passed over without a message, a name given twice does no harm, switches that aren't named
// keep their value, and an empty list doesn't create a missing switch.
TEST(SettingsUpgrade, FrameBufferChannels) {
  runCases({
      {"SettingsKFBChannels",
       {{"channel_names", "List(GI, Unknown, Reflection)"}},
       {{"re_gi", "0"}, {"re_reflection", "0"}, {"re_diffuse", "0"}},
       true,
       {{"channel_names", "List()"}},
       {{"re_gi", "1"}, {"re_reflection", "1"}, {"re_diffuse", "0"}}},
      {"SettingsKFBChannels",
       {{"channel_names", "List()"}},
       {{"re_gi", kAbsent}},
       true,
       {{"channel_names", "List()"}},
       {{"re_gi", kAbsent}}},
      {"SettingsKFBChannels", {{"channel_names", "List(GI, GI)"}}, {{"re_gi", "0"}}, true, {}, {{"re_gi", "1"}}},
  });
  // "GI" has a switch, as the cases above show; the lower-case spelling gets a null pointer, so
  // callers must expect null for a name that isn't known.
  EXPECT_EQ(KeloCef::channelSwitch("gi"), nullptr) << "names compare case-sensitively";
}

// The words of a channel's or render element's name, as one key: letters only, lower
// case, a plural "s" and the material's prefix left off, "Reflect" and "Refract" spelled
// out ("KeloMtl Reflect Glossiness" and "Reflection Glossiness" are one element).
std::string nameKey(const std::string &name) {
  std::string key, word;
  // Closes the current word and adds it to the key. It also runs between two separators in a row
  // and at the end of the text, so the word may be empty, and back() must not be called then.
  auto endWord = [&] {
    // The "s" goes before the words are compared, so a plural would still be spelled out. Just one
    // letter is cut: "glossiness" becomes "glossines", which does no harm because both names pass
    // through here.
    if (!word.empty() && word.back() == 's') word.pop_back();
    if (word == "reflect") word = "reflection";
    if (word == "refract") word = "refraction";
    // "KeloMtl Reflect Glossiness" and "Reflection Glossiness" both end as "reflectionglossines".
    if (word != "kelomtl") key += word;
    word.clear();
  };
  for (char c : name) {
    // The cast is needed because isalpha and tolower are undefined for negative char values.
    // Anything but a letter ends the word, so "SSS2" gives "ss" and "Self-illumination" gives
    // "selfillumination".
    if (std::isalpha(static_cast<unsigned char>(c)))
      word += char(std::tolower(static_cast<unsigned char>(c)));
    else
      endWord();
  }
  // The last word has no separator after it and would be missing from the key without this call.
  endWord();
  return key;
}

// A stored list of old channels, upgraded and exported, turns on one render element per
// channel, the one the renderer names as the channel was named: the switch each name sets
// is the one the export turns into that element.
TEST(SettingsUpgrade, EveryOldChannelTurnsOnTheRenderElementOfItsName) {
  sdktest::bindStandin();
  const std::vector<std::string> oldChannels = {"Atmosphere",
                                                "Diffuse",
                                                "Reflection",
                                                "Refraction",
                                                "Self-illumination",
                                                "Shadow",
                                                "Specular",
                                                "Lighting",
                                                "GI",
                                                "Caustics",
                                                "Raw GI",
                                                "Raw Light",
                                                "Raw Shadow",
                                                "RenderID",
                                                "Material ID",
                                                "Node ID",
                                                "Reflection Filter",
                                                "Raw Reflection",
                                                "Refraction Filter",
                                                "Raw Refraction",
                                                "Normals",
                                                "Background",
                                                "Matte Shadow",
                                                "Total Light",
                                                "Raw Total Light",
                                                "Bump Normal",
                                                "Sample Rate",
                                                "SSS2",
                                                "DR Bucket",
                                                "KeloMtl Reflect Glossiness",
                                                "KeloMtl Reflect Highlight Glossiness",
                                                "KeloMtl Refract Glossiness"};
  for (const std::string &channel : oldChannels) {
    // Adds the channel's name to each failure inside the loop, as the checks on their own wouldn't
    // say which one was being tried.
    SCOPED_TRACE(channel);
    KeloCef::Scene scene("channels");
    std::string name;
    ASSERT_TRUE(scene.createPlugin("SettingsKFBChannels", "/SettingsKFBChannels", name, false, false, true));
    KeloCef::PluginRecord *channels = scene.getPlugin(name);
    // Every switch off, as a release that knew only the list stored them.
    for (auto &[entry, value] : channels->userData)
      if (entry.compare(0, 3, "re_") == 0) value = "0";
    // The list holds one name and the switches were just set to "0", so an element made by the
    // export can be traced to this name.
    channels->params["channel_names"] = "List(" + channel + ")";
    ASSERT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, channels, 7));
    Kelo::RendererOptions options;
    Kelo::KeloRenderer renderer(options);
    // Has to follow the upgrade: the list is empty by then, and the export works from the switch
    // the upgrade turned on.
    KeloCef::exportSceneToRenderer(&scene, &renderer);
    std::vector<std::string> made;
    Kelo::RenderElements elements(&renderer);
    // Asks for every type number from 100 to 199 rather than the one expected, so a second element
    // of another type in that range shows up in the count.
    for (int32_t type = 100; type < 200; ++type)
      for (const Kelo::RenderElement &element : elements.getAll(type)) made.push_back(element.name);
    EXPECT_EQ(made.size(), 1u);
    // The count above is an EXPECT, so the loop goes on to the other channels after a failure;
    // this guard keeps made[0] from being read when nothing was made.
    if (made.size() == 1) EXPECT_EQ(nameKey(made[0]), nameKey(channel)) << made[0];
  }
}

// These cases pin the order of steps inside a rule. For SettingsRTEngine coherent_tracing is
// already "0" when enable_mask fails, and max_draw_interval still has its stored "1". For
// SettingsLightCache filter_type is done before filter_size fails, and multiple_views is not
// reached. Reordering a rule's steps changes these results.
TEST(SettingsUpgrade, FailedStepsStopTheRule) {
  // A parameter the plugin lacks cannot be set: the message names it, the earlier
  // steps stay done, the later ones are not run.
  runCases({
      {"SettingsRTEngine",
       {{"coherent_tracing", "1"}, {"enable_mask", kAbsent}, {"max_draw_interval", "1"}},
       {},
       false,
       {{"coherent_tracing", "0"}, {"enable_mask", kAbsent}, {"max_draw_interval", "1"}},
       {},
       "Failed to set SettingsRTEngine::enable_mask\r\n"},
      {"SettingsLightCache",
       {{"filter_size", kAbsent}, {"filter_type", "0"}, {"multiple_views", "1"}},
       {},
       false,
       {{"filter_type", "1"}, {"multiple_views", "1"}},
       {},
       "Failed to set SettingsLightCache::filter_size\r\n"},
  });
  // The second half tests the version limit on one record, in an order that matters: the first
  // call must leave the engine at "1" for the second to have something to change.
  KeloCef::Scene scene("newer");
  std::string name;
  ASSERT_TRUE(scene.createPlugin("SettingsGI", "/G", name, false, false, true));
  KeloCef::PluginRecord *gi = scene.getPlugin("/G");
  gi->params["primary_engine"] = "1";
  // Data of version 8 is left as it is, and that counts as success, not failure.
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, gi, 8));
  EXPECT_EQ(gi->params["primary_engine"], "1");
  // A negative version is treated as old data, so the rule runs and engine 1 becomes 2.
  EXPECT_TRUE(KeloCef::upgradeLegacyPlugin(&scene, gi, -1));
  EXPECT_EQ(gi->params["primary_engine"], "2");
}

} // namespace
