/*
 * Test-only exports of the stand-in renderer library (libKeloSDKLibrary.so). The binding
 * never binds them; tests dlopen the library and look them up by name.
 *
 * Use like the entry-point list: define KELO_SDK_TEST_HOOK(ret, name, params) and include
 * this file (no include guard; it undefines the macro at the end). Texts handed out are
 * freed with C_memory_free.
 */
#include "sdk/sdk_abi.h"

#ifndef KELO_SDK_TEST_HOOK_KINDS
#define KELO_SDK_TEST_HOOK_KINDS
/* The callbacks KeloSDKTest_fireCallback can fire, in the order of the setters. */
enum {
  KELO_SDK_TEST_CALLBACK_BUCKET_INIT = 0,
  KELO_SDK_TEST_CALLBACK_BUCKET_READY,
  KELO_SDK_TEST_CALLBACK_BUCKET_FAILED,
  KELO_SDK_TEST_CALLBACK_RENDER_START,
  KELO_SDK_TEST_CALLBACK_IMAGE_UPDATED,
  KELO_SDK_TEST_CALLBACK_IMAGE_READY,
  KELO_SDK_TEST_CALLBACK_DUMP_MESSAGE,
  KELO_SDK_TEST_CALLBACK_RENDERER_CLOSE,
  KELO_SDK_TEST_CALLBACK_SEQUENCE_START,
  KELO_SDK_TEST_CALLBACK_SEQUENCE_DONE,
  KELO_SDK_TEST_CALLBACK_PROGRESS,
  KELO_SDK_TEST_CALLBACK_RENDER_VIEW_CHANGED,
  KELO_SDK_TEST_CALLBACK_RENDER_LAST,
  KELO_SDK_TEST_CALLBACK_KFB_CLOSED
};
#endif

#ifndef KELO_SDK_TEST_HOOK
#error "define KELO_SDK_TEST_HOOK(ret, name, params) before including kelo_sdk_test_hooks.h"
#endif

/* Blocks handed out and not yet freed (texts, arrays, records, images, text vectors). */
KELO_SDK_TEST_HOOK(int64_t, KeloSDKTest_outstandingAllocations, (void))
/* C_memory_free / releaseVector calls with pointers the library never handed out. */
KELO_SDK_TEST_HOOK(int64_t, KeloSDKTest_foreignFrees, (void))
/* One line per entry point call: name(key arguments); texts quoted, pointers as ptr/null. */
KELO_SDK_TEST_HOOK(char *, KeloSDKTest_callLog, (void))
/* Clears the log, the call counts and every injected failure. */
KELO_SDK_TEST_HOOK(void, KeloSDKTest_clearCallLog, (void))
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_callCount, (const char *entryPoint))
/* The next `count` calls of the entry point fail with its failure result (null, -1, nonzero
 * or 0 as the list says); 0 removes the injection. */
KELO_SDK_TEST_HOOK(void, KeloSDKTest_injectFailure, (const char *entryPoint, int32_t count))
/* Scene changes made with autoCommit 0 since the last commit; -1 for an unknown handle. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_pendingChanges, (KeloRendererHandle h))
/* Calls the callback of a kind right away on the caller's thread; 1 when one was set. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_fireCallback, (KeloRendererHandle h, int32_t kind))
/* What the callback of a kind returned when it was last called; 0 before that and for the
 * kinds whose callbacks return nothing. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_lastCallbackResult, (KeloRendererHandle h, int32_t kind))
/* The deterministic text of the renderer's plugins (the form exportScene writes). */
KELO_SDK_TEST_HOOK(char *, KeloSDKTest_dumpScene, (KeloRendererHandle h))
/* Progress steps of a simulated pass and the pause before each (defaults 4 and 2 ms). */
KELO_SDK_TEST_HOOK(void, KeloSDKTest_setRenderSimulation, (int32_t steps, int32_t stepMilliseconds))
/* The script that every pass plays in place of the simulated progress steps and dump message
 * (render_script.h: lines "progress\t<text>\t<current>\t<total>", "message\t<level>\t<text>",
 * "hold"; texts with the escapes \t \n \r \\). Null or empty: the simulated steps again.
 * 0, and the script unchanged, when a line is not a step. Resets the hold counts. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_setRenderScript, (const char *script))
/* How many holds renders have reached since the script was set. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_renderScriptHolds, (void))
/* Lets the next hold (reached or still to come) go on. */
KELO_SDK_TEST_HOOK(void, KeloSDKTest_releaseRenderScript, (void))
/* Marks a distributed-rendering host active or inactive; 1 when the host is known. */
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_setHostActive, (KeloRendererHandle h, const char *host, int32_t active))
KELO_SDK_TEST_HOOK(int32_t, KeloSDKTest_liveRenderers, (void))
/* The handle of the live renderer at index in creation order; null past the last. */
KELO_SDK_TEST_HOOK(KeloRendererHandle, KeloSDKTest_liveRenderer, (int32_t index))
/* The live renderer made last with this creation flags word (a caller's own renderer among
 * those of other parts of the process); null when there is none. */
KELO_SDK_TEST_HOOK(KeloRendererHandle, KeloSDKTest_newestRenderer, (uint32_t flags))

#undef KELO_SDK_TEST_HOOK
