/*
 * Starts, stops and wakes the simulated render, and paints and copies its image. startRender ends
 * an earlier run, resets the run flags and launches RenderSimulation::run, which calls renderImage
 * and then copyImage from its own thread. Both sides share the fields under `mutex` and wake each
 * other through `changed`: abortRequested ends a run, and a new commitGeneration asks a run that
 * is kept going for another pass.
 */
#include "platform/renderer-sdk/renderer.h"

#include <cmath>
#include <cstring>

#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/render_simulation.h"

namespace KeloStandin {

Renderer::Renderer(const KeloSDKRendererOptions &initial) { setOptions(initial); }

Renderer::~Renderer() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    abortRequested = true;
    changed.notify_all();
  }
  // The render thread holds a reference, so this runs on it only when it drops the last one.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void Renderer::setOptions(const KeloSDKRendererOptions &source) {
  // Copy the texts first: source may be a record we handed out earlier.
  std::string first = source.text1 ? source.text1 : "";
  std::string second = source.text2 ? source.text2 : "";
  options = source;
  text1 = std::move(first);
  text2 = std::move(second);
  // The copied record still points at the caller's texts, so both pointers are redirected to our
  // own strings; they hold until the next setOptions.
  options.text1 = text1.c_str();
  options.text2 = text2.c_str();
  renderMode = source.renderMode;
}

void Renderer::sceneChanged(int32_t autoCommit) {
  if (autoCommit) {
    ++commitGeneration;
    changed.notify_all();
  } else {
    ++pendingChanges;
  }
}

void Renderer::commit() {
  std::lock_guard<std::mutex> lock(mutex);
  pendingChanges = 0;
  // Commits made during one pass merge: if the pass read generation 5 and two commits raise it to
  // 7, a single further pass renders 7.
  ++commitGeneration;
  changed.notify_all();
}

bool Renderer::onRenderThread() const { return threadId_ == std::this_thread::get_id(); }

int32_t Renderer::startRender(RenderJob job, bool waitUntilStarted) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (onRenderThread()) return 1;
  }
  stopRender();
  {
    std::lock_guard<std::mutex> lock(mutex);
    abortRequested = false;
    aborted = false;
    imageReady = false;
    sequenceDone = false;
    paused = false;
    state = KELO_SDK_STATE_PREPARING;
    // Created under the lock, because run takes the mutex before its first callback and so cannot
    // reach onRenderThread before threadId_ is set.
    thread_ = std::thread(RenderSimulation::run, shared_from_this(), std::move(job));
    threadId_ = thread_.get_id();
  }
  if (waitUntilStarted) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return state != KELO_SDK_STATE_PREPARING; });
  }
  return 0;
}

void Renderer::stopRender() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex);
    abortRequested = true;
    paused = false;
    changed.notify_all();
    if (onRenderThread()) return;
    // Taken out under the lock but joined after it, since run needs the mutex to write its final
    // state.
    finished = std::move(thread_);
    threadId_ = std::thread::id();
  }
  if (finished.joinable()) finished.join();
}

void Renderer::shutdown() {
  stopRender();
  // The close notification comes from a library thread, like every other one.
  std::thread closer([this] { fire<KeloSDKUserDataCallback>(kRendererClose); });
  closer.join();
}

KeloImageHandle Renderer::copyImage() {
  std::lock_guard<std::mutex> lock(mutex);
  if (image.empty()) return nullptr;
  KeloImageHandle copy = KeloImage::create(imageWidth, imageHeight);
  if (copy) std::memcpy(KeloImage::pixels(copy), image.data(), image.size() * sizeof(float));
  return copy;
}

void Renderer::renderImage(int32_t frame) {
  std::lock_guard<std::mutex> lock(mutex);
  imageWidth = width;
  imageHeight = height;
  image.assign(std::size_t(width) * height * 4, 0.0f);
  // The blue value repeats every 8 frames: frame 3 gives 0.625, frame 7 wraps from 1.125 to 0.125.
  // fmod keeps the sign, so frame -3 gives -0.125, raised to 0.875 below.
  float blue = float(std::fmod(0.25 + 0.125 * frame, 1.0));
  if (blue < 0) blue += 1.0f;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      float *p = &image[(std::size_t(y) * width + x) * 4];
      p[0] = (x + 0.5f) / width;
      p[1] = (y + 0.5f) / height;
      p[2] = blue;
      p[3] = 1.0f;
    }
}

} // namespace KeloStandin
