#include "plugin/render_plugins.h"

#include <cstring>
#include <string>

#include "plugin/kelocef_handles.h"
#include "plugin/plugin_renderer.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_renderer.h"
#include "sdk/plugin.h"
#include "sdk/sdk_library.h"
#include "sdk/value.h"

using KeloRuby::cText;
using KeloRuby::textValue;

namespace KeloPlugin {

namespace {

// The id of the renderer's plugin named by a String argument; 0 when there is none (the
// library's ids 0 and -1 both name none).
int64_t pluginId(Kelo::KeloRenderer &renderer, VALUE pluginName) {
  VALUE name = textValue(pluginName, false);
  const int64_t id = Kelo::Kelo_KeloRenderer_getPluginID(renderer.getHandle(), cText(name));
  RB_GC_GUARD(name);
  return id == -1 ? 0 : id;
}

// The text of a parameter set through the active bridge scene, which types it by its
// plugin descriptions; false without an active scene, and false when the renderer in
// which the id was found is gone (the texts' to_s and the wait for the scene let other
// Ruby threads run, and one may have quit).
bool setParamFromText(uint64_t generation, int64_t id, VALUE param, VALUE value) {
  VALUE paramText = textValue(param, true);
  VALUE valueText = textValue(value, true);
  const KeloCef::ActiveScene scene;
  bool set = false;
  {
    const KeloCef::SceneHold hold(scene.get());
    if (Kelo::KeloRenderer *renderer = pluginRendererOf(generation)) {
      Kelo::Plugin plugin(renderer, id);
      set =
          keloCefApi().KeloCef_sceneSetRenderParam(scene.get(), renderer, &plugin, cText(paramText), cText(valueText));
    }
  }
  RB_GC_GUARD(paramText);
  RB_GC_GUARD(valueText);
  return set;
}

} // namespace

VALUE newRenderPlugin(VALUE, VALUE className, VALUE pluginName) {
  const uint64_t generation = (ensureRendererOrRaise(), pluginRendererGeneration());
  VALUE klass = textValue(className, true);
  VALUE name = textValue(pluginName, false);
  // The class's to_s may have run a script that quit.
  Kelo::KeloRenderer *current = pluginRendererOf(generation);
  if (current == nullptr) return Qnil;
  Kelo::KeloRenderer &renderer = *current;
  if (pluginId(renderer, name) != 0) return Qnil;
  int64_t id = 0;
  const int32_t failed =
      Kelo::Kelo_KeloRenderer_newPlugin(renderer.getHandle(), cText(name), cText(klass), renderer.autoCommitArg(), &id);
  RB_GC_GUARD(klass);
  RB_GC_GUARD(name);
  if (failed != 0) return Qnil;
  const char *made = Kelo::Kelo_KeloRenderer_getPluginName(renderer.getHandle(), id);
  return KeloRuby::utf8String(made != nullptr ? made : "");
}

VALUE setRenderParam(VALUE, VALUE pluginName, VALUE param, VALUE value) {
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qnil;
  return setParamFromText(pluginRendererGeneration(), id, param, value) ? Qtrue : Qfalse;
}

VALUE setRenderPlugin(VALUE, VALUE pluginName, VALUE params) {
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qnil;
  const uint64_t generation = pluginRendererGeneration();
  KeloRuby::ensure(RB_TYPE_P(params, T_HASH), "Expected 2nd argument to be a Hash");
  // A copy of the pairs: the texts' to_s may run scripts that change the Hash.
  VALUE pairs = rb_funcall(params, rb_intern("to_a"), 0);
  for (long i = 0; i < RARRAY_LEN(pairs); ++i) {
    const VALUE pair = rb_ary_entry(pairs, i);
    // Each pair stands alone: a refused one is not reported and the rest are still set.
    setParamFromText(generation, id, rb_ary_entry(pair, 0), rb_ary_entry(pair, 1));
  }
  RB_GC_GUARD(pairs);
  return Qtrue;
}

VALUE setRenderTransformParam(VALUE, VALUE pluginName, VALUE transformation) {
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qnil;
  float words[12];
  KeloRuby::toTransform(transformation, words);
  Kelo::Transform transform;
  static_assert(sizeof transform == sizeof words, "a transform is the matrix then the offset");
  std::memcpy(&transform, words, sizeof words);
  // The value writer sends the type word 8 and the twelve floats with the autocommit bit.
  return Kelo::Plugin(&renderer, id).setValue("transform", Kelo::Value(transform)) ? Qtrue : Qfalse;
}

VALUE getRenderParam(VALUE, VALUE pluginName, VALUE param) {
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  const uint64_t generation = pluginRendererGeneration();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qnil;
  VALUE paramText = textValue(param, true);
  // The parameter's to_s may have run a script that quit.
  Kelo::KeloRenderer *current = pluginRendererOf(generation);
  if (current == nullptr) return Qnil;
  bool ok = false;
  const std::string text = Kelo::Plugin(current, id).getValueAsString(cText(paramText), ok);
  RB_GC_GUARD(paramText);
  return ok ? KeloRuby::utf8String(text) : Qnil;
}

VALUE deleteRenderPlugin(VALUE, VALUE pluginName) {
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qfalse;
  return Kelo::Kelo_KeloRenderer_deletePluginByID(renderer.getHandle(), id, renderer.autoCommitArg()) == 0 ? Qtrue
                                                                                                           : Qfalse;
}

VALUE hasRenderPlugin(VALUE, VALUE pluginName) {
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  return pluginId(renderer, pluginName) != 0 ? Qtrue : Qfalse;
}

VALUE getRenderPluginKlass(VALUE, VALUE pluginName) {
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  const int64_t id = pluginId(renderer, pluginName);
  if (id == 0) return Qnil;
  const char *klass = Kelo::Kelo_KeloRenderer_getPluginTypeByID(renderer.getHandle(), id);
  return KeloRuby::utf8String(klass != nullptr ? klass : "");
}

} // namespace KeloPlugin
