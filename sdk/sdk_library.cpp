#include "sdk/sdk_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace Kelo {

#define KELO_SDK_ENTRY(ret, name, params, args) ret(*name) params = nullptr;
#include "sdk/sdk_entry_points.h"

namespace {

// One row per entry point, in binding order: its name, the message that names
// it, and where its pointer lives.
struct EntryPoint {
  const char *name;
  const char *message;
  void **pointer;
};

// The pointer is stored through a void * view of its slot; the slots are plain
// function-pointer objects of the same size and representation.
#define KELO_SDK_ENTRY(ret, name, params, args)                                                                        \
  {#name, "Cannot find " #name " in library.", reinterpret_cast<void **>(&name)},
const EntryPoint kEntryPoints[] = {
#include "sdk/sdk_entry_points.h"
};

// Written only while binding, read from any thread afterwards.
std::atomic<bool> g_bound{false};

// The system's text for the last loader failure, with trailing line ends
// removed. The loader sets no error number of its own, so -1 stands in when it
// has no text.
std::string systemErrorText() {
  const char *text = dlerror();
  std::string result = text != nullptr ? text : std::string();
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n')) result.pop_back();
  if (result.empty()) result = "-1";
  return result;
}

} // namespace

const int kSDKEntryPointCount = static_cast<int>(sizeof(kEntryPoints) / sizeof(kEntryPoints[0]));
const char *const kSDKLibraryFileName = "libKeloSDKLibrary.so";

void SDKLibrary::fail(const std::string &message) {
  char text[1024];
  std::snprintf(text, sizeof(text), "%s [%s]", message.c_str(), systemErrorText().c_str());
  lastError_ = text;
  throw InitErr(lastError_);
}

void SDKLibrary::load(const char *path) {
  g_bound = false;
  dlerror(); // a stale text must not stand for this failure
  module_ = dlopen(path != nullptr ? path : kSDKLibraryFileName, RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) fail("Cannot load Kelo SDK Library file.");
  for (const EntryPoint &entry : kEntryPoints) {
    dlerror();
    *entry.pointer = dlsym(module_, entry.name);
    if (*entry.pointer == nullptr) fail(entry.message);
  }
  g_bound = true;
}

void SDKLibrary::unload() {
  for (const EntryPoint &entry : kEntryPoints) *entry.pointer = nullptr;
  g_bound = false;
  if (module_ != nullptr) {
    dlclose(module_);
    module_ = nullptr;
  }
}

bool isSDKBound() { return g_bound; }

bool bindSDKFromFolder(const std::string &folder, std::unique_ptr<SDKLibrary> &slot, std::string *error) {
  if (slot) return true;
  setenv("KELO_PATH", folder.c_str(), 1);
  const std::string path = folder + "/" + kSDKLibraryFileName;
  auto library = std::make_unique<SDKLibrary>();
  try {
    library->load(path.c_str());
    Kelo_enableFrameBuffer(1);
  } catch (const KeloException &e) {
    if (error != nullptr) *error = e.message();
    return false;
  }
  slot = std::move(library);
  return true;
}

} // namespace Kelo
