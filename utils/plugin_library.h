#pragma once

#include "utils/error_chain.h"
#include "utils/plugin_manager.h"

// Plug-in libraries are shared libraries that export "getLibDesc", a function
// without arguments that returns the library's PluginLibDesc (the library
// keeps ownership of it).
extern "C" {
typedef PluginLibDesc *(*GetLibDescFunc)();
}

// Loads a shared library; null on failure with a record added to err
// ("LoadLibrary failed (%i): %s" with the loader's text).
void *loadLib(const char *fileName, KUtils::ErrorChain &err);

// For each folder of the ';'-separated list dirs and each mask of masks, the
// folder and the mask joined as they stand (a folder therefore carries its
// trailing separator), runs of separators collapsed, then loadLibraries.
// False only when loading threw.
bool loadPlugins(PluginManager *mgr, const char *dirs, const char *masks, void *host, KUtils::ProgressCallback *log);
