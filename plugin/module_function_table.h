#pragma once

#include <ruby.h>

namespace KeloPlugin {

// One row per module function of Kelo: its name, its arity (-1: variadic) and the
// function, in registration order.
struct ModuleFunctionRow {
  const char *name;
  int arity;
  VALUE (*function)(ANYARGS);
};

// Registers every row on the module, in order.
void registerModuleFunctions(VALUE kelo);

} // namespace KeloPlugin
