/*
 * Holds the process-wide state in a function-local static, built on the first pluginState() call
 * and shared by reference, and defines the fixed version and build texts.
 */
#include "plugin/plugin_state.h"

namespace KeloPlugin {

PluginState &pluginState() {
  static PluginState state;
  return state;
}

const char *const kBuildVersionText = "3.40.01 adv ( Mar  7 2017 )";
const char *const kProductName = "Kelo for SketchUp ";
const char *const kVersionPieces[5] = {"3", ".", "40", ".", "01"};
const char *const kBuildDate = "Mar  7 2017";
const char *const kBuildNumber = "914";
const char *const kBuildEdition = "adv";
const char *const kBuildHash = "161ce0f";
const char *const kHostAppName = "Kelo 3.4 for SketchUp";

} // namespace KeloPlugin
