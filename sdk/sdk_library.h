#pragma once

#include <memory>
#include <string>

#include "sdk/kelo_exception.h"
#include "sdk/sdk_abi.h"

namespace Kelo {

// One process-wide pointer per entry point, named after it. They live in this
// namespace (C++ names) so that they can never be taken for the library's own
// exported C symbols. Null until SDKLibrary::load binds them.
#define KELO_SDK_ENTRY(ret, name, params, args) extern ret(*name) params;
#include "sdk/sdk_entry_points.h"

// Number of entry points that load binds.
extern const int kSDKEntryPointCount;

// Name of the library file when no path is given (found through the system's
// search order) and inside an SDK folder.
extern const char *const kSDKLibraryFileName;

// The renderer library, loaded and bound entry point by entry point. All entry
// points are required; the first missing one (in the fixed binding order) is
// the one reported.
class SDKLibrary {
public:
  SDKLibrary() = default;
  SDKLibrary(const SDKLibrary &) = delete;
  SDKLibrary &operator=(const SDKLibrary &) = delete;
  // Does not unload: a library that the deliverable keeps stays loaded.
  ~SDKLibrary() = default;

  // Loads the library at path (or the default name when null) and binds every
  // entry point. Throws InitErr with the failure text, which is also kept in
  // lastError. Pointers bound before a missing name keep their values.
  void load(const char *path);

  // Frees the module and clears every pointer, so that the wrappers report
  // "not loaded" instead of calling into an unmapped library.
  void unload();

  void *module() const { return module_; }
  const std::string &lastError() const { return lastError_; }

private:
  [[noreturn]] void fail(const std::string &message);

  void *module_ = nullptr;
  std::string lastError_;
};

// Whether the pointer table is bound (the last load succeeded and was not
// unloaded).
bool isSDKBound();

// The entry point, or KeloException when the library is not bound: the wrappers
// call the library only through this.
template <typename F> inline F sdkEntry(F fn) {
  if (fn == nullptr || !isSDKBound()) throw KeloException("Kelo SDK Library is not loaded.");
  return fn;
}

// Binds the library from an SDK folder, as a deliverable does at start-up: sets
// KELO_PATH to the folder so that the library finds its own files, loads
// folder/libKeloSDKLibrary.so and enables the frame buffer. A slot that is
// already filled is left as it is and counts as success. On failure the slot
// stays empty, false is returned and the reason is in *error.
bool bindSDKFromFolder(const std::string &folder, std::unique_ptr<SDKLibrary> &slot, std::string *error);

} // namespace Kelo
