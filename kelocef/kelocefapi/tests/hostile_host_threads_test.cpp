// Every family of exports called from host threads of their own while the interface
// application sends every kind of request: the scene registry, plugins and their typed
// values, documents and files, render set-up into a renderer of the host's, previews,
// events and queries, windows, distributed-rendering hosts and the utilities. The host
// threads make, activate and delete the very scenes the requests work on, and start and
// stop the previews the requests render. Every request must be answered and no side may
// stall (a watchdog ends the program otherwise); under the thread and address sanitizers
// (make test-tsan, make test-asan) a race or a use after free is reported. The exports'
// own code is built into this program, so it works on the state that the in-process reply
// server serves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/kelocef_api.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/request_stress.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "kelocef/kelocefapi/zoui_event_handler.h"
#include "platform/window-system/window_system.h"
#include "sdk/kelo_renderer.h"
#include "sdk/tests/standin.h"

namespace {

using KeloCef::Message;

// A host's event handler: counts its events and answers each query at once.
class AnsweringHandler : public zoui::EventHandler {
public:
  AnsweringHandler() {
    eventName = KeloCef_stringNew("");
    responses = KeloCef_stringListNew();
    KeloCef_stringListAddItem(responses, "answer");
  }
  ~AnsweringHandler() override {
    KeloCef_stringDelete(eventName);
    KeloCef_stringListDelete(responses);
  }
  void handle(KeloCefStringList *eventArgs, bool) override {
    if (eventArgs != nullptr) KeloCef_stringListSize(*eventArgs);
    ++calls;
    respond();
  }
  void respond() override { KeloCef_eventRespond(this); }
  std::atomic<int> calls{0};
};

TEST(HostileHostThreads, EveryFamilyOfExportsAgainstEveryKindOfRequest) {
  sdktest::bindStandin();
  sdktest::hooks().KeloSDKTest_setRenderSimulation(1, 0);
  kelocef_test::TempDir folder;
  KeloCef::ZouiCache::setPath(folder / "zoui-cache.json");
  ASSERT_TRUE(KeloCef::startReplyServer());
  ASSERT_NE(KeloCef_sceneNew("hostile", true), nullptr);
  KeloCef_previewStartup();
  const KeloWindowHandle hostWindow = keloWindowCreate(5400, 0);
  const KeloWindowHandle uiWindow = keloWindowCreate(5500, 0);
  // Registered for good (the registry keeps handlers for the life of the process).
  static AnsweringHandler *probe = new AnsweringHandler;
  KeloCef_registerEvent("hostProbe", probe);

  kelocef_test::Watchdog watchdog(std::chrono::seconds(60));
  kelocef_test::AnsweringPeer peer;
  watchdog.step("interface", "kelocefLaunched");
  ASSERT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");

  std::atomic<bool> requestsDone{false};
  const std::string materialFile = folder / "host.klmat";
  const std::string optionsFile = folder / "host.klopt";
  kelocef_test::writeFile(folder / "map.png", "not really a picture");
  std::vector<std::unique_ptr<kelocef_test::HostThread>> host;
  auto hostThread = [&](const char *side, std::function<void(int)> body) {
    host.push_back(std::make_unique<kelocef_test::HostThread>(side, watchdog, requestsDone, 10, std::move(body)));
  };

  // The registry: scenes made, activated and deleted under the requests, and the active
  // one now and then.
  hostThread("registry", [&](int round) {
    const std::string id = "hostile " + std::to_string(round % 3);
    KeloCefScene made = KeloCef_sceneNew(id.c_str(), false);
    KeloCefScene found = KeloCef_sceneGet(id.c_str());
    KeloCef_sceneNewPlugin(found, "/Mat", "MtlSingleBRDF", false);
    if (round % 4 == 0) KeloCef_sceneSetActive(found);
    if (round % 4 == 2) KeloCef_sceneSetActive(KeloCef_sceneGet("hostile"));
    KeloCef_sceneClear(made);
    KeloCef_sceneDelete(round % 2 ? made : found);
    KeloCef_sceneDelete(KeloCef_sceneGetActive());
    if (KeloCef_sceneGetActive() == nullptr)
      KeloCef_sceneNew(("hostile active " + std::to_string(round)).c_str(), true);
  });
  // Plugins: handles used under the scene's lock, typed values, copies of iterators.
  hostThread("plugins", [&](int) {
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCefString out = KeloCef_stringNew("");
    KeloCefStringList list = KeloCef_stringListNew();
    KeloCef_sceneLock(scene);
    KeloCefPlugin plugin = KeloCef_sceneGetPlugin(scene, "/Mat");
    if (plugin == nullptr) plugin = KeloCef_sceneNewPlugin(scene, "/Mat", "MtlSingleBRDF", false);
    if (plugin != nullptr) {
      bool flag = true;
      int32_t number = 3;
      float value = 0.5f, rgb[3] = {1, 0, 0}, m[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
      KeloCef_pluginSetTypedValueBool(plugin, "flag", &flag, true);
      KeloCef_pluginSetTypedValueInteger(plugin, "number", &number, true);
      KeloCef_pluginSetTypedValueFloat(plugin, "value", &value, true);
      KeloCef_pluginSetTypedValueColor(plugin, "color", rgb, true);
      KeloCef_pluginSetTypedValueTransform(plugin, "t", m, true);
      KeloCef_pluginGetTypedValueBool(plugin, "flag", &flag, true);
      KeloCef_pluginGetTypedValueTransform(plugin, "t", m, true);
      KeloCef_pluginGetTypedValueListString(plugin, "brdf", list, false);
      KeloCef_pluginSetNoExport(plugin, KeloCef_pluginGetNoExport(plugin));
      KeloCef_pluginGetType(plugin, out);
      KeloCef_pluginGetParam(plugin, "brdf", out);
      KeloCefParamIterator it = KeloCef_pluginBeginParams(scene, plugin);
      KeloCefParamIterator copy = KeloCef_paramIteratorCopy(it);
      KeloCef_paramIteratorSetValue(copy, KeloCef_stringCStr(KeloCef_paramIteratorGetValue(it, out)));
      KeloCef_paramIteratorDelete(copy);
      KeloCef_paramIteratorDelete(it);
    }
    KeloCefSceneIterator walk = KeloCef_sceneBegin(scene);
    KeloCefSceneIterator copy = KeloCef_sceneIteratorCopy(walk);
    KeloCef_sceneIteratorNext(copy);
    KeloCef_sceneIteratorDelete(walk);
    KeloCef_sceneUnlock(scene);
    KeloCef_sceneIteratorDelete(copy);
    KeloCef_sceneGetUniqueName(scene, "/Mat", out);
    KeloCef_sceneDuplicatePlugin(scene, "/Mat", "/HostCopy", out);
    KeloCef_sceneRenamePlugin(scene, KeloCef_stringCStr(out), "/HostMoved");
    KeloCef_sceneDeletePlugin(scene, "/HostMoved");
    KeloCef_stringListDelete(list);
    KeloCef_stringDelete(out);
  });
  // Documents and files.
  hostThread("files", [&](int round) {
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCefString out = KeloCef_stringNew("");
    KeloCefStringList files = KeloCef_stringListNew();
    KeloCef_sceneAddSearchPath(scene, folder.path().c_str());
    KeloCef_sceneSetPath(scene, materialFile.c_str());
    KeloCef_sceneFindFile(scene, "map.png", out);
    KeloCef_sceneSearchForFiles(scene, 2);
    KeloCef_sceneFindFiles(scene, files);
    KeloCef_sceneSaveKLmat(scene, "/Mat", materialFile.c_str());
    KeloCef_sceneSaveKLopt(scene, optionsFile.c_str());
    KeloCef_sceneLoadKLopt(scene, optionsFile.c_str());
    KeloCef_sceneLock(scene);
    KeloCef_sceneLoadXmlFromFile(scene, materialFile.c_str());
    KeloCef_sceneUpdateXmlFromFile(scene, materialFile.c_str());
    KeloCef_sceneUnlock(scene);
    KeloCef_sceneGetPluginJSON(scene, "/Mat", out);
    KeloCef_utilsXmlToJSON(kelocef_test::readFile(materialFile).c_str(), out);
    KeloCef_sceneLock(scene);
    KeloCef_sceneLoadJSON(scene, KeloCef_stringCStr(out), false, out);
    KeloCef_sceneUnlock(scene);
    if (round % 5 == 4) KeloCef_scenePackScene(scene, "/bin/false", (folder / "pack").c_str(), "", files);
    KeloCef_sceneClearSearchPaths(scene);
    KeloCef_stringListDelete(files);
    KeloCef_stringDelete(out);
  });
  // Render set-up into a renderer of the host's own.
  hostThread("render", [&](int) {
    Kelo::RendererOptions options;
    Kelo::KeloRenderer renderer(options);
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCef_sceneSetupLumkitRender(scene, &renderer);
    KeloCef_sceneSetRenderPlugin(scene, &renderer, "/Mat");
    KeloCefString hosts = KeloCef_stringNew("");
    KeloCef_drManagerGetMode();
    KeloCef_drManagerGetEnabledHosts(hosts);
    KeloCef_stringDelete(hosts);
  });
  // Previews started and stopped, their renderers looked up, the UI told to refresh.
  hostThread("previews", [&](int round) {
    if (round % 3 == 2) {
      KeloCef_previewShutdown();
      KeloCef_previewStartup();
    }
    KeloCef_getPreviewRenderer("material");
    KeloCef_getPreviewRenderer("texture");
    KeloCef_sceneSelectPlugin("/Mat");
    KeloCef_refreshUI();
    KeloCef_windowShow("w");
  });
  // Events, queries and windows.
  hostThread("events", [&](int round) {
    KeloCef_handlerCall1("hostProbe", "1");
    KeloCef_handlerCall2("hostProbe", "1", "2");
    KeloCef_handlerCall3("pluginUpdated", "/Mat", "a", "b");
    KeloCef_eventRespond(probe);
    KeloCef_setParentWindow(hostWindow);
    KeloCef_reparentWindow(uiWindow);
    keloWindowSetForeground(round % 2 ? hostWindow : uiWindow);
    keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, round % 2 ? hostWindow : uiWindow);
    KeloCefString out = KeloCef_stringNew("");
    bool refers = false, isList = false;
    KeloCef_utilsGetPluginsJSON(out);
    KeloCef_utilsGetLimitedMeta("MtlSingleBRDF", "brdf", &refers, &isList);
    KeloCef_stringDelete(out);
  });

  const kelocef_test::RequestTally tally =
      kelocef_test::sendRequestCycles(peer, watchdog, 20, folder.path(), kelocef_test::windowText(uiWindow));
  requestsDone = true;
  watchdog.finished("interface");
  for (auto &thread : host) thread->join();

  EXPECT_EQ(tally.answered, tally.sent);
  for (auto &thread : host) EXPECT_GE(thread->rounds(), 10);
  EXPECT_GT(probe->calls.load(), 0);
  KeloCef_previewShutdown();
  keloWindowDestroy(uiWindow);
  keloWindowDestroy(hostWindow);
}

} // namespace
