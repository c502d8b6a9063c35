#pragma once

#include <ruby.h>

#include "sdk/kelo_renderer.h"
#include "sdk/renderer_options.h"

// Distributed rendering: the bridge keeps the hosts and the mode the interface chose; the
// renderer gets the enabled hosts and the option bits of that mode before each render.
namespace KeloPlugin {

// Writes the mode's bits into the options (bit 2 unless the mode is 2, bits 4 and 5 when
// it is above 0, bit 8 when it is 0); with a mode above 0 the renderer's hosts are
// replaced by the enabled ones. False when the renderer refused the new hosts.
bool applyDrSettings(Kelo::KeloRenderer &renderer, Kelo::RendererOptions &options);

// Module functions.
VALUE isDrOn(VALUE self);
VALUE addDrHosts(VALUE self, VALUE hosts);
VALUE removeDrHosts(VALUE self, VALUE hosts);
VALUE activeDrHosts(VALUE self);
VALUE enabledDrHosts(VALUE self);

} // namespace KeloPlugin
