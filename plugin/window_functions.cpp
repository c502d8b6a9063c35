/*
 * Carries Ruby calls about windows, scenes, files and plugin settings over to the KeloCef function
 * table and the renderer's SDK. A name passed from Ruby goes through textValue, and cText lends
 * its characters to the native call; the RB_GC_GUARD placed after that call keeps the String alive
 * while only a bare pointer to it is in use. The two flags are not kept here but in pluginState(),
 * which other code shares. Failures come back to Ruby as false or nil.
 */
#include "plugin/window_functions.h"

#include "plugin/host_window.h"
#include "plugin/kelocef_handles.h"
#include "plugin/plugin_state.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"

using KeloRuby::cText;
using KeloRuby::textValue;

namespace KeloPlugin {

namespace {

// Inches in a millimetre: the unit the bridge divides its focal length by.
constexpr double kInchesPerMillimetre = 0.0393701;

// Answers nil whatever the action does. The guard has to come after the action, or the collector
// could free the String while the action still reads its characters.
template <typename Action> VALUE withWindowName(VALUE name, Action action) {
  VALUE text = textValue(name, true);
  action(cText(text));
  RB_GC_GUARD(text);
  return Qnil;
}

} // namespace

// The helper's nil is dropped here: showing answers true, while hiding and opening the developer
// tools answer nil.
VALUE showWindow(VALUE, VALUE name) {
  withWindowName(name, keloCefApi().KeloCef_windowShow);
  return Qtrue;
}

VALUE hideWindow(VALUE, VALUE name) { return withWindowName(name, keloCefApi().KeloCef_windowHide); }

VALUE showDevTools(VALUE, VALUE name) { return withWindowName(name, keloCefApi().KeloCef_windowShowDevTools); }

VALUE selectPlugin(VALUE, VALUE name) {
  VALUE text = textValue(name, false);
  for (bool selected = false; !selected;) {
    // The selection reads the active scene under its lock. Another Ruby thread may make
    // another scene active while this one waits for the hold: then it waits for that one.
    const KeloCef::ActiveScene active;
    const KeloCef::SceneHold hold(active.get());
    // Compared only once the hold is taken. If scene A was active on entry and B is active by now,
    // `continue` ends the scope of both locals and the next pass starts again from B.
    if (keloCefApi().KeloCef_sceneGetActive() != active.get()) continue;
    keloCefApi().KeloCef_sceneSelectPlugin(cText(text));
    selected = true;
  }
  RB_GC_GUARD(text);
  return Qnil;
}

VALUE refreshUi(VALUE) {
  if (pluginState().refreshEnabled) keloCefApi().KeloCef_refreshUI();
  return Qnil;
}

VALUE refreshEnabled(VALUE) { return pluginState().refreshEnabled ? Qtrue : Qfalse; }

// RTEST takes everything but nil and false as true, so 0 switches refreshing on. The caller gets
// back the value it passed, not the stored flag.
VALUE setRefreshEnabled(VALUE, VALUE value) {
  pluginState().refreshEnabled = RTEST(value);
  return value;
}

VALUE showProgressAtRender(VALUE) { return pluginState().showProgressAtRender ? Qtrue : Qfalse; }

VALUE setShowProgressAtRender(VALUE, VALUE value) {
  pluginState().showProgressAtRender = RTEST(value);
  return Qnil;
}

// rb_num2dbl raises for an argument that is not numeric, so the native call is reached with two
// real numbers only.
VALUE estimateFocalLength(VALUE, VALUE fieldOfView, VALUE distance) {
  const double d = rb_num2dbl(distance);
  const double fov = rb_num2dbl(fieldOfView);
  return rb_float_new(keloCefApi().KeloCef_utilsEstimateFocalLength(fov, d, kInchesPerMillimetre));
}

VALUE focusSketchup(VALUE) {
  const KeloWindowHandle host = findHostWindow();
  if (host != 0) keloWindowSetForeground(host);
  return Qnil;
}

VALUE getPluginsJson(VALUE) {
  const KeloCefApi &api = keloCefApi();
  KeloCefString handle = api.KeloCef_stringNew("");
  api.KeloCef_utilsGetPluginsJSON(handle);
  // The Ruby string is made before the handle is deleted, because the characters are read out of
  // that handle.
  const VALUE json = KeloRuby::utf8String(api.KeloCef_stringCStr(handle));
  api.KeloCef_stringDelete(handle);
  return json;
}

// Three answers: nil when no description is found for the class and parameter, otherwise true or
// false for whether the parameter refers to plugins. isList is filled by the call but plays no
// part in the answer.
VALUE isPluginParam(VALUE, VALUE className, VALUE paramName) {
  VALUE param = textValue(paramName, false);
  VALUE klass = textValue(className, true);
  bool refersToPlugins = false;
  bool isList = false;
  const bool described =
      keloCefApi().KeloCef_utilsGetLimitedMeta(cText(klass), cText(param), &refersToPlugins, &isList);
  RB_GC_GUARD(param);
  RB_GC_GUARD(klass);
  if (!described) return Qnil;
  return refersToPlugins ? Qtrue : Qfalse;
}

VALUE fileExists(VALUE, VALUE path) {
  VALUE text = textValue(path, false);
  const bool exists = keloCefApi().KeloCef_utilsFileExists(cText(text));
  RB_GC_GUARD(text);
  return exists ? Qtrue : Qfalse;
}

VALUE fileWritable(VALUE, VALUE path) {
  VALUE text = textValue(path, false);
  const bool writable = keloCefApi().KeloCef_utilsFileWritable(cText(text));
  RB_GC_GUARD(text);
  return writable ? Qtrue : Qfalse;
}

VALUE setActiveScene(VALUE, VALUE sceneId) {
  VALUE text = textValue(sceneId, false);
  KeloCefScene scene = KeloCef::sceneByName(cText(text));
  RB_GC_GUARD(text);
  // An unknown name answers false and leaves the active scene as it was.
  if (scene == nullptr) return Qfalse;
  keloCefApi().KeloCef_sceneSetActive(scene);
  return Qtrue;
}

VALUE setPreviewParam(VALUE, VALUE kind, VALUE pluginName, VALUE paramName, VALUE value) {
  VALUE kindText = textValue(kind, false);
  Kelo::KeloRenderer *renderer = keloCefApi().KeloCef_getPreviewRenderer(cText(kindText));
  if (renderer == nullptr || !Kelo::isSDKBound()) return Qfalse;
  VALUE nameText = textValue(pluginName, false);
  const KeloRendererHandle handle = renderer->getHandle();
  const int64_t id = Kelo::Kelo_KeloRenderer_getPluginID(handle, cText(nameText));
  // Both 0 and -1 count as "no such plugin"; any other ID must still pass the existence check
  // before the property is set.
  if (id == 0 || id == -1) return Qfalse;
  if (!Kelo::Kelo_KeloRenderer_pluginExistsByID(handle, id)) return Qfalse;
  VALUE valueText = textValue(value, false);
  VALUE paramText = textValue(paramName, false);
  const int32_t result = Kelo::Kelo_KeloRenderer_setPropertyValueByID(handle, id, cText(paramText), cText(valueText),
                                                                      renderer->autoCommitArg());
  RB_GC_GUARD(kindText);
  RB_GC_GUARD(nameText);
  RB_GC_GUARD(valueText);
  RB_GC_GUARD(paramText);
  return result == 0 ? Qtrue : Qfalse;
}

VALUE getVersionDetails(VALUE) {
  // The SDK function is called only when the library is bound, so Ruby may ask for the version
  // before that.
  const char *details = Kelo::isSDKBound() ? Kelo::Kelo_getKeloVersionDetails() : "";
  return KeloRuby::utf8String(details);
}

} // namespace KeloPlugin
