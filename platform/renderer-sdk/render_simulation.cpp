#include "platform/renderer-sdk/render_simulation.h"

#include <atomic>
#include <chrono>
#include <string>

#include <pthread.h>

#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/render_script.h"

namespace KeloStandin {

namespace {

std::atomic<int32_t> gSteps{4};
std::atomic<int32_t> gStepMilliseconds{2};

// The pause before a progress step; false when the render is stopped meanwhile.
bool pauseStep(Renderer &r) {
  std::unique_lock<std::mutex> lock(r.mutex);
  auto stopped = [&r] { return r.abortRequested; };
  if (r.changed.wait_for(lock, std::chrono::milliseconds(RenderSimulation::stepMilliseconds()), stopped)) return false;
  r.changed.wait(lock, [&r] { return !r.paused || r.abortRequested; });
  return !r.abortRequested;
}

// A script's hold: waits for the test's release; false when the render is stopped first.
bool hold(Renderer &r) {
  const int32_t number = RenderScript::reachHold();
  std::unique_lock<std::mutex> lock(r.mutex);
  while (!RenderScript::released(number)) {
    if (r.changed.wait_for(lock, std::chrono::milliseconds(2), [&r] { return r.abortRequested; })) return false;
  }
  return true;
}

// The progress and log calls of a pass: the test's script when one is set, else the
// simulated steps and the "Rendered frame" line. False when stopped.
bool reportPass(Renderer &r, int32_t frame) {
  const std::vector<RenderScriptStep> script = RenderScript::steps();
  if (script.empty()) {
    const int32_t steps = RenderSimulation::steps();
    for (int32_t i = 1; i <= steps; ++i) {
      if (!pauseStep(r)) return false;
      r.fire<KeloSDKProgressCallback>(kProgress, "Rendering", i, steps);
    }
    r.renderImage(frame);
    std::string message = "Rendered frame " + std::to_string(frame);
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      message += " (" + std::to_string(r.imageWidth) + " x " + std::to_string(r.imageHeight) + ")";
    }
    r.fire<KeloSDKDumpMessageCallback>(kDumpMessage, message.c_str(), int32_t(3));
    return true;
  }
  for (const RenderScriptStep &step : script) {
    switch (step.kind) {
    case RenderScriptStep::Progress:
      if (!pauseStep(r)) return false;
      r.fire<KeloSDKProgressCallback>(kProgress, step.text.c_str(), step.first, step.second);
      break;
    case RenderScriptStep::Message:
      r.fire<KeloSDKDumpMessageCallback>(kDumpMessage, step.text.c_str(), step.first);
      break;
    case RenderScriptStep::Hold:
      if (!hold(r)) return false;
      break;
    }
  }
  r.renderImage(frame);
  return true;
}

// One pass: progress and log calls, image updated, image ready. False when stopped.
// `generation` receives the commit generation that the pass renders, so that a commit made
// while the pass runs asks for another one. The last image of a run that ends after it is
// announced with the renderer already idle, as a renderer reports a finished image.
bool renderPass(Renderer &r, int32_t frame, uint64_t &generation, bool lastImage) {
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    generation = r.commitGeneration;
  }
  if (!reportPass(r, frame)) return false;
  KeloImageHandle image = r.copyImage();
  r.fire<KeloSDKImageUpdatedCallback>(kImageUpdated, r.handle, int64_t(0), image);
  KeloImage::release(image);
  if (lastImage) {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.state = KELO_SDK_STATE_IDLE_DONE;
  }
  r.fire<KeloSDKUserDataCallback>(kImageReady);
  std::lock_guard<std::mutex> lock(r.mutex);
  r.imageReady = true;
  ++r.passes;
  r.changed.notify_all();
  return true;
}

} // namespace

void RenderSimulation::configure(int32_t steps, int32_t stepMilliseconds) {
  gSteps = steps < 0 ? 0 : steps;
  gStepMilliseconds = stepMilliseconds < 0 ? 0 : stepMilliseconds;
}

int32_t RenderSimulation::steps() { return gSteps; }
int32_t RenderSimulation::stepMilliseconds() { return gStepMilliseconds; }

void RenderSimulation::run(std::shared_ptr<Renderer> renderer, RenderJob job) {
  pthread_setname_np(pthread_self(), "kelosdk-render");
  Renderer &r = *renderer;
  auto started = std::chrono::steady_clock::now();
  bool keepRunning;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    keepRunning = !job.sequence && r.renderMode != -1 && (r.options.flags & KELO_SDK_OPTIONS_FLAG_KEEP_RT_RUNNING);
  }
  if (job.sequence) r.fire<KeloSDKUserDataCallback>(kSequenceStart);
  bool stopped = false;
  int32_t lastFrame = 0;
  uint64_t rendered = 0;
  for (size_t index = 0; index < job.frames.size(); ++index) {
    const int32_t frame = job.frames[index];
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.abortRequested) {
        stopped = true;
        break;
      }
      r.sequenceFrame = frame;
      r.currentFrame = frame;
      r.state = KELO_SDK_STATE_PREPARING;
    }
    r.fire<KeloSDKUserDataCallback>(kRenderStart);
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      r.state = KELO_SDK_STATE_RENDERING;
      r.changed.notify_all();
    }
    lastFrame = frame;
    if (!renderPass(r, frame, rendered, index + 1 == job.frames.size() && !keepRunning)) {
      stopped = true;
      break;
    }
  }
  while (!stopped && keepRunning) {
    {
      std::unique_lock<std::mutex> lock(r.mutex);
      r.changed.wait(lock, [&] { return r.abortRequested || r.commitGeneration != rendered; });
      if (r.abortRequested) {
        stopped = true;
        break;
      }
    }
    stopped = !renderPass(r, lastFrame, rendered, false);
  }
  if (!stopped) {
    if (job.sequence) r.fire<KeloSDKUserDataCallback>(kSequenceDone);
    r.fire<KeloSDKRenderLastCallback>(kRenderLast, int32_t(1));
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  r.state = stopped ? KELO_SDK_STATE_IDLE_STOPPED : KELO_SDK_STATE_IDLE_DONE;
  r.aborted = stopped;
  r.sequenceDone = true;
  r.renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.changed.notify_all();
}

} // namespace KeloStandin
