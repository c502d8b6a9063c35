// The classes of module Sketchup that the plug-in looks up when it loads, and
// Sketchup::Color with its three Integer components.
#include "platform/host-api/ruby/standin_classes.h"

#include <initializer_list>

namespace {

VALUE colorInitialize(int argc, VALUE *argv, VALUE self) {
  VALUE red = INT2FIX(0), green = INT2FIX(0), blue = INT2FIX(0);
  rb_scan_args(argc, argv, "03", &red, &green, &blue);
  rb_ivar_set(self, rb_intern("@red"), rb_Integer(red));
  rb_ivar_set(self, rb_intern("@green"), rb_Integer(green));
  rb_ivar_set(self, rb_intern("@blue"), rb_Integer(blue));
  return self;
}

} // namespace

void defineSketchupClasses(VALUE sketchup) {
  for (const char *name : {"Texture", "Image", "Face", "Entities", "ComponentDefinition", "Model"})
    rb_define_class_under(sketchup, name, rb_cObject);

  const VALUE color = rb_define_class_under(sketchup, "Color", rb_cObject);
  rb_define_method(color, "initialize", RUBY_METHOD_FUNC(colorInitialize), -1);
  rb_define_attr(color, "red", 1, 0);
  rb_define_attr(color, "green", 1, 0);
  rb_define_attr(color, "blue", 1, 0);
}
