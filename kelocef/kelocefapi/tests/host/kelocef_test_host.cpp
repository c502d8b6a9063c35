// A host for the bridge library's process tests: it loads libkelocefapi.so by path,
// binds every name of the shared list that the library exports (as the plug-in does)
// and runs commands read from stdin, one per line, answering each on stdout with one
// line. Events reach it through zoui::EventHandler objects, as they reach the plug-in.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/zoui_event_handler.h"
#include "sdk/kelo_renderer.h"
#include "utils/process_start.h"
#include "sdk/sdk_library.h"

namespace {

// The bound entry points, by name.
std::map<std::string, void *> api;

template <typename F> F bound(const char *name) {
  auto it = api.find(name);
  if (it == api.end() || it->second == nullptr) {
    std::cout << "unbound " << name << std::endl;
    std::exit(3);
  }
  return reinterpret_cast<F>(it->second);
}

#define CALL(name) bound<decltype(&name)>(#name)

std::mutex outputMutex;

void say(const std::string &line) {
  std::lock_guard<std::mutex> guard(outputMutex);
  std::cout << line << std::endl;
}

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

// Prints each event it gets and, when given responses, answers queries with them.
class RecordingHandler : public zoui::EventHandler {
public:
  RecordingHandler(std::string label, std::vector<std::string> answers) : label_(std::move(label)) {
    eventName = CALL(KeloCef_stringNew)("");
    responses = CALL(KeloCef_stringListNew)();
    for (const std::string &answer : answers) CALL(KeloCef_stringListAddItem)(responses, answer.c_str());
  }
  ~RecordingHandler() override {
    CALL(KeloCef_stringDelete)(eventName);
    CALL(KeloCef_stringListDelete)(responses);
  }
  void handle(KeloCefStringList *eventArgs, bool wait) override {
    std::string line = "event " + label_ + " " + quoted(CALL(KeloCef_stringCStr)(eventName)) +
                       " wait=" + (wait ? "1" : "0") + " args=[";
    const int64_t n = CALL(KeloCef_stringListSize)(*eventArgs);
    for (int32_t i = 0; i < n; ++i) line += (i ? "," : "") + quoted(CALL(KeloCef_stringListGetItem)(*eventArgs, i));
    line += "] mainthread=" + std::string(gettid() == getpid() ? "1" : "0");
    say(line);
    if (CALL(KeloCef_stringListSize)(responses) > 0) respond();
  }
  void respond() override { CALL(KeloCef_eventRespond)(this); }

private:
  std::string label_;
};

std::map<std::string, RecordingHandler *> handlers;

// A handler that, after printing its event, keeps the thread that raised it until the
// host opens it: what a host does that shows a dialog before a preview renders.
class GateHandler : public RecordingHandler {
public:
  explicit GateHandler(std::string label) : RecordingHandler(std::move(label), {}) {}
  void handle(KeloCefStringList *eventArgs, bool wait) override {
    RecordingHandler::handle(eventArgs, wait);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::map<std::string, GateHandler *> gates;

// A handler that throws what no C++ code of the library expects: an int.
class ThrowingHandler : public RecordingHandler {
public:
  explicit ThrowingHandler(std::string label) : RecordingHandler(std::move(label), {}) {}
  void handle(KeloCefStringList *eventArgs, bool wait) override {
    RecordingHandler::handle(eventArgs, wait);
    throw 42;
  }
};

// An entry point of the window layer that the library loaded.
template <typename F> F windowEntry(const char *name) {
  void *windows = dlopen("libkelowindowsystem.so", RTLD_NOW | RTLD_NOLOAD);
  return windows ? reinterpret_cast<F>(dlsym(windows, name)) : nullptr;
}

// The host's own binding of the renderer library and its renderer, as the plug-in has.
std::unique_ptr<Kelo::SDKLibrary> sdkSlot;
std::unique_ptr<Kelo::KeloRenderer> renderer;
Kelo::RendererOptions rendererOptions;

std::string hex(const int32_t *words, int32_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto *bytes = reinterpret_cast<const unsigned char *>(words);
  for (int32_t i = 0; i < count * 4; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

const char *orNull(const std::string &word) { return word == "-" ? nullptr : word.c_str(); }

// Set in a child that "fork" made.
bool forkedChild = false;

} // namespace

// Under the leak sanitizer: its check at the exit of a forked child would wait for the
// sanitizer allocator's locks, which threads of the parent may have held at the fork (its
// runtime takes none around a fork). The child's exit is what the test looks at, not leaks.
extern "C" int __lsan_is_turned_off() { return forkedChild ? 1 : 0; }

int main(int argc, char **argv) {
  KUtils::startProcess();
  if (argc < 2) {
    std::cerr << "usage: kelocef_test_host <libkelocefapi.so>\n";
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << dlerror() << "\n";
    return 2;
  }
  int boundCount = 0;
#define KELOCEF_API_NAME(name)                                                                                         \
  api[#name] = dlsym(library, #name);                                                                                  \
  boundCount += api[#name] != nullptr;
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
  say("bound " + std::to_string(boundCount));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    auto word = [&](size_t i) { return i < words.size() ? orNull(words[i]) : nullptr; };
    if (command == "init") {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = CALL(KeloCef_init)(word(0), word(1), 0);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      say(std::string("init ") + (ok ? "1" : "0") + " ms=" + std::to_string(ms));
    } else if (command == "inits") {
      // inits <n> <folder>: KeloCef_init from n threads at once; how many answered true.
      const int n = std::stoi(words.at(0));
      std::atomic<int> yes{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i) threads.emplace_back([&] { yes += CALL(KeloCef_init)(word(1), nullptr, 0) ? 1 : 0; });
      for (std::thread &t : threads) t.join();
      say("inits " + std::to_string(yes.load()));
    } else if (command == "fork") {
      // fork: a child that makes a scene through the library and leaves with exit (its
      // statics go); how it ended, and when, waited for at most 30 s.
      std::cout.flush();
      const auto start = std::chrono::steady_clock::now();
      const pid_t child = fork();
      if (child == 0) {
        forkedChild = true;
        CALL(KeloCef_sceneNew)("forked", false);
        std::exit(0);
      }
      int status = 0;
      pid_t done = 0;
      while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (done != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        say("fork hung ms=" + std::to_string(ms));
      } else {
        say(std::string("fork ") + (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : "signal") +
            " ms=" + std::to_string(ms));
      }
    } else if (command == "shutdown") {
      const auto start = std::chrono::steady_clock::now();
      CALL(KeloCef_shutdown)();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      say("shutdown ms=" + std::to_string(ms));
    } else if (command == "register") {
      // register <label> <event> [responses...]
      RecordingHandler *&handler = handlers[words.at(0)];
      if (handler == nullptr)
        handler = new RecordingHandler(words.at(0), std::vector<std::string>(words.begin() + 2, words.end()));
      CALL(KeloCef_registerEvent)(word(1), handler);
      say(std::string("registered ") + CALL(KeloCef_stringCStr)(handler->eventName));
    } else if (command == "gate") {
      // gate <label> <event>: a handler that holds the raising thread until "open <label>".
      GateHandler *&gate = gates[words.at(0)];
      if (gate == nullptr) gate = new GateHandler(words.at(0));
      CALL(KeloCef_registerEvent)(word(1), gate);
      say("gated");
    } else if (command == "thrower") {
      // thrower <label> <event>: a handler that throws an int.
      CALL(KeloCef_registerEvent)(word(1), new ThrowingHandler(words.at(0)));
      say("thrower");
    } else if (command == "unload") {
      // The host lets the library go (dlclose) and tells whether it is still mapped.
      const int rc = dlclose(library);
      void *still = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
      say("unload " + std::to_string(rc) + " mapped=" + (still != nullptr ? "1" : "0"));
      if (still != nullptr) dlclose(still);
    } else if (command == "open") {
      gates.at(words.at(0))->open();
      say("opened");
    } else if (command == "respond") {
      handlers.at(words.at(0))->respond();
      say("responded");
    } else if (command == "call1") {
      CALL(KeloCef_handlerCall1)(word(0), word(1));
      say("called");
    } else if (command == "call2") {
      CALL(KeloCef_handlerCall2)(word(0), word(1), word(2));
      say("called");
    } else if (command == "call3") {
      CALL(KeloCef_handlerCall3)(word(0), word(1), word(2), word(3));
      say("called");
    } else if (command == "loadURL") {
      CALL(KeloCef_windowLoadURL)(word(0), word(1));
      say("posted");
    } else if (command == "show") {
      CALL(KeloCef_windowShow)(word(0));
      say("posted");
    } else if (command == "showInactive") {
      CALL(KeloCef_windowShowInactive)(word(0));
      say("posted");
    } else if (command == "hide") {
      CALL(KeloCef_windowHide)(word(0));
      say("posted");
    } else if (command == "sendMessage") {
      CALL(KeloCef_windowSendMessage)(word(0), word(1), word(2));
      say("posted");
    } else if (command == "devTools") {
      CALL(KeloCef_windowShowDevTools)(word(0));
      say("posted");
    } else if (command == "refresh") {
      CALL(KeloCef_refreshUI)();
      say("posted");
    } else if (command == "select") {
      say(std::string("select ") + (CALL(KeloCef_sceneSelectPlugin)(word(0)) ? "1" : "0"));
    } else if (command == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(words.at(0))));
      say("slept");
    } else if (command == "cwd") {
      char buffer[4096];
      say(std::string("cwd ") + (getcwd(buffer, sizeof buffer) ? buffer : ""));
    } else if (command == "pumpcount") {
      auto count = windowEntry<uint64_t (*)()>("keloWindowPumpCount");
      say("pumpcount " + std::to_string(count ? count() : 0));
    } else if (command == "window") {
      // A top-level window of this process, in the window layer the library uses.
      auto create = windowEntry<uint64_t (*)(uint32_t, uint64_t)>("keloWindowCreate");
      say("window " + std::to_string(create ? create(getpid(), 0) : 0));
    } else if (command == "topmost") {
      auto topmost = windowEntry<int (*)(uint64_t)>("keloWindowIsTopmost");
      say("topmost " + std::to_string(topmost ? topmost(std::stoull(words.at(0))) : -1));
    } else if (command == "sdkbound") {
      // Whether the renderer library is still mapped in the process.
      void *sdk = dlopen("libKeloSDKLibrary.so", RTLD_NOW | RTLD_NOLOAD);
      say(std::string("sdkbound ") + (sdk != nullptr ? "1" : "0"));
      if (sdk != nullptr) dlclose(sdk);
    } else if (command == "sdk") {
      // sdk <folder>: binds our own copy of the binding and makes a renderer.
      std::string error;
      const bool ok = Kelo::bindSDKFromFolder(words.at(0), sdkSlot, &error);
      if (ok) renderer = std::make_unique<Kelo::KeloRenderer>(rendererOptions);
      say(std::string("sdk ") + (ok ? "1" : "0 " + error));
    } else if (command == "scene") {
      say(std::string("scene ") + (CALL(KeloCef_sceneNew)(word(0), true) != nullptr ? "1" : "0"));
    } else if (command == "deletescene") {
      const bool ok = CALL(KeloCef_sceneDelete)(CALL(KeloCef_sceneGet)(word(0)));
      say(std::string("deletescene ") + (ok ? "1" : "0"));
    } else if (command == "json") {
      // json <plugin>: the plugin's JSON in the active scene, or "-".
      KeloCefString json = CALL(KeloCef_stringNew)("-");
      CALL(KeloCef_sceneGetPluginJSON)(CALL(KeloCef_sceneGetActive)(), word(0), json);
      say(std::string("json ") + CALL(KeloCef_stringCStr)(json));
      CALL(KeloCef_stringDelete)(json);
    } else if (command == "previewstart") {
      CALL(KeloCef_previewStartup)();
      say("previewstart");
    } else if (command == "plugin") {
      // plugin <name> <class> [noexport]: a plugin of the active scene.
      KeloCefPlugin plugin = CALL(KeloCef_sceneNewPlugin)(CALL(KeloCef_sceneGetActive)(), word(0), word(1),
                                                          words.size() > 2 && words[2] == "noexport");
      KeloCefString name = CALL(KeloCef_stringNew)("");
      CALL(KeloCef_pluginGetName)(plugin, name);
      say(std::string("plugin ") + CALL(KeloCef_stringCStr)(name));
      CALL(KeloCef_stringDelete)(name);
    } else if (command == "param" || command == "userdata") {
      // param <plugin> <name> <value, the rest of the line>
      KeloCefScene scene = CALL(KeloCef_sceneGetActive)();
      KeloCefPlugin plugin = CALL(KeloCef_sceneGetPlugin)(scene, word(0));
      size_t at = line.find(command) + command.size();
      for (size_t w = 0; w < 2 && w < words.size(); ++w) at = line.find(words[w], at) + words[w].size();
      const std::string value = at < line.size() ? line.substr(at + 1) : std::string();
      const bool ok = command == "param" ? CALL(KeloCef_pluginSetParam)(scene, plugin, word(1), value.c_str())
                                         : CALL(KeloCef_pluginSetUserData)(scene, plugin, word(1), value.c_str());
      say(command + (ok ? " 1" : " 0"));
    } else if (command == "loadxmlfile") {
      // loadxmlfile <path>: a material file into the active scene; its main name or "-".
      KeloCefPlugin plugin = CALL(KeloCef_sceneLoadXmlFromFile)(CALL(KeloCef_sceneGetActive)(), word(0));
      KeloCefString name = CALL(KeloCef_stringNew)("-");
      if (plugin != nullptr) CALL(KeloCef_pluginGetName)(plugin, name);
      say(std::string("loadxmlfile ") + CALL(KeloCef_stringCStr)(name));
      CALL(KeloCef_stringDelete)(name);
    } else if (command == "setup") {
      CALL(KeloCef_sceneSetupLumkitRender)(CALL(KeloCef_sceneGetActive)(), renderer.get());
      say("setup");
    } else if (command == "renderplugin") {
      const bool ok = CALL(KeloCef_sceneSetRenderPlugin)(CALL(KeloCef_sceneGetActive)(), renderer.get(), word(0));
      say(std::string("renderplugin ") + (ok ? "1" : "0"));
    } else if (command == "dump") {
      // dump <path>: the stand-in's scene text of our renderer.
      using Dump = char *(*)(KeloRendererHandle);
      auto dump = reinterpret_cast<Dump>(dlsym(sdkSlot->module(), "KeloSDKTest_dumpScene"));
      char *text = dump(renderer->getHandle());
      FILE *file = std::fopen(words.at(0).c_str(), "wb");
      if (file != nullptr) {
        std::fputs(text, file);
        std::fclose(file);
      }
      Kelo::C_memory_free(text);
      say(std::string("dumped ") + (file != nullptr ? "1" : "0"));
    } else if (command == "words") {
      // words <plugin> <property>: the renderer's value words as hexadecimal bytes.
      const int64_t id = Kelo::Kelo_KeloRenderer_getPluginID(renderer->getHandle(), words.at(0).c_str());
      void *out = nullptr;
      int32_t count = 0;
      void *array = Kelo::Kelo_getPropertyByteArrayByID(renderer->getHandle(), id, words.at(1).c_str(), &out, &count);
      say("words " + (array != nullptr ? hex(static_cast<int32_t *>(array), count) : std::string("-")));
      Kelo::C_memory_free(array);
    } else if (command == "hosts") {
      say("hosts " + renderer->getAllHosts());
    } else if (command == "drmode") {
      say("drmode " + std::to_string(CALL(KeloCef_drManagerGetMode)()));
    } else if (command == "drhosts") {
      KeloCefString hosts = CALL(KeloCef_stringNew)("-");
      const bool ok = CALL(KeloCef_drManagerGetEnabledHosts)(hosts);
      say(std::string("drhosts ") + (ok ? "1 " : "0 ") + CALL(KeloCef_stringCStr)(hosts));
      CALL(KeloCef_stringDelete)(hosts);
    } else if (command == "quit") {
      renderer.reset();
      sdkSlot.reset();
      say("bye");
      break;
    } else {
      say("unknown " + command);
    }
  }
  std::cout.flush();
  // An ordinary end: the library stops its threads before its statics go, whatever the
  // interface application still sends.
  return 0;
}
