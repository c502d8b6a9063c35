#pragma once

// What the bridge's stress tests share: a watchdog over named sides, the interface
// application's side with a thread of its own that answers the bridge's actions, and
// one cycle of every kind of request the interface application sends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/tests/interface_peer.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "platform/window-system/window_system.h"

namespace kelocef_test {

// Watches the steps of named sides: a side that has not finished and has made no step
// for the limit is stalled, and the program ends with a failure naming it (instead of
// hanging the suite).
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void step(const std::string &side, const std::string &what) {
    std::lock_guard<std::mutex> guard(mutex_);
    sides_[side] = {what, Clock::now(), false};
  }
  void finished(const std::string &side) {
    std::lock_guard<std::mutex> guard(mutex_);
    sides_[side].done = true;
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Side {
    std::string last;
    Clock::time_point at;
    bool done = false;
  };

  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
      for (const auto &[name, side] : sides_) {
        if (side.done || Clock::now() - side.at < limit_) continue;
        std::fprintf(stderr, "Stalled: the %s has made no step for %lld s; its last step: %s\n", name.c_str(),
                     static_cast<long long>(limit_.count()), side.last.c_str());
        for (const auto &[other, state] : sides_)
          std::fprintf(stderr, "  %s: %s%s\n", other.c_str(), state.last.c_str(), state.done ? " (finished)" : "");
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Side> sides_;
  bool stopped_ = false;
  std::thread thread_;
};

// The interface application's side, whose actions a thread of its own answers; its
// receives wait for as long as it takes (the watchdog tells a stall).
struct AnsweringPeer : InterfacePeer {
  std::atomic<bool> done{false};
  std::thread server;

  AnsweringPeer() : InterfacePeer(-1) {
    server = std::thread([this] {
      while (!done) {
        zmq::pollitem_t item{actions.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) != 0) serveAction();
      }
    });
  }
  ~AnsweringPeer() {
    done = true;
    server.join();
  }
};

// The text of a window handle as the interface application sends it.
inline std::string windowText(KeloWindowHandle window) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(KeloCef::reverseByteOrder(static_cast<uint64_t>(window))));
  return text;
}

// Every kind of request, in an order that keeps a material to preview in the active
// scene: made, selected and changed (each change renders it again), copied, saved and
// loaded, with the distributed-rendering hosts, windows, queries and the previews'
// handlers in between; the cycle ends by clearing the scene and making a new one.
inline std::vector<KeloCef::Message> requestCycle(const std::string &folder, const std::string &window, int cycle) {
  const std::string mat = folder + "/mat.klmat";
  const std::string opt = folder + "/opt.klopt";
  const std::string six[] = {"1", "2", "0", "4", "0.5", "6"};
  const std::vector<std::string> handlerArgs(std::begin(six), std::end(six));
  return {
      {"createPlugin", {"MtlSingleBRDF", "/Mat"}},
      {"createPlugin", {"SettingsOutput", "/SettingsOutput"}},
      {"initMaterialPreviewHandler", handlerArgs},
      {"initTexturePreviewHandler", handlerArgs},
      {"assetSelected", {"/Mat"}},
      {"setParam", {"/Mat/KeloBRDF", "fresnel", "0"}},
      {"setUserData", {"/Mat", "note", "n"}},
      {"updatePluginFromJson", {R"({"name":"/Mat","class":"MtlSingleBRDF","params":{}})"}},
      {"getParam", {"/Mat/KeloBRDF", "fresnel"}},
      {"getPlugin", {"/Mat"}},
      {"hasPlugin", {"/Mat"}},
      {"getPlugins", {}},
      {"findPluginsByType", {"material"}},
      {"findPluginsByClass", {"MtlSingleBRDF"}},
      {"getViews", {}},
      {"setViewParam", {"v", "p", "1", "x"}},
      {"setViewActivated", {"v", "1"}},
      {"getPluginPrototype", {"TestTex"}},
      {"getPluginsJSON", {}},
      {"getSceneId", {}},
      {"newPlugin", {"TestTex", "/N", "texture"}},
      {"createPluginFromJson", {R"({"name":"/J","class":"TestTex"})"}},
      {"duplicateAsset", {"/Mat", "/Copy"}},
      {"renameAsset", {"/Copy", "/Moved"}},
      {"overwriteAsset", {"/Moved", "/Mat"}},
      {"purgeUnused", {"/Moved", "/J"}},
      {"deletePlugin", {"/N"}},
      {"saveKLMat", {"/Mat", mat}},
      {"packKLMat", {"/Mat", folder + "/packed.klmat"}},
      {"loadKLMat", {mat}},
      {"loadKLMatXML", {readFile(mat)}},
      {"saveKLOpt", {opt}},
      {"loadKLOpt", {opt}},
      {"cancelPreview", {}},
      {"query", {"hostProbe", "x"}},
      {"addDRHost", {"h", "10.0.0.1", "1"}},
      {"getAllDRHosts", {}},
      {"updateDRHost", {"Host0", "h", "10.0.0.2", "1"}},
      {"setDRMode", {std::to_string(cycle % 3)}},
      {"getDRMode", {}},
      {"removeDRHost", {"Host0"}},
      {"parentBrowserWindow", {window}},
      {"clear", {}},
      {"newScene", {"lock order " + std::to_string(cycle)}},
  };
}

} // namespace kelocef_test
