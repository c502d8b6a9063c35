/*
 * Copies the pixels of a host texture or image into a RawBitmapBuffer plugin of a renderer,
 * optionally tinted, and offers the sRGB curves to Ruby. exportTexture does all the work with Ruby
 * values: it checks the arguments and picks the renderer, then passes plain C++ data to
 * exportNative, which reads, tints, packs and stores the pixels. A Ruby raise skips C++
 * destructors, so exportNative reports failures as an ExportResult, and exportTexture raises only
 * once every C++ object is gone.
 */
#include "plugin/texture_export.h"

#include <vector>

#include "platform/host-api/host_c_api.h"
#include "plugin/colour_curves.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/plugin_renderer.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

using KeloRuby::toDouble;

VALUE curve(VALUE r, VALUE g, VALUE b, float (*f)(float)) {
  // Checked last first, so with several wrong arguments the last one is named.
  const double blue = toDouble(b), green = toDouble(g), red = toDouble(r);
  return rb_ary_new_from_args(3, DBL2NUM(f(float(red))), DBL2NUM(f(float(green))), DBL2NUM(f(float(blue))));
}

enum class ImageKind { None, Texture, Image };

// The image's bytes as the host hands them.
struct HostImage {
  std::vector<uint8_t> data;
  size_t width = 0, height = 0, bitsPerPixel = 0;
};

// Asks for the byte count first, sizes the buffer to it, then fetches the bytes and the
// dimensions; the first call that fails ends it with false. The reference only wraps the host's
// pointer, so nothing is released here.
bool readHostImage(ImageKind kind, void *reference, HostImage &image) {
  size_t size = 0;
  if (kind == ImageKind::Texture) {
    const SUTextureRef texture{reference};
    // The host call has to be given places for both scales, but the export has no use for them.
    double sScale = 0.0, tScale = 0.0;
    if (SUTextureGetImageDataSize(texture, &size, &image.bitsPerPixel) != SU_ERROR_NONE) return false;
    image.data.resize(size);
    // An image without pixels has no data to fetch.
    return (size == 0 || SUTextureGetImageData(texture, size, image.data.data()) == SU_ERROR_NONE) &&
           SUTextureGetDimensions(texture, &image.width, &image.height, &sScale, &tScale) == SU_ERROR_NONE;
  }
  const SUImageRef hostImage{reference};
  if (SUImageGetDataSize(hostImage, &size, &image.bitsPerPixel) != SU_ERROR_NONE) return false;
  image.data.resize(size);
  return (size == 0 || SUImageGetData(hostImage, size, image.data.data()) == SU_ERROR_NONE) &&
         SUImageGetPixelDimensions(hostImage, &image.width, &image.height) == SU_ERROR_NONE;
}

// The colour and replaceHue are read only when on is set, which happens only if the caller gave a
// colour.
struct Tint {
  bool on = false;
  int32_t red = 0, green = 0, blue = 0;
  bool replaceHue = false;
};

enum class ExportResult { Done, BadImage, NoBuffer };

ExportResult exportNative(ImageKind kind, void *reference, const Tint &tint, Kelo::KeloRenderer *renderer,
                          const std::string &pluginName) {
  HostImage image;
  PixelRows rows;
  // The rows are built only if reading succeeded, and a failure of either step counts as a bad
  // image.
  if (!readHostImage(kind, reference, image) ||
      !makePixelRows(image.data.data(), image.data.size(), image.width, image.height, image.bitsPerPixel, rows))
    return ExportResult::BadImage;
  if (tint.on) tintPixels(rows, tint.red, tint.green, tint.blue, tint.replaceHue);
  std::vector<int32_t> words = packPixels(rows);
  // Checked only after the image work, so an unreadable image is reported as such even when the
  // renderer is unknown as well.
  if (renderer == nullptr) return ExportResult::NoBuffer;
  try {
    const KeloRendererHandle handle = renderer->getHandle();
    // Stays -1 if no call below supplies an id, and is then refused before anything is written.
    int64_t id = -1;
    if (!pluginName.empty()) {
      Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(handle, pluginName.c_str(), "RawBitmapBuffer",
                                                        renderer->autoCommitArg(), &id);
    } else {
      int32_t count = 0;
      // Without a name the last existing buffer is reused: for ids 4 and 9 the count is 2 and 9 is
      // taken. A new, unnamed one is created only when there is none.
      int64_t *ids = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginIDsOfType)(handle, "RawBitmapBuffer", &count);
      if (ids != nullptr) {
        if (count > 0) id = ids[count - 1];
        // The SDK allocated the array, so the SDK's own free must release it, also when the count
        // is 0.
        Kelo::sdkEntry(Kelo::C_memory_free)(ids);
      }
      if (count <= 0)
        Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_newPlugin)(handle, nullptr, "RawBitmapBuffer", renderer->autoCommitArg(),
                                                          &id);
    }
    if (id == 0 || id == -1) return ExportResult::NoBuffer;
    const Kelo::Plugin buffer(renderer, id);
    buffer.setValue("width", Kelo::Value(int32_t(image.width)));
    buffer.setValue("height", Kelo::Value(int32_t(image.height)));
    // The words are moved into the value, so the vector must not be used after this.
    buffer.setValue("pixels", Kelo::Value(std::move(words)));
    buffer.setValue("pixels_type", Kelo::Value(int32_t(0)));
    buffer.setValueAsString("gamma", "0.45454545");
  } catch (const Kelo::KeloException &) {
    // Ruby calls exportTexture as a C function, and a C++ exception must not unwind into the
    // interpreter; it becomes a result instead.
    return ExportResult::NoBuffer;
  }
  return ExportResult::Done;
}

VALUE colorClass() { return rb_path2class("Sketchup::Color"); }

} // namespace

VALUE encodeToSrgb(VALUE, VALUE r, VALUE g, VALUE b) { return curve(r, g, b, encodeSrgb); }

VALUE decodeFromSrgb(VALUE, VALUE r, VALUE g, VALUE b) { return curve(r, g, b, decodeSrgb); }

// Takes the image, the plugin name and optionally a renderer name, a colour and a hue flag; those
// left out count as nil. Returns nil on success, and also for a first argument that is neither a
// texture nor an image.
VALUE exportTexture(int argc, VALUE *argv, VALUE) {
  if (argc < 2) rb_raise(rb_eArgError, "Expected at least two arguments");
  const VALUE imageValue = argv[0];
  const VALUE nameValue = argv[1];
  const VALUE rendererName = argc > 2 ? argv[2] : Qnil;
  const VALUE color = argc > 3 ? argv[3] : Qnil;
  const VALUE keepHue = argc > 4 ? argv[4] : Qnil;

  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  // Compares the exact class, so an instance of a subclass is not exported either.
  const VALUE imageClass = rb_obj_class(imageValue);
  const ImageKind kind = imageClass == host.texture ? ImageKind::Texture
                         : imageClass == host.image ? ImageKind::Image
                                                    : ImageKind::None;
  // The kind must be tested first: DATA_PTR is only meaningful on an object that wraps native
  // data, which the class check establishes.
  if (kind == ImageKind::None || DATA_PTR(imageValue) == nullptr) return Qnil;

  // Every check that raises runs before the export owns any memory.
  Tint tint;
  if (RTEST(color)) {
    KeloRuby::expectClass(color, colorClass(), "Expected third argument to be a Sketchup::Color");
    tint.on = true;
    tint.red = KeloRuby::toInt(rb_funcall(color, rb_intern("red"), 0));
    tint.green = KeloRuby::toInt(rb_funcall(color, rb_intern("green"), 0));
    tint.blue = KeloRuby::toInt(rb_funcall(color, rb_intern("blue"), 0));
    tint.replaceHue = RTEST(keepHue);
  }
  Kelo::KeloRenderer *renderer = nullptr;
  if (RTEST(rendererName)) {
    VALUE kindText = KeloRuby::textValue(rendererName, true);
    // The result may be null; that is not checked here, as exportNative turns it into NoBuffer.
    // The guard below keeps the string alive while its characters are in use.
    renderer = keloCefApi().KeloCef_getPreviewRenderer(KeloRuby::cText(kindText));
    RB_GC_GUARD(kindText);
  } else {
    renderer = &ensureRendererOrRaise();
  }
  // Unlike the renderer name, which may be a Symbol, this one must be a String or the call raises.
  VALUE nameText = KeloRuby::textValue(nameValue, false);

  // The inner block ends the life of pluginName before the raises below, which would otherwise
  // jump over its destructor and leak its memory.
  ExportResult result;
  {
    const std::string pluginName = KeloRuby::cText(nameText);
    result = exportNative(kind, DATA_PTR(imageValue), tint, renderer, pluginName);
  }
  RB_GC_GUARD(nameText);
  if (result == ExportResult::BadImage) rb_raise(rb_eStandardError, "Invalid image data");
  if (result == ExportResult::NoBuffer) rb_raise(rb_eStandardError, "Unable to create raw bitmap buffer");
  return Qnil;
}

} // namespace KeloPlugin
