// The host's Ruby API as far as the plug-in uses it, for plain ruby: modules Sketchup
// and Geom with their classes, and module SketchupStandin through which tests play the
// host (its windows and its message loop) and builds the model that the host's C API
// (libSketchUpAPI.so) and these classes share.
#include "platform/host-api/ruby/standin_classes.h"

extern "C" __attribute__((visibility("default"))) void Init_sketchup_standin() {
  defineGeomClasses(rb_define_module("Geom"));
  defineSketchupClasses(rb_define_module("Sketchup"));
  defineStandinWindows(rb_define_module("SketchupStandin"));
  defineStandinModel(rb_define_module("Sketchup"), rb_define_module("Geom"), rb_define_module("SketchupStandin"));
}
