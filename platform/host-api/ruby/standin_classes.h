#pragma once

#include <ruby.h>

// The parts of the host stand-in extension, each defining its classes or functions.
void defineGeomClasses(VALUE geom);
void defineSketchupClasses(VALUE sketchup);
void defineStandinWindows(VALUE standin);
// The model classes over libSketchUpAPI.so's model, the builder SketchupStandin.new_model,
// and Geom::Transformation's product, inverse and 16-value form.
void defineStandinModel(VALUE sketchup, VALUE geom, VALUE standin);
