#include "plugin/render_control.h"

#include <cstring>

#include "plugin/dr_hosts.h"
#include "plugin/event_bridge.h"
#include "plugin/event_poller.h"
#include "plugin/frame_buffer_window.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/kelocef_handles.h"
#include "plugin/plugin_renderer.h"
#include "plugin/plugin_state.h"
#include "plugin/progress_info.h"
#include "plugin/render_export.h"
#include "plugin/render_region.h"
#include "plugin/ruby_values.h"
#include "plugin/scene_class.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

// The production render mode; every other mode is interactive.
constexpr int32_t kProductionMode = -1;

// Runs the event's subscriptions at once with the single argument nil; what they raise
// is printed, not passed on.
void raiseEventNow(const char *eventName) {
  KeloCef::RubySymbolCallback event(eventName, Qnil, nullptr);
  event.call();
}

// Modes 1 and 101 are never passed on: they render as mode 0.
int32_t renderModeToSet(int32_t mode) { return mode == 1 || mode == 101 ? 0 : mode; }

void setBit(uint32_t &flags, int bit, bool on) { flags = on ? (flags | (1u << bit)) : (flags & ~(1u << bit)); }

// The options of a render start, then the saved region and the export of a production
// render. threads null keeps the renderer's thread count.
void configureRender(Kelo::KeloRenderer &renderer, int32_t mode, bool keepRunning, const int32_t *threads) {
  Kelo::RendererOptions options;
  try {
    options = renderer.getOptions();
  } catch (const Kelo::KeloException &) {
    return;
  }
  applyDrSettings(renderer, options);
  options.renderMode = mode;
  setBit(options.flags, 3, keepRunning);
  if (threads != nullptr) options.numThreads = *threads;
  options.pointTexts();
  Kelo::Kelo_KeloRenderer_setRenderOptions(renderer.getHandle(), &options);
  applyRenderRegion(renderer);
  exportOnRender(renderer, mode);
}

// Progress timer and handlers, then the progress window when the scripts want it.
void startProgress(Kelo::KeloRenderer &renderer) {
  KeloCef::ProgressInfo &tracker = progressTracker();
  tracker.start(0.5);
  installProgressCallbacks(tracker, renderer, true);
  if (pluginState().showProgressAtRender) keloCefApi().KeloCef_windowShowInactive("progressWindow");
}

// The common end of a render start: progress, the start call, the frame buffer.
void startRenderTail(Kelo::KeloRenderer &renderer) {
  startProgress(renderer);
  Kelo::Kelo_KeloRenderer_render(renderer.getHandle());
  showFrameBuffer(renderer, displayFrameBuffer());
}

// Sequences write numbered files: the last output settings plugin is told so.
void requestFrameNumbers(Kelo::KeloRenderer &renderer) {
  const KeloRendererHandle handle = renderer.getHandle();
  int32_t count = 0;
  int64_t *ids = Kelo::Kelo_KeloRenderer_getPluginIDsOfType(handle, "SettingsOutput", &count);
  const int64_t last = ids != nullptr && count > 0 ? ids[count - 1] : -1;
  Kelo::C_memory_free(ids);
  if (last == 0 || last == -1) return;
  const int32_t words[] = {KELO_SDK_TYPE_BOOL, 1};
  Kelo::Kelo_KeloRenderer_setPropertyBytesValueByID(handle, last, "img_file_needFrameNumber", words,
                                                    renderer.autoCommitArg());
}

// A small Integer's low 32 bits; another number as the run time converts it.
int32_t numberToInt(VALUE value) { return FIXNUM_P(value) ? KeloRuby::toInt(value) : NUM2INT(value); }

int32_t hashInt(VALUE hash, const char *key) {
  const VALUE value = rb_hash_lookup(hash, KeloRuby::toSymbol(key));
  Check_Type(value, T_FIXNUM);
  return NUM2INT(value);
}

int32_t rendererState(const Kelo::KeloRenderer &renderer) {
  return Kelo::Kelo_KeloRenderer_getState(renderer.getHandle());
}

} // namespace

VALUE initRender(VALUE, VALUE sceneValue) {
  const KeloCefScene scene = getSceneHandle(sceneValue);
  Kelo::KeloRenderer *renderer = ensureRenderer();
  if (renderer == nullptr) return Qfalse;
  raiseEventNow("beforeRenderInitialized");
  // Taken again: a handler of the event may have quit in between.
  renderer = createRendererIfMissing();
  if (renderer == nullptr) return Qfalse;
  if (keloCefApi().KeloCef_sceneGetActive() != nullptr) {
    {
      const KeloCef::SceneHold hold(scene);
      // And again once the scene is held: other Ruby threads ran while the hold waited.
      renderer = createRendererIfMissing();
      if (renderer == nullptr) return Qfalse;
      if (scene != nullptr) keloCefApi().KeloCef_sceneSetupLumkitRender(scene, renderer);
    }
    installProgressCallbacks(progressTracker(), *renderer, false);
  }
  return Qtrue;
}

VALUE startRender(VALUE, VALUE options) {
  KeloRuby::expectType(options, T_HASH);
  ensureRendererOrRaise();
  raiseEventNow("beforeRenderStarted");
  const VALUE threadsValue = rb_hash_aref(options, KeloRuby::toSymbol("numThreads"));
  const VALUE keepValue = rb_hash_aref(options, KeloRuby::toSymbol("keepRTRunning"));
  const VALUE modeValue = rb_hash_aref(options, KeloRuby::toSymbol("renderMode"));
  const int32_t threads = NIL_P(threadsValue) ? 0 : KeloRuby::toInt(threadsValue);
  const bool keepRunning = NIL_P(keepValue) ? true : RTEST(keepValue);
  const int32_t mode = renderModeToSet(NIL_P(modeValue) ? kProductionMode : KeloRuby::toInt(modeValue));
  // Taken again: a handler of the event may have quit in between.
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  configureRender(renderer, mode, keepRunning, &threads);
  startRenderTail(renderer);
  return Qnil;
}

VALUE startRenderSequence(VALUE, VALUE modeValue, VALUE frames) {
  ensureRendererOrRaise();
  raiseEventNow("beforeRenderStarted");
  // Every argument is read before the renderer changes, so that a bad frame list starts
  // nothing and leaves the options alone.
  const int32_t mode = renderModeToSet(numberToInt(modeValue));
  Check_Type(frames, T_ARRAY);
  const long count = RARRAY_LEN(frames);
  if (count > INT32_MAX) rb_raise(rb_eArgError, "too many frame ranges");
  VALUE buffer = 0;
  auto *ranges = ALLOCV_N(KeloSDKFrameRange, buffer, count > 0 ? count : 1);
  for (long i = 0; i < count; ++i) {
    const VALUE range = RARRAY_AREF(frames, i);
    Check_Type(range, T_HASH);
    ranges[i] = KeloSDKFrameRange{hashInt(range, "start"), hashInt(range, "end"), hashInt(range, "step")};
  }
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise(); // as above
  configureRender(renderer, mode, false, nullptr);
  startProgress(renderer);
  requestFrameNumbers(renderer);
  Kelo::Kelo_KeloRenderer_renderSequence(renderer.getHandle(), ranges, static_cast<int32_t>(count));
  ALLOCV_END(buffer);
  showFrameBuffer(renderer, displayFrameBuffer());
  return Qnil;
}

VALUE continueRenderSequence(VALUE) {
  Kelo::Kelo_KeloRenderer_continueSequence(ensureRendererOrRaise().getHandle());
  return Qnil;
}

VALUE renderKlscene(VALUE, VALUE path) {
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  VALUE text = KeloRuby::textValue(path, false);
  const int32_t loaded =
      Kelo::Kelo_KeloRenderer_load(renderer.getHandle(), KeloRuby::cText(text), renderer.autoCommitArg());
  RB_GC_GUARD(text);
  // The render starts also when the file did not load: the scripts learn it from the result.
  startRenderTail(renderer);
  return loaded == 0 ? Qtrue : Qfalse;
}

VALUE cancelRender(VALUE) {
  if (Kelo::KeloRenderer *renderer = pluginRenderer()) Kelo::Kelo_KeloRenderer_stop(renderer->getHandle());
  return Qnil;
}

VALUE isRtActive(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qfalse;
  const bool active =
      rendererState(*renderer) > 4 && Kelo::Kelo_KeloRenderer_getRenderMode(renderer->getHandle()) != kProductionMode;
  return active ? Qtrue : Qfalse;
}

VALUE isRenderingImage(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  return renderer != nullptr && rendererState(*renderer) >= 5 ? Qtrue : Qfalse;
}

VALUE isRenderFinished(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qfalse;
  const int32_t state = rendererState(*renderer);
  return state == 1 || state == 2 || state == 4 ? Qtrue : Qfalse;
}

VALUE wasRenderCancelled(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qnil;
  return Kelo::Kelo_KeloRenderer_isAborted(renderer->getHandle()) != 0 ? Qtrue : Qfalse;
}

VALUE renderStatus(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  return renderer == nullptr ? Qnil : INT2NUM(rendererState(*renderer));
}

VALUE renderMode(VALUE) {
  const Kelo::KeloRenderer *renderer = pluginRenderer();
  return renderer == nullptr ? Qnil : INT2NUM(Kelo::Kelo_KeloRenderer_getRenderMode(renderer->getHandle()));
}

VALUE setRtAutocommit(VALUE, VALUE value) {
  rendererOrRaise().setAutoCommit(RTEST(value));
  return Qnil;
}

VALUE rtCommit(VALUE) {
  Kelo::Kelo_KeloRenderer_commit(rendererOrRaise().getHandle(), 0);
  return Qnil;
}

VALUE clearRenderer(VALUE) {
  resetRendererKeepingRegion();
  return Qnil;
}

VALUE appQuit(VALUE) {
  // One quit at a time. The bridge's shutdown serves the main thread's window messages while
  // it waits, and with them the scripts' pending event blocks: one of those that quits, or
  // lets another Ruby thread run that quits, must not start a second shutdown inside the
  // first (which ends the first in freed state). Only threads holding Ruby's lock get here.
  static bool quitting = false;
  if (quitting) return Qnil;
  quitting = true;
  if (Kelo::KeloRenderer *renderer = pluginRenderer()) {
    saveFrameBufferState(*renderer);
    deletePluginRenderer();
  }
  // The shutdown waits for the previews, which may wait for an event block on the main
  // thread; only the main thread serves it while it waits, so a quit elsewhere lets such
  // waits go.
  if (!KeloCef::getSceneEventPoller().isOwnerThread()) KeloCef::CompletionEvent::releaseWaits();
  keloCefApi().KeloCef_shutdown();
  quitting = false;
  return Qnil;
}

VALUE setRenderSize(VALUE, VALUE widthValue, VALUE heightValue) {
  Kelo::KeloRenderer &renderer = rendererOrRaise();
  const int32_t width = KeloRuby::toInt(widthValue);
  const int32_t height = KeloRuby::toInt(heightValue);
  static int32_t lastWidth = 0, lastHeight = 0;
  const bool changed = width != lastWidth || height != lastHeight;
  const int32_t reset = changed ? 1 : 0;
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), width, height, reset, reset);
  // The saved region belongs to the old size.
  if (changed) savedRegion().unset();
  lastWidth = width;
  lastHeight = height;
  return Qtrue;
}

VALUE setAnimationEnabled(VALUE, VALUE value) {
  Kelo::Kelo_KeloRenderer_setAnimateProperties(rendererOrRaise().getHandle(), RTEST(value) ? 1 : 0);
  return Qtrue;
}

VALUE setTime(VALUE, VALUE time) {
  rendererOrRaise();
  const uint64_t generation = pluginRendererGeneration();
  // The number's to_f may run a script, or let another thread run one, that quits.
  const double seconds = NUM2DBL(time);
  Kelo::KeloRenderer *renderer = pluginRendererOf(generation);
  if (renderer == nullptr) raiseNoRenderer();
  Kelo::Kelo_KeloRenderer_setCurrentTime(renderer->getHandle(), seconds);
  return Qtrue;
}

VALUE saveGiMap(VALUE, VALUE kind, VALUE path) {
  VALUE kindText = KeloRuby::textValue(kind, false);
  VALUE pathText = KeloRuby::textValue(path, false);
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qfalse;
  const char *name = KeloRuby::cText(kindText);
  int32_t (*save)(KeloRendererHandle, const char *) = nullptr;
  if (std::strcmp(name, "irradiancemap") == 0)
    save = Kelo::Kelo_KeloRenderer_saveIrradianceMapFile;
  else if (std::strcmp(name, "lightcache") == 0)
    save = Kelo::Kelo_KeloRenderer_saveLightCacheFile;
  else if (std::strcmp(name, "caustics") == 0)
    save = Kelo::Kelo_KeloRenderer_saveCausticsFile;
  const bool saved = save != nullptr && save(renderer->getHandle(), KeloRuby::cText(pathText)) != 0;
  RB_GC_GUARD(kindText);
  RB_GC_GUARD(pathText);
  return saved ? Qtrue : Qfalse;
}

} // namespace KeloPlugin
