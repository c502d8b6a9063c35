#pragma once

// The converter's window: every control writes its value into the shared
// ConverterSettings as soon as it changes; Info lists the chosen files and
// Convert converts them, one file or a directory of files, through the same
// listContents and convertFile that the console uses.

#include <wx/arrstr.h>
#include <wx/frame.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/klimg2exr/window/conversion_run.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxScrolledWindow;
class wxSpinCtrl;
class wxSpinEvent;
class wxStaticText;
class wxTextCtrl;

namespace Klimg2Exr {

class FloatValueCtrl;
class InfoWindow;
class WindowDialogs;

// Window ids of the controls.
enum MainWindowId {
  kConvertId = 6000,
  kInfoId = 6001,
  kPixelTypeId = 6002,
  kCompressionId = 6003,
  kDwaCheckId = 6004,
  kDwaLevelId = 6005,
  kInputModeId = 6006,
  kBufferSizeId = 6007,
  kDataWindowId = 6008,
  kChannelsId = 6009,
  kSeparateFilesId = 6010,
  kMultiPartId = 6011,
  kInputFileButtonId = 6012,
  kInputFileId = 6013,
  kOutputDirButtonId = 6014,
  kOutputDirId = 6015,
  kInputDirButtonId = 6016,
  kInputDirId = 6017,
  kFilenameId = 6018,
  kSubdirectoriesId = 6019,
  kDirectoryScanId = 6020,
};

class DirectoryScan;

class MainWindow : public wxFrame {
public:
  explicit MainWindow(WindowDialogs &dialogs);
  ~MainWindow() override;

  void updateDwaControls();
  void resetChannelList();
  void refreshChannelsFromFile();
  void refreshChannelsFromDirectory();
  void addChannelsOfFile(const wxString &fileName);
  // Fills files: the number of files found, -1 no valid input directory, -2 no filename
  // pattern, -3 no file matches, -4 the user cancelled the search. The first two are also
  // shown to the user. The search runs on a thread; when it takes a while, a progress
  // dialog with Cancel shows how many folders it has read.
  int collectInputFiles();
  // The output directory, "/", the input's file name without its last
  // extension, ".exr"; empty for an empty input.
  wxString outputNameFor(const wxString &input) const;
  // Asks for a directory for the field; true when the field named an
  // existing directory before.
  bool pickDirectory(wxTextCtrl *field, const wxString &title);
  void closeChildWindow(wxWindowID id);

  InfoWindow *informationWindow() const { return infoWindow; }
  InfoWindow *messagesWindow() const { return messageWindow; }
  const wxArrayString &fileList() const { return files; }
  // A scan of the input directory for the channel list is under way.
  bool scanningDirectory() const { return channelScan != nullptr; }
  bool singleFileMode() const { return singleInputFile; }

private:
  void buildControls();
  void warn(const wxString &text);
  InfoWindow *showableWindow(InfoWindow *&window, wxWindowID id, const wxString &title);
  void restoreChannelSelection(const wxString &remembered);
  void enableOutputBoxes(bool enable);
  void outputBoxClicked(wxCheckBox *clicked, int clickedMode, wxCheckBox *other, int otherMode);
  struct RunResult {
    std::string messages;
    int converted = 0;
    bool cancelled = false;
  };
  // Converts (or lists) the files on a worker while the progress dialog shows which one is
  // under way and how far it has come; Cancel stops the file under way.
  RunResult runConversions(std::vector<ConversionRun::Job> jobs,
                           ConversionRun::Work work = ConversionRun::Work::Convert);
  void convertSingleFile();
  void convertDirectory();

  void onExit(wxCommandEvent &event);
  void onAbout(wxCommandEvent &event);
  void onConvert(wxCommandEvent &event);
  void onInfo(wxCommandEvent &event);
  void onPixelType(wxCommandEvent &event);
  void onCompression(wxCommandEvent &event);
  void onDwaCheck(wxCommandEvent &event);
  void onDwaLevelEnter(wxCommandEvent &event);
  void onInputMode(wxCommandEvent &event);
  void onBufferSize(wxSpinEvent &event);
  void onBufferSizeText(wxCommandEvent &event);
  void onDataWindow(wxCommandEvent &event);
  void onChannel(wxCommandEvent &event);
  void onChannelText(wxCommandEvent &event);
  void applyChannelChoice(const wxString &text);
  void onSeparateFiles(wxCommandEvent &event);
  void onMultiPart(wxCommandEvent &event);
  void onInputFileButton(wxCommandEvent &event);
  void onInputFileText(wxCommandEvent &event);
  void onInputDirButton(wxCommandEvent &event);
  void onInputDirText(wxCommandEvent &event);
  void onOutputDirButton(wxCommandEvent &event);
  void onFilenameText(wxCommandEvent &event);
  void onSubdirectories(wxCommandEvent &event);
  void onPathFieldEnter(wxCommandEvent &event);
  void onPathFieldFocusLost(wxFocusEvent &event);
  void onDirectoryScanDone(wxThreadEvent &event);

  WindowDialogs &dialogs;
  wxScrolledWindow *panel = nullptr;
  InfoWindow *infoWindow = nullptr;
  InfoWindow *messageWindow = nullptr;
  wxArrayString files;
  bool singleInputFile = true;
  // Set while the window itself rebuilds the channel list, whose text changes are no choice.
  bool listingChannels = false;
  // The input directory or the Filename pattern was edited since the channel list was made from
  // them: the list is made again when the user presses Enter or leaves the field.
  bool directoryEdited = false;
  // The scan of the input directory whose channels the list is to show.
  std::unique_ptr<DirectoryScan> channelScan;
  wxArrayString pixelTypes, compressions, inputModes;

  wxComboBox *pixelType = nullptr;
  wxComboBox *compression = nullptr;
  wxCheckBox *dwaCheck = nullptr;
  FloatValueCtrl *dwaLevel = nullptr;
  wxSpinCtrl *bufferSize = nullptr;
  wxCheckBox *dataWindow = nullptr;
  wxComboBox *channels = nullptr;
  wxStaticText *separateFilesLabel = nullptr;
  wxCheckBox *separateFiles = nullptr;
  wxStaticText *multiPartLabel = nullptr;
  wxCheckBox *multiPart = nullptr;
  wxComboBox *inputMode = nullptr;
  wxButton *inputFileButton = nullptr;
  wxTextCtrl *inputFile = nullptr;
  wxButton *inputDirButton = nullptr;
  wxTextCtrl *inputDir = nullptr;
  wxButton *outputDirButton = nullptr;
  wxTextCtrl *outputDir = nullptr;
  wxStaticText *filenameLabel = nullptr;
  wxTextCtrl *filename = nullptr;
  wxStaticText *subdirectoriesLabel = nullptr;
  wxCheckBox *subdirectories = nullptr;

  wxDECLARE_EVENT_TABLE();
};

// The title of the main window and the caption of its message boxes.
extern const char *const kWindowTitle;

} // namespace Klimg2Exr
