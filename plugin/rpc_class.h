#pragma once

#include <ruby.h>

// Kelo::ThirdParty::RPC, one RPC content item, and Kelo.export_rpc, which exports an item
// seen from a direction into the plug-in's renderer.
namespace KeloPlugin {

// Defines the class under the module (superclass Object) with its allocation,
// initialize(id) and the singleton method enabled?.
VALUE defineRpcClass(VALUE under, const char *name);

// Kelo.export_rpc(rpc, x, y, z): the mesh plugin's name, or nil when the export failed.
VALUE exportRpc(VALUE self, VALUE rpc, VALUE x, VALUE y, VALUE z);

} // namespace KeloPlugin
