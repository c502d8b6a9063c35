#pragma once

// The filters of the windows' file choosers: their own, then one of every file.

#include <wx/string.h>

#include "utils/wildcard_patterns.h"

// The wildcard of a dialog that opens files: its patterns match names in any case (a camera's
// "IMG_0001.JPG" under "*.jpg"), and "All files" follows its own filters.
inline wxString openWildcard(const wxString &wildcard) {
  return wxString::FromUTF8(KUtils::anyCaseWildcard(KUtils::withAllFilesFilter(wildcard.utf8_string())).c_str());
}

// The wildcard of a save dialog: its patterns as written (the toolkit puts the chosen filter's
// extension into the typed name), and "All files" after them, under which a name is kept as typed.
inline wxString saveWildcard(const wxString &wildcard) {
  return wxString::FromUTF8(KUtils::withAllFilesFilter(wildcard.utf8_string()).c_str());
}
