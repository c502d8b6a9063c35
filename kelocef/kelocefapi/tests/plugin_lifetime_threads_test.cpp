// Plugins and scenes that several threads use at once: host threads delete, re-create,
// rename, copy, save and walk the plugins of the active scene through the exports while
// the interface application sends every kind of request through the reply server,
// packing, saving and purging the very plugins the host deletes. Every request must be
// answered and no side may stall (a watchdog ends the program otherwise); under the
// address and thread sanitizers (make test-asan, make test-tsan) a record read after
// another thread freed it is reported. The exports' own code is built into this program,
// so it works on the state that the in-process reply server serves.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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
#include "platform/window-system/window_system.h"
#include "sdk/tests/standin.h"

namespace {

using KeloCef::Message;

// One host thread: a named round of export calls, again and again until the interface
// application is done (and at least a few times).
class HostThread {
public:
  HostThread(const char *side, kelocef_test::Watchdog &watchdog, const std::atomic<bool> &requestsDone,
             std::function<void(int round)> body)
      : thread_([this, side, &watchdog, &requestsDone, body] {
          for (int round = 0; !requestsDone || round < 20; ++round) {
            watchdog.step(side, "round " + std::to_string(round));
            body(round);
            ++rounds_;
          }
          watchdog.finished(side);
        }) {}
  void join() { thread_.join(); }
  int rounds() const { return rounds_; }

private:
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

std::string text(KeloCefString string) { return KeloCef_stringCStr(string); }

// The plugin handles of the active scene used as the exports ask: under the scene's lock
// from the lookup to the last use.
void readAndWriteUnderTheLock(KeloCefScene scene, KeloCefString out) {
  KeloCef_sceneLock(scene);
  if (KeloCefPlugin plugin = KeloCef_sceneGetPlugin(scene, "/Mat")) {
    KeloCef_pluginGetName(plugin, out);
    KeloCef_pluginGetClass(plugin, out);
    KeloCef_pluginGetJSON(plugin, out);
    KeloCef_pluginSetUserData(scene, plugin, "note", "host");
    KeloCefParamIterator it = KeloCef_pluginBeginUserData(scene, plugin);
    KeloCefParamIterator end = KeloCef_pluginEndUserData(scene, plugin);
    for (; it != nullptr && end != nullptr && !KeloCef_paramIteratorIsEqual(it, end);) {
      KeloCef_paramIteratorGetValue(it, out);
      KeloCef_paramIteratorNext(it);
    }
    KeloCef_paramIteratorDelete(it);
    KeloCef_paramIteratorDelete(end);
  }
  KeloCef_sceneUnlock(scene);
}

TEST(PluginLifetimeThreads, HostThreadsDeleteRenameAndSaveAgainstEveryKindOfRequest) {
  sdktest::bindStandin();
  sdktest::hooks().KeloSDKTest_setRenderSimulation(1, 0);
  kelocef_test::TempDir folder;
  KeloCef::ZouiCache::setPath(folder / "zoui-cache.json");
  ASSERT_TRUE(KeloCef::startReplyServer());
  ASSERT_NE(KeloCef_sceneNew("lifetime", true), nullptr);
  KeloCef_previewStartup();
  const KeloWindowHandle uiWindow = keloWindowCreate(5300, 0);
  KeloCef::registerEventHandler("hostProbe", [](const std::vector<std::string> &, bool) {});

  kelocef_test::Watchdog watchdog(std::chrono::seconds(60));
  kelocef_test::AnsweringPeer peer;
  watchdog.step("interface", "kelocefLaunched");
  ASSERT_EQ(peer.request(Message{"kelocefLaunched", {peer.actionPort}}).name, ":resp");

  std::atomic<bool> requestsDone{false};
  const std::string hostMaterial = folder / "host.klmat";
  const std::string hostOptions = folder / "host.klopt";
  // Deletes what the requests work on and makes it again; now and then the whole scene.
  HostThread deleter("deleting host", watchdog, requestsDone, [&](int round) {
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCef_sceneDeletePlugin(scene, "/Mat");
    KeloCef_sceneDeletePlugin(scene, "/Moved");
    KeloCef_sceneDeletePlugin(scene, "/Copy");
    KeloCef_sceneNewPlugin(scene, "/Mat", "MtlSingleBRDF", false);
    if (round % 25 == 24) {
      KeloCef_sceneDelete(scene);
      KeloCef_sceneNew(("lifetime " + std::to_string(round)).c_str(), true);
    }
  });
  // Renames the material away and back, and copies it.
  HostThread renamer("renaming host", watchdog, requestsDone, [&](int) {
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCefString copy = KeloCef_stringNew("");
    KeloCef_sceneRenamePlugin(scene, "/Mat", "/Renamed");
    KeloCef_sceneRenamePlugin(scene, "/Renamed", "/Mat");
    if (KeloCef_sceneDuplicatePlugin(scene, "/Mat", "/Dup", copy)) KeloCef_sceneDeletePlugin(scene, text(copy).c_str());
    KeloCef_stringDelete(copy);
  });
  // Saves, packs, lists and walks the same plugins.
  HostThread saver("saving host", watchdog, requestsDone, [&](int) {
    KeloCefScene scene = KeloCef_sceneGetActive();
    KeloCefString out = KeloCef_stringNew("");
    KeloCefStringList list = KeloCef_stringListNew();
    KeloCefStringMap map = KeloCef_stringMapNew();
    KeloCef_sceneSaveKLmat(scene, "/Mat", hostMaterial.c_str());
    KeloCef_sceneSaveKLopt(scene, hostOptions.c_str());
    KeloCef_sceneFindPluginsByType(scene, "material", list);
    KeloCef_sceneFindPluginsByType(scene, "texture", list);
    KeloCef_getPluginChildrenUrls(scene, "/Mat", list);
    KeloCef_sceneGetPluginFullJSON(scene, "/Mat", map);
    KeloCef_sceneGetPluginFullJSONString(scene, "/Mat", out);
    KeloCef_sceneFindFiles(scene, list);
    KeloCef_sceneSelectPlugin("/Mat");
    readAndWriteUnderTheLock(scene, out);
    KeloCefSceneIterator it = KeloCef_sceneBegin(scene);
    KeloCefSceneIterator end = KeloCef_sceneEnd(scene);
    // The end is not made when the scene was deleted right after the walk began.
    for (; it != nullptr && end != nullptr && !KeloCef_sceneIteratorIsEqual(it, end); KeloCef_sceneIteratorNext(it))
      if (KeloCefPlugin plugin = KeloCef_sceneIteratorDeref(it)) KeloCef_pluginGetName(plugin, out);
    KeloCef_sceneIteratorDelete(it);
    KeloCef_sceneIteratorDelete(end);
    KeloCef_stringMapDelete(map);
    KeloCef_stringListDelete(list);
    KeloCef_stringDelete(out);
  });

  // Every kind of request, each followed by two of the requests that pack, save, purge
  // or copy the material the host threads delete.
  const std::vector<Message> hot = {
      {"packKLMat", {"/Mat", folder / "packed.klmat"}},
      {"purgeUnused", {"/Moved", "/Copy", "/Mat"}},
      {"saveKLMat", {"/Mat", folder / "saved.klmat"}},
      {"duplicateAsset", {"/Mat", "/Copy"}},
      {"getPlugin", {"/Mat"}},
  };
  int sent = 0, answered = 0;
  auto send = [&](const Message &request, int cycle) {
    watchdog.step("interface", "cycle " + std::to_string(cycle) + ": " + request.name);
    const Message reply = peer.request(request);
    ++sent;
    if (reply.name == ":resp" || reply.name == ":error") ++answered;
  };
  const int cycles = 6;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (const Message &request :
         kelocef_test::requestCycle(folder.path(), kelocef_test::windowText(uiWindow), cycle)) {
      if (request.name == "newScene") continue; // the host threads keep to one active scene
      send(request, cycle);
      for (int i = 0; i < 2; ++i) send(hot[sent % hot.size()], cycle);
    }
  }
  send(Message{"newScene", {"after the stress"}}, cycles);
  requestsDone = true;
  watchdog.finished("interface");
  deleter.join();
  renamer.join();
  saver.join();

  EXPECT_EQ(answered, sent);
  EXPECT_GE(deleter.rounds(), 20);
  EXPECT_GE(renamer.rounds(), 20);
  EXPECT_GE(saver.rounds(), 20);
  KeloCef_previewShutdown();
  keloWindowDestroy(uiWindow);
}

} // namespace
