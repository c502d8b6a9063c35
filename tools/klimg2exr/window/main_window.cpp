#include "tools/klimg2exr/window/main_window.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/filefn.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>

#include <OpenEXR/OpenEXRConfig.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <map>
#include <thread>

#include "tools/klimg2exr/channel_names.h"
#include "tools/klimg2exr/contents_listing.h"
#include "tools/klimg2exr/convert_file.h"
#include "tools/klimg2exr/converter_settings.h"
#include "tools/klimg2exr/window/conversion_run.h"
#include "tools/klimg2exr/window/directory_scan.h"
#include "tools/klimg2exr/window/float_value_ctrl.h"
#include "tools/klimg2exr/window/info_window.h"
#include "tools/klimg2exr/window/window_dialogs.h"
#include "tools/window_common/message_text.h"
#include "tools/window_common/mnemonic_labels.h"
#include "tools/window_common/dialog_pause.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/screen_fit.h"

namespace Klimg2Exr {

const char *const kWindowTitle = "KLImage to EXR converter";

namespace {

const char *const kAllChannels = "All channels";
const char *const kSingleInputFile = "Single input file";
const char *const kMultipleInputFiles = "Multiple input files";
constexpr float kDefaultDwaLevel = 45.0f;

// Names and messages from the converter and the folder scans hold file names as bytes, which
// need not be UTF-8 text: they are shown as fileNameText keeps them.
wxString fromUtf8(const std::string &text) { return fileNameText(text); }

void setOwnedChannelName(const char *name) {
  ConverterSettings &s = settings();
  std::free(s.channelName);
  s.channelName = name ? strdup(name) : nullptr;
}

} // namespace

wxBEGIN_EVENT_TABLE(MainWindow, wxFrame) EVT_MENU(wxID_EXIT, MainWindow::onExit) EVT_MENU(
    wxID_ABOUT, MainWindow::onAbout) EVT_BUTTON(kConvertId, MainWindow::onConvert)
    EVT_BUTTON(kInfoId, MainWindow::onInfo) EVT_COMBOBOX(kPixelTypeId, MainWindow::onPixelType) EVT_COMBOBOX(
        kCompressionId, MainWindow::onCompression) EVT_CHECKBOX(kDwaCheckId, MainWindow::onDwaCheck)
        EVT_TEXT_ENTER(kDwaLevelId, MainWindow::onDwaLevelEnter) EVT_COMBOBOX(kInputModeId, MainWindow::onInputMode)
            EVT_SPINCTRL(kBufferSizeId, MainWindow::onBufferSize) EVT_TEXT(kBufferSizeId, MainWindow::onBufferSizeText)
                EVT_CHECKBOX(kDataWindowId, MainWindow::onDataWindow) EVT_COMBOBOX(kChannelsId, MainWindow::onChannel)
                    EVT_CHECKBOX(kSeparateFilesId, MainWindow::onSeparateFiles)
                        EVT_CHECKBOX(kMultiPartId, MainWindow::onMultiPart)
                            EVT_BUTTON(kInputFileButtonId, MainWindow::onInputFileButton)
                                EVT_TEXT(kInputFileId, MainWindow::onInputFileText)
                                    EVT_BUTTON(kInputDirButtonId, MainWindow::onInputDirButton)
                                        EVT_TEXT(kInputDirId, MainWindow::onInputDirText)
                                            EVT_BUTTON(kOutputDirButtonId, MainWindow::onOutputDirButton)
                                                EVT_TEXT(kFilenameId, MainWindow::onFilenameText)
                                                    EVT_CHECKBOX(kSubdirectoriesId, MainWindow::onSubdirectories)
                                                        EVT_TEXT_ENTER(kInputDirId, MainWindow::onPathFieldEnter)
                                                            EVT_TEXT_ENTER(kFilenameId, MainWindow::onPathFieldEnter)
                                                                EVT_THREAD(kDirectoryScanId,
                                                                           MainWindow::onDirectoryScanDone)
                                                                    wxEND_EVENT_TABLE()

                                                                        MainWindow::MainWindow(WindowDialogs &dialogs)
    : wxFrame(nullptr, wxID_ANY, kWindowTitle, wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX),
      dialogs(dialogs) {
  auto *file = new wxMenu;
  file->Append(wxID_EXIT, "E&xit\tAlt+X", "Exit the KLImage to EXR converter");
  auto *help = new wxMenu;
  help->Append(wxID_ABOUT, "&About", "Show about message");
  auto *bar = new wxMenuBar;
  bar->Append(file, "&File");
  bar->Append(help, "&Help");
  SetMenuBar(bar);
  CreateStatusBar(1, 0);

  buildControls();
  updateDwaControls();
  Centre(wxBOTH);
}

void MainWindow::buildControls() {
  ConverterSettings &s = settings();
  // The controls scroll where the screen is too small for them (a screen scale of 2 on 1280 x 1024).
  panel = new ScrolledContents(this);
  pixelTypes.Add("16 - bit");
  pixelTypes.Add("32 - bit");
  for (const char *text :
       {"None", "RLE - run length encoding", "ZIPS - one scanline at a time", "ZIP - in blocks of 16 scanlines",
        "PIZ - piz-based wavelet compression", "PXR24 - lossy 24-bit float compression",
        "B44 - lossy 4x4 pixel compression, fixed rate", "B44A - lossy 4x4 pixel compression",
        "DWAA - lossy DCT based, blocks of 32 scanlines", "DWAB - lossy DCT based, blocks of 256 scanlines"})
    compressions.Add(text);
  inputModes.Add(kSingleInputFile);
  inputModes.Add(kMultipleInputFiles);

  const long readOnly = wxCB_READONLY | wxCB_DROPDOWN;
  auto label = [this](const char *text) { return new wxStaticText(panel, wxID_ANY, text); };
  const int right = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;

  auto *options = new wxFlexGridSizer(2, 10, 25);
  pixelType = new wxComboBox(panel, kPixelTypeId, "32 - bit", wxDefaultPosition, wxDefaultSize, pixelTypes, readOnly);
  s.half = 0;
  options->Add(labelFor(label("&Pixel type:"), pixelType), 0, right);
  options->Add(pixelType);

  compression =
      new wxComboBox(panel, kCompressionId, compressions[2], wxDefaultPosition, wxDefaultSize, compressions, readOnly);
  s.compression = 2;
  options->Add(labelFor(label("Compression &type:"), compression), 0, right);
  options->Add(compression);

  dwaCheck = new wxCheckBox(panel, kDwaCheckId, wxEmptyString);
  dwaLevel = new FloatValueCtrl(panel, kDwaLevelId, kDefaultDwaLevel, 0.0f, 1000000.0f, "%.1f", wxDefaultPosition,
                                wxDefaultSize, wxTE_PROCESS_ENTER);
  // As tall as the boxes above it: the toolkit measures a text field's height by a smaller font
  // than the desktop's, and at 20 pt the field showed half its digits.
  dwaLevel->SetMinSize(wxSize(-1, std::max(dwaLevel->GetBestSize().y, pixelType->GetBestSize().y)));
  auto *dwaRow = new wxBoxSizer(wxHORIZONTAL);
  dwaRow->Add(dwaCheck, 0, wxALIGN_CENTER_VERTICAL);
  dwaRow->Add(dwaLevel, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
  options->Add(labelFor(label("DW&A compression level:"), dwaCheck), 0, right);
  options->Add(dwaRow);

  // GTK draws a spin control wider than 90 pixels; it keeps its natural width.
  bufferSize = new wxSpinCtrl(panel, kBufferSizeId, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxSP_ARROW_KEYS, 1,
                              8000, s.bufferSizeMB);
  options->Add(labelFor(label("&Buffer size (in MB):"), bufferSize), 0, right);
  options->Add(bufferSize);

  dataWindow = new wxCheckBox(panel, kDataWindowId, wxEmptyString);
  s.dataWindow = 0;
  options->Add(labelFor(label("Data windo&w:"), dataWindow), 0, right);
  options->Add(dataWindow);

  channels =
      new wxComboBox(panel, kChannelsId, kAllChannels, wxDefaultPosition, wxSize(220, -1), 0, nullptr, wxCB_DROPDOWN);
  channels->Bind(wxEVT_TEXT, &MainWindow::onChannelText, this);
  options->Add(labelFor(label("Available channe&ls:"), channels), 0, right);
  options->Add(channels);

  separateFilesLabel = label("Channels in &separate files:");
  separateFiles = new wxCheckBox(panel, kSeparateFilesId, wxEmptyString);
  labelFor(separateFilesLabel, separateFiles);
  options->Add(separateFilesLabel, 0, right);
  options->Add(separateFiles);
  multiPartLabel = label("M&ultipart output:");
  multiPart = new wxCheckBox(panel, kMultiPartId, wxEmptyString);
  labelFor(multiPartLabel, multiPart);
  s.outputMode = 0;
  options->Add(multiPartLabel, 0, right);
  options->Add(multiPart);

  inputMode =
      new wxComboBox(panel, kInputModeId, kSingleInputFile, wxDefaultPosition, wxDefaultSize, inputModes, readOnly);
  options->Add(labelFor(label("Input file mod&e:"), inputMode), 0, right);
  options->Add(inputMode);

  auto *paths = new wxFlexGridSizer(2, 10, 25);
  paths->AddGrowableCol(1);
  const wxSize buttonSize(100, -1), fieldSize(215, -1);
  // Buttons are 100 pixels wide unless their label needs more.
  auto widen = [](wxButton *button) { button->SetMinSize(wxSize(std::max(100, button->GetBestSize().x), -1)); };
  inputFileButton = new wxButton(panel, kInputFileButtonId, "&Input file", wxDefaultPosition, buttonSize);
  inputFile = new wxTextCtrl(panel, kInputFileId, wxEmptyString, wxDefaultPosition, fieldSize);
  widen(inputFileButton);
  paths->Add(inputFileButton, 0, right);
  paths->Add(inputFile, 0, wxEXPAND);
  inputDirButton = new wxButton(panel, kInputDirButtonId, "Input &directory", wxDefaultPosition, buttonSize);
  inputDir = new wxTextCtrl(panel, kInputDirId, wxEmptyString, wxDefaultPosition, fieldSize, wxTE_PROCESS_ENTER);
  widen(inputDirButton);
  paths->Add(inputDirButton, 0, right);
  paths->Add(inputDir, 0, wxEXPAND);
  outputDirButton = new wxButton(panel, kOutputDirButtonId, "&Output directory", wxDefaultPosition, buttonSize);
  outputDir = new wxTextCtrl(panel, kOutputDirId, wxEmptyString, wxDefaultPosition, fieldSize);
  widen(outputDirButton);
  paths->Add(outputDirButton, 0, right);
  paths->Add(outputDir, 0, wxEXPAND);
  filenameLabel = label("Filena&me:");
  filename = new wxTextCtrl(panel, kFilenameId, "*.klimg", wxDefaultPosition, fieldSize, wxTE_PROCESS_ENTER);
  labelFor(filenameLabel, filename);
  for (wxTextCtrl *field : {inputDir, filename}) field->Bind(wxEVT_KILL_FOCUS, &MainWindow::onPathFieldFocusLost, this);
  paths->Add(filenameLabel, 0, right);
  paths->Add(filename, 0, wxEXPAND);
  subdirectoriesLabel = label("Subdi&rectories:");
  subdirectories = new wxCheckBox(panel, kSubdirectoriesId, wxEmptyString);
  labelFor(subdirectoriesLabel, subdirectories);
  paths->Add(subdirectoriesLabel, 0, right);
  paths->Add(subdirectories);
  for (wxWindow *w : std::initializer_list<wxWindow *>{inputDirButton, inputDir, outputDirButton, outputDir,
                                                       filenameLabel, filename, subdirectoriesLabel, subdirectories})
    w->Disable();

  auto *optionsBox = new wxStaticBoxSizer(wxVERTICAL, panel, "Options");
  optionsBox->Add(options, 1, wxEXPAND | wxALL, 5);
  auto *pathsBox = new wxStaticBoxSizer(wxVERTICAL, panel, "Paths");
  pathsBox->Add(paths, 0, wxEXPAND | wxALL, 5);
  // Info and Convert stay in view below the controls when those scroll (at a large font or a
  // screen scale of 2 Convert was below the window's edge, found only by scrolling).
  auto *buttonPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  auto *buttons = new wxFlexGridSizer(1, 2, 0, 20);
  buttons->Add(new wxButton(buttonPanel, kInfoId, "I&nfo"));
  buttons->Add(new wxButton(buttonPanel, kConvertId, "&Convert"));
  auto *buttonRow = new wxBoxSizer(wxHORIZONTAL);
  buttonRow->Add(buttons, 0, wxALL, 5);
  buttonPanel->SetSizer(buttonRow);

  auto *column = new wxBoxSizer(wxVERTICAL);
  column->Add(optionsBox, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
  column->Add(pathsBox, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP | wxBOTTOM, 10);
  panel->SetSizer(column);
  auto *frameSizer = new wxBoxSizer(wxVERTICAL);
  frameSizer->Add(panel, 1, wxEXPAND);
  frameSizer->Add(buttonPanel, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 10);
  SetSizer(frameSizer);
  // At a large font the row of the widest box (Compression type) ran past a small screen's
  // edge: the option labels take more lines rather than the box its arrow.
  std::vector<wxStaticText *> optionLabels;
  for (wxSizerItem *item : options->GetChildren())
    if (auto *text = dynamic_cast<wxStaticText *>(item->GetWindow())) optionLabels.push_back(text);
  // The room is what is left beside the scroll bar the controls get when they are taller than
  // the screen, and beside the window manager's borders, which the window learns only once shown.
  const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
  wrapLabelsToFit(this, optionLabels, roomOnWorkArea(workAreaOf(this)).x - bar - 8);
  // Where the rows at their usual spacing are a little taller than the screen (a 16 pt font on
  // a 1024 x 768 screen), they stand closer rather than the last of them scroll out of view.
  if (!showsContentsWhole(this, panel))
    for (wxFlexGridSizer *rows : {options, paths}) rows->SetVGap(4);
  fitWithinWorkArea(this, panel);

  resetChannelList();
}

void MainWindow::warn(const wxString &text) { dialogs.showMessage(this, text, kWindowTitle, wxOK | wxICON_WARNING); }

void MainWindow::updateDwaControls() {
  const int c = settings().compression;
  dwaCheck->Enable(c == 8 || c == 9);
  dwaLevel->Enable(dwaCheck->IsEnabled() && dwaCheck->GetValue());
}

void MainWindow::enableOutputBoxes(bool enable) {
  for (wxWindow *w : std::initializer_list<wxWindow *>{separateFilesLabel, separateFiles, multiPartLabel, multiPart})
    w->Enable(enable);
}

void MainWindow::resetChannelList() {
  listingChannels = true;
  channels->Clear();
  channels->Append(kAllChannels);
  channels->SetSelection(0);
  listingChannels = false;
  setOwnedChannelName(nullptr);
}

void MainWindow::restoreChannelSelection(const wxString &remembered) {
  const int at = remembered == kAllChannels ? wxNOT_FOUND : channels->FindString(remembered, true);
  // The output boxes follow what the list shows: a channel the new files lack falls back to
  // all channels, and with it the boxes come back.
  enableOutputBoxes(at == wxNOT_FOUND);
  if (at == wxNOT_FOUND) return;
  listingChannels = true;
  channels->SetSelection(at);
  listingChannels = false;
  setOwnedChannelName(remembered.utf8_str().data());
}

void MainWindow::addChannelsOfFile(const wxString &fileName) {
  KUtils::Table<KUtils::CharString> names(100);
  if (readChannelNames(fileNameBytes(fileName).c_str(), names) != 0) return;
  for (int i = 0; i < names.count(); ++i) {
    const wxString name = wxString::FromUTF8(names[i].ptr() ? names[i].ptr() : "");
    if (channels->FindString(name, true) == wxNOT_FOUND) channels->Append(name);
  }
}

void MainWindow::refreshChannelsFromFile() {
  const wxString remembered = channels->GetValue();
  resetChannelList();
  addChannelsOfFile(inputFile->GetValue());
  restoreChannelSelection(remembered);
}

// The list is made from the files of a scan on its own thread: nothing is read on the window's
// thread, and a scan that is no longer wanted is stopped.
void MainWindow::refreshChannelsFromDirectory() {
  directoryEdited = false;
  channelScan.reset();
  const wxString directory = inputDir->GetValue();
  const wxString pattern = filename->GetValue();
  if (directory.empty() || pattern.empty() || !wxDirExists(directory)) {
    resetChannelList();
    files.Clear();
    return;
  }
  DirectoryScan::Request request{fileNameBytes(directory), fileNameBytes(pattern), subdirectories->GetValue(), true};
  channelScan = std::make_unique<DirectoryScan>(this, kDirectoryScanId, std::move(request));
  SetStatusText("Looking for files in \"" + directory + "\"...");
}

void MainWindow::onDirectoryScanDone(wxThreadEvent &) {
  // Only the scan the list waits for counts; the event of one replaced since may come after.
  if (!channelScan || !channelScan->finished()) return;
  const std::unique_ptr<DirectoryScan> scan = std::move(channelScan);
  const wxString remembered = channels->GetValue();
  resetChannelList();
  files.Clear();
  for (const std::string &file : scan->files) files.Add(fromUtf8(file));
  for (const std::string &name : scan->channels) {
    const wxString text = fromUtf8(name);
    if (channels->FindString(text, true) == wxNOT_FOUND) channels->Append(text);
  }
  if (!files.empty()) restoreChannelSelection(remembered);
  SetStatusText(
      wxString::Format("%d files match in \"%s\".", static_cast<int>(files.size()), fromUtf8(scan->request().folder)));
}

void MainWindow::onPathFieldEnter(wxCommandEvent &) { refreshChannelsFromDirectory(); }

void MainWindow::onPathFieldFocusLost(wxFocusEvent &event) {
  event.Skip();
  if (directoryEdited) refreshChannelsFromDirectory();
}

int MainWindow::collectInputFiles() {
  files.Clear();
  const wxString directory = inputDir->GetValue();
  if (const wxString refusal = unusablePathMessage("input folder", directory, true); !refusal.empty()) {
    warn(refusal);
    return -1;
  }
  const wxString pattern = filename->GetValue();
  if (pattern.empty()) {
    warn("Filename is not specified!");
    return -2;
  }
  // The window waits, disabled, while the folder is searched: a click on Convert or Info made
  // meanwhile starts nothing once the search has ended.
  DialogPause pause(this);
  DirectoryScan scan(this, wxID_ANY,
                     {fileNameBytes(directory), fileNameBytes(pattern), subdirectories->GetValue(), false});
  // A quick search shows nothing; a long one shows what it has read, and Cancel stops it.
  const auto start = std::chrono::steady_clock::now();
  bool shown = false, cancelled = false;
  while (!scan.finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (scan.finished()) break;
    if (!shown && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
      dialogs.progressStart(this, "Looking for files...", 100);
      shown = true;
    }
    if (shown && !dialogs.progressPulse(wxString::Format("Looking for files in \"%s\": %ld folders read", directory,
                                                         scan.foldersRead()))) {
      cancelled = true;
      scan.stop();
    }
  }
  if (shown) dialogs.progressEnd();
  pause.resume();
  if (cancelled) return -4;
  for (const std::string &file : scan.files) files.Add(fromUtf8(file));
  if (files.empty()) return -3;
  return static_cast<int>(files.size());
}

wxString MainWindow::outputNameFor(const wxString &input) const {
  if (input.empty()) return wxString();
  wxString name = input.AfterLast('/');
  if (name.Contains(".")) name = name.BeforeLast('.');
  wxString directory = outputDir->GetValue();
  if (!directory.EndsWith("/")) directory += "/";
  return directory + name + ".exr";
}

bool MainWindow::pickDirectory(wxTextCtrl *field, const wxString &title) {
  const wxString start = field->GetValue();
  const bool existed = !start.empty() && wxDirExists(start);
  const wxString chosen = dialogs.pickDirectory(this, title, existed ? start : wxString());
  if (!chosen.empty()) field->SetValue(chosen);
  return existed;
}

InfoWindow *MainWindow::showableWindow(InfoWindow *&window, wxWindowID id, const wxString &title) {
  if (!window) window = new InfoWindow(this, id, title);
  window->clear();
  return window;
}

void MainWindow::closeChildWindow(wxWindowID id) {
  InfoWindow *&window = id == kInformationWindowId ? infoWindow : messageWindow;
  if (!window) return;
  window->Destroy();
  window = nullptr;
}

void MainWindow::onExit(wxCommandEvent &) {
  closeChildWindow(kInformationWindowId);
  closeChildWindow(kMessagesWindowId);
  Close();
}

MainWindow::~MainWindow() {
  // The path fields lose the keyboard focus while the toolkit destroys them, once this window's
  // own part is gone: their handler must not run then.
  for (wxTextCtrl *field : {inputDir, filename})
    field->Unbind(wxEVT_KILL_FOCUS, &MainWindow::onPathFieldFocusLost, this);
}

void MainWindow::onAbout(wxCommandEvent &) {
  dialogs.showMessage(this,
                      "Converter of .klimg files to .exr files, version 1.5.01\nBuild from: " __DATE__
                      "\n\nThis program is part of the Kelo native tools.\nIt writes its files with the OpenEXR "
                      "library, version " OPENEXR_VERSION_STRING ", (c) Contributors to the OpenEXR Project.",
                      "About KLImage to EXR converter", wxOK | wxICON_INFORMATION);
  Refresh();
}

void MainWindow::onInfo(wxCommandEvent &) {
  // The folder and pattern are checked now, when the user asks, and the
  // files listed are the ones they name now.
  if (!singleInputFile) {
    const int found = collectInputFiles();
    if (found == -1 || found == -2 || found == -4) return;
  }
  // The files are read on the run's worker (thousands of them, or one on a slow disk, take a
  // while): the progress dialog shows which, and Cancel ends the listing before the next file;
  // what was listed until then is shown.
  std::vector<ConversionRun::Job> jobs;
  if (singleInputFile)
    jobs.push_back({fileNameBytes(inputFile->GetValue()), std::string(), std::string()});
  else
    for (const wxString &name : files) jobs.push_back({fileNameBytes(name), std::string(), std::string()});
  const int n = static_cast<int>(jobs.size());
  const RunResult result = runConversions(std::move(jobs), ConversionRun::Work::List);
  InfoWindow *window = showableWindow(infoWindow, kInformationWindowId, "Information");
  wxString text = fromUtf8(result.messages);
  if (result.cancelled) text += wxString::Format("Listing cancelled: %d of %d files listed.\n", result.converted, n);
  window->appendText(text);
  window->showInFront();
}

void MainWindow::onConvert(wxCommandEvent &) {
  if (dwaCheck->IsEnabled() && dwaCheck->GetValue()) settings().dwaCompressionLevel = dwaLevel->getValue();
  if (singleInputFile)
    convertSingleFile();
  else
    convertDirectory();
}

MainWindow::RunResult MainWindow::runConversions(std::vector<ConversionRun::Job> jobs, ConversionRun::Work work) {
  const bool listing = work == ConversionRun::Work::List;
  const int n = static_cast<int>(jobs.size());
  std::vector<wxString> names;
  for (const ConversionRun::Job &job : jobs) names.push_back(fileNameText(job.input));
  // The window is disabled while the worker converts or lists, and the progress dialog is modal to
  // the application: no control changes the settings under it, and a click on Convert or Info made
  // while the run ends (the second click of a double click, or one in its last moment) is dropped
  // when the window is enabled again, not taken for a new run.
  DialogPause pause(this);
  dialogs.progressStart(this, listing ? "Reading files..." : "Conversion progress...", 100);
  ConversionRun run(std::move(jobs), work);
  ConversionRun::State seen;
  seen.file = -1;
  bool cancelled = false;
  for (;;) {
    const ConversionRun::State now = run.waitForChange(seen, 100);
    if (now.finished) break;
    if (!cancelled) {
      const int value = static_cast<int>(100.0 * (now.file + now.fraction) / n);
      const wxString text =
          wxString::Format(listing ? "File %d of %d. \nReading file:  %s" : "File %d of %d. \nConverting file:  %s",
                           now.file + 1, n, names[now.file]);
      if (!dialogs.progressUpdate(std::min(value, 100), text)) {
        cancelled = true;
        run.cancel();
      }
      run.shown(now.file);
    }
    seen = now;
  }
  run.join();
  dialogs.progressEnd();
  pause.resume();
  RunResult result;
  result.messages = run.messages();
  result.converted = run.converted();
  result.cancelled = run.cancelled();
  return result;
}

void MainWindow::convertSingleFile() {
  const wxString input = inputFile->GetValue();
  if (const wxString refusal = unusablePathMessage("input file", input, false); !refusal.empty()) {
    warn(refusal);
    return;
  }
  const wxString output = dialogs.saveFile(this, "Save File", "OpenEXR image file (*.exr)|*.exr");
  if (output.empty()) return;
  // A folder it may not write into is told as such, once, not as the file's failed open.
  const size_t slash = output.rfind('/');
  const wxString outputFolder = slash == wxString::npos ? wxString(".")
                                : slash == 0            ? wxString("/")
                                                        : output.Left(slash);
  if (const wxString refusal = unwritableFolderMessage("output folder", outputFolder); !refusal.empty()) {
    warn(refusal);
    return;
  }
  const RunResult result = runConversions({{fileNameBytes(input), fileNameBytes(output), std::string()}});
  if (result.converted == 1) {
    SetStatusText("File \"" + input.AfterLast('/') + "\" converted to \"" + output + "\".");
    dialogs.showMessage(this, "File \"" + input + "\" converted to \"" + output + "\".", kWindowTitle,
                        wxOK | wxICON_INFORMATION);
  } else {
    SetStatusText(wxString());
    warn(fromUtf8(result.messages));
  }
}

void MainWindow::convertDirectory() {
  InfoWindow *window = showableWindow(messageWindow, kMessagesWindowId, "Messages");
  const wxString directory = outputDir->GetValue();
  if (const wxString refusal = unwritableFolderMessage("output folder", directory); !refusal.empty()) {
    warn(refusal);
    return;
  }
  const int n = collectInputFiles();
  if (n == -3) warn("No files match " + filename->GetValue());
  if (n <= 0) return;

  // Files of different subdirectories can share a name and so an output:
  // the first one is converted, a later one would overwrite it unseen.
  std::vector<ConversionRun::Job> jobs;
  std::map<wxString, wxString> written;
  for (int i = 0; i < n; ++i) {
    const wxString &input = files[i];
    const wxString output = outputNameFor(input);
    ConversionRun::Job job{fileNameBytes(input), fileNameBytes(output), std::string()};
    auto earlier = written.find(output);
    if (earlier != written.end())
      job.refusal = "File \"" + job.input + "\" not converted: its output \"" + job.output + "\" was written from \"" +
                    fileNameBytes(earlier->second) + "\".";
    else
      written[output] = input;
    jobs.push_back(std::move(job));
  }
  const RunResult result = runConversions(std::move(jobs));
  // After a Cancel the messages of the files converted before it are
  // shown all the same: a failure must not go unseen because the run stopped.
  const wxString summary =
      result.cancelled ? wxString::Format("Conversion cancelled: %d of %d files converted.", result.converted, n)
                       : wxString::Format("Conversion finished: %d of %d files converted.", result.converted, n);
  window->appendText(fromUtf8(result.messages) + summary + "\n");
  window->showInFront();
  SetStatusText(summary);
}

void MainWindow::onPixelType(wxCommandEvent &event) { settings().half = event.GetSelection() == 0 ? 1 : 0; }

void MainWindow::onCompression(wxCommandEvent &event) {
  const int index = compressions.Index(event.GetString());
  if (index != wxNOT_FOUND) settings().compression = index;
  updateDwaControls();
}

void MainWindow::onDwaCheck(wxCommandEvent &) { updateDwaControls(); }

void MainWindow::onDwaLevelEnter(wxCommandEvent &) { dwaLevel->getValue(); }

void MainWindow::onInputMode(wxCommandEvent &event) {
  singleInputFile = event.GetString() != kMultipleInputFiles;
  channelScan.reset();
  resetChannelList();
  inputFileButton->Enable(singleInputFile);
  inputFile->Enable(singleInputFile);
  for (wxWindow *w : std::initializer_list<wxWindow *>{inputDirButton, inputDir, outputDirButton, outputDir,
                                                       filenameLabel, filename, subdirectoriesLabel, subdirectories})
    w->Enable(!singleInputFile);
  enableOutputBoxes(channels->GetValue() == kAllChannels);
  if (singleInputFile) {
    inputDir->SetValue(wxEmptyString);
    outputDir->SetValue(wxEmptyString);
    filename->ChangeValue("*.klimg");
    subdirectories->SetValue(false);
  } else {
    inputFile->SetValue(wxEmptyString);
  }
}

void MainWindow::onBufferSize(wxSpinEvent &) { settings().bufferSizeMB = bufferSize->GetValue(); }

void MainWindow::onBufferSizeText(wxCommandEvent &) { settings().bufferSizeMB = bufferSize->GetValue(); }

void MainWindow::onDataWindow(wxCommandEvent &) { settings().dataWindow = dataWindow->GetValue() ? 1 : 0; }

void MainWindow::onChannel(wxCommandEvent &event) { applyChannelChoice(event.GetString()); }

// The list can be typed in: a typed name is the user's choice as much as a picked one, so the
// conversion takes the channel the field shows (and a name no file holds is reported as such).
void MainWindow::onChannelText(wxCommandEvent &event) {
  if (!listingChannels) applyChannelChoice(event.GetString());
}

void MainWindow::applyChannelChoice(const wxString &text) {
  if (!text.empty() && text != kAllChannels) {
    setOwnedChannelName(text.utf8_str().data());
    separateFiles->SetValue(false);
    multiPart->SetValue(false);
    settings().outputMode = 0;
  } else if (text == kAllChannels) {
    setOwnedChannelName(nullptr);
  }
  enableOutputBoxes(text == kAllChannels);
}

// The two output boxes exclude each other: checking one unchecks the other.
void MainWindow::outputBoxClicked(wxCheckBox *clicked, int clickedMode, wxCheckBox *other, int otherMode) {
  if (clicked->GetValue()) {
    other->SetValue(false);
    settings().outputMode = clickedMode;
  } else {
    settings().outputMode = other->GetValue() ? otherMode : 0;
  }
}

void MainWindow::onSeparateFiles(wxCommandEvent &) { outputBoxClicked(separateFiles, 1, multiPart, 2); }

void MainWindow::onMultiPart(wxCommandEvent &) { outputBoxClicked(multiPart, 2, separateFiles, 1); }

void MainWindow::onInputFileButton(wxCommandEvent &) {
  const wxString start = inputFile->GetValue();
  const bool existed = !start.empty() && wxFileExists(start);
  const wxString chosen =
      dialogs.openFile(this, "Open File", existed ? start : wxString(), "Kelo image file (*.klimg)|*.klimg");
  if (!chosen.empty()) inputFile->SetValue(chosen);
  if (existed) refreshChannelsFromFile();
  // The keyboard focus goes to the button once its chooser has closed: pressed by its letter,
  // the button left the focus where it was, and Tab went on from a control far from the field
  // just filled.
  inputFileButton->SetFocus();
}

void MainWindow::onInputFileText(wxCommandEvent &) {
  const wxString name = inputFile->GetValue();
  if (!name.empty() && wxFileExists(name))
    refreshChannelsFromFile();
  else
    resetChannelList();
}

void MainWindow::onInputDirButton(wxCommandEvent &) {
  if (pickDirectory(inputDir, "Select input directory")) refreshChannelsFromDirectory();
  inputDirButton->SetFocus(); // as after the Input file chooser
}

// Typing scans nothing: the list follows the folder when the user presses Enter or leaves the
// field (a path typed from "/" would otherwise have every folder on the way scanned).
void MainWindow::onInputDirText(wxCommandEvent &) { directoryEdited = true; }

void MainWindow::onOutputDirButton(wxCommandEvent &) {
  pickDirectory(outputDir, "Select output directory");
  outputDirButton->SetFocus(); // as after the Input file chooser
}

void MainWindow::onFilenameText(wxCommandEvent &) {
  // Only the user's edits rescan; the flag is cleared so that a later change
  // made by the window itself is not taken for one.
  if (!filename->IsModified()) return;
  filename->DiscardEdits();
  directoryEdited = true;
}

void MainWindow::onSubdirectories(wxCommandEvent &) { refreshChannelsFromDirectory(); }

} // namespace Klimg2Exr
