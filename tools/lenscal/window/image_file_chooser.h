#pragma once

#include <wx/arrstr.h>
#include <wx/window.h>

#include "utils/error_chain.h"

// The image-file wildcard: "All supported images" (every format's patterns), each format the
// batch reads and writes back (the image writer's, but Photoshop and render images), then "All
// files".
wxString imageFileWildcard();

// The chooser's filter for the number stored under ".deffidx", and back. The stored number
// counts the formats' filters as it did before "All supported images" came first (a stored 5
// is still JPEG); 0, a first run, opens on every kind, and so does a stored PNG.
int imageFilterIndexOf(int stored);
int storedImageFilterIndex(int shown);

// Asks for image files (one, or several unless single), starting in the
// folder and file remembered under keyPrefix + ".dir" / ".deffile" with the
// filter ".deffidx"; remembers them again. names is empty when the user
// cancelled. Files that are no readable image are left out of names, the user told
// which and why.
void chooseImageFiles(wxWindow *parent, const wxString &title, const char *keyPrefix, bool single,
                      wxArrayString &names);

// The chosen files that are readable images added to names; the others, each on a line of its
// own with its reason, returned (empty when there are none). An empty name is a file the toolkit
// could not name: its name is not UTF-8 text.
wxString takeReadableImages(const wxArrayString &chosen, wxArrayString &names);

// Why the file cannot be read as an image (its header does not read, or it holds no pixels);
// empty when it can.
KUtils::ErrorChain readableImageProblem(const char *path);
