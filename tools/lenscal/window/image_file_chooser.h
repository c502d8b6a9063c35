#pragma once

#include <wx/arrstr.h>
#include <wx/window.h>

// The image-file wildcard of the image writer's formats, then "All files".
wxString imageFileWildcard();

// Asks for image files (one, or several unless single), starting in the
// folder and file remembered under keyPrefix + ".dir" / ".deffile" with the
// filter ".deffidx"; remembers them again. names is empty when the user
// cancelled.
void chooseImageFiles(wxWindow *parent, const wxString &title, const char *keyPrefix, bool single,
                      wxArrayString &names);
