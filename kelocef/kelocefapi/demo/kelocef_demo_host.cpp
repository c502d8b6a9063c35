// A small host of the bridge library, as the modelling host's plug-in uses it: it loads
// libkelocefapi.so from the folder given, binds the exported names of the shared list,
// starts the bridge with that folder as the renderer SDK folder (which launches the
// interface application beside the library) and waits until the interface application
// sends the closing request. Then it pushes the active scene into a renderer of its own,
// writes the renderer's scene text and shuts the bridge down.
//
//   kelocef_demo_host <folder of libkelocefapi.so> <scene dump path> [closing request]

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kelocef/kelocefapi/zoui_event_handler.h"
#include "sdk/kelo_renderer.h"
#include "utils/file_replacement.h"
#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"
#include "sdk/sdk_library.h"

namespace {

std::map<std::string, void *> api;

template <typename F> F entry(const char *name) { return reinterpret_cast<F>(api.at(name)); }

#define CALL(name) entry<decltype(&name)>(#name)

// Notes that the interface application has sent the closing request.
class ClosingHandler : public zoui::EventHandler {
public:
  ClosingHandler() {
    eventName = CALL(KeloCef_stringNew)("");
    responses = CALL(KeloCef_stringListNew)();
  }
  ~ClosingHandler() override {
    CALL(KeloCef_stringDelete)(eventName);
    CALL(KeloCef_stringListDelete)(responses);
  }
  // On the bridge's poll thread.
  void handle(KeloCefStringList *, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void respond() override { CALL(KeloCef_eventRespond)(this); }

  bool waitClosed(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return closed_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

// Saved as every file of the tree is (whole or not at all); a pipe, device or folder in its
// place is refused at once, not waited on.
bool writeText(const std::string &path, const char *text) {
  KUtils::FileReplacement save;
  int code = 0;
  FILE *file = save.openFile(path.c_str(), &code);
  if (file == nullptr) {
    std::cerr << "host: cannot write \"" << path << "\": " << KUtils::fileWriteErrorText(code) << "\n";
    return false;
  }
  std::fputs(text, file);
  code = save.commit();
  if (code != 0) std::cerr << "host: cannot write \"" << path << "\": " << KUtils::fileWriteErrorText(code) << "\n";
  return code == 0;
}

void printUsage(FILE *out) {
  std::fputs("usage: kelocef_demo_host <folder of libkelocefapi.so> <scene dump path> [closing request]\n", out);
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  int answered = 0;
  // The answer is the output asked for: one that cannot be written fails.
  if (argc == 2 && KUtils::answerStandardRequest(argv[1], "kelocef_demo_host", printUsage, &answered))
    return KUtils::finishStandardOutput(answered);
  if (argc < 3 || argc > 4) {
    printUsage(stderr);
    return 2;
  }
  // Refused before the bridge starts: a pipe nobody reads would hold the host at the end.
  if (const int kind = KUtils::checkOutputFile(argv[2])) {
    std::cerr << "host: cannot write \"" << argv[2] << "\": " << KUtils::fileWriteErrorText(kind) << "\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string dumpPath = argv[2];
  const std::string closing = argc > 3 ? argv[3] : "demoFinished";

  void *library = dlopen((folder + "/libkelocefapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::cerr << dlerror() << "\n";
    return 1;
  }
  int bound = 0;
#define KELOCEF_API_NAME(name)                                                                                         \
  api[#name] = dlsym(library, #name);                                                                                  \
  if (api[#name] == nullptr) {                                                                                         \
    std::cerr << "libkelocefapi.so lacks " #name "\n";                                                                 \
    return 1;                                                                                                          \
  }                                                                                                                    \
  ++bound;
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
  std::cout << "host: bound " << bound << " entry points of libkelocefapi.so" << std::endl;

  // Registered before the start: the interface application's script may end at once.
  ClosingHandler handler;
  CALL(KeloCef_registerEvent)(closing.c_str(), &handler);
  const bool started = CALL(KeloCef_init)(folder.c_str(), "kelodemo", 0);
  std::cout << "host: KeloCef_init " << (started ? "bound the renderer library" : "failed") << std::endl;
  if (!started) return 1;
  std::cout << "host: waiting for \"" << closing << "\" from the interface application" << std::endl;
  if (!handler.waitClosed(std::chrono::seconds(60))) {
    std::cerr << "host: the interface application did not finish\n";
    CALL(KeloCef_shutdown)();
    return 1;
  }

  // The host's own binding of the renderer library and a renderer of its own.
  std::unique_ptr<Kelo::SDKLibrary> sdk;
  std::string error;
  if (!Kelo::bindSDKFromFolder(folder, sdk, &error)) {
    std::cerr << "host: " << error << "\n";
    CALL(KeloCef_shutdown)();
    return 1;
  }
  int exitCode = 0;
  {
    Kelo::RendererOptions options;
    Kelo::KeloRenderer renderer(options);
    KeloCefScene scene = CALL(KeloCef_sceneGetActive)();
    CALL(KeloCef_sceneSetupLumkitRender)(scene, &renderer);
    // The stand-in renderer writes its scene as text.
    using Dump = char *(*)(KeloRendererHandle);
    auto dump = reinterpret_cast<Dump>(dlsym(sdk->module(), "KeloSDKTest_dumpScene"));
    char *text = dump != nullptr ? dump(renderer.getHandle()) : nullptr;
    if (text != nullptr && writeText(dumpPath, text)) {
      std::cout << "host: the active scene set up in a renderer, its scene text in " << dumpPath << std::endl;
    } else {
      std::cerr << "host: no scene text from the renderer\n";
      exitCode = 1;
    }
    Kelo::C_memory_free(text);
  }
  sdk.reset();
  const auto start = std::chrono::steady_clock::now();
  CALL(KeloCef_shutdown)();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::cout << "host: KeloCef_shutdown answered by the interface application in "
            << (ms < 1000 ? "under a second" : std::to_string(ms) + " ms") << std::endl;
  // The bridge's threads serve until the process ends.
  std::cout.flush();
  _exit(exitCode);
}
