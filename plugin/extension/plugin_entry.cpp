// The extension's entry point. The same source makes the builds for the three host
// releases; they differ in the entry's name, the host-build time text and the release
// year (which names the folder of the RPC content library).
#include "plugin/plugin_startup.h"
#include "plugin/rpc_plugin_sample.h"
#include "plugin/ruby_protection.h"

extern "C" __attribute__((visibility("default"))) void KELO_PLUGIN_ENTRY() {
  // The RPC client is made as the module loads, before Ruby calls anything. Ruby's require
  // calls this entry: a C++ exception must leave it as a Ruby error.
  KeloPlugin::rubyBoundary([] {
    KeloPlugin::createRpcPluginEntry(KELO_HOST_YEAR);
    KeloPlugin::startPlugin(KELO_HOST_BUILD_TIME);
    return Qnil;
  });
}
