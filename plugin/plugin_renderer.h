#pragma once

#include <cstdint>

#include "sdk/kelo_renderer.h"
#include "sdk/renderer_options.h"

// The plug-in's one renderer: made on first need, kept while the host runs, deleted only
// by Kelo.app_quit. Every function that drives it reaches it through here.
namespace KeloPlugin {

// Flag words of the creation record: the plug-in renderer, and the preview and mesh-file
// renderers.
constexpr uint32_t kPluginRendererFlags = 0x0207;
constexpr uint32_t kPrivateRendererFlags = 0x0305;

// The renderer, or null while there is none.
Kelo::KeloRenderer *pluginRenderer();

// Which renderer is the plug-in's now (0: none); every renderer made has a new one. A
// native method that lets other Ruby threads run (a wait for a scene's lock, a script's
// to_s) may find the renderer it looked up deleted by Kelo.app_quit, or another made in
// its place, whose plugin ids are not the ones it found: it looks the renderer up again
// through the generation it started with.
uint64_t pluginRendererGeneration();

// The renderer while it is the one of that generation, else null.
Kelo::KeloRenderer *pluginRendererOf(uint64_t generation);

// The renderer, made (with the plug-in's creation record, its events registered and its
// frame-buffer window handed to the bridge's window tracking) when there is none. Null
// when the library refuses to make one; never throws.
Kelo::KeloRenderer *createRendererIfMissing();

// The renderer; StandardError "Could not get instance of KeloRenderer" when there is
// none. Makes nothing.
Kelo::KeloRenderer &rendererOrRaise();

// createRendererIfMissing, then the same error when there is still none.
Kelo::KeloRenderer &ensureRendererOrRaise();

[[noreturn]] void raiseNoRenderer();

// The creation record with the plug-in's defaults: leading fields 0, texts empty, the
// options render mode, -1, -1.0, -1, thread count 0, 0 and the flags word.
Kelo::RendererOptions makeRendererOptions(int32_t renderMode, uint32_t flags);

// Deletes the renderer (its destructor unsets the library's notifications and releases
// the instance); afterwards there is none until the next creation.
void deletePluginRenderer();

} // namespace KeloPlugin
