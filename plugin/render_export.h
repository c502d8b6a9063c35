#pragma once

#include <ruby.h>

#include "sdk/kelo_renderer.h"

// Writing the renderer's scene to a scene file: on request, and before every production
// render while an export path is set (DEV_EXPORT_PATH at start-up, or export_scene_path=).
namespace KeloPlugin {

// Before a render in production mode (-1) with an export path: exports the scene with the
// plug-in's export record; the result is not looked at.
void exportOnRender(Kelo::KeloRenderer &renderer, int32_t renderMode);

// Module functions.
VALUE exportScene(int argc, VALUE *argv, VALUE self);
VALUE setExportScenePath(VALUE self, VALUE path);
VALUE exportScenePath(VALUE self);

} // namespace KeloPlugin
