#pragma once

#include <ruby.h>

// Module functions of Kelo for the interface windows, the plugin descriptions, files,
// scenes and the two flags that render control reads.
namespace KeloPlugin {

VALUE showWindow(VALUE self, VALUE name);
VALUE hideWindow(VALUE self, VALUE name);
VALUE showDevTools(VALUE self, VALUE name);
VALUE selectPlugin(VALUE self, VALUE name);
VALUE refreshUi(VALUE self);
VALUE refreshEnabled(VALUE self);
VALUE setRefreshEnabled(VALUE self, VALUE value);
VALUE showProgressAtRender(VALUE self);
VALUE setShowProgressAtRender(VALUE self, VALUE value);
VALUE estimateFocalLength(VALUE self, VALUE fieldOfView, VALUE distance);
VALUE focusSketchup(VALUE self);
VALUE getPluginsJson(VALUE self);
VALUE isPluginParam(VALUE self, VALUE className, VALUE paramName);
VALUE fileExists(VALUE self, VALUE path);
VALUE fileWritable(VALUE self, VALUE path);
VALUE setActiveScene(VALUE self, VALUE sceneId);
VALUE setPreviewParam(VALUE self, VALUE kind, VALUE pluginName, VALUE paramName, VALUE value);
VALUE getVersionDetails(VALUE self);

} // namespace KeloPlugin
