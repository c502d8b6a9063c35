#pragma once

#include <mutex>

#include "sdk/kelo_renderer.h"

namespace KeloCef {
class RubySymbolCallback;
}

// The renderer's notifications that carry nothing the scripts need: each posts its
// event to the subscriptions made with Kelo.on(:name), called with the single argument
// nil on the main thread.
namespace KeloPlugin {

int32_t onRenderLast(Kelo::KeloRenderer *renderer, bool isLast, void *userData);             // :renderLast
int32_t onImageUpdated(Kelo::KeloRenderer *renderer, KeloImageHandle image, void *userData); // :rtImageUpdated
int32_t onRenderStarted(Kelo::KeloRenderer *renderer, void *userData);                       // :renderStarted
int32_t onRendererClosed(Kelo::KeloRenderer *renderer, void *userData);                      // :renderClosed
int32_t onSequenceStart(Kelo::KeloRenderer *renderer, void *userData);                       // :sequenceStart

// Registers the five with no target object and no user data, and the image-ready and
// sequence-done handlers of the progress tracker (plugin/progress_info.h) with it.
void registerRendererEvents(Kelo::KeloRenderer &renderer);

// The request that a preview renderer's next image answers: the callback that announces
// it, whose first text is the PNG path to write. The preview functions put each request
// in on the main thread; the image-ready handler takes it out on the renderer's thread, so
// every callback is handed on exactly once, and the handler's registration never changes
// while a render may call it.
class PreviewRequest {
public:
  PreviewRequest() = default;
  PreviewRequest(const PreviewRequest &) = delete;
  PreviewRequest &operator=(const PreviewRequest &) = delete;

  // Puts the callback in; returns the one it replaces (which never ran), or null.
  KeloCef::RubySymbolCallback *replace(KeloCef::RubySymbolCallback *next);
  KeloCef::RubySymbolCallback *take();

private:
  std::mutex lock_;
  KeloCef::RubySymbolCallback *pending_ = nullptr;
};

// Ends an announcement that will never run (main thread): its value is unprotected.
void discardAnnouncement(KeloCef::RubySymbolCallback *callback);

// Image ready of the IES and HDR preview renderers; the user data is the renderer's
// PreviewRequest. The handler writes the image as a PNG file to the request's path and
// then posts its callback (owned by the poller from then on); when the file cannot be
// written the callback is discarded on the main thread instead. The IES preview first
// makes each pixel's alpha the mean of its colour (at most 1).
int32_t onIesPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData);
int32_t onHdrPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData);

} // namespace KeloPlugin
