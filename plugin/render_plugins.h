#pragma once

#include <ruby.h>

// Module functions of Kelo on single plugins of the plug-in's renderer while it renders:
// make one, set its parameters from texts (typed by the active bridge scene's plugin
// descriptions) or a transform, read one back as text, delete one, ask after one. Every
// change passes the renderer's autocommit bit.
namespace KeloPlugin {

VALUE newRenderPlugin(VALUE self, VALUE className, VALUE pluginName);
VALUE setRenderParam(VALUE self, VALUE pluginName, VALUE param, VALUE value);
VALUE setRenderPlugin(VALUE self, VALUE pluginName, VALUE params);
VALUE setRenderTransformParam(VALUE self, VALUE pluginName, VALUE transformation);
VALUE getRenderParam(VALUE self, VALUE pluginName, VALUE param);
VALUE deleteRenderPlugin(VALUE self, VALUE pluginName);
VALUE hasRenderPlugin(VALUE self, VALUE pluginName);
VALUE getRenderPluginKlass(VALUE self, VALUE pluginName);

} // namespace KeloPlugin
