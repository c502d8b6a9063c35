#pragma once

// The renderer's scene as text: one line per plugin in name order, holding the plugin's name,
// its class and the properties that were set, each as name=value in name order (values at a
// time as name@time=value). Fields are separated by tabs; tabs, line ends and backslashes
// inside fields are escaped. The text is deterministic, so tests compare it with golden
// files; `load` reads the same form back.

#include <cstdint>
#include <string>

#include "platform/renderer-sdk/plugin_scene.h"

namespace KeloStandin {

class SceneDump {
public:
  static std::string write(const PluginScene &scene);
  // Adds the plugins of text to scene (a plugin of a name that exists gets the properties
  // written over). On failure errorLine is the 1-based line and error says why; plugins of
  // the lines before stay.
  static bool read(PluginScene &scene, const std::string &text, std::string &error, int32_t &errorLine);
};

} // namespace KeloStandin
