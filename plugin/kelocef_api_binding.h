#pragma once

#include <string>

#include "kelocef/kelocefapi/kelocef_api.h"

// The bridge library's entry points as the plug-in binds them: one pointer per name of
// the bridge's own export list, in its order, each typed after the declaration that the
// library compiles. Null until bound.
struct KeloCefApi {
#define KELOCEF_API_NAME(name) decltype(&::name) name = nullptr;
#include "kelocef/kelocefapi/kelocef_api_names.h"
#undef KELOCEF_API_NAME
};

// The process's table.
KeloCefApi &keloCefApi();

// Loads the library by its full path and binds every name in the list's order. False
// when the library does not load or at the first missing name; the slots filled
// before it keep their values and the library stays loaded.
bool loadKeloCefApi(const std::string &path);
