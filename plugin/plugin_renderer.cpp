#include "plugin/plugin_renderer.h"

#include <ruby.h>

#include <memory>

#include "plugin/kelocef_api_binding.h"
#include "plugin/renderer_events.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

std::unique_ptr<Kelo::KeloRenderer> &rendererSlot() {
  static std::unique_ptr<Kelo::KeloRenderer> slot;
  return slot;
}

// Counts the renderers made. Only Ruby threads holding Ruby's lock make or delete one.
uint64_t &madeRenderers() {
  static uint64_t made = 0;
  return made;
}

// Makes the renderer; null when the library refuses or is not bound. No exception may
// leave: the callers run under the Ruby run time, which C++ exceptions must not cross.
std::unique_ptr<Kelo::KeloRenderer> makeRenderer() {
  try {
    Kelo::RendererOptions options = makeRendererOptions(0, kPluginRendererFlags);
    return std::make_unique<Kelo::KeloRenderer>(options);
  } catch (const Kelo::KeloException &) {
  } catch (...) {
  }
  return nullptr;
}

} // namespace

Kelo::RendererOptions makeRendererOptions(int32_t renderMode, uint32_t flags) {
  Kelo::RendererOptions options;
  options.option1 = 0;
  options.option2 = 0;
  options.renderMode = renderMode;
  options.option6 = -1;
  options.option7 = -1.0f;
  options.option8 = -1;
  options.numThreads = 0;
  options.option10 = 0;
  options.flags = flags;
  return options;
}

Kelo::KeloRenderer *pluginRenderer() { return rendererSlot().get(); }

uint64_t pluginRendererGeneration() { return rendererSlot() ? madeRenderers() : 0; }

Kelo::KeloRenderer *pluginRendererOf(uint64_t generation) {
  return generation != 0 && pluginRendererGeneration() == generation ? pluginRenderer() : nullptr;
}

Kelo::KeloRenderer *createRendererIfMissing() {
  std::unique_ptr<Kelo::KeloRenderer> &slot = rendererSlot();
  if (slot) return slot.get();
  slot = makeRenderer();
  if (!slot) return nullptr;
  ++madeRenderers();
  try {
    registerRendererEvents(*slot);
    // The bridge keeps the frame buffer on top of the host's window like its own windows.
    if (keloCefApi().KeloCef_reparentWindow != nullptr) {
      const int64_t window = Kelo::Kelo_KeloRenderer_getKfbWindowHandle(slot->getHandle());
      keloCefApi().KeloCef_reparentWindow(static_cast<uint64_t>(window));
    }
  } catch (...) {
    // Only a library that went away between the two steps throws; the renderer stays.
  }
  return slot.get();
}

void raiseNoRenderer() { rb_raise(rb_eStandardError, "Could not get instance of KeloRenderer"); }

Kelo::KeloRenderer &rendererOrRaise() {
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) raiseNoRenderer();
  return *renderer;
}

Kelo::KeloRenderer &ensureRendererOrRaise() {
  Kelo::KeloRenderer *renderer = createRendererIfMissing();
  if (renderer == nullptr) raiseNoRenderer();
  return *renderer;
}

void deletePluginRenderer() { rendererSlot().reset(); }

} // namespace KeloPlugin
