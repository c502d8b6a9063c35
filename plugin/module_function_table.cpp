/*
 * Binds the native functions of the plug-in to the method names scripts call on the Ruby module. A
 * static table pairs each name with its argument count and a wrapped function pointer, and one
 * loop hands the rows to Ruby. No state is kept here: a call from a script goes straight from Ruby
 * into the wrapper of its row. The start-up code runs the loop once the native classes and
 * constants exist, and just before it calls the first row by name.
 */
#include "plugin/module_function_table.h"
#include "plugin/ruby_protection.h"

#include "plugin/about_data.h"
#include "plugin/dr_hosts.h"
#include "plugin/event_bridge.h"
#include "plugin/frame_buffer_window.h"
#include "plugin/light_previews.h"
#include "plugin/mesh_export.h"
#include "plugin/model_parsing.h"
#include "plugin/render_control.h"
#include "plugin/render_export.h"
#include "plugin/render_plugins.h"
#include "plugin/rpc_class.h"
#include "plugin/texture_export.h"
#include "plugin/script_loader.h"
#include "plugin/window_functions.h"

namespace KeloPlugin {

namespace {

// Passing the function as a template argument gives each row its own instantiation of the wrapper,
// whose plain address Ruby can store; a lambda with captures could not stand here.
// RUBY_METHOD_FUNC then casts away the signature.
#define FN(f) RUBY_METHOD_FUNC(guarded<f>)

// Because of that cast the compiler can't check an arity against its function, so the two must be
// changed together. With arity 1, as for parse_model, Ruby calls f(self, arg), which fits
// parseModel(VALUE, VALUE); with -1 it calls f(argc, argv, self). For fixed arities Ruby raises
// ArgumentError on a wrong argument count before the function is entered. A name entered twice
// would leave the later row in force.
const ModuleFunctionRow kRows[] = {
    {"require_crypt", 2, FN(requireCrypt)},
    {"create_mesh", 9, FN(createMesh)},
    {"export_rpc", 4, FN(exportRpc)},
    {"get_plugins_json", 0, FN(getPluginsJson)},
    {"estimate_focal_length", 2, FN(estimateFocalLength)},
    {"render_klscene", 1, FN(renderKlscene)},
    {"export_scene", -1, FN(exportScene)},
    {"export_scene_path=", 1, FN(setExportScenePath)},
    {"export_scene_path", 0, FN(exportScenePath)},
    {"app_quit", 0, FN(appQuit)},
    {"clear_renderer", 0, FN(clearRenderer)},
    {"show_window", 1, FN(showWindow)},
    {"hide_window", 1, FN(hideWindow)},
    {"show_progress_at_render=", 1, FN(setShowProgressAtRender)},
    {"show_progress_at_render", 0, FN(showProgressAtRender)},
    {"file_exists?", 1, FN(fileExists)},
    {"refresh_ui", 0, FN(refreshUi)},
    {"refresh_enabled", 0, FN(refreshEnabled)},
    {"refresh_enabled=", 1, FN(setRefreshEnabled)},
    {"select_plugin", 1, FN(selectPlugin)},
    {"cancel_render", 0, FN(cancelRender)},
    {"is_rt_active", 0, FN(isRtActive)},
    {"is_rendering_image", 0, FN(isRenderingImage)},
    {"is_render_finished", 0, FN(isRenderFinished)},
    {"start_render", 1, FN(startRender)},
    {"start_render_sequence", 2, FN(startRenderSequence)},
    {"continue_render_sequence", 0, FN(continueRenderSequence)},
    {"init_render", 1, FN(initRender)},
    {"set_rt_autocommit", 1, FN(setRtAutocommit)},
    {"rt_commit", 0, FN(rtCommit)},
    {"on", 1, FN(on)},
    {"get_render_plugin_klass", 1, FN(getRenderPluginKlass)},
    {"set_render_param", 3, FN(setRenderParam)},
    {"set_render_transform_param", 2, FN(setRenderTransformParam)},
    {"get_render_param", 2, FN(getRenderParam)},
    {"set_render_plugin", 2, FN(setRenderPlugin)},
    {"new_render_plugin", 2, FN(newRenderPlugin)},
    {"delete_render_plugin", 1, FN(deleteRenderPlugin)},
    {"has_render_plugin?", 1, FN(hasRenderPlugin)},
    {"material_used?", 1, FN(isMaterialUsed)},
    {"set_render_size", 2, FN(setRenderSize)},
    {"animation_enabled=", 1, FN(setAnimationEnabled)},
    {"set_time", 1, FN(setTime)},
    {"preview_ies", -1, FN(previewIes)},
    {"preview_hdr", -1, FN(previewHdr)},
    {"set_display_kfb", 1, FN(setDisplayKfb)},
    {"show_kfb", 1, FN(showKfb)},
    {"kfb_visible?", 0, FN(isKfbVisible)},
    {"app_focus_change", 1, FN(appFocusChange)},
    {"focus_sketchup", 0, FN(focusSketchup)},
    {"was_render_cancelled", 0, FN(wasRenderCancelled)},
    {"plugin_param?", 2, FN(isPluginParam)},
    {"show_dev_tools", 1, FN(showDevTools)},
    {"clear_pending_events", 0, FN(clearPendingEvents)},
    {"send_pending_events", 0, FN(sendPendingEvents)},
    {"parse_model", 1, FN(parseModel)},
    {"parse_definition", 1, FN(parseDefinition)},
    {"export_texture", -1, FN(exportTexture)},
    {"set_active_scene", 1, FN(setActiveScene)},
    {"set_preview_param", 4, FN(setPreviewParam)},
    {"save_gi_map", 2, FN(saveGiMap)},
    {"dr_on?", 0, FN(isDrOn)},
    {"add_dr_hosts", 1, FN(addDrHosts)},
    {"remove_dr_hosts", 1, FN(removeDrHosts)},
    {"active_dr_hosts", 0, FN(activeDrHosts)},
    {"enabled_dr_hosts", 0, FN(enabledDrHosts)},
    {"render_status", 0, FN(renderStatus)},
    {"file_writable?", 1, FN(fileWritable)},
    {"get_version_details", 0, FN(getVersionDetails)},
    {"render_mode", 0, FN(renderMode)},
    {"show_about", 0, FN(showAbout)},
    {"encode_to_srgb", 3, FN(encodeToSrgb)},
    {"decode_from_srgb", 3, FN(decodeFromSrgb)},
};

#undef FN

} // namespace

// Must run before defineKeloModule calls require_crypt through rb_funcall, since that method
// exists in Ruby only after this loop.
void registerModuleFunctions(VALUE kelo) {
  for (const ModuleFunctionRow &row : kRows)
    // The function form (not the macro, which wants a constant arity).
    (rb_define_module_function)(kelo, row.name, row.function, row.arity);
}

} // namespace KeloPlugin
