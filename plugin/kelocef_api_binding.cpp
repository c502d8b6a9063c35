/*
 * Fills one process-wide table of function pointers by expanding the bridge's name list into one
 * dlsym lookup per name.
 */
#include "plugin/kelocef_api_binding.h"

#include <dlfcn.h>

KeloCefApi &keloCefApi() {
  static KeloCefApi api;
  return api;
}

bool loadKeloCefApi(const std::string &path) {
  // RTLD_NOW makes an unresolved function fail the load here instead of at its first call.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  KeloCefApi &api = keloCefApi();
#define KELOCEF_API_NAME(name)                                                                                         \
  api.name = reinterpret_cast<decltype(api.name)>(dlsym(library, #name));                                              \
  if (api.name == nullptr) return false;
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
  return true;
}
