#pragma once

#include <ruby.h>

#include <memory>
#include <string>

#include "sdk/sdk_library.h"

// The plug-in's process-wide state: one of each, kept until the process ends.
namespace KeloPlugin {

struct PluginState {
  // Set by the first Kelo.init, whatever its outcome.
  bool initialised = false;
  // The renderer library the plug-in bound, and the folder it came from.
  std::unique_ptr<Kelo::SDKLibrary> sdkLibrary;
  std::string sdkFolder;
  // From DEV_EXPORT_PATH and DEV_EXPORT_COMPRESS at start-up; read by the exports.
  std::string exportPath;
  bool compressExport = true;
  // The two flags of the window functions.
  bool showProgressAtRender = true;
  bool refreshEnabled = true;
  // The time text of this host build ("18:54:13" for the 2017 build).
  const char *hostBuildTime = "";
  // Module Kelo, looked up when the extension loaded.
  VALUE keloModule = Qnil;
};

PluginState &pluginState();

// The product's version pieces and build data.
extern const char *const kBuildVersionText; // "3.40.01 adv ( Mar  7 2017 )"
extern const char *const kProductName;      // "Kelo for SketchUp "
extern const char *const kVersionPieces[5]; // "3", ".", "40", ".", "01"
extern const char *const kBuildDate;        // "Mar  7 2017"
extern const char *const kBuildNumber;      // "914"
extern const char *const kBuildEdition;     // "adv"
extern const char *const kBuildHash;        // "161ce0f"
extern const char *const kHostAppName;      // "Kelo 3.4 for SketchUp"

} // namespace KeloPlugin
