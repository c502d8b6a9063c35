/*
 * Brings the plug-in up inside the host in two stages. The first caches the host's classes and
 * registers just two functions, one of which is the second stage, called later by a script. That
 * stage makes the cache folder, binds the renderer and bridge libraries, defines classes,
 * constants and module functions, and finally calls require_crypt. Progress and library handles
 * live in the shared plug-in state, and failures reach the script as Ruby StandardErrors.
 */
#include "plugin/plugin_startup.h"
#include "plugin/ruby_protection.h"

#include <cstdlib>

#include "platform/window-system/window_system.h"
#include "plugin/event_poller.h"
#include "plugin/host_window.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/module_function_table.h"
#include "plugin/native_classes.h"
#include "plugin/plugin_state.h"
#include "plugin/ruby_values.h"
#include "sdk/module_dir.h"
#include "utils/debug_output.h"

namespace KeloPlugin {

namespace {

enum class BindResult { Bound, LumkitFailed, ZouiFailed };

// Null and the empty string both count as not absolute.
bool isAbsolute(const char *path) { return path != nullptr && path[0] == '/'; }

// Binds the renderer library from the SDK folder; its own failure text goes to the
// debugger output only.
bool initLumkit(const std::string &folder) {
  std::string error;
  if (Kelo::bindSDKFromFolder(folder, pluginState().sdkLibrary, &error)) return true;
  KUtils::debugOutput((error + "\r\n").c_str());
  return false;
}

// Puts the working folder back on every way out of the binding.
class WorkingFolderGuard {
public:
  // Must be constructed before the folder is changed, or it would save the new folder instead of
  // the old one.
  WorkingFolderGuard() : saved_(getCurrentDir()) {}
  ~WorkingFolderGuard() { setCurrentDir(saved_); }

private:
  std::string saved_;
};

// Everything of the binding that owns C++ objects; the caller raises afterwards, once
// they are gone.
BindResult bindLibrariesNative() {
  PluginState &state = pluginState();
  if (state.sdkLibrary) return BindResult::Bound;
  const std::string moduleFolder = getModuleDir();
  state.sdkFolder = moduleFolder + "/kelolumkit/bin";

  // Libraries are opened by full path, so no search folder is set.
  WorkingFolderGuard restore;
  setCurrentDir(state.sdkFolder);
  if (!initLumkit(state.sdkFolder)) return BindResult::LumkitFailed;
  // The bridge's function table is read right after this, so a failed load has to return first.
  if (!loadKeloCefApi(moduleFolder + "/libkelocefapi.so")) return BindResult::ZouiFailed;

  const KeloCefApi &api = keloCefApi();
  api.KeloCef_setParentWindow(findHostWindow());
  api.KeloCef_init(state.sdkFolder.c_str(), kHostAppName, 1);
  // The bridge makes previews only once told to; the plug-in wants them from the start.
  api.KeloCef_previewStartup();
  KeloCef::getSceneEventPoller();
  return BindResult::Bound;
}

// rb_raise leaves by a long jump that skips C++ destructors, so only the enum is live in this
// frame when it is called.
void bindLibraries() {
  const BindResult result = bindLibrariesNative();
  if (result == BindResult::LumkitFailed) rb_raise(rb_eStandardError, "Failed to initialize Lumkit");
  if (result == BindResult::ZouiFailed) rb_raise(rb_eStandardError, "Failed to load Zoui API");
}

void createCacheFolder(VALUE kelo) {
  // The inner block ends the life of the C++ string before rb_raise can jump out; only the Ruby
  // value outlives it.
  VALUE folder = Qnil;
  {
    const std::string path = userCacheFolder();
    if (!path.empty()) folder = KeloRuby::utf8String(path);
  }
  if (NIL_P(folder)) rb_raise(rb_eStandardError, "Failed to get APPDATA path");
  rb_require("fileutils");
  rb_funcall(rb_path2class("FileUtils"), rb_intern("mkdir_p"), 1, folder);
  rb_define_const(kelo, "MARVANE_CACHE", folder);
}

// An unset variable leaves the state's value as it was. The comparison is exact: "TRUE" turns
// compression on, while "true" or "1" turns it off.
void readExportSettings() {
  PluginState &state = pluginState();
  if (const char *path = getenv("DEV_EXPORT_PATH")) state.exportPath = path;
  if (const char *compress = getenv("DEV_EXPORT_COMPRESS")) state.compressExport = std::string(compress) == "TRUE";
}

// The order matters: the cache folder and the libraries come first, so a failure there raises
// before any class is defined. GC_PROTECT has to exist before a parse, which stores its unfinished
// meshes in it to keep them from the garbage collector. The require_crypt call goes through Ruby
// and so needs the function table registered.
void defineKeloModule(VALUE path) {
  const VALUE kelo = rb_define_module("Kelo");
  createCacheFolder(kelo);
  bindLibraries();
  defineNativeClasses(kelo);
  rb_define_const(kelo, "CALLBACKS", rb_hash_new());
  rb_define_const(kelo, "GC_PROTECT", rb_hash_new());
  readExportSettings();
  registerModuleFunctions(kelo);
  rb_funcall(kelo, rb_intern("require_crypt"), 2, path, rb_str_new_cstr("main"));
}

} // namespace

// A relative XDG_DATA_HOME is ignored. With HOME=/home/a and no XDG_DATA_HOME the base is
// /home/a/.local/share. An empty result means neither variable helped, which createCacheFolder
// turns into an error.
std::string userCacheFolder() {
  std::string base;
  const char *dataHome = getenv("XDG_DATA_HOME");
  const char *home = getenv("HOME");
  if (isAbsolute(dataHome))
    base = dataHome;
  else if (home != nullptr && *home != '\0')
    base = std::string(home) + "/.local/share";
  else
    return std::string();
  return base + "/Marvane/" + kHostAppName;
}

// Returns the first absolute entry of the colon-separated list: for "share:/opt/data:/usr/share"
// the entry at 0 to 5 is skipped as relative, and start 6, end 15 gives /opt/data.
std::string commonAppDataFolder() {
  const char *dirs = getenv("XDG_DATA_DIRS");
  if (dirs != nullptr) {
    const std::string list = dirs;
    size_t start = 0;
    while (start <= list.size()) {
      // After the last colon find returns npos, which min cuts to the list's length; start then
      // passes that length and the loop ends.
      const size_t end = std::min(list.find(':', start), list.size());
      const std::string entry = list.substr(start, end - start);
      if (!entry.empty() && entry[0] == '/') return entry;
      start = end + 1;
    }
  }
  return "/usr/local/share";
}

VALUE init(VALUE, VALUE path) {
  PluginState &state = pluginState();
  if (state.initialised) return Qfalse;
  // Set before the work begins, so a nested call while it runs gets false instead of defining
  // everything twice.
  state.initialised = true;

  const VALUE kelo = rb_path2class("Kelo");
  rb_define_module_function(kelo, "pump_message", RUBY_METHOD_FUNC(guarded<pumpMessage>), 0);
  rb_define_module_function(kelo, "get_kfb_region", RUBY_METHOD_FUNC(guarded<getKfbRegion>), 0);
  rb_define_module_function(kelo, "common_app_data_path", RUBY_METHOD_FUNC(guarded<commonAppDataPath>), 0);
  defineKeloModule(path);
  return Qtrue;
}

VALUE getBuildVersion(VALUE) { return KeloRuby::utf8String(kBuildVersionText); }

VALUE pumpMessage(VALUE) {
  keloWindowPump();
  return Qnil;
}

VALUE getKfbRegion(VALUE) { return Qnil; }

VALUE commonAppDataPath(VALUE) {
  VALUE folder = Qnil;
  {
    const std::string path = commonAppDataFolder();
    folder = KeloRuby::utf8String(path);
  }
  return folder;
}

// The module must already exist, as rb_path2class raises for an unknown name.
void startPlugin(const char *hostBuildTime) {
  const VALUE kelo = rb_path2class("Kelo");
  KeloRuby::cacheHostClasses();
  PluginState &state = pluginState();
  state.keloModule = kelo;
  state.hostBuildTime = hostBuildTime;
  rb_define_module_function(kelo, "get_build_version", RUBY_METHOD_FUNC(guarded<getBuildVersion>), 0);
  rb_define_module_function(kelo, "init", RUBY_METHOD_FUNC(guarded<init>), 1);
}

} // namespace KeloPlugin
