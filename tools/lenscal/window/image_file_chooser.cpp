#include "tools/lenscal/window/image_file_chooser.h"

#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/distort_settings.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/screen_fit.h"
#include "tools/window_common/message_text.h"

wxString imageFileWildcard() {
  // The kinds the batch and the analysis read and write back: Photoshop and render images were
  // offered (under "All supported images" too) and then refused once chosen.
  const OutputFormats formats = buildOutputFormats();
  if (formats.writable.empty()) return wxString();
  wxString wildcard, every, everyShown;
  for (const OutputFormatDesc &format : formats.writable) {
    wxString pattern, shown;
    for (const std::string &extension : format.extensions) {
      pattern += (pattern.empty() ? "*." : ";*.") + wxString::FromUTF8(extension.c_str());
      shown += (shown.empty() ? "*." : " *.") + wxString::FromUTF8(extension.c_str());
    }
    wildcard += wxString::FromUTF8(format.description.c_str()) + "|" + pattern + "|";
    every += (every.empty() ? "" : ";") + pattern;
    everyShown += (everyShown.empty() ? "" : " ") + shown;
  }
  // Every kind first: a folder of camera JPEGs must not look empty under the first filter.
  return "All supported images (" + everyShown + ")|" + every + "|" + wildcard + "All files (*.*)|*.*";
}

int imageFilterIndexOf(int stored) {
  // A stored number past the formats offered (one that named a format no longer offered) opens
  // on every kind.
  const int offered = static_cast<int>(buildOutputFormats().writable.size());
  return stored > 0 && stored <= offered ? stored + 1 : 0;
}

int storedImageFilterIndex(int shown) { return shown > 1 ? shown - 1 : 0; }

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
  dialog.SetFilterIndex(imageFilterIndexOf(preferences.getInt(filterKey.c_str(), 0)));
  boundChooserToWorkArea(&dialog, parent);
  if (dialog.ShowModal() != wxID_OK) return;
  preferences.setInt(filterKey.c_str(), storedImageFilterIndex(dialog.GetFilterIndex()));
  wxArrayString chosen;
  if (single)
    chosen.Add(chosenPath(dialog));
  else
    chosenPaths(dialog, chosen);
  if (chosen.empty()) return;
  place.remember(chosen[0]);
  const wxString refused = takeReadableImages(chosen, names);
  if (!refused.empty())
    wxMessageBox(wrappableText("These files are not images that can be read, and were left out:" + refused), "Warning",
                 wxOK | wxICON_WARNING, parent);
}

wxString takeReadableImages(const wxArrayString &chosen, wxArrayString &names) {
  // A file that is no image this program reads (an empty file, a text, a format it does not
  // load) is left out now, with its reason, rather than taken in silence to fail later.
  wxString refused;
  for (const wxString &name : chosen) {
    // A name that is not UTF-8 text comes as its bytes (file_names.h); without GTK's own answer
    // the toolkit gives none for it.
    if (name.empty()) {
      refused += "\n(a file whose name is not UTF-8 text, which this program cannot open: rename it)";
      continue;
    }
    const KUtils::ErrorChain error = readableImageProblem(fileNameBytes(name).c_str());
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
