#pragma once

#include <ruby.h>

// Loading of the plug-in's own scripts: a plain ".rb" through the run time's require,
// else a scrambled ".rbc" once per process.
namespace KeloPlugin {

// Kelo.require_crypt(base, name): the script name in the folder of the file base.
VALUE requireCrypt(VALUE self, VALUE base, VALUE name);

// Reads an open file, unscrambles it and evaluates it at the top level, named path.
VALUE loadScrambledScript(VALUE file, VALUE path);

} // namespace KeloPlugin
