// The extension's entry point. The same source makes the builds for the three host
// releases; they differ in the entry's name and the host-build time text.
#include "plugin/plugin_startup.h"

extern "C" __attribute__((visibility("default"))) void KELO_PLUGIN_ENTRY()
{
    KeloPlugin::startPlugin(KELO_HOST_BUILD_TIME);
}
