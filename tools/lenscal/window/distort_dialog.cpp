#include "tools/lenscal/window/distort_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dirdlg.h>
#include <wx/filename.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/float_image.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/window_common/dialog_pause.h"
#include "tools/lenscal/window/exif_choice_dlg.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/image_file_chooser.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/window_common/mnemonic_labels.h"
#include "tools/window_common/screen_fit.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"
#include "utils/folder_walk.h"

DistortSettings distortSettings;

namespace {

enum {
  kProcessId = 0,
  kListId = 2,
  kAddFilesId = 3,
  kAddDirectoryId = 4,
  kRemoveId = 5,
  kOutputId = 6,
  kBrowseId = 7,
  kDirectionId = 8,
  kResetId = 9,
  kSliderId = 10,
  kPreviewId = 11,
};

wxString utf8(const std::string &s) { return wxString::FromUTF8(s.c_str()); }

} // namespace

void loadDistortSettings(DistortSettings &s) {
  DistortSettings loaded = s;
  auto plusOne = [](const char *key, int &field) {
    const int v = preferences.getInt(key, 0);
    if (v != 0) field = v - 1;
  };
  auto nonZero = [](const char *key, int &field) {
    const int v = preferences.getInt(key, 0);
    if (v != 0) field = v;
  };
  plusOne("dds.direction", loaded.direction);
  plusOne("dds.quality", loaded.quality);
  plusOne("dds.png_compression", loaded.png_compression);
  plusOne("dds.jpeg_compression", loaded.jpeg_compression);
  nonZero("dds.num_threads", loaded.num_threads);
  nonZero("dds.exr_bits", loaded.exr_bits);
  nonZero("dds.png_bits", loaded.png_bits);
  nonZero("dds.tiff_bits", loaded.tiff_bits);
  loaded.slowalgo = preferences.getInt("dds.slowalgo", 0);
  loaded.low_priority = preferences.getInt("dds.low_priority", 0);
  loaded.use_selected_entry = preferences.getInt("dds.use_selected_entry", 0);
  loaded.output_format = preferences.getInt("dds.output_format", 0);
  loaded.exr_compression = preferences.getInt("dds.exr_compression", 0);
  loaded.gen_distortion_map = preferences.getInt("dds.gen_distortion_map", 0);
  loaded.out_dir = preferences.value("dds.out_dir");
  // A hand-edited value out of its range must not reach the distorter or
  // the writer: it takes the default.
  loaded.limitToRanges();
  s = loaded;
}

void saveDistortSettings(const DistortSettings &s) {
  preferences.setInt("dds.direction", s.direction + 1);
  preferences.setInt("dds.quality", s.quality + 1);
  preferences.setInt("dds.slowalgo", s.slowalgo);
  preferences.setInt("dds.low_priority", s.low_priority);
  preferences.setInt("dds.num_threads", s.num_threads);
  preferences.setInt("dds.use_selected_entry", s.use_selected_entry);
  preferences.setInt("dds.output_format", s.output_format);
  preferences.setInt("dds.exr_compression", s.exr_compression);
  preferences.setInt("dds.exr_bits", s.exr_bits);
  preferences.setInt("dds.png_compression", s.png_compression + 1);
  preferences.setInt("dds.png_bits", s.png_bits);
  preferences.setInt("dds.jpeg_compression", s.jpeg_compression + 1);
  preferences.setInt("dds.tiff_bits", s.tiff_bits);
  preferences.value("dds.out_dir") = s.out_dir;
  preferences.setInt("dds.gen_distortion_map", s.gen_distortion_map);
}

namespace {

// Whether the name's extension is exactly one of a format the batch both reads and writes (a
// bare prefix of one, as "ps" of "psd", is not; nor are Photoshop and render images, which it
// cannot write back as they came).
bool batchReadsAndWrites(const OutputFormats &formats, const std::string &name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const OutputFormatDesc &format : formats.writable)
    for (std::string known : format.extensions) {
      for (char &c : known) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (extension == known) return true;
    }
  return false;
}

} // namespace

namespace {

void takeImageFiles(KUtils::FolderWalk &walk, const OutputFormats &formats) {
  walk.recursive = true;
  // A name with a line break would break the program's line-based files.
  walk.take = [&formats](const std::string &name) {
    if (imageWalkProbe) imageWalkProbe(name);
    return name.find('\n') == std::string::npos && batchReadsAndWrites(formats, name);
  };
}

} // namespace

std::function<void(const std::string &name)> imageWalkProbe;

std::vector<std::string> listImageFiles(const std::string &folder, const OutputFormats &formats) {
  KUtils::FolderWalk walk;
  takeImageFiles(walk, formats);
  std::vector<std::string> files;
  walk.run(folder, files);
  return files;
}

std::vector<std::string> listImageFilesShowingProgress(wxWindow *parent, const std::string &folder,
                                                       const OutputFormats &formats, bool &cancelled) {
  KUtils::FolderWalk walk;
  takeImageFiles(walk, formats);
  std::atomic<bool> stop{false}, done{false};
  walk.stop = &stop;
  std::vector<std::string> files;
  std::thread worker([&] {
    walk.run(folder, files);
    done = true;
  });
  cancelled = false;
  // A quick walk shows nothing; a long one (a large tree, a slow disk) shows how far it has
  // come, with Cancel, and the dialog waits disabled meanwhile.
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<DialogPause> pause;
  std::unique_ptr<wxProgressDialog> progress;
  FocusRequest focus;
  while (!done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done) break;
    if (!progress && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
      pause = std::make_unique<DialogPause>(parent);
      progress = std::make_unique<wxProgressDialog>("Looking for images...", "Looking for images", 100, parent,
                                                    wxPD_CAN_ABORT | wxPD_SMOOTH | wxPD_ELAPSED_TIME);
    }
    if (progress && !progress->Pulse(wxString::Format("Looking for images in \"%s\": %ld folders read",
                                                      fileNameText(folder), walk.foldersRead.load()))) {
      cancelled = true;
      stop = true;
    }
    if (progress) focus.askFor(progress.get());
  }
  worker.join();
  progress.reset();
  pause.reset();
  if (cancelled) files.clear();
  return files;
}

// --- pages ------------------------------------------------------------------------

GeneralTab::GeneralTab(DistortUndistortDlg *dialog)
    : wxPanel(dialog->notebook(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      dialog_(dialog) {
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, "Images to process:"), 0, wxALL, 5);
  auto *listRow = new wxBoxSizer(wxHORIZONTAL);
  list = new wxListBox(this, kListId, wxDefaultPosition, wxSize(300, 200), 0, nullptr, wxLB_MULTIPLE,
                       wxDefaultValidator, "listBox");
  // A path wider than the list scrolls sideways with a bar that shows it goes on, pointer or
  // not (it looked cut at the list's edge, and two long paths of one folder looked the same).
  showScrollBars(list);
  list->SetMinSize(wxSize(300, 200));
  listRow->Add(list, 1, wxEXPAND);
  auto *buttons = new wxBoxSizer(wxVERTICAL);
  addFiles = new wxButton(this, kAddFilesId, "Add &files...");
  addDirectory = new wxButton(this, kAddDirectoryId, "Add &directory...");
  remove = new wxButton(this, kRemoveId, "&Remove");
  remove->Disable();
  buttons->Add(addFiles, 0, wxEXPAND | wxBOTTOM, 5);
  buttons->Add(addDirectory, 0, wxEXPAND | wxBOTTOM, 5);
  buttons->Add(remove, 0, wxEXPAND);
  listRow->Add(buttons, 0, wxLEFT, 5);
  sizer->Add(listRow, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);
  auto *outLabel = new wxStaticText(this, wxID_ANY, "Output d&irectory:");
  sizer->Add(outLabel, 0, wxALL, 5);
  auto *outRow = new wxBoxSizer(wxHORIZONTAL);
  // As tall as the toolkit makes a field for the desktop's font: a fixed height cut the folder's
  // name through its letters at a larger font.
  outputDir = new wxTextCtrl(this, kOutputId, "", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "text");
  labelFor(outLabel, outputDir);
  outRow->Add(outputDir, 1, wxALIGN_CENTER_VERTICAL);
  browse = new wxButton(this, kBrowseId, "&Browse...");
  outRow->Add(browse, 0, wxLEFT, 5);
  sizer->Add(outRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  auto *dirRow = new wxBoxSizer(wxHORIZONTAL);
  dirRow->Add(new wxStaticText(this, wxID_ANY, "Direction: "), 0, wxALIGN_CENTER_VERTICAL);
  undistort = new wxRadioButton(this, kDirectionId, "&Undistort", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  distort = new wxRadioButton(this, kDirectionId, "Dis&tort");
  dirRow->Add(undistort, 0, wxRIGHT, 10);
  dirRow->Add(distort);
  sizer->Add(dirRow, 0, wxALL, 5);
  SetSizer(sizer);

  Bind(
      wxEVT_LISTBOX,
      [this](wxCommandEvent &) {
        wxArrayInt selected;
        remove->Enable(list->GetSelections(selected) > 0);
      },
      kListId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        wxArrayString names;
        chooseImageFiles(dialog_, "Select image files", "gt", false, names);
        list->Append(names);
        dialog_->updateButtons();
        // Pressed by its letter, the button left the keyboard focus where it was, and Tab went
        // on from a control far from the list just filled: the focus goes to the button.
        addFiles->SetFocus();
      },
      kAddFilesId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        wxDirDialog chooser(dialog_, "Choose a directory",
                            folderChooserStart(fileNameText(preferences.value("gt.inpath"))), wxDD_DEFAULT_STYLE,
                            wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
        boundChooserToWorkArea(&chooser, dialog_);
        if (chooser.ShowModal() == wxID_OK) addDirectory_(chooserPath(chooser));
        addDirectory->SetFocus(); // as after Add files
      },
      kAddDirectoryId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        // The rows kept, set at once: the toolkit deletes a row at a time in time that grows
        // with the list's length (thousands of rows selected took many seconds).
        wxArrayInt selected;
        list->GetSelections(selected);
        std::vector<bool> gone(list->GetCount(), false);
        for (int i : selected)
          if (i >= 0 && i < static_cast<int>(gone.size())) gone[i] = true;
        wxArrayString kept;
        for (unsigned i = 0; i < list->GetCount(); ++i)
          if (!gone[i]) kept.Add(list->GetString(i));
        if (kept.empty())
          list->Clear();
        else
          list->Set(kept);
        remove->Disable();
        dialog_->updateButtons();
      },
      kRemoveId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        wxDirDialog chooser(dialog_, "Choose output directory",
                            folderChooserStart(fileNameText(preferences.value("gt.outpath"))), wxDD_DEFAULT_STYLE,
                            wxDefaultPosition, wxDefaultSize, "wxDirCtrl");
        boundChooserToWorkArea(&chooser, dialog_);
        if (chooser.ShowModal() == wxID_OK) {
          outputDir->SetValue(chooser.GetPath());
          preferences.value("gt.outpath") = fileNameBytes(chooserPath(chooser));
          dialog_->updateButtons();
        }
        browse->SetFocus(); // as after Add files
      },
      kBrowseId);
  Bind(
      wxEVT_TEXT, [this](wxCommandEvent &) { dialog_->updateButtons(); }, kOutputId);
  Bind(
      wxEVT_RADIOBUTTON,
      [this](wxCommandEvent &) {
        if (dialog_->options()) dialog_->options()->slowAlgo->Enable(undistort->GetValue());
      },
      kDirectionId);
}

void GeneralTab::addDirectory_(const wxString &folder) {
  preferences.value("gt.inpath") = fileNameBytes(folder);
  const std::string root = fileNameBytes(folder);
  bool cancelled = false;
  const std::vector<std::string> found = listImageFilesShowingProgress(dialog_, root, dialog_->formats(), cancelled);
  if (cancelled) return;
  bool asked = false, subfolders = true;
  wxArrayString names;
  for (const std::string &file : found) {
    const bool inSubfolder = file.rfind('/') != root.size();
    if (inSubfolder && !asked) {
      asked = true;
      subfolders = wxMessageBox("The directory you selected contains sub-directories with images\nDo you want to "
                                "include them?",
                                "Question", wxYES_NO | wxICON_QUESTION, dialog_) == wxYES;
    }
    if (inSubfolder && !subfolders) continue;
    // A name that is not UTF-8 text is listed as file_names.h keeps it, and goes to the batch as
    // its own bytes.
    names.Add(fileNameText(file));
  }
  // All at once: the toolkit's list takes a row at a time in time that grows with its length.
  list->Append(names);
  dialog_->updateButtons();
}

OptionsTab::OptionsTab(DistortUndistortDlg *dialog, bool selectedEntryRow)
    : wxPanel(dialog->notebook(), wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      dialog_(dialog) {
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  auto combo = [this](wxWindow *parent, const wxArrayString &items, int width) {
    auto *box = atLeastBestSize(new wxComboBox(parent, wxID_ANY, items[0], wxDefaultPosition, wxSize(width, -1), items,
                                               wxCB_READONLY, wxDefaultValidator, "comboBox"));
    sizedControls.push_back(box);
    return box;
  };
  auto label = [](wxWindow *parent, const char *text) { return new wxStaticText(parent, wxID_ANY, text); };
  // Alt and a label's letter move the keyboard focus to the control it names; the letters are
  // the dialog's own on both pages (the General page and Process, Close have theirs).

  auto *row1 = new wxBoxSizer(wxHORIZONTAL);
  auto *qualityLabel = label(this, "Resampling &quality: ");
  row1->Add(qualityLabel, 0, wxALIGN_CENTER_VERTICAL);
  const char *qualities[3] = {"Nearest neighbour", "Bilinear", "Area (best)"};
  quality = combo(this, wxArrayString(3, qualities), 120);
  labelFor(qualityLabel, quality);
  row1->Add(quality);
  row1->AddSpacer(10);
  slowAlgo = new wxCheckBox(this, wxID_ANY, "Use &alternative resampling algorithm (slower)", wxDefaultPosition,
                            wxDefaultSize, 0, wxDefaultValidator, "check");
  row1->Add(slowAlgo, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(row1, 0, wxBOTTOM | wxALL, 5);
  qualityRow_ = row1;

  auto *row2 = new wxBoxSizer(wxHORIZONTAL);
  auto *threadsLabel = label(this, "Us&e ");
  row2->Add(threadsLabel, 0, wxALIGN_CENTER_VERTICAL);
  threads = atLeastBestSize(new wxSpinCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(60, -1), wxSP_ARROW_KEYS, 1,
                                           kMaxBatchThreads, 1, "wxSpinCtrl"));
  labelFor(threadsLabel, threads);
  sizedControls.push_back(threads);
  row2->Add(threads);
  row2->Add(label(this, " threads for processing"), 0, wxALIGN_CENTER_VERTICAL);
  row2->AddSpacer(10);
  lowPriority = new wxCheckBox(this, wxID_ANY, "&Low thread priority");
  row2->Add(lowPriority, 0, wxALIGN_CENTER_VERTICAL);
  sizer->Add(row2, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);

  auto *row3 = new wxBoxSizer(wxHORIZONTAL);
  auto *formatLabel = label(this, "Output file for&mat: ");
  row3->Add(formatLabel, 0, wxALIGN_CENTER_VERTICAL);
  wxArrayString formats;
  formats.Add("Same as source");
  for (const OutputFormatDesc &f : dialog->formats().writable) formats.Add(utf8(f.description));
  format = combo(this, formats, 120);
  labelFor(formatLabel, format);
  row3->Add(format);
  sizer->Add(row3, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);

  if (selectedEntryRow) {
    auto *row4 = new wxBoxSizer(wxHORIZONTAL);
    useSelected = new wxRadioButton(this, wxID_ANY, "Use selected profile &settings", wxDefaultPosition, wxDefaultSize,
                                    wxRB_GROUP);
    useEntire = new wxRadioButton(this, wxID_ANY, "Use e&ntire profile");
    row4->Add(useSelected);
    row4->Add(useEntire, 0, wxLEFT, 10);
    sizer->Add(row4, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
  }

  auto *mapBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "Distortion Map settings");
  mapOnly = new wxCheckBox(mapBox->GetStaticBox(), wxID_ANY, "&Generate Only Distortion Map");
  mapBox->Add(mapOnly, 0, wxALIGN_CENTER_VERTICAL);
  mapBox->AddSpacer(20);
  preview = new wxButton(mapBox->GetStaticBox(), kPreviewId, "Pre&view");
  preview->Disable();
  mapBox->Add(preview);
  sizer->Add(mapBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  auto *exrBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "EXR settings");
  exrBox->Add(label(exrBox->GetStaticBox(), "Compression: "), 0, wxALIGN_CENTER_VERTICAL);
  const char *compressions[7] = {"Default", "No compression", "RLE", "ZIP scanline", "ZIP block", "PIZ", "PXR 24"};
  exrCompression = combo(exrBox->GetStaticBox(), wxArrayString(7, compressions), 80);
  exrBox->Add(exrCompression);
  exrBox->AddSpacer(20);
  exrBox->Add(label(exrBox->GetStaticBox(), "Bits per channel: "), 0, wxALIGN_CENTER_VERTICAL);
  const char *exrBitTexts[2] = {"16", "32"};
  exrBits = combo(exrBox->GetStaticBox(), wxArrayString(2, exrBitTexts), 80);
  exrBox->Add(exrBits);
  sizer->Add(exrBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  const char *eightSixteen[2] = {"8", "16"};
  auto *pngBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "PNG settings");
  auto *pngLevelLabel = label(pngBox->GetStaticBox(), "Compression level: ");
  pngBox->Add(pngLevelLabel, 0, wxALIGN_CENTER_VERTICAL);
  pngCompression =
      new wxSpinCtrl(pngBox->GetStaticBox(), wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 0, 9, 9);
  labelFor(pngLevelLabel, pngCompression);
  pngBox->Add(pngCompression);
  pngBox->AddSpacer(20);
  pngBox->Add(label(pngBox->GetStaticBox(), "Bits per channel: "), 0, wxALIGN_CENTER_VERTICAL);
  pngBits = combo(pngBox->GetStaticBox(), wxArrayString(2, eightSixteen), 80);
  pngBox->Add(pngBits);
  sizer->Add(pngBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  auto *row8 = new wxBoxSizer(wxHORIZONTAL);
  auto *jpegBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "JPEG settings");
  auto *jpegLabel = label(jpegBox->GetStaticBox(), "Compression: ");
  jpegBox->Add(jpegLabel, 0, wxALIGN_CENTER_VERTICAL);
  jpegQuality = atLeastBestSize(new wxSlider(jpegBox->GetStaticBox(), kSliderId, 85, 1, 100, wxDefaultPosition,
                                             wxSize(120, 25), wxSL_HORIZONTAL, wxDefaultValidator, "slider"));
  sizedControls.push_back(jpegQuality);
  labelFor(jpegLabel, jpegQuality);
  jpegBox->Add(jpegQuality);
  jpegValue = new wxStaticText(jpegBox->GetStaticBox(), wxID_ANY, "85");
  jpegBox->Add(jpegValue, 0, wxALIGN_CENTER_VERTICAL);
  jpegBox->AddSpacer(10);
  row8->Add(jpegBox, 1);
  auto *tiffBox = new wxStaticBoxSizer(wxHORIZONTAL, this, "TIFF settings");
  tiffBox->Add(label(tiffBox->GetStaticBox(), "Bits per channel: "), 0, wxALIGN_CENTER_VERTICAL);
  tiffBits = combo(tiffBox->GetStaticBox(), wxArrayString(2, eightSixteen), 80);
  tiffBox->Add(tiffBits);
  row8->Add(tiffBox, 0, wxLEFT, 10);
  sizer->Add(row8, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);

  auto *row9 = new wxBoxSizer(wxHORIZONTAL);
  row9->AddStretchSpacer();
  row9->AddSpacer(20);
  reset = new wxButton(this, kResetId, "Reset settings t&o defaults");
  row9->Add(reset);
  row9->AddStretchSpacer();
  sizer->Add(row9, 0, wxEXPAND | wxALL, 5);
  SetSizer(sizer);

  jpegQuality->Bind(wxEVT_SLIDER,
                    [this](wxCommandEvent &) { jpegValue->SetLabel(wxString::Format("%d", jpegQuality->GetValue())); });
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        // The direction and the folder stay as they are in the dialog.
        const int direction = dialog_->general()->undistort->GetValue() ? 1 : 0;
        const std::string out = fileNameBytes(dialog_->general()->outputDir->GetValue());
        distortSettings.setDefaults();
        distortSettings.direction = direction;
        distortSettings.out_dir = out;
        dialog_->applySettings(distortSettings);
      },
      kResetId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        const wxString first = dialog_->imageAt(0);
        if (first.empty()) {
          wxMessageBox("Add at least one image via the general tab", "No image for processing", wxOK | wxICON_WARNING,
                       dialog_);
          return;
        }
        previewDistortionMap(dialog_, first, dialog_->profile());
      },
      kPreviewId);
}

bool OptionsTab::stackQualityRowToFit(int room) {
  wxWindow *top = wxGetTopLevelParent(this);
  if (qualityRowStacked_ || !top || !top->GetSizer()) return false;
  const int bar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, top), 0);
  if (top->ClientToWindowSize(top->GetSizer()->GetMinSize()).x + bar <= room) return false;
  qualityRow_->Detach(slowAlgo);
  qualityRow_->Remove(static_cast<int>(qualityRow_->GetItemCount()) - 1); // the spacer before it
  GetSizer()->Insert(1, slowAlgo, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
  qualityRowStacked_ = true;
  // The notebook keeps the size its pages asked for before, which would squeeze this page's
  // last rows.
  InvalidateBestSize();
  return true;
}

// --- dialog -------------------------------------------------------------------------

DistortUndistortDlg::DistortUndistortDlg(wxWindow *parent, DistortionProfile *profile,
                                         const std::vector<int> &selection)
    : wxDialog(parent, wxID_ANY, "Distort/correct images", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      profile_(profile), selection_(selection) {
  loadDistortSettings(distortSettings);
  formats_ = buildOutputFormats();
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  // The pages scroll where the screen is too small for them (a screen scale of 2); Process and
  // Close stay in view below them.
  auto *contents =
      new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL);
  auto *pages = new wxBoxSizer(wxVERTICAL);
  notebook_ = new wxNotebook(contents, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "notebook");
  general_ = new GeneralTab(this);
  const bool oneValid = selection.size() == 1 && selection[0] >= 0 && selection[0] < profile->count() &&
                        ((*profile)[selection[0]].flags & CalibrationEntry::kFitted);
  options_ = new OptionsTab(this, oneValid);
  notebook_->AddPage(general_, "General", true);
  notebook_->AddPage(options_, "Options");
  pages->Add(notebook_, 1, wxEXPAND | wxALL, 10);
  contents->SetSizer(pages);
  sizer->Add(contents, 1, wxEXPAND);
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  process_ = new wxButton(this, kProcessId, "&Process");
  process_->Disable();
  row->Add(process_);
  row->AddSpacer(15);
  row->Add(new wxButton(this, wxID_CLOSE));
  sizer->Add(row, 0, wxALIGN_CENTER | wxTOP | wxBOTTOM, 10);
  SetSizer(sizer);
  // The page's rows are arranged for the screen before the dialog is fitted to them, and again
  // once its controls have taken their shown sizes.
  auto fit = [this, contents] {
    options_->stackQualityRowToFit(roomOnWorkArea(workAreaOf(this)).x);
    fitWithinWorkArea(this, contents);
  };
  fit();
  // The Options page is laid out now, at the size of the page shown: left at the few pixels
  // it has until first shown, GTK allocates its spin buttons and slider below their least size.
  options_->SetSize(general_->GetSize());
  options_->Layout();
  growToBestSizeWhenShown(this, options_->sizedControls, fit);
  centreWhenFirstShown(this);
  applySettings(distortSettings);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { onProcess(); }, kProcessId);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { close(); }, wxID_CLOSE);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) { close(); });
  Bind(processingDoneEventType, &DistortUndistortDlg::onProcessingDone, this);
  SetEscapeId(wxID_CLOSE);
}

DistortUndistortDlg::~DistortUndistortDlg() {
  if (boss_) {
    boss_->batch.aborted = 1;
    boss_->Wait();
  }
}

void DistortUndistortDlg::close() {
  if (boss_) return; // a batch is running: the dialog is disabled until it ends
  collectSettings(distortSettings);
  if (IsModal()) EndModal(1);
}

void DistortUndistortDlg::applySettings(const DistortSettings &s) {
  general_->undistort->SetValue(s.direction == 1);
  general_->distort->SetValue(s.direction != 1);
  general_->outputDir->ChangeValue(fileNameText(s.out_dir));
  options_->quality->SetSelection(s.quality);
  options_->slowAlgo->SetValue(s.slowalgo != 0);
  options_->lowPriority->SetValue(s.low_priority != 0);
  options_->threads->SetValue(s.num_threads);
  if (options_->useSelected) {
    options_->useSelected->SetValue(s.use_selected_entry != 0);
    options_->useEntire->SetValue(s.use_selected_entry == 0);
  }
  options_->format->SetSelection(std::min(s.output_format, static_cast<int>(formats_.writable.size())));
  options_->exrCompression->SetSelection(s.exr_compression);
  options_->exrBits->SetSelection(s.exr_bits / 16 - 1);
  options_->pngBits->SetSelection(s.png_bits / 8 - 1);
  options_->tiffBits->SetSelection(s.tiff_bits / 8 - 1);
  options_->pngCompression->SetValue(s.png_compression);
  options_->jpegQuality->SetValue(s.jpeg_compression);
  options_->slowAlgo->Enable(general_->undistort->GetValue());
  options_->jpegValue->SetLabel(wxString::Format("%d", options_->jpegQuality->GetValue()));
  options_->mapOnly->SetValue(s.gen_distortion_map != 0);
  updateButtons();
}

void DistortUndistortDlg::collectSettings(DistortSettings &s) {
  s.direction = general_->undistort->GetValue() ? 1 : 0;
  s.out_dir = fileNameBytes(general_->outputDir->GetValue());
  s.quality = options_->quality->GetSelection();
  s.slowalgo = options_->slowAlgo->GetValue();
  s.low_priority = options_->lowPriority->GetValue();
  s.num_threads = options_->threads->GetValue();
  s.use_selected_entry = options_->useSelected && options_->useSelected->GetValue() ? 1 : 0;
  s.output_format = options_->format->GetSelection();
  s.exr_compression = options_->exrCompression->GetSelection();
  s.exr_bits = (options_->exrBits->GetSelection() + 1) * 16;
  s.png_compression = options_->pngCompression->GetValue();
  s.png_bits = options_->pngBits->GetSelection() * 8 + 8;
  s.jpeg_compression = options_->jpegQuality->GetValue();
  s.tiff_bits = options_->tiffBits->GetSelection() * 8 + 8;
  s.gen_distortion_map = options_->mapOnly->GetValue();
  s.map_downscale = 1;
  saveDistortSettings(s);
}

wxString DistortUndistortDlg::imageAt(int index) const {
  if (index < 0 || index >= static_cast<int>(general_->list->GetCount())) return wxString();
  return general_->list->GetString(index);
}

void DistortUndistortDlg::updateButtons() {
  const bool images = general_->list->GetCount() > 0;
  process_->Enable(images && !general_->outputDir->GetValue().empty());
  options_->preview->Enable(images);
}

void DistortUndistortDlg::onProcess() {
  // One batch at a time: a second click (a double click, or one that the yields of the
  // EXIF check let through) while a batch starts or runs is not a second batch, which
  // would replace the running one under its own threads and outlive its Cancel.
  if (boss_ || starting_) return;
  starting_ = true;
  startBatch();
  starting_ = false;
}

std::function<std::string(const char *folder)> batchFolderProblem = outputFolderProblem;

void DistortUndistortDlg::startBatch() {
  collectSettings(distortSettings);
  if (checkOutputDirectory(fileNameText(distortSettings.out_dir))) return;
  // A folder the batch cannot write into is refused once, before any image is read: every
  // image would fail on it, each with the same words.
  if (const std::string problem = batchFolderProblem(distortSettings.out_dir.c_str()); !problem.empty()) {
    const KUtils::ErrorChain refused = makeLensError("DistortUndistortDlg::startBatch", kLensFolderNotWritable,
                                                     distortSettings.out_dir.c_str(), problem.c_str());
    wxMessageBox(wrappableText(userErrorText(refused) + "."), "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  NoExifChoice choice;
  needsFocal_ = false;
  std::vector<std::string> lines;
  for (unsigned i = 0; i < general_->list->GetCount(); ++i)
    lines.push_back(fileNameBytes(general_->list->GetString(i)));
  if (distortSettings.use_selected_entry == 0) {
    needsFocal_ = true;
    if (!checkExifFocalLengths(this, *profile_, lines, needsFocal_, noExifNames_, choice)) return;
  }
  pause_ = std::make_unique<DialogPause>(this);
  DistortSettings settings = distortSettings;
  // Fewer images than threads: only as many threads as images. The spin
  // control keeps the user's number for the next batch.
  settings.num_threads = std::max(1, std::min(settings.num_threads, static_cast<int>(lines.size())));
  boss_ = std::make_unique<BossThread>(&formats_, settings.num_threads);
  BatchCorrection &batch = boss_->batch;
  if (needsFocal_ && choice.mode == 3 &&
      !readFocalLengthFile(choice.focalFile.c_str(), noExifNames_, batch.focalMap, nullptr)) {
    wxMessageBox("Cannot load the focal length file!", "Error", wxOK | wxICON_ERROR, this);
    pause_.reset();
    boss_.reset();
    return;
  }
  batch.settings = settings;
  batch.noExifChoice = choice;
  batch.outputDir = KUtils::CharString(fileNameBytes(general_->outputDir->GetValue()).c_str());
  batch.needsFocal = needsFocal_;
  batch.noExifNames = noExifNames_;
  batch.addImages(lines);
  if (settings.use_selected_entry)
    batch.entries.append((*profile_)[selection_[0]]);
  else
    batch.entries = *profile_;
  if (boss_->Create(2000000) != wxTHREAD_NO_ERROR || boss_->Run() != wxTHREAD_NO_ERROR) {
    batch.aborted = 1;
    batch.finished = 1;
  }
  timer_ = std::make_unique<ProgressTimer>(boss_.get(), this);
  timer_->Start(500);
}

void DistortUndistortDlg::onProcessingDone(wxCommandEvent &) {
  // Enabled again (what the user clicked while the batch ran is dropped, not taken for a new
  // Process), modal again (the windows behind it kept from input) and with its focus.
  pause_.reset();
  timer_.reset();
  if (!boss_) return;
  BatchCorrection &batch = boss_->batch;
  if (boss_->escapedReason[0]) {
    wxMessageBox("The batch stopped before every image was processed: " + wxString::FromUTF8(boss_->escapedReason) +
                     ".",
                 "Error", wxOK | wxICON_ERROR, this);
  } else if (!batch.aborted || batch.outOfSpace || batch.folderUnwritable) {
    if (!batch.outOfSpace && !batch.folderUnwritable && batch.errorTexts.count() == 0 && batch.leftOut.empty()) {
      showNonAnnoyingDlg(this, "All images processed successfully", "Information", "OK", "distdlg.confirm");
    } else {
      // Every image that was not written: those left out without a focal length, then those
      // that failed, each with its reason.
      wxArrayString files, errors;
      const wxString leftOutReason = userErrorText(makeLensError("BatchCorrection::addImages", kLensNoFocalLength));
      for (const std::string &name : batch.leftOut) {
        files.Add(fileNameText(name));
        errors.Add(leftOutReason);
      }
      for (int i = 0; i < batch.errorTexts.count(); ++i) {
        files.Add(fileNameText(batch.images[batch.failedImages[i]].ptr()));
        errors.Add(userErrorText(wxString::FromUTF8(batch.errorTexts[i].ptr())));
      }
      const int written = batch.doneImages.load() - batch.errorTexts.count();
      if (batch.folderUnwritable) {
        // The output folder could no longer be written into: the batch stopped at the first image
        // that found it so. Its failure is the folder's, not an image's, and is told as such
        // (the last one recorded); the images' own failures before it go to the log.
        const wxString stopped = wxString::Format("%s. The batch stopped with %d of %d images written.", errors.Last(),
                                                  written, batch.images.count());
        files.RemoveAt(files.size() - 1);
        errors.RemoveAt(errors.size() - 1);
        if (files.empty())
          wxMessageBox(wrappableText(stopped), "Error", wxOK | wxICON_ERROR, this);
        else
          showErrorLog(this, files, errors, wrappableText(stopped) + "\nErrors encountered before:");
      } else {
        // On a full disk the batch stopped at the first image there was no room for: that one
        // failure is told, not one for every image after it.
        showErrorLog(this, files, errors,
                     batch.outOfSpace ? wxString::Format("The disk is full: the batch stopped with %d of %d images "
                                                         "written. Errors encountered during processing:",
                                                         written, batch.images.count())
                                      : wxString("Errors encountered during processing:"));
      }
    }
  }
  boss_.reset();
}

void showDistortUndistortDlg(wxWindow *parent, DistortionProfile *profile, const std::vector<int> &selection) {
  DistortUndistortDlg dlg(parent, profile, selection);
  dlg.ShowModal();
}

void previewDistortionMap(wxWindow *parent, const wxString &file, const DistortionProfile &profile) {
  DistortSettings settings;
  settings.setForMapPreview();
  DistortionSettings distortion(profile, DistortionSettings::kUndistort, DistortionSettings::kBilinear, 0.0f, nullptr);
  distortion.distortionMap = 1;
  distortion.mapDownscale = settings.map_downscale;
  KUtils::ErrorChain err;
  std::unique_ptr<FPImage> image(loadFPImage(fileNameBytes(file).c_str(), err));
  if (!image) {
    wxMessageBox(wrappableText("An error has occurred while attempting to load the file:\n" + file +
                               "\n\nError description: " + userErrorText(err)),
                 "Loading image failed", wxOK | wxICON_ERROR, parent);
    return;
  }
  FPImage map;
  err = runImageDistorter(*image, distortion, map);
  if (err.isError()) {
    wxMessageBox("An error has occurred while attempting to process the preview.\n\nError description:\n" +
                     userErrorText(err),
                 "Unable to process the image", wxOK | wxICON_ERROR, parent);
    return;
  }
  showImagePreview(parent, "Distortion Map Preview - " + file, &map);
}
