#pragma once

#include <ruby.h>

#include <string>

// Start-up of the plug-in: from the run time loading the extension to the end of
// Kelo.init, which binds the renderer and bridge libraries and defines module Kelo.
namespace KeloPlugin {

// The extension's entry (Init_KfS2017 and its siblings): looks up the existing module
// Kelo and the host's classes, then defines Kelo.get_build_version and Kelo.init.
void startPlugin(const char *hostBuildTime);

// Kelo.init(path): true after a complete start-up, false when it ran before.
VALUE init(VALUE self, VALUE path);
VALUE getBuildVersion(VALUE self);
VALUE pumpMessage(VALUE self);
VALUE getKfbRegion(VALUE self);
VALUE commonAppDataPath(VALUE self);

// The per-user cache folder (empty when neither XDG_DATA_HOME nor HOME is set) and the
// machine-wide data folder.
std::string userCacheFolder();
std::string commonAppDataFolder();

} // namespace KeloPlugin
