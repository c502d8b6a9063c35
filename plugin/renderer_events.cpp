/*
 * Turns renderer notifications into events for scripts and finishes preview images. The plain
 * handlers only post an event name. For previews, a waiting callback sits in a PreviewRequest
 * until an image is ready; the handler then takes it, writes the PNG and hands the poller either
 * the callback itself or a wrapper that discards it. The preview handlers are not among those that
 * registerRendererEvents sets.
 */
#include "plugin/renderer_events.h"

#include <algorithm>

#include "plugin/event_bridge.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/progress_info.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

int32_t onRenderLast(Kelo::KeloRenderer *, bool, void *) {
  KeloCef::postRendererEvent("renderLast");
  return 0;
}

int32_t onImageUpdated(Kelo::KeloRenderer *, KeloImageHandle, void *) {
  KeloCef::postRendererEvent("rtImageUpdated");
  return 0;
}

int32_t onRenderStarted(Kelo::KeloRenderer *, void *) {
  KeloCef::postRendererEvent("renderStarted");
  return 0;
}

int32_t onRendererClosed(Kelo::KeloRenderer *, void *) {
  KeloCef::postRendererEvent("renderClosed");
  return 0;
}

int32_t onSequenceStart(Kelo::KeloRenderer *, void *) {
  KeloCef::postRendererEvent("sequenceStart");
  return 0;
}

// The swap happens under the lock, so a pending callback is either returned here or taken by the
// handler, not both.
KeloCef::RubySymbolCallback *PreviewRequest::replace(KeloCef::RubySymbolCallback *next) {
  std::lock_guard<std::mutex> hold(lock_);
  KeloCef::RubySymbolCallback *previous = pending_;
  pending_ = next;
  return previous;
}

// Reading and emptying the slot is one locked step, so a second image finds null and announces
// nothing.
KeloCef::RubySymbolCallback *PreviewRequest::take() {
  std::lock_guard<std::mutex> hold(lock_);
  KeloCef::RubySymbolCallback *callback = pending_;
  pending_ = nullptr;
  return callback;
}

void discardAnnouncement(KeloCef::RubySymbolCallback *callback) {
  if (callback == nullptr) return;
  callback->discard();
  delete callback;
}

namespace {

// Discards an announcement on the main thread, where its value may be touched.
class DiscardAnnouncement : public KeloCef::GenericCallback {
public:
  explicit DiscardAnnouncement(KeloCef::RubySymbolCallback *callback) : callback_(callback) {}
  ~DiscardAnnouncement() override { delete callback_; }
  void call() override {
    discardAnnouncement(callback_);
    // discardAnnouncement has already deleted the callback; clearing the pointer keeps the
    // destructor from deleting it again.
    callback_ = nullptr;
  }

private:
  KeloCef::RubySymbolCallback *callback_;
};

int32_t writePreviewAndPost(Kelo::KeloRenderer *renderer, void *userData, bool alphaFromColour) {
  auto *request = static_cast<PreviewRequest *>(userData);
  if (renderer == nullptr || request == nullptr || !Kelo::isSDKBound()) return 0;
  KeloImageHandle image = Kelo::Kelo_KeloRenderer_getImage(renderer->getHandle());
  // Leaving before take() keeps the request pending, so a later image can still answer it.
  if (image == nullptr) return 0;
  if (alphaFromColour) {
    int32_t width = 0, height = 0;
    int64_t pixels = 0;
    Kelo::KeloImage_getSize(image, &width, &height);
    float *rgba = Kelo::KeloImage_getPixelDataPointerAndPixelCount(image, &pixels);
    // The smaller of the reported count and width x height bounds the loop; the product is taken
    // in 64 bits so that it cannot overflow.
    const int64_t count = std::min<int64_t>(pixels, int64_t(width) * height);
    for (int64_t i = 0; rgba != nullptr && i < count; ++i) {
      float *p = rgba + 4 * i;
      // Colour (0.2, 0.4, 0.6) gives alpha 0.4; (3, 2, 1) has the mean 2 and is held at 1.
      p[3] = std::min((p[0] + p[1] + p[2]) * 0.33333334f, 1.0f);
    }
  }
  if (KeloCef::RubySymbolCallback *callback = request->take()) {
    // The path is read from the callback's own arguments, so the file must be written before the
    // callback is posted and passes to the poller.
    const char *path = keloCefApi().KeloCef_stringListGetItem(callback->arguments(), 0);
    if (path != nullptr && Kelo::KeloImage_compressToPngFile(image, path, alphaFromColour ? 1 : 0) != 0)
      KeloCef::getSceneEventPoller().post(callback);
    else
      KeloCef::getSceneEventPoller().post(new DiscardAnnouncement(callback));
  }
  // The image has to be given back on each path past the null check, whether or not a request was
  // waiting.
  Kelo::C_memory_free(image);
  return 0;
}

} // namespace

int32_t onIesPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData) {
  return writePreviewAndPost(renderer, userData, true);
}

int32_t onHdrPreviewImageReady(Kelo::KeloRenderer *renderer, void *userData) {
  return writePreviewAndPost(renderer, userData, false);
}

void registerRendererEvents(Kelo::KeloRenderer &renderer) {
  renderer.setRenderLastCallback(onRenderLast);
  renderer.setImageUpdatedCallback(onImageUpdated);
  renderer.setRenderStartCallback(onRenderStarted);
  renderer.setRendererCloseCallback(onRendererClosed);
  renderer.setSequenceStartCallback(onSequenceStart);
  renderer.setImageReadyCallback(onImageReady, &progressTracker());
  renderer.setSequenceDoneCallback(onSequenceDone, &progressTracker());
}

} // namespace KeloPlugin
