#pragma once

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/file_choosers.h"
#include "utils/wildcard_patterns.h"

// The path a file dialog was answered with. GTK's chooser reports nothing
// for a dialog that was never realised (answered by the toolkit's test hook),
// so the path the dialog was given is taken then.
inline wxString chosenPath(const wxFileDialog &dialog) {
  const wxString path = dialog.GetPath();
  return path.empty() ? dialog.wxFileDialogBase::GetPath() : path;
}

// The path a save dialog was answered with, with the chosen filter's extension when the name
// typed has none. When that names a file that exists, the user is asked (the dialog's own
// question was about the name as typed); empty when the user says no.
inline wxString savedPath(const wxFileDialog &dialog, wxWindow *parent) {
  const wxString typed = chosenPath(dialog);
  if (typed.empty()) return typed;
  const std::string extension = KUtils::filterExtension(dialog.GetWildcard().utf8_string(), dialog.GetFilterIndex());
  const wxString path = wxString::FromUTF8(KUtils::withDefaultExtension(typed.utf8_string(), extension).c_str());
  if (path != typed && wxFileName::Exists(path) &&
      wxMessageBox("\"" + wxFileName(path).GetFullName() + "\" already exists. Do you want to replace it?",
                   "File already exists", wxYES_NO | wxICON_QUESTION, parent) != wxYES)
    return wxString();
  return path;
}

// Where a folder chooser opens: the folder remembered when it exists, else the home folder (GTK's
// chooser given none opens on its list of recent files, where a typed folder name is not taken).
inline wxString folderChooserStart(const wxString &remembered) {
  return !remembered.empty() && wxFileName::DirExists(remembered) ? remembered : wxGetHomeDir();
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
