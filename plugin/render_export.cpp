/*
 * Exports the scene through the renderer library, either at the start of a production render or
 * when a script asks. Both ways share the path in PluginState, where an empty string means none:
 * exportOnRender then does nothing, while exportScene without an argument raises.
 */
#include "plugin/render_export.h"

#include <string>

#include "plugin/plugin_renderer.h"
#include "plugin/plugin_state.h"
#include "plugin/ruby_values.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

void exportOnRender(Kelo::KeloRenderer &renderer, int32_t renderMode) {
  const PluginState &state = pluginState();
  if (state.exportPath.empty() || renderMode != -1) return;
  // Both compress flags follow DEV_EXPORT_COMPRESS; no additional entries.
  const int32_t compress = state.compressExport ? 1 : 0;
  const KeloSDKExportSettings settings{compress, 0, compress, 0, 0, nullptr};
  Kelo::Kelo_KeloRenderer_exportScene(renderer.getHandle(), state.exportPath.c_str(), &settings);
}

VALUE exportScene(int argc, VALUE *argv, VALUE) {
  rb_check_arity(argc, 0, UNLIMITED_ARGUMENTS);
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  // Noted before the path is converted, so that a renderer deleted or replaced meanwhile is
  // detected and the old handle is not used.
  const uint64_t generation = pluginRendererGeneration();
  const KeloRendererHandle handle = renderer.getHandle();
  Kelo::Kelo_KeloRenderer_setRenderMode(handle, -1);
  int32_t result = 0;
  if (argc > 0 && RTEST(argv[0])) {
    VALUE path = KeloRuby::textValue(argv[0], true);
    // The path's to_s may run a script, or let another thread run one, that quits.
    Kelo::KeloRenderer *current = pluginRendererOf(generation);
    if (current == nullptr) raiseNoRenderer();
    result = Kelo::Kelo_KeloRenderer_exportScene(current->getHandle(), KeloRuby::cText(path), nullptr);
    RB_GC_GUARD(path);
  } else {
    // A reference rather than a copy: rb_raise leaves by a long jump that skips C++ destructors,
    // so a local string would leak.
    const std::string &exportPath = pluginState().exportPath;
    if (exportPath.empty()) rb_raise(rb_eStandardError, "Export path has not been set");
    result = Kelo::Kelo_KeloRenderer_exportScene(handle, exportPath.c_str(), nullptr);
  }
  // The library reports success as 0.
  return result == 0 ? Qtrue : Qfalse;
}

VALUE setExportScenePath(VALUE, VALUE path) {
  if (!RTEST(path)) {
    pluginState().exportPath.clear();
    return Qtrue;
  }
  VALUE text = KeloRuby::textValue(path, false);
  pluginState().exportPath = KeloRuby::cText(text);
  RB_GC_GUARD(text);
  return Qtrue;
}

VALUE exportScenePath(VALUE) {
  const std::string &path = pluginState().exportPath;
  return path.empty() ? Qnil : KeloRuby::utf8String(path);
}

} // namespace KeloPlugin
