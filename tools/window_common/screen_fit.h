#pragma once

// Windows kept within the screen they are on: a screen scale (GDK_SCALE=2 makes a 1280 x 1024
// screen one of 640 x 512 in the windows' units) or a small screen can leave less room than a
// window's controls need.

#include <wx/gdicmn.h>
#include <wx/scrolwin.h>
#include <wx/toplevel.h>

// The work area (the screen less the desktop's panels) of the display the window is on, in the
// windows' units; the first display's when the window is on none yet.
wxRect workAreaOf(const wxWindow *window);

// The largest size a window may ask for on a work area: room is kept for the window manager's
// title bar and borders, which the toolkit may not count in a window's size before it is first
// shown. A window that asks for the whole area is moved by the manager, part off the screen.
wxSize roomOnWorkArea(const wxRect &area);

// Sizes `window`, whose contents are the scrolled window `contents` (with a sizer of its own), to
// what the contents need, as long as that fits on the work area of its screen with room for the
// window manager's frame; where it does not, the window gets the work area's size and its
// contents scroll, each control at its own size, rather than the sizer squeezing the controls
// over each other or the window running past the screen's edges. The window keeps that size.
// The window's sizer may hold other controls beside the contents, which stay in view. Call it in
// place of Fit, once the contents have their sizer, and again when they have grown.
void fitWithinWorkArea(wxTopLevelWindow *window, wxScrolledWindow *contents);
