#pragma once

#include <ruby.h>

#include <string>

namespace KeloPlugin {

// The about window's data: the versions of the renderer library, the bridge's build
// and the plug-in's own build, as the JSON object the window reads. hostBuildTime is
// this build's time text; moduleFolder the plug-in's folder.
std::string aboutDataJson(const std::string &moduleFolder, const char *hostBuildTime);

// Kelo.show_about: sends the data to "aboutWindow" and shows it.
VALUE showAbout(VALUE self);

} // namespace KeloPlugin
