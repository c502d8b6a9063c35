#include "tools/lenscal/window/image_file_chooser.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/writer/default_image_writer.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/preferences.h"

wxString imageFileWildcard() {
  KUtils::ImageWriterInterface *writer = KUtils::newDefaultImageWriter();
  if (!writer) return wxString();
  wxString wildcard;
  for (int i = 0; i < writer->getNumFormats(); ++i) {
    ImageFormatDesc row;
    if (!writer->getFormat(i, &row)) continue;
    wxString pattern = wxString::FromUTF8(row.extensions);
    pattern.Replace(";", ";*.");
    wildcard += wxString::FromUTF8(row.description) + "|*." + pattern + "|";
  }
  KUtils::deleteDefaultImageWriter(writer);
  return wildcard + "All files (*.*)|*.*";
}

void chooseImageFiles(wxWindow *parent, const wxString &title, const char *keyPrefix, bool single,
                      wxArrayString &names) {
  names.clear();
  const wxString wildcard = imageFileWildcard();
  if (wildcard.empty()) {
    wxMessageBox("Internal error in getting a default image writer interface", "Error", wxOK | wxICON_ERROR);
    return;
  }
  const std::string dirKey = std::string(keyPrefix) + ".dir";
  const std::string fileKey = std::string(keyPrefix) + ".deffile";
  const std::string filterKey = std::string(keyPrefix) + ".deffidx";
  const RememberedFilePlace place{dirKey.c_str(), fileKey.c_str()};
  wxFileDialog dialog(parent, title, place.folder(), place.fileName(), wildcard,
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST | (single ? 0 : wxFD_MULTIPLE), wxDefaultPosition, wxDefaultSize,
                      "filedlg");
  dialog.SetFilterIndex(preferences.getInt(filterKey.c_str(), 0));
  if (dialog.ShowModal() != wxID_OK) return;
  preferences.setInt(filterKey.c_str(), dialog.GetFilterIndex());
  if (single)
    names.Add(chosenPath(dialog));
  else
    chosenPaths(dialog, names);
  if (names.empty()) return;
  place.remember(names[0]);
}
