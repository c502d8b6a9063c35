#pragma once

#include <wx/filedlg.h>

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
    if (paths.size() == 1 && paths[0].empty())
      paths.clear();
  }
}
