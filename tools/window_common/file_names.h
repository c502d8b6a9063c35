#pragma once

// File names as the windows hold them. A name on disk is bytes, which need not be UTF-8 text (a
// file copied from an old camera card or an archive made elsewhere); the toolkit's text is
// Unicode and its file choosers hand such a name back as an empty string. Here every byte that is
// not part of UTF-8 text stands for itself as one character of a private range: the name is
// shown (those bytes as placeholder characters) and turned back into the very same bytes.

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/string.h>

#include <string>

// The file name `bytes` as the windows show and keep it.
wxString fileNameText(const std::string &bytes);
// The bytes of a file name that fileNameText made (or that the user typed).
std::string fileNameBytes(const wxString &text);

// The path a file dialog was answered with, as fileNameText keeps it. A dialog that was never
// realised (answered by the toolkit's test hook) reports the path it was given.
wxString chooserPath(const wxFileDialog &dialog);
// The paths a dialog that takes several files was answered with, as chooserPath gives them.
void chooserPaths(const wxFileDialog &dialog, wxArrayString &paths);
// The same for a folder chooser.
wxString chooserPath(const wxDirDialog &dialog);
