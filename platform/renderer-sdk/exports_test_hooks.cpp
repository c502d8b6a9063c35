// The test-only exports (KeloSDKTest_*): call log, failure injection, outstanding blocks,
// synchronous callback firing, the scene dump and the simulation's pace.

#include <string>

#include "platform/renderer-sdk/call_recorder.h"
#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/render_script.h"
#include "platform/renderer-sdk/render_simulation.h"
#include "platform/renderer-sdk/renderer_registry.h"
#include "platform/renderer-sdk/scene_dump.h"
#include "platform/renderer-sdk/sdk_allocator.h"

extern "C" {
// The macro must be defined before the include, because each entry in the hook list expands
// through it to a prototype with C linkage and default visibility. The definitions below take both
// from that earlier prototype, so a name or parameter list that differs from the list would define
// a separate C++ function.
#define KELO_SDK_TEST_HOOK(ret, name, params) __attribute__((visibility("default"))) ret name params;
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"
}

using namespace KeloStandin;

// Tests pass the public kind numbers as plain integers, and they are cast straight to CallbackKind
// below, so the two enumerations have to agree.
static_assert(int(KELO_SDK_TEST_CALLBACK_BUCKET_INIT) == int(kBucketInit) &&
              int(KELO_SDK_TEST_CALLBACK_RENDER_START) == int(kRenderStart) &&
              int(KELO_SDK_TEST_CALLBACK_PROGRESS) == int(kProgress) &&
              int(KELO_SDK_TEST_CALLBACK_KFB_CLOSED) == int(kKfbClosed));

int64_t KeloSDKTest_outstandingAllocations(void) { return SdkAllocator::outstanding(); }

int64_t KeloSDKTest_foreignFrees(void) { return SdkAllocator::foreignFrees(); }

char *KeloSDKTest_callLog(void) { return SdkAllocator::duplicateText(CallRecorder::logText()); }

void KeloSDKTest_clearCallLog(void) { CallRecorder::clear(); }

// A null name yields 0 here and does not reach the recorder.
int32_t KeloSDKTest_callCount(const char *entryPoint) { return entryPoint ? CallRecorder::callCount(entryPoint) : 0; }

void KeloSDKTest_injectFailure(const char *entryPoint, int32_t count) {
  if (entryPoint) CallRecorder::injectFailure(entryPoint, count);
}

// Returns -1 for an unknown handle, which keeps that case apart from a live renderer with 0
// pending changes.
int32_t KeloSDKTest_pendingChanges(KeloRendererHandle h) {
  auto r = RendererRegistry::find(h);
  if (!r) return -1;
  std::lock_guard<std::mutex> lock(r->mutex);
  return r->pendingChanges;
}

// Returns 1 once the callback has been fired with fixed sample arguments, and 0 for an unknown
// handle, a kind outside the callback table or a kind with no registered function.
int32_t KeloSDKTest_fireCallback(KeloRendererHandle h, int32_t kind) {
  auto r = RendererRegistry::find(h);
  if (!r || kind < 0 || kind >= kCallbackKindCount) return 0;
  {
    // The lock covers only the registration check. Holding it while firing would deadlock a
    // callback that calls back into a hook such as KeloSDKTest_pendingChanges, since std::mutex is
    // not recursive.
    std::lock_guard<std::mutex> lock(r->mutex);
    if (!r->callbacks[kind].function) return 0;
  }
  // Stays null except for kBucketReady and kImageUpdated, the two kinds that pass an image.
  KeloImageHandle image = nullptr;
  switch (kind) {
  case kBucketInit:
  case kBucketFailed:
    r->fire<KeloSDKBucketCallback>(CallbackKind(kind), int32_t(0), int32_t(0), int32_t(32), int32_t(32), "localhost");
    break;
  case kBucketReady:
    image = KeloImage::create(32, 32);
    r->fire<KeloSDKBucketReadyCallback>(CallbackKind(kind), int32_t(0), int32_t(0), "localhost", image);
    break;
  case kImageUpdated:
    image = r->copyImage();
    r->fire<KeloSDKImageUpdatedCallback>(CallbackKind(kind), h, int64_t(0), image);
    break;
  case kDumpMessage: r->fire<KeloSDKDumpMessageCallback>(CallbackKind(kind), "Test message", int32_t(3)); break;
  case kProgress: r->fire<KeloSDKProgressCallback>(CallbackKind(kind), "Test progress", int32_t(1), int32_t(1)); break;
  case kRenderViewChanged: r->fire<KeloSDKRenderViewChangedCallback>(CallbackKind(kind), "transform"); break;
  case kRenderLast: r->fire<KeloSDKRenderLastCallback>(CallbackKind(kind), int32_t(1)); break;
  default: r->fire<KeloSDKUserDataCallback>(CallbackKind(kind)); break;
  }
  // Released only after fire returns, so the handle outlives the callback's use of it during the
  // call.
  KeloImage::release(image);
  return 1;
}

// 0 also stands for an unknown handle or kind, so it does not prove that a callback ran.
int32_t KeloSDKTest_lastCallbackResult(KeloRendererHandle h, int32_t kind) {
  auto r = RendererRegistry::find(h);
  if (!r || kind < 0 || kind >= kCallbackKindCount) return 0;
  return r->lastResult(CallbackKind(kind));
}

char *KeloSDKTest_dumpScene(KeloRendererHandle h) {
  auto r = RendererRegistry::find(h);
  if (!r) return nullptr;
  // Held until the scene is written out and copied, so the text shows a single state.
  std::lock_guard<std::mutex> lock(r->mutex);
  return SdkAllocator::duplicateText(SceneDump::write(r->scene));
}

void KeloSDKTest_setRenderSimulation(int32_t steps, int32_t stepMilliseconds) {
  RenderSimulation::configure(steps, stepMilliseconds);
}

int32_t KeloSDKTest_setRenderScript(const char *script) { return RenderScript::set(script) ? 1 : 0; }

int32_t KeloSDKTest_renderScriptHolds(void) { return RenderScript::holdsReached(); }

void KeloSDKTest_releaseRenderScript(void) { RenderScript::release(); }

// Only the first entry with a matching name changes, and any nonzero value counts as active, so 5
// is stored as true. Returns 0 if nothing matched.
int32_t KeloSDKTest_setHostActive(KeloRendererHandle h, const char *host, int32_t active) {
  auto r = RendererRegistry::find(h);
  if (!r || !host) return 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  for (auto &entry : r->hosts)
    if (entry.first == host) {
      entry.second = active != 0;
      return 1;
    }
  return 0;
}

// The count and a later lookup by index are separate calls, so creating or destroying a renderer
// in between can make an index stale.
int32_t KeloSDKTest_liveRenderers(void) { return int32_t(RendererRegistry::count()); }

KeloRendererHandle KeloSDKTest_liveRenderer(int32_t index) { return RendererRegistry::at(index); }
KeloRendererHandle KeloSDKTest_newestRenderer(uint32_t flags) { return RendererRegistry::newestWithFlags(flags); }
