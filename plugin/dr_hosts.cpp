/*
 * Carries the bridge's distributed rendering mode and hosts over to the renderer, and lets scripts
 * query and change the renderer's hosts. The mode and the enabled hosts are read from the bridge
 * on each call and not cached here, while the active hosts come from the renderer itself.
 */
#include "plugin/dr_hosts.h"

#include <string>

#include "plugin/kelocef_api_binding.h"
#include "plugin/kelocef_handles.h"
#include "plugin/plugin_renderer.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

void setBit(uint32_t &flags, int bit, bool on) { flags = on ? (flags | (1u << bit)) : (flags & ~(1u << bit)); }

// The text of the enabled hosts; empty when the bridge has none to give.
std::string enabledHostText() {
  std::string hosts;
  if (!KeloCef::enabledDrHosts(hosts)) hosts.clear();
  return hosts;
}

using HostCall = int32_t (*)(KeloRendererHandle, const char *);

// Returns nil without a renderer, otherwise whether the call reported 0.
VALUE passHosts(VALUE hosts, HostCall call) {
  VALUE text = KeloRuby::textValue(hosts, false);
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qnil;
  const int32_t result = call(renderer->getHandle(), KeloRuby::cText(text));
  // The call sees only a pointer into the Ruby string, so the string must stay alive until it
  // returns.
  RB_GC_GUARD(text);
  return result == 0 ? Qtrue : Qfalse;
}

} // namespace

bool applyDrSettings(Kelo::KeloRenderer &renderer, Kelo::RendererOptions &options) {
  const int32_t mode = keloCefApi().KeloCef_drManagerGetMode();
  // Each bit is set or cleared, so nothing lingers from an earlier mode. Of these four bits, mode
  // 0 leaves 0x104, mode 1 0x34 and mode 2 0x30.
  setBit(options.flags, 2, mode != 2);
  setBit(options.flags, 4, mode > 0);
  setBit(options.flags, 5, mode > 0);
  setBit(options.flags, 8, mode == 0);
  if (mode <= 0) return true;
  const KeloRendererHandle handle = renderer.getHandle();
  try {
    // Old hosts go before the new ones are added. If the list cannot be read, removal is skipped
    // and the enabled hosts are still added.
    const std::string known = renderer.getAllHosts();
    Kelo::Kelo_KeloRenderer_clientRemoveHosts(handle, known.c_str());
  } catch (const Kelo::KeloException &) {
  }
  return Kelo::Kelo_KeloRenderer_clientAddHosts(handle, enabledHostText().c_str()) == 0;
}

VALUE isDrOn(VALUE) { return keloCefApi().KeloCef_drManagerGetMode() > 0 ? Qtrue : Qfalse; }

VALUE addDrHosts(VALUE, VALUE hosts) { return passHosts(hosts, Kelo::Kelo_KeloRenderer_clientAddHosts); }

VALUE removeDrHosts(VALUE, VALUE hosts) { return passHosts(hosts, Kelo::Kelo_KeloRenderer_clientRemoveHosts); }

// nil means there is no renderer; an empty string can also mean that the renderer threw.
VALUE activeDrHosts(VALUE) {
  Kelo::KeloRenderer *renderer = pluginRenderer();
  if (renderer == nullptr) return Qnil;
  std::string hosts;
  try {
    hosts = renderer->getActiveHosts();
  } catch (const Kelo::KeloException &) {
  }
  return KeloRuby::utf8String(hosts);
}

VALUE enabledDrHosts(VALUE) { return KeloRuby::utf8String(enabledHostText()); }

} // namespace KeloPlugin
