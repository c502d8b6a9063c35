#pragma once

#include <ruby.h>

#include "sdk/kelo_renderer.h"

// The renderer's frame-buffer window: shown at render starts when the scripts want it,
// hidden while the host is in the background, and its state (position, size and the
// like, in the library's own format) kept in the cache folder from one host run to the
// next.
namespace KeloPlugin {

// Whether a render start shows the frame buffer (set_display_kfb; true at load).
bool displayFrameBuffer();

// Shows or hides it; the first showing of a host run restores the saved state.
void showFrameBuffer(Kelo::KeloRenderer &renderer, bool show);

// Writes the library's frame-buffer state to the state file and hides the window.
void saveFrameBufferState(Kelo::KeloRenderer &renderer);
// Reads the state file into the library once per host run; false when already done or
// when there is no file to read (then the next showing tries again).
bool restoreFrameBufferState(Kelo::KeloRenderer &renderer);

// Module functions.
VALUE setDisplayKfb(VALUE self, VALUE value);
VALUE showKfb(VALUE self, VALUE value);
VALUE isKfbVisible(VALUE self);
VALUE appFocusChange(VALUE self, VALUE gainedFocus);

} // namespace KeloPlugin
