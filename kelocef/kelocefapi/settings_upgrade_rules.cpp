/*
 * Brings plugins of settings, camera, light and render channel classes to newer entries, one rule
 * per class. findSettingsUpgradeRule gives the rule for a class name, and the caller runs it on a
 * record, which the rule changes in place. Most rules are a table of fixed values handed to
 * runSteps; the others first read old entries and derive new ones from them. A rule that returns
 * false has stopped at the step that failed, and nothing here takes back what it wrote before
 * that. The lookup tables are built on first use and only read afterwards.
 */
#include "kelocef/kelocefapi/settings_upgrade_rules.h"

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_entry_moves.h"
#include "kelocef/kelocefapi/plugin_record.h"
#include "kelocef/kelocefapi/upgrade_steps.h"

namespace KeloCef {

namespace {

constexpr StepKind kInt = StepKind::Integer;
constexpr StepKind kFloat = StepKind::Float;
// As the fourth field of a step or the last argument of a setter, it puts the value among the
// record's user data, which is kept apart from its ordinary parameters.
constexpr bool kUserData = true;

// The result of a removal is not looked at, so an entry that cannot be removed does not fail the
// rule.
void removeAll(PluginRecord &plugin, std::initializer_list<const char *> names) {
  for (const char *name : names) removePluginEntry(plugin, name);
}

// Environment, GI and sampling settings.

bool environment(PluginContainer &, PluginRecord &p) {
  int32_t useBg = 0, useGi = 0, useReflect = 0, useRefract = 0;
  // All four switches are needed below, so a record that lacks one is refused before anything is
  // written.
  if (!p.getInt("use_bg", useBg) || !p.getInt("use_gi", useGi) || !p.getInt("use_reflect", useReflect) ||
      !p.getInt("use_refract", useRefract))
    return false;
  const float black[3] = {0, 0, 0};
  // use_gi ends up as 1 for every record, so GI that was off is carried over as a black colour
  // with its texture switched off. The background is treated the same way below.
  if (useGi == 0 && !(setColor(p, "gi_tex_color", black, kUserData) && setInteger(p, "gi_tex_tex_on", 0, kUserData)))
    return false;
  if (useBg == 0 && !(setColor(p, "bg_tex_color", black, kUserData) && setInteger(p, "bg_tex_tex_on", 0, kUserData)))
    return false;
  // The old reflect and refract switches live on as overrides. With use_reflect 0,
  // override_reflect becomes 0, reflect_tex takes the background texture, and use_reflect itself
  // then becomes 1.
  if (!setInteger(p, "override_gi", 1, kUserData) || !setInteger(p, "override_reflect", useReflect, kUserData) ||
      !setInteger(p, "override_refract", useRefract, kUserData))
    return false;
  std::string background;
  // The result is not checked: a record without bg_tex still goes through the rule.
  p.getString("bg_tex", background);
  if (useReflect == 0 && !setString(p, "reflect_tex", background)) return false;
  if (useRefract == 0 && !setString(p, "refract_tex", background)) return false;
  if (!setString(p, "secondary_matte_tex", background)) return false;
  // Written last, so a failure in the steps above leaves the four old switches with their old
  // values.
  static const SetStep kSwitches[] = {
      {"use_gi", kInt, 1}, {"use_bg", kInt, 1}, {"use_reflect", kInt, 1}, {"use_refract", kInt, 1}};
  return runSteps(p, kSwitches);
}

// The filter leaves the scene; the record may go with it and is not touched again.
bool imageFilter(PluginContainer &owner, PluginRecord &p) {
  // A copy, because p.name may be destroyed together with the record while deletePlugin still uses
  // the name.
  const std::string name = p.name;
  owner.deletePlugin(name, false, true, true);
  return true;
}

// Engine numbers are moved first and cached afterwards, so the caches hold the new numbers: a
// primary engine of 1 ends as 2 in both primary_engine and primary_engine_cache, while a 3 is
// cached as 3. A missing engine is cached as 0.
bool gi(PluginContainer &, PluginRecord &p) {
  int32_t primary = readInteger(p, "primary_engine", 0);
  int32_t secondary = readInteger(p, "secondary_engine", 0);
  // Engine 1 is gone; its place went to engine 2.
  if (primary == 1) {
    if (!setInteger(p, "primary_engine", 2)) return false;
    primary = 2;
  }
  if (secondary == 1) {
    if (!setInteger(p, "secondary_engine", 2)) return false;
    secondary = 2;
  }
  // Not static, unlike the tables of fixed values: it holds the engine numbers of this record, and
  // a static table would keep those of the first record for every later one.
  const SetStep steps[] = {
      {"primary_engine_cache", kInt, double(primary), kUserData},
      {"secondary_engine_cache", kInt, double(secondary), kUserData},
      {"primary_multiplier", kFloat, 1.0},
      {"secondary_multiplier", kFloat, 1.0},
      {"reflect_caustics", kInt, 0},
      {"refract_caustics", kInt, 1},
      {"saturation", kFloat, 1.0},
      {"contrast", kFloat, 1.0},
      {"contrast_base", kFloat, 0.5},
      {"ray_distance_on", kInt, 0},
      {"ao_subdivs", kInt, 8},
  };
  return runSteps(p, steps);
}

bool irradianceMap(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"interp_frames", kInt, 2},
      {"detail_enhancement", kInt, 0},
      {"show_calc_phase", kInt, 1},
      {"show_direct_light", kInt, 1},
      {"show_samples", kInt, 0},
      {"randomize_samples", kInt, 1},
      {"multipass", kInt, 0},
      {"interpolation_mode", kInt, 1},
      {"lookup_mode", kInt, 3},
      {"check_sample_visibility", kInt, 0},
      {"calc_interp_samples", kInt, 15},
      {"multiple_views", kInt, 0},
  };
  return runSteps(p, kSteps);
}

bool lightCache(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"world_scale", kInt, 0},
      {"num_passes", kInt, 0},
      {"depth", kInt, 100},
      {"store_direct_light", kInt, 1},
      {"show_calc_phase", kInt, 1},
      {"adaptive_sampling", kInt, 0},
      {"prefilter", kInt, 1},
      {"prefilter_samples", kInt, 20},
      {"use_for_glossy_rays", kInt, 1},
      {"retrace_enabled", kInt, 1},
      {"retrace_leak_prevention", kFloat, 0.8},
      {"filter_type", kInt, 1},
      {"filter_samples", kInt, 5},
      {"filter_size", kFloat, 0.06},
      {"multiple_views", kInt, 0},
      {"premultiplied", kInt, 1},
  };
  return runSteps(p, kSteps);
}

bool dmcGi(PluginContainer &, PluginRecord &p) { return setInteger(p, "subdivs", 8); }

bool caustics(PluginContainer &, PluginRecord &p) { return setInteger(p, "show_calc_phase", 1); }

bool imageSampler(PluginContainer &, PluginRecord &p) {
  const int32_t type = readInteger(p, "type", 0);
  // Types 1 and 3 are kept and everything else becomes 3, including a missing type, which reads as
  // 0.
  if (type != 1 && type != 3 && !setInteger(p, "type", 3)) return false;
  static const SetStep kShading[] = {
      {"min_shade_rate", kInt, 6}, {"min_shade_rate_cache", kInt, 6, kUserData}, {"fixed_subdivs", kInt, 1}};
  if (!runSteps(p, kShading)) return false;
  removePluginEntry(p, "fixed_per_pixel_filtering");
  static const SetStep kDmc[] = {{"dmc_per_pixel_filtering", kInt, 0}, {"dmc_adaptive_method", kInt, 1}};
  if (!runSteps(p, kDmc)) return false;
  // The flag is looked up in the user data. Only when it is on does dmc_threshold become 0.05;
  // otherwise the threshold in the record is left alone.
  bool useSamplerThreshold = false;
  p.getBool("dmc_use_dmc_sampler_thresh", useSamplerThreshold, kUserData);
  if (useSamplerThreshold && !setFloat(p, "dmc_threshold", 0.05f)) return false;
  removeAll(p, {"subdivision_minRate", "subdivision_maxRate", "subdivision_edges", "subdivision_jitter",
                "subdivision_threshold", "subdivision_normals", "subdivision_normals_threshold"});
  static const SetStep kProgressive[] = {
      {"progressive_minSubdivs", kInt, 1},
      {"progressive_maxSubdivs", kInt, 100},
      {"progressive_bundleSize", kInt, 128},
      {"progressive_showMask", kInt, 0},
      {"progressive_progNoiseThreshold", kInt, 80},
      {"progressive_threshold", kFloat, 0.05},
      {"progressive_maxTime", kInt, 0},
  };
  return runSteps(p, kProgressive);
}

bool dmcSampler(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {{"use_local_subdivs", kInt, 0},
                                   {"adaptive_amount", kFloat, 0.85},
                                   {"adaptive_threshold", kFloat, 0.005},
                                   {"adaptive_min_samples", kInt, 16}};
  return runSteps(p, kSteps);
}

// Engine, options, geometry and colour settings.

bool rtEngineSettings(PluginContainer &, PluginRecord &p) {
  // max_sample_level and its user data twin max_sample_level_cache get the same 10000, so a change
  // to one has to be made to the other as well.
  static const SetStep kSteps[] = {
      {"coherent_tracing", kInt, 0},
      {"stereo_eye_distance", kFloat, 6.3},
      {"stereo_focus", kInt, 0},
      {"enable_mask", kInt, 0},
      {"max_draw_interval", kInt, 150},
      {"min_draw_interval", kInt, 50},
      {"low_gpu_thread_priority", kInt, 1},
      {"interactivity", kInt, 2, kUserData},
      {"cpu_bundle_size", kInt, 10},
      {"cpu_samples_per_pixel", kInt, 1},
      {"gpu_bundle_size", kInt, 128},
      {"gpu_samples_per_pixel", kInt, 64},
      {"max_sample_level", kInt, 10000},
      {"max_sample_level_cache", kInt, 10000, kUserData},
      {"max_sample_level_on", kInt, 0, kUserData},
      {"max_render_time", kFloat, 0.0},
      {"noise_threshold", kFloat, 0.0},
  };
  return runSteps(p, kSteps);
}

bool options(PluginContainer &, PluginRecord &p) {
  // The fixed values come in two tables with removals after each; the entries derived from the
  // record's own depth, bias and preset follow once both tables have succeeded.
  static const SetStep kGeometryAndLights[] = {
      {"geom_doHidden", kInt, 0},
      {"geom_backfaceCull", kInt, 0},
      {"light_doDefaultLights", kInt, 0},
      {"light_onlyGI", kInt, 0},
      {"light_disableSelfIllumination", kInt, 0},
      {"gi_dontRenderImage", kInt, 0},
      {"gi_texFilteringMultiplier", kFloat, 5.0},
      {"mtl_filterMaps", kInt, 1},
      {"mtl_filterMapsForSecondaryRays", kInt, 0},
      {"mtl_glossy", kInt, 1},
      {"mtl_reflectionRefraction", kInt, 1},
      {"mtl_limitDepth", kInt, 1},
      {"mtl_transpCutoff", kFloat, 0.001},
  };
  if (!runSteps(p, kGeometryAndLights)) return false;
  removeAll(p, {"misc_lowThreadPriority", "misc_abortOnMissingAsset"});
  static const SetStep kAssets[] = {
      {"misc_transferAssets", kInt, 1},
      {"misc_useCachedAssets", kInt, 1},
      {"dr_assetsCacheLimitType", kInt, 2},
      {"dr_assetsCacheLimitValue", kInt, 100},
      {"dr_overwriteLocalCacheSettings", kInt, 1},
  };
  if (!runSteps(p, kAssets)) return false;
  removeAll(p, {"probabilistic_vol_on", "probabilistic_vol_samples", "probabilistic_vol_gi_samples"});
  // An unreadable depth or bias counts as 0: flag off, cache 0.
  const int32_t depth = readInteger(p, "mtl_maxDepth", 0);
  // The depth itself is not changed, only described in the user data: a depth of 5 gives flag on
  // and cache 5, a depth of 0 gives flag off and cache 0.
  if (!setBool(p, "mtl_maxDepth_on", depth != 0, kUserData) || !setInteger(p, "mtl_maxDepth_cache", depth, kUserData))
    return false;
  const float bias = readFloat(p, "ray_bias", 0.0f);
  // Handled like the depth: a bias of 0.001 gives flag on and cache 0.001. Negative zero compares
  // equal to 0 and so leaves the flag off.
  if (!setBool(p, "ray_bias_on", !(bias == 0.0f), kUserData) || !setFloat(p, "ray_bias_cache", bias, kUserData))
    return false;
  if (!setBool(p, "batch_render", false, kUserData)) return false;
  // Preset 5 becomes preset 4 with the custom switch on. Any other preset, or a missing one, keeps
  // its value and gets the switch off.
  if (readInteger(p, "quality_preset", 0, kUserData) == 5)
    return setInteger(p, "quality_preset", 4, kUserData) && setInteger(p, "quality_use_custom", 1, kUserData);
  return setInteger(p, "quality_use_custom", 0, kUserData);
}

bool raycaster(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"maxLevels", kInt, 80},  {"minLeafSize", kInt, 0}, {"faceLevelCoef", kFloat, 1.0},
      {"dynMemLimit", kInt, 0}, {"embreeUseMB", kInt, 1}, {"embreeLowMemory", kInt, 0},
      {"optLevel", kInt, 0},    {"embreeHair", kInt, 1},  {"embreeRayPackets", kInt, 0},
  };
  return runSteps(p, kSteps);
}

bool defaultDisplacement(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"override_on", kInt, 0}, {"edgeLength", kFloat, 4.0}, {"viewDependent", kInt, 1}, {"maxSubdivs", kInt, 256},
      {"amount", kFloat, 1.0},  {"relative", kInt, 1},       {"tightBounds", kInt, 1},
  };
  return runSteps(p, kSteps);
}

// seconds_scale and frames_scale are reciprocals within single precision (0.0333333388 times 30 is
// about 1), so they have to change together.
bool unitsInfo(PluginContainer &, PluginRecord &p) {
  // The seconds scale is the stored single 0.0333333388, not the one nearest to 1/30.
  static const SetStep kSteps[] = {{"photometric_scale", kFloat, 0.00209439499},
                                   {"seconds_scale", kFloat, 0.0333333388},
                                   {"frames_scale", kFloat, 30.0},
                                   {"rgb_color_space", kInt, 1}};
  return runSteps(p, kSteps);
}

bool colorMapping(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"type", kInt, 0},      {"adaptation_only", kInt, 2},   {"dark_mult", kFloat, 1.0},  {"bright_mult", kFloat, 1.0},
      {"gamma", kFloat, 2.2}, {"affect_background", kInt, 1}, {"linearWorkflow", kInt, 0},
  };
  // subpixel_mapping takes over the number in clamp_output, or 0 when there is none; clamp_output
  // itself stays.
  return runSteps(p, kSteps) && setInteger(p, "subpixel_mapping", readInteger(p, "clamp_output", 0));
}

bool rtEngine(PluginContainer &, PluginRecord &p) {
  if (!setInteger(p, "enabled", 0) || !setInteger(p, "render_mode", -1, kUserData)) return false;
  // Three of these names, noise_threshold, max_sample_level and max_render_time, are entries that
  // rtEngineSettings sets on the separate class SettingsRTEngine. Here they are taken off
  // RTEngine.
  removeAll(
      p, {"rt_mode", "noise_threshold", "max_sample_level", "max_render_time", "show_mask", "stop_when_render_done"});
  return true;
}

// Camera, output, lights and frame-buffer channels.

bool cameraPhysical(PluginContainer &, PluginRecord &p) {
  static const SetStep kBefore[] = {
      {"dont_affect_settings", kInt, 0},
      {"exposure", kInt, 1},
      {"type", kInt, 0},
      {"specify_fov", kInt, 1},
      {"film_width", kFloat, 36.0},
      {"zoom_factor", kFloat, 1.0},
      {"distortion", kFloat, 0.0},
      {"distortion_type", kInt, 0},
      {"horizontal_shift", kFloat, 0.0},
      {"horizontal_offset", kFloat, 0.0},
      {"vertical_offset", kFloat, 0.0},
      {"specify_focus", kInt, 1},
  };
  static const SetStep kAfter[] = {
      {"optical_vignetting", kInt, 0},
      {"subdivs", kInt, 1},
      {"bmpaperture_enable", kInt, 0},
      {"bmpaperture_resolution", kInt, 512},
  };
  // A step carries a single number, so the colour needs a call of its own. That is why the fixed
  // values are split into two tables, and the chained result stops at the first part that fails.
  const float white[3] = {1, 1, 1};
  return runSteps(p, kBefore) && setColor(p, "white_balance", white) && runSteps(p, kAfter);
}

bool settingsCamera(PluginContainer &, PluginRecord &p) {
  static const SetStep kSteps[] = {
      {"dont_affect_settings", kInt, 0},
      {"height", kInt, 180},
      {"fov", kFloat, 6.28318548},
      {"auto_fit", kInt, 1},
      {"dist", kInt, 2},
      {"curve", kInt, 1},
  };
  if (!runSteps(p, kSteps)) return false;
  int32_t type = 0;
  // A missing type succeeds without an entry being made. Types 0, 9 and 10 are kept, and the rest
  // fall back to 0: a 4 becomes 0, a 9 stays 9.
  if (!p.getInt("type", type) || type == 0 || type == 9 || type == 10) return true;
  return setInteger(p, "type", 0);
}

// The aspect presets, tried in order; 5 is a ratio of its own.
int32_t aspectIndex(float ratio) {
  // The position in this table is the number stored in img_aspect_ratio, so reordering the values
  // would change what the stored numbers mean.
  static const float kPresets[] = {1.77777779f, 1.0f, 1.33333337f, 1.25f, 0.800000012f};
  // The tolerance only absorbs single-precision rounding. 1920 by 1080 matches the first value and
  // gives 0, 800 by 600 gives 2, and 1366 by 768, about 1.7786, matches none and gives 5.
  for (int32_t i = 0; i < 5; ++i)
    if (std::fabs(ratio - kPresets[i]) <= 0.000001f) return i;
  return 5;
}

bool output(PluginContainer &, PluginRecord &p) {
  removeAll(p, {"img_imageAspect", "img_imageAspectLocked", "render_specific_frames", "frame_rate",
                "render_frame_range", "img_imageAspect_ratio"});
  int32_t width = 0, height = 0;
  // Everything written below is derived from these two entries. The removals above have already
  // happened when one of them is missing and the rule fails.
  if (!p.getInt("img_width", width) || !p.getInt("img_height", height)) return false;
  // A height of 0 has no ratio: it matches no preset and both ratio entries are 1.
  const float ratio = height != 0 ? static_cast<float>(width) / static_cast<float>(height) : 0.0f;
  // The test for a zero height is repeated here so that the placeholder ratio is never compared
  // with the presets.
  const int32_t index = height != 0 ? aspectIndex(ratio) : 5;
  if (index == 5) {
    // The shorter side is 1 and the longer one its multiple: 2000 by 1000 gives 2 and 1, 1000 by
    // 2000 gives 1 and 2. For a preset this block is skipped and the two entries are not written.
    float ratioWidth = 1.0f, ratioHeight = 1.0f;
    if (height != 0 && width > height)
      ratioWidth = ratio;
    else if (height != 0)
      ratioHeight = 1.0f / ratio;
    if (!setFloat(p, "img_aspect_ratio_width", ratioWidth, kUserData) ||
        !setFloat(p, "img_aspect_ratio_height", ratioHeight, kUserData))
      return false;
  }
  if (!setInteger(p, "img_aspect_ratio", index, kUserData)) return false;
  // The bitmap and both regions start out as the whole image: 1920 by 1080 gives offsets of 0 and
  // three sizes of 1920 by 1080. The step value is a double, which holds every 32-bit integer
  // exactly.
  const SetStep sizes[] = {
      {"bmp_width", kInt, double(width)},
      {"bmp_height", kInt, double(height)},
      {"rgn_left", kInt, 0},
      {"rgn_top", kInt, 0},
      {"rgn_width", kInt, double(width)},
      {"rgn_height", kInt, double(height)},
      {"r_left", kInt, 0},
      {"r_top", kInt, 0},
      {"r_width", kInt, double(width)},
      {"r_height", kInt, double(height)},
  };
  return runSteps(p, sizes);
}

bool denoiser(PluginContainer &, PluginRecord &p) {
  // A record without the enabled entry counts as enabled, so its cache becomes 1; the entry itself
  // is not added.
  return setInteger(p, "enabled_cache", readInteger(p, "enabled", 1), kUserData);
}

bool lightDome(PluginContainer &, PluginRecord &p) { return setFloat(p, "tex_adaptive", 1.0f); }

bool lightRect(PluginContainer &, PluginRecord &p) {
  return setFloat(p, "tex_adaptive", 1.0f) && setInteger(p, "noDecay", 0) && setInteger(p, "ignoreLightNormals", 1);
}

bool lightSphere(PluginContainer &, PluginRecord &p) { return setInteger(p, "noDecay", 0); }

// The old list of channel names becomes one switch per render element.
bool frameBufferChannels(PluginContainer &, PluginRecord &p) {
  std::vector<std::string> names;
  p.getList("channel_names", names);
  // A name that channelSwitch does not know is skipped without failing the rule, and a repeated
  // name sets the same switch to 1 again. "GI" and "Specular" turn on re_gi and re_specular;
  // channels not in the list get no entry.
  for (const std::string &name : names)
    if (const char *entry = channelSwitch(name))
      if (!setInteger(p, entry, 1, kUserData)) return false;
  // Emptied only after every switch is set, so a failure above keeps the list. Names without a
  // switch are dropped here too.
  return setStringList(p, "channel_names", {});
}

} // namespace

// The name has to match exactly, case and spaces included; an unknown one gives null. The returned
// text is a string literal, so it stays valid for the whole run and is not to be freed.
const char *channelSwitch(const std::string &channelName) {
  // Never destroyed, like the other tables a read on another thread may use at exit.
  static const auto &kChannels = *new std::map<std::string, const char *>{
      {"Atmosphere", "re_atmosphere"},
      {"Diffuse", "re_diffuse"},
      {"Reflection", "re_reflection"},
      {"Refraction", "re_refraction"},
      {"Self-illumination", "re_self_illumination"},
      {"Shadow", "re_shadows"},
      {"Specular", "re_specular"},
      {"Lighting", "re_lighting"},
      {"GI", "re_gi"},
      {"Caustics", "re_caustics"},
      {"Raw GI", "re_raw_gi"},
      {"Raw Light", "re_raw_light"},
      {"Raw Shadow", "re_raw_shadow"},
      {"RenderID", "re_render_id"},
      {"Material ID", "re_mat_id"},
      {"Node ID", "re_node_id"},
      {"Reflection Filter", "re_reflect_filter"},
      {"Raw Reflection", "re_raw_reflection"},
      {"Refraction Filter", "re_refract_filter"},
      {"Raw Refraction", "re_raw_refraction"},
      {"Normals", "re_geo_normals"},
      {"Background", "re_background"},
      {"Matte Shadow", "re_matte_shadow"},
      {"Total Light", "re_total_light"},
      {"Raw Total Light", "re_raw_total_light"},
      {"Bump Normal", "re_normals_and_bump"},
      {"Sample Rate", "re_sample_rate"},
      {"SSS2", "re_sss"},
      {"DR Bucket", "re_dr_buckets"},
      {"KeloMtl Reflect Glossiness", "re_reflect_glossiness"},
      {"KeloMtl Reflect Highlight Glossiness", "re_reflect_hilight_glossiness"},
      {"KeloMtl Refract Glossiness", "re_refract_glossiness"},
  };
  const auto it = kChannels.find(channelName);
  return it != kChannels.end() ? it->second : nullptr;
}

// The rules are local to these sources and reached through this table alone, so a new rule has no
// effect until its class is entered here. A class without an entry gives null, which the caller
// has to test before calling.
SettingsUpgradeRule findSettingsUpgradeRule(const std::string &className) {
  // The first call builds the table, and the language makes threads that arrive meanwhile wait for
  // it. Later calls only read it, so they need no lock.
  static const auto &kRules = *new std::map<std::string, SettingsUpgradeRule>{
      {"SettingsEnvironment", environment},
      {"SettingsImageFilter", imageFilter},
      {"SettingsGI", gi},
      {"SettingsIrradianceMap", irradianceMap},
      {"SettingsLightCache", lightCache},
      {"SettingsDMCGI", dmcGi},
      {"SettingsCaustics", caustics},
      {"SettingsImageSampler", imageSampler},
      {"SettingsDMCSampler", dmcSampler},
      {"SettingsRTEngine", rtEngineSettings},
      {"SettingsOptions", options},
      {"SettingsRaycaster", raycaster},
      {"SettingsDefaultDisplacement", defaultDisplacement},
      {"SettingsUnitsInfo", unitsInfo},
      {"SettingsColorMapping", colorMapping},
      {"RTEngine", rtEngine},
      {"CameraPhysical", cameraPhysical},
      {"SettingsCamera", settingsCamera},
      {"SettingsOutput", output},
      {"RenderChannelDenoiser", denoiser},
      {"LightDome", lightDome},
      {"LightRect", lightRect},
      {"LightSphere", lightSphere},
      {"SettingsKFBChannels", frameBufferChannels},
  };
  const auto it = kRules.find(className);
  return it != kRules.end() ? it->second : nullptr;
}

} // namespace KeloCef
