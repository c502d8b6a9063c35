#pragma once

#include "sdk/kelo_renderer.h"

// The renderer's notifications that carry nothing the scripts need: each posts its
// event to the subscriptions made with Kelo.on(:name), called with the single argument
// nil on the main thread.
namespace KeloPlugin {

int32_t onRenderLast(Kelo::KeloRenderer *renderer, bool isLast, void *userData);       // :renderLast
int32_t onImageUpdated(Kelo::KeloRenderer *renderer, KeloImageHandle image, void *userData); // :rtImageUpdated
int32_t onRenderStarted(Kelo::KeloRenderer *renderer, void *userData);                  // :renderStarted
int32_t onRendererClosed(Kelo::KeloRenderer *renderer, void *userData);                 // :renderClosed
int32_t onSequenceStart(Kelo::KeloRenderer *renderer, void *userData);                  // :sequenceStart

// Registers the five with no target object and no user data, and the image-ready and
// sequence-done handlers of the progress tracker (plugin/progress_info.h) with it.
void registerRendererEvents(Kelo::KeloRenderer &renderer);

// Image ready of the IES and HDR preview renderers. The user data is a
// KeloCef::RubySymbolCallback whose first text is the PNG path to write; once the file
// is written the callback is posted (and owned by the poller from then on). The IES
// preview first makes each pixel's alpha the mean of its colour (at most 1).
int32_t onIesPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData);
int32_t onHdrPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData);

} // namespace KeloPlugin
