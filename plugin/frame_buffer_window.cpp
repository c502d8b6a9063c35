#include "plugin/frame_buffer_window.h"

#include <string>

#include "utils/file_replacement.h"
#include "plugin/plugin_renderer.h"
#include "plugin/plugin_state.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

struct FrameBufferFlags {
  bool display = true;
  // Whether the window was shown when the host last lost the focus.
  bool wasShown = false;
  // Set once the saved state has been handed to the library.
  bool stateRestored = false;
};

FrameBufferFlags &flags() {
  static FrameBufferFlags state;
  return state;
}

// Kelo::MARVANE_CACHE + "/FrameBufferState.fbs"; false when the constant is not a String.
// Reads a constant only, so nothing here can raise. A constant still to be autoloaded is
// none: loading it would run a script in the middle of the caller's use of the renderer (one
// that quits deletes it).
bool stateFilePath(std::string &path) {
  const VALUE kelo = pluginState().keloModule;
  const ID name = rb_intern("MARVANE_CACHE");
  if (NIL_P(kelo) || !rb_const_defined(kelo, name) || !NIL_P(rb_autoload_p(kelo, name))) return false;
  const VALUE folder = rb_const_get(kelo, name);
  if (!RB_TYPE_P(folder, T_STRING)) return false;
  path.assign(RSTRING_PTR(folder), RSTRING_LEN(folder));
  path += "/FrameBufferState.fbs";
  return true;
}

} // namespace

bool displayFrameBuffer() { return flags().display; }

void showFrameBuffer(Kelo::KeloRenderer &renderer, bool show) {
  Kelo::Kelo_KeloRenderer_showFrameBuffer(renderer.getHandle(), show ? 1 : 0);
  if (show && !flags().stateRestored) restoreFrameBufferState(renderer);
}

void saveFrameBufferState(Kelo::KeloRenderer &renderer) {
  std::string path;
  if (!stateFilePath(path)) return;
  int32_t size = 0;
  void *data = Kelo::Kelo_KeloRenderer_getKfbState(renderer.getHandle(), &size);
  if (data == nullptr) return;
  // Write errors are not reported: the state that was saved before stays, or the next
  // run starts with the library's defaults.
  KUtils::replaceFileContent(path.c_str(), data, size > 0 ? size_t(size) : 0);
  Kelo::Kelo_KeloRenderer_showFrameBuffer(renderer.getHandle(), 0);
  Kelo::C_memory_free(data);
}

bool restoreFrameBufferState(Kelo::KeloRenderer &renderer) {
  std::string path;
  if (flags().stateRestored || !stateFilePath(path)) return false;
  // Only a regular file is read: a pipe of that name would hold the host for ever.
  std::string bytes;
  if (KUtils::readRegularFile(path.c_str(), bytes) != 0) return false;
  Kelo::Kelo_KeloRenderer_setKfbState(renderer.getHandle(), bytes.data(), static_cast<int32_t>(bytes.size()));
  flags().stateRestored = true;
  return true;
}

VALUE setDisplayKfb(VALUE, VALUE value) {
  flags().display = RTEST(value);
  return Qtrue;
}

VALUE showKfb(VALUE, VALUE value) {
  Kelo::KeloRenderer *renderer = createRendererIfMissing();
  if (renderer == nullptr) return Qfalse;
  showFrameBuffer(*renderer, RTEST(value));
  return Qtrue;
}

VALUE isKfbVisible(VALUE) {
  Kelo::KeloRenderer *renderer = pluginRenderer();
  return renderer != nullptr && Kelo::Kelo_KeloRenderer_isFrameBufferShown(renderer->getHandle()) != 0 ? Qtrue : Qfalse;
}

VALUE appFocusChange(VALUE, VALUE gainedFocus) {
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qnil;
  const KeloRendererHandle handle = renderer->getHandle();
  const bool shown = Kelo::Kelo_KeloRenderer_isFrameBufferShown(handle) != 0;
  if (RTEST(gainedFocus)) {
    if (!shown) Kelo::Kelo_KeloRenderer_showFrameBuffer(handle, flags().wasShown ? 1 : 0);
  } else {
    flags().wasShown = shown;
    Kelo::Kelo_KeloRenderer_showFrameBuffer(handle, 0);
  }
  return Qnil;
}

} // namespace KeloPlugin
