#include "tools/window_common/file_names.h"

#include <dlfcn.h>
#include <wx/strconv.h>

#include <vector>

namespace {

const wxMBConvUTF8 &fileNameConversion() {
  // Bytes that are not UTF-8 map to (and from) one private-use character each.
  static const wxMBConvUTF8 conversion(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  return conversion;
}

// GTK's own answer of a chooser, in the file system's bytes: the toolkit's GetPath gives none for
// a name that is not UTF-8. GTK is already loaded into the process with the toolkit, and its
// functions are found there; without them (another port of the toolkit) the toolkit's answer is
// taken.
std::string gtkChosenFileName(void *chooser) {
  using GetFilename = char *(*)(void *);
  using Free = void (*)(void *);
  static const auto getFilename = reinterpret_cast<GetFilename>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_filename"));
  static const auto gFree = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
  if (!chooser || !getFilename || !gFree) return std::string();
  char *name = getFilename(chooser);
  if (!name) return std::string();
  std::string bytes(name);
  gFree(name);
  return bytes;
}

// The same for a chooser that takes several files.
std::vector<std::string> gtkChosenFileNames(void *chooser) {
  struct List {
    void *data;
    List *next;
  };
  using GetFilenames = List *(*)(void *);
  using Free = void (*)(void *);
  using FreeList = void (*)(List *);
  static const auto getFilenames =
      reinterpret_cast<GetFilenames>(dlsym(RTLD_DEFAULT, "gtk_file_chooser_get_filenames"));
  static const auto gFree = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
  static const auto freeList = reinterpret_cast<FreeList>(dlsym(RTLD_DEFAULT, "g_slist_free"));
  std::vector<std::string> names;
  if (!chooser || !getFilenames || !gFree || !freeList) return names;
  List *list = getFilenames(chooser);
  for (List *item = list; item; item = item->next) {
    if (item->data) names.emplace_back(static_cast<const char *>(item->data));
    gFree(item->data);
  }
  freeList(list);
  return names;
}

} // namespace

wxString fileNameText(const std::string &bytes) { return wxString(bytes.data(), fileNameConversion(), bytes.size()); }

std::string fileNameBytes(const wxString &text) {
  const wxCharBuffer bytes = text.mb_str(fileNameConversion());
  return std::string(bytes.data(), bytes.length());
}

wxString chooserPath(const wxFileDialog &dialog) {
  const std::string bytes = gtkChosenFileName(dialog.GetHandle());
  if (!bytes.empty()) return fileNameText(bytes);
  const wxString path = dialog.GetPath();
  return path.empty() ? dialog.wxFileDialogBase::GetPath() : path;
}

void chooserPaths(const wxFileDialog &dialog, wxArrayString &paths) {
  paths.clear();
  const std::vector<std::string> names = gtkChosenFileNames(dialog.GetHandle());
  for (const std::string &name : names) paths.Add(fileNameText(name));
  if (!paths.empty()) return;
  dialog.GetPaths(paths);
  if (paths.empty()) {
    dialog.wxFileDialogBase::GetPaths(paths);
    if (paths.size() == 1 && paths[0].empty()) paths.clear();
  }
}

wxString chooserPath(const wxDirDialog &dialog) {
  const std::string bytes = gtkChosenFileName(dialog.GetHandle());
  return bytes.empty() ? dialog.GetPath() : fileNameText(bytes);
}
