#include "plugin/light_previews.h"

#include <string>

#include "plugin/event_bridge.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_renderer.h"
#include "plugin/renderer_events.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/module_dir.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

using PreviewHandler = int32_t (*)(Kelo::KeloRenderer *, void *);

// One kind of preview: its renderer (null until the first request) and the request its
// next image answers. Neither is ever deleted: a render may still report while the host
// shuts down.
struct LightPreview {
  Kelo::KeloRenderer *renderer = nullptr;
  PreviewRequest request;
};

LightPreview &iesPreview() {
  static LightPreview *preview = new LightPreview;
  return *preview;
}

LightPreview &hdrPreview() {
  static LightPreview *preview = new LightPreview;
  return *preview;
}

// The preview's renderer, made with the private renderers' creation record on first use
// with the image handler registered once; null when the library refuses (no exception
// leaves, the callers run under Ruby).
Kelo::KeloRenderer *makePreviewRenderer(LightPreview &preview, PreviewHandler handler) {
  try {
    Kelo::RendererOptions options = makeRendererOptions(-1, kPrivateRendererFlags);
    auto *renderer = new Kelo::KeloRenderer(options);
    renderer->setImageReadyCallback(handler, &preview.request);
    return renderer;
  } catch (const Kelo::KeloException &) {
  } catch (...) {
  }
  return nullptr;
}

// The id of the plugin of that name, or -1.
int64_t pluginId(Kelo::KeloRenderer &renderer, const char *name) {
  const int64_t id = Kelo::Kelo_KeloRenderer_getPluginID(renderer.getHandle(), name);
  if (id == 0 || id == -1 || !Kelo::Kelo_KeloRenderer_pluginExistsByID(renderer.getHandle(), id)) return -1;
  return id;
}

bool setText(Kelo::KeloRenderer &renderer, int64_t id, const char *property, const char *text) {
  return Kelo::Kelo_KeloRenderer_setPropertyValueByID(renderer.getHandle(), id, property, text,
                                                      renderer.autoCommitArg()) == 0;
}

// The wall scene that ships below the plug-in's folder, shown at display gamma.
void loadIesScene(Kelo::KeloRenderer &renderer) {
  const std::string path = getModuleDir() + "/scenes/ies/ies_wall.klscene";
  Kelo::Kelo_KeloRenderer_load(renderer.getHandle(), path.c_str(), renderer.autoCommitArg());
  const int64_t mapping = pluginId(renderer, "_SettingsColorMapping");
  if (mapping != -1) setText(renderer, mapping, "gamma", "1.0");
}

// A camera at the origin that sees the whole sphere, and the environment texture it sees:
// the image file and its mapping are set per request.
void buildHdrScene(Kelo::KeloRenderer &renderer) {
  auto make = [&renderer](const char *className) { return renderer.newPlugin(className, className); };
  Kelo::Plugin view = make("RenderView");
  if (view.isValid()) {
    view.setValueAsString("transform", "Transform(Matrix(Vector(0,1,0), Vector(0,0,1), Vector(1,0,0)),Vector(0,0,0))");
    view.setValueAsString("fov", "6.28318530718");
  }
  Kelo::Plugin camera = make("SettingsCamera");
  if (camera.isValid()) camera.setValueAsString("type", "1");
  Kelo::Plugin environment = make("SettingsEnvironment");
  Kelo::Plugin bitmap = make("BitmapBuffer");
  Kelo::Plugin uvwgen = make("UVWGenEnvironment");
  Kelo::Plugin texture = make("TexBitmap");
  if (texture.isValid()) {
    texture.setValue("bitmap", Kelo::Value::makePlugin(bitmap.id, &renderer));
    texture.setValue("uvwgen", Kelo::Value::makePlugin(uvwgen.id, &renderer));
  }
  if (environment.isValid()) environment.setValue("bg_tex", Kelo::Value::makePlugin(texture.id, &renderer));
}

// Hands the request's announcement to the preview: the proc stays in GC_PROTECT until the
// announcement has run (or is discarded because a newer request replaced it unrun).
void putRequest(LightPreview &preview, const char *eventName, VALUE proc, const char *png) {
  const KeloCefApi &api = keloCefApi();
  KeloCefStringList texts = api.KeloCef_stringListNew();
  api.KeloCef_stringListAddItem(texts, png);
  KeloCef::protectValue(proc);
  discardAnnouncement(preview.request.replace(new KeloCef::RubySymbolCallback(eventName, proc, texts)));
}

} // namespace

VALUE previewIes(int argc, VALUE *argv, VALUE) {
  if (argc < 2) rb_raise(rb_eArgError, "preview_ies expects at least 2 arguments");
  // The texts stay Ruby Strings (on this stack), so that a raise leaves no C++ object
  // behind.
  VALUE file = KeloRuby::textValue(argv[0], false);
  VALUE png = KeloRuby::textValue(argv[1], false);
  const VALUE proc = argc > 2 ? argv[2] : Qnil;

  LightPreview &preview = iesPreview();
  if (preview.renderer == nullptr) {
    preview.renderer = makePreviewRenderer(preview, onIesPreviewImageReady);
    if (preview.renderer == nullptr) raiseNoRenderer();
    loadIesScene(*preview.renderer);
  }
  Kelo::KeloRenderer &renderer = *preview.renderer;
  putRequest(preview, "iesPreviewReady", proc, KeloRuby::cText(png));
  const int64_t light = pluginId(renderer, "LightIES");
  const bool started = light != -1 && setText(renderer, light, "ies_file", KeloRuby::cText(file));
  if (started) Kelo::Kelo_KeloRenderer_render(renderer.getHandle());
  RB_GC_GUARD(file);
  RB_GC_GUARD(png);
  return started ? Qtrue : Qfalse;
}

VALUE previewHdr(int argc, VALUE *argv, VALUE) {
  if (argc < 5) rb_raise(rb_eArgError, "preview_hdr expects at least 5 arguments");
  VALUE file = KeloRuby::textValue(argv[0], false);
  VALUE mapping = KeloRuby::textValue(argv[1], true);
  const int width = NUM2INT(argv[2]);
  const int height = NUM2INT(argv[3]);
  VALUE png = KeloRuby::textValue(argv[4], false);
  const VALUE proc = argc > 5 ? argv[5] : Qnil;

  LightPreview &preview = hdrPreview();
  if (preview.renderer == nullptr) {
    preview.renderer = makePreviewRenderer(preview, onHdrPreviewImageReady);
    if (preview.renderer == nullptr) raiseNoRenderer();
    buildHdrScene(*preview.renderer);
  }
  Kelo::KeloRenderer &renderer = *preview.renderer;
  putRequest(preview, "hdrPreviewReady", proc, KeloRuby::cText(png));
  // Both reset flags set: the whole image is rendered at the new size.
  Kelo::Kelo_KeloRenderer_setImageSizeEx(renderer.getHandle(), width, height, 1, 1);
  const int64_t bitmap = pluginId(renderer, "BitmapBuffer");
  const int64_t uvwgen = pluginId(renderer, "UVWGenEnvironment");
  const bool started = bitmap != -1 && uvwgen != -1 && setText(renderer, bitmap, "file", KeloRuby::cText(file)) &&
                       setText(renderer, uvwgen, "mapping_type", KeloRuby::cText(mapping));
  if (started) Kelo::Kelo_KeloRenderer_render(renderer.getHandle());
  RB_GC_GUARD(file);
  RB_GC_GUARD(mapping);
  RB_GC_GUARD(png);
  return started ? Qtrue : Qfalse;
}

} // namespace KeloPlugin
