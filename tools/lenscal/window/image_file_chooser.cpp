#include "tools/lenscal/window/image_file_chooser.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/writer/default_image_writer.h"
#include "tools/lenscal/window/error_words.h"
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
  const wxString formats = imageFileWildcard();
  const wxString wildcard = formats.empty() ? formats : openWildcard(formats);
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
  wxArrayString chosen;
  if (single)
    chosen.Add(chosenPath(dialog));
  else
    chosenPaths(dialog, chosen);
  if (chosen.empty()) return;
  place.remember(chosen[0]);
  const wxString refused = takeReadableImages(chosen, names);
  if (!refused.empty())
    wxMessageBox("These files are not images that can be read, and were left out:" + refused, "Warning",
                 wxOK | wxICON_WARNING, parent);
}

wxString takeReadableImages(const wxArrayString &chosen, wxArrayString &names) {
  // A file that is no image this program reads (an empty file, a text, a format it does not
  // load) is left out now, with its reason, rather than taken in silence to fail later.
  wxString refused;
  for (const wxString &name : chosen) {
    // The toolkit gives no name for a file whose name is not UTF-8 text.
    if (name.empty()) {
      refused += "\n(a file whose name is not UTF-8 text, which this program cannot open: rename it)";
      continue;
    }
    const KUtils::ErrorChain error = readableImageProblem(name.utf8_str().data());
    if (error.isError())
      refused += "\n" + name + ": " + userErrorText(error);
    else
      names.Add(name);
  }
  return refused;
}

KUtils::ErrorChain readableImageProblem(const char *path) {
  IMGINFO info{};
  KUtils::ErrorChain error = LoadImageHeader(path, &info);
  if (!error.isError() && (info.width <= 0 || info.height <= 0))
    error = KUtils::ErrorChain(nullptr, 0, "the image holds no pixels");
  return error;
}
