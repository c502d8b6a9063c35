#pragma once

// One renderer instance: its options, image size and regions, plugin scene, distributed-
// rendering hosts, frame-buffer window state, callbacks and the simulated render that runs on
// a thread of its own. All state is guarded by `mutex`; callbacks are called without it, so
// that they may call back into the library.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/renderer-sdk/plugin_scene.h"
#include "platform/renderer-sdk/proxy_geometry.h"
#include "sdk/sdk_abi.h"

namespace KeloStandin {

enum CallbackKind : int32_t {
  kBucketInit,
  kBucketReady,
  kBucketFailed,
  kRenderStart,
  kImageUpdated,
  kImageReady,
  kDumpMessage,
  kRendererClose,
  kSequenceStart,
  kSequenceDone,
  kProgress,
  kRenderViewChanged,
  kRenderLast,
  kKfbClosed,
  kCallbackKindCount
};

struct RenderJob {
  bool sequence = false;
  std::vector<int32_t> frames; // one entry (the current frame) for a single image
};

class Renderer : public std::enable_shared_from_this<Renderer> {
public:
  explicit Renderer(const KeloSDKRendererOptions &options);
  ~Renderer();
  Renderer(const Renderer &) = delete;
  Renderer &operator=(const Renderer &) = delete;

  using AnyFunction = void (*)();
  struct Callback {
    AnyFunction function = nullptr;
    void *userData = nullptr;
  };

  // Calls the callback of a kind, if one is set, with its user data appended, and
  // keeps what a callback that answers returned.
  template <typename Function, typename... Args> void fire(CallbackKind kind, Args... args) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(mutex);
      callback = callbacks[kind];
    }
    if (!callback.function) return;
    const Function function = reinterpret_cast<Function>(callback.function);
    if constexpr (std::is_void_v<decltype(function(args..., callback.userData))>)
      function(args..., callback.userData);
    else
      lastResults[kind].store(int32_t(function(args..., callback.userData)));
  }
  // What the callback of a kind returned when it was last called (0 before that).
  int32_t lastResult(CallbackKind kind) const { return lastResults[kind].load(); }

  void setOptions(const KeloSDKRendererOptions &options);
  // A change of the scene: applied at once, and counted as pending until commit when
  // autoCommit is 0. Call with mutex held.
  void sceneChanged(int32_t autoCommit);
  void commit();

  // 0 when the render thread started; nonzero when it cannot (a render callback may not
  // restart its own render).
  int32_t startRender(RenderJob job, bool waitUntilStarted);
  // Asks the render to stop and, unless called on the render thread itself, waits for it.
  void stopRender();
  bool onRenderThread() const;
  // Stops the render and calls the renderer-close callback on a thread of the library.
  void shutdown();

  KeloImageHandle copyImage();
  // The image of the latest pass as a gradient that depends on the frame.
  void renderImage(int32_t frame);

  mutable std::mutex mutex;
  std::condition_variable changed;
  KeloRendererHandle handle = nullptr; // set by the registry

  KeloSDKRendererOptions options{};
  std::string text1, text2;
  int64_t lastErrorCode = 0;
  int32_t renderMode = 0;
  int32_t width = 640, height = 480;
  bool renderRegionSet = false;
  KeloSDKRenderRegion renderRegion{};
  bool cropRegionSet = false;
  KeloSDKCropRegion cropRegion{};

  PluginScene scene;
  int32_t pendingChanges = 0;
  uint64_t commitGeneration = 0;
  int64_t currentCamera = -1;
  bool animateProperties = false;
  int32_t currentFrame = 0;
  int32_t sequenceFrame = 0;

  std::vector<std::pair<std::string, bool>> hosts; // name, active

  Callback callbacks[kCallbackKindCount];
  std::atomic<int32_t> lastResults[kCallbackKindCount] = {};
  float rtUpdateDifference = 0.0f;
  int32_t rtUpdateTimeout = 0;
  int32_t keepRTFrames = 0;
  int32_t keepBuckets = 0;
  int32_t improvedDefaults = 0;

  int32_t state = KELO_SDK_STATE_IDLE_INITIALIZED;
  bool aborted = false;
  bool imageReady = false;
  bool sequenceDone = false;
  bool paused = false;
  bool abortRequested = false;
  int32_t passes = 0;
  double renderSeconds = 0.0;
  std::vector<float> image;
  int32_t imageWidth = 0, imageHeight = 0;

  bool frameBufferShown = false;
  bool kfbInteractive = false;
  bool kfbOnTop = false;
  int64_t kfbParent = 0;
  int32_t kfbX = 0, kfbY = 0, kfbWidth = 800, kfbHeight = 600;
  std::vector<unsigned char> kfbState;

  std::string parserErrorFile, parserErrorText;
  int32_t parserErrorLine = 0;
  std::string loadedPath;

  // The proxy mesh read between the two steps of a full proxy read.
  ProxyGeometry pendingProxy;

private:
  std::thread thread_;
  std::thread::id threadId_;
};

} // namespace KeloStandin
