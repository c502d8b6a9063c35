#pragma once

#include <ruby.h>

namespace KeloPlugin {

// Defines the native classes of module Kelo in start-up order, then the submodule
// ThirdParty with its class RPC.
void defineNativeClasses(VALUE kelo);

} // namespace KeloPlugin
