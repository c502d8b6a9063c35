/*
 * Gathers the about window's data from the renderer library, the bridge and this build's
 * constants, and hands it over as JSON text. The window gets its data first and is shown
 * afterwards. A version or bridge text that cannot be had becomes an empty string, so the object
 * has the same members in the same order every time.
 */
#include "plugin/about_data.h"

#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_state.h"
#include "sdk/module_dir.h"
#include "sdk/sdk_library.h"
#include "sdk/version_string.h"
#include "utils/json_string.h"

namespace KeloPlugin {

namespace {

// Both tests come before the call: read is reached only when the entry exists and the library is
// bound.
std::string sdkVersion(uint32_t (*read)()) {
  return read != nullptr && Kelo::isSDKBound() ? Kelo::versionToString(read()) : std::string();
}

std::string text(const char *value) { return value != nullptr ? std::string(value) : std::string(); }

} // namespace

std::string aboutDataJson(const std::string &moduleFolder, const char *hostBuildTime) {
  const KeloCefApi &api = keloCefApi();
  std::string product = kProductName;
  // The pieces are joined without a separator, so any spacing or punctuation has to be in the
  // pieces themselves.
  for (const char *piece : kVersionPieces) product += piece;
  // The order of this table is the order of the members in the JSON text. A missing bridge entry
  // passes nullptr on to text(), which makes it empty.
  const std::pair<const char *, std::string> members[] = {
      {"href", moduleFolder + "/../eula_" + kBuildEdition + ".html"},
      {"lumkit_version", sdkVersion(Kelo::Kelo_getSDKVersion)},
      {"kelo_version", sdkVersion(Kelo::Kelo_getKeloVersion)},
      // The interface application is told the host it really runs on.
      {"platform", "linux"},
      {"zoui_build_date", text(api.KeloCef_buildDate ? api.KeloCef_buildDate() : nullptr)},
      {"zoui_build_time", text(api.KeloCef_buildTime ? api.KeloCef_buildTime() : nullptr)},
      {"zoui_build_number", text(api.KeloCef_buildNumber ? api.KeloCef_buildNumber() : nullptr)},
      {"zoui_build_hash", text(api.KeloCef_buildHash ? api.KeloCef_buildHash() : nullptr)},
      {"hostapp_name", product},
      {"hostapp_build_date", kBuildDate},
      {"hostapp_build_time", text(hostBuildTime)},
      {"hostapp_build_number", kBuildNumber},
      {"hostapp_build_mod", kBuildEdition},
      {"hostapp_build_hash", kBuildHash},
  };
  std::string json = "{";
  bool first = true;
  for (const auto &[name, value] : members) {
    if (!first) json += ',';
    KUtils::appendJsonString(json, name);
    // The one space of the object, after the first member's colon.
    json += first ? ": " : ":";
    KUtils::appendJsonString(json, value);
    first = false;
  }
  json += '}';
  return json;
}

VALUE showAbout(VALUE) {
  {
    // The string must outlive the send call, which gets only a pointer into it; the block then
    // frees it before the window is shown.
    const std::string json = aboutDataJson(getModuleDir(), pluginState().hostBuildTime);
    keloCefApi().KeloCef_windowSendMessage("aboutWindow", "setAboutData", json.c_str());
  }
  keloCefApi().KeloCef_windowShow("aboutWindow");
  return Qnil;
}

} // namespace KeloPlugin
