#pragma once

#include <ruby.h>

// The parts of the host stand-in extension, each defining its classes or functions.
void defineGeomClasses(VALUE geom);
void defineSketchupClasses(VALUE sketchup);
void defineStandinWindows(VALUE standin);
