#pragma once

#include <wx/filedlg.h>
#include <wx/filename.h>

#include "tools/lenscal/window/preferences.h"

// The path a file dialog was answered with. GTK's chooser reports nothing
// for a dialog that was never realised (answered by the toolkit's test hook),
// so the path the dialog was given is taken then.
inline wxString chosenPath(const wxFileDialog &dialog) {
  const wxString path = dialog.GetPath();
  return path.empty() ? dialog.wxFileDialogBase::GetPath() : path;
}

// The same for a dialog that takes several files.
inline void chosenPaths(const wxFileDialog &dialog, wxArrayString &paths) {
  dialog.GetPaths(paths);
  if (paths.empty()) {
    dialog.wxFileDialogBase::GetPaths(paths);
    if (paths.size() == 1 && paths[0].empty()) paths.clear();
  }
}

// Where a file dialog last went: the folder and the file name last chosen in
// it, kept in the preferences under dirKey and fileKey. The dialog opens
// there, and the path the user chose is remembered for the next time.
struct RememberedFilePlace {
  const char *dirKey;
  const char *fileKey;

  wxString folder() const { return wxString::FromUTF8(preferences.value(dirKey).c_str()); }
  wxString fileName() const { return wxString::FromUTF8(preferences.value(fileKey).c_str()); }
  void remember(const wxString &path) const {
    const wxFileName name(path);
    preferences.value(dirKey) = name.GetPath().utf8_str().data();
    preferences.value(fileKey) = name.GetFullName().utf8_str().data();
  }
};
