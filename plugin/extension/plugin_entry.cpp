// The extension's entry point. The same source makes the builds for the three host
// releases; they differ in the entry's name, the host-build time text and the release
// year (which names the folder of the RPC content library).
#include "plugin/plugin_startup.h"
#include "plugin/rpc_plugin_sample.h"

extern "C" __attribute__((visibility("default"))) void KELO_PLUGIN_ENTRY() {
  // The RPC client is made as the module loads, before Ruby calls anything.
  KeloPlugin::createRpcPluginEntry(KELO_HOST_YEAR);
  KeloPlugin::startPlugin(KELO_HOST_BUILD_TIME);
}
