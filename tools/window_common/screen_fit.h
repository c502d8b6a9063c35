#pragma once

// Windows kept within the screen they are on: a screen scale (GDK_SCALE=2 makes a 1280 x 1024
// screen one of 640 x 512 in the windows' units) or a small screen can leave less room than a
// window's controls need.

#include <wx/gdicmn.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/scrolwin.h>
#include <wx/toplevel.h>

#include <vector>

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

// Whether fitWithinWorkArea would show the contents `contents` of `window` whole, without
// scrolling: a window can first draw its controls closer together.
bool showsContentsWhole(wxTopLevelWindow *window, wxScrolledWindow *contents);

// Bounds the toolkit's own file or folder chooser `chooser` (a wxFileDialog or wxDirDialog) to
// the work area of the screen of `parent` (the first screen's without one), with room for the
// window manager's frame. Call it before the chooser is shown. GTK sizes its chooser by the
// desktop font, not by the screen (at 16 pt on a 1280 x 800 screen it asked for 1,736 x 1,302,
// Open and Cancel off the screen), and sizes it again once it has read its folder; the toolkit
// passes no size of ours to it. Its lists of choices cut a long choice with an ellipsis, and so
// do the buttons of the path's folders a long folder name (the bar of them is never narrower
// than its widest button: in a folder of a long name the chooser ran past the screen); where
// its least size is still larger than the area (a screen scale of 2 on a small screen), its
// fields ask for fewer letters, GTK's fixed least sizes go and its side bar of places may be
// narrowed, so that Open and Cancel stay on the screen.
void boundChooserToWorkArea(wxWindow *chooser, const wxWindow *parent);

// Wraps `label` onto as many lines as it takes to be at most `width` wide. (The toolkit's own
// Wrap measures the words with another font than the label shows under some settings, a font
// of its own set on the label among them; the width it is given is scaled to its measure.)
void wrapLabel(wxStaticText *label, int width);

// Wraps `labels`, the texts of one column of the window's layout, onto as many lines as it takes
// for the window, as its sizer lays it out, to be at most `room` wide (its screen's
// roomOnWorkArea by default): at a large font or a screen scale of 2 a row of long labels
// beside their fields ran past the screen's edge, the fields and their units off it. The
// labels keep every word; a label is never made narrower than a few characters. The window
// is fitted to its sizer again. Returns the width the labels were wrapped to (0: none was).
int wrapLabelsToFit(wxTopLevelWindow *window, const std::vector<wxStaticText *> &labels, int room = 0);

// The height at which the report list `list` shows its header and `rows` whole rows, with room
// for its borders and a horizontal scroll bar: a list given no more than a sizer leaves it can
// be squeezed to its header, every result under it.
int listHeightForRows(const wxListCtrl *list, int rows);

// Scrolls `contents` as little as it takes to show `child` (a window inside it) whole, or its
// top where it is taller than the view: a control that takes no focus (a label, a box of
// values) is not brought into view by the toolkit when the user moves to it by keyboard.
void scrollIntoView(wxScrolledWindow *contents, const wxWindow *child);

// Makes the scroll bars of `scrolled` (a window the toolkit built on a GtkScrolledWindow: a
// list box, scrolled contents) drawn whenever there is more to scroll to, rather than only while
// the pointer moves over it: a list whose names ran past its edge looked as if they ended there.
void showScrollBars(wxWindow *scrolled);

// A window's contents that scroll where the screen is too small for them, with scroll bars that
// show: GTK's own are drawn only while the pointer moves over the contents, and a window whose
// last controls lay below its edge looked cut, with nothing to say that it scrolls.
class ScrolledContents : public wxScrolledWindow {
public:
  explicit ScrolledContents(wxWindow *parent);
};
