// The converter's window on a virtual display: its controls and their
// initial states, the rules between them driven through the window's own
// events, the channel list from files and directories, Info and Convert in
// both modes against the console converter, with the dialogs answered here.

#include <gtest/gtest.h>
#include <set>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <csignal>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <vector>

#include "imagefiles/ri_format.h"
#include "tools/klimg2exr/contents_listing.h"
#include "tools/klimg2exr/convert_file.h"
#include "tools/klimg2exr/converter_settings.h"
#include "tools/klimg2exr/window/float_value_ctrl.h"
#include "tools/klimg2exr/window/info_window.h"
#include "tools/window_common/display_loss.h"
#include "tools/window_common/tests/chooser_focus.h"
#include "tools/window_common/tests/command_output.h"
#include "tools/window_common/tests/keyboard_reach.h"
#include "tools/window_common/tests/managed_frame.h"
#include "tools/lenscal/window/tests/x_keys.h"
#include "tools/klimg2exr/window/main_window.h"
#include "tools/klimg2exr/window/window_dialogs.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"

using namespace Klimg2Exr;

namespace {

// Answers the window's dialogs from a queue and records what was asked. The
// file pickers also build the toolkit's own dialog from the request (never
// shown): a filter it refuses fails its check, which fails the test.
class FakeDialogs : public WindowDialogs {
public:
  wxString openFile(wxWindow *parent, const wxString &title, const wxString &start, const wxString &filter) override {
    asked.push_back("open " + title + "|" + start + "|" + filter);
    wxFileDialog real(parent, title, wxEmptyString, start, filter, wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    return next();
  }
  wxString saveFile(wxWindow *parent, const wxString &title, const wxString &filter) override {
    asked.push_back("save " + title + "|" + filter);
    wxFileDialog real(parent, title, wxEmptyString, wxEmptyString, filter, wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    return next();
  }
  wxString pickDirectory(wxWindow *, const wxString &title, const wxString &start) override {
    asked.push_back("directory " + title + "|" + start);
    return next();
  }
  void showMessage(wxWindow *, const wxString &text, const wxString &caption, long style) override {
    messages.push_back(text);
    captions.push_back(caption);
    styles.push_back(style);
  }
  void progressStart(wxWindow *parent, const wxString &title, int maximum) override {
    asked.push_back(wxString::Format("progress %s|%d", title, maximum));
    if (toolkitProgress) toolkitDialogs().progressStart(parent, title, maximum);
  }
  bool progressUpdate(int value, const wxString &text) override {
    // The first update that names file cancelAtFile (counted from 1) answers Cancel.
    const bool firstOfItsFile = updateTexts.empty() || updateTexts.back() != text;
    updates.push_back(value);
    updateTexts.push_back(text);
    if (toolkitProgress) {
      if (onUpdate && firstOfItsFile) onUpdate(text);
      return toolkitDialogs().progressUpdate(value, text);
    }
    if (duringRun) std::exchange(duringRun, nullptr)();
    return !(firstOfItsFile && cancelAtFile > 0 && text.StartsWith(wxString::Format("File %d of ", cancelAtFile)));
  }
  // The texts of the updates without their repeats: one a file, in the order shown.
  std::vector<wxString> fileTexts() const {
    std::vector<wxString> out;
    for (const wxString &t : updateTexts)
      if (out.empty() || out.back() != t) out.push_back(t);
    return out;
  }
  void progressEnd() override {
    asked.push_back("progress end");
    if (toolkitProgress) toolkitDialogs().progressEnd();
  }

  wxString next() {
    if (answers.empty()) return wxString();
    wxString a = answers.front();
    answers.pop_front();
    return a;
  }

  std::deque<wxString> answers;
  std::vector<wxString> asked, messages, captions, updateTexts;
  // The toolkit's own progress dialog is shown as well, and answers the updates;
  // onUpdate is called with the first update's text of each file before it is passed on.
  bool toolkitProgress = false;
  std::function<void(const wxString &)> onUpdate;
  // Called once, at the next update of the dialogs answered here.
  std::function<void()> duringRun;
  std::vector<long> styles;
  std::vector<int> updates;
  int cancelAtFile = -1;
};

std::string makeTempDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/klimg2exr_window_XXXXXX";
  if (!mkdtemp(path.data())) return std::string();
  return path;
}

int run(const std::string &command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string shellQuoted(const std::string &path) { return "'" + path + "'"; }

std::string binary(const char *name) { return std::string(KELO_BIN_DIR) + "/" + name; }

// A render image from the project's writer.
void sample(const std::string &path, const char *options = "-size 24 16 -channels 4") {
  ASSERT_EQ(run(shellQuoted(binary("klimg_sample")) + " " + shellQuoted(path) + " " + options), 0) << path;
}

// A render image that holds only a channel list of the given names, with
// entries of entrySize bytes.
void channelFile(const std::string &path, const std::vector<std::string> &names, int entrySize = 80) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  RIFileHeader header{};
  header.magic = RIFormat::kMagic;
  header.version1 = RIFormat::kVersion1;
  header.version2 = RIFormat::kVersion2;
  std::fwrite(&header, sizeof header, 1, f);
  TAGHEADER tag{};
  tag.type = RIFormat::TAG_RESOLUTION;
  tag.size = 40;
  tag.p0 = 4;
  tag.p1 = 4;
  std::fwrite(&tag, sizeof tag, 1, f);
  tag = TAGHEADER{};
  tag.type = RIFormat::TAG_CHANNEL_LIST;
  tag.size = 40 + static_cast<uint32_t>(names.size() * entrySize);
  tag.p0 = static_cast<uint32_t>(names.size());
  tag.p1 = static_cast<uint32_t>(entrySize);
  std::fwrite(&tag, sizeof tag, 1, f);
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<char> entry(entrySize, 0);
    RIChannelEntry e{};
    e.index = static_cast<uint32_t>(i);
    e.type = 2;
    e.aliasId = 1000;
    std::memcpy(e.name, names[i].c_str(), std::min(names[i].size(), sizeof e.name));
    std::memcpy(entry.data(), &e, std::min<size_t>(sizeof e, entry.size()));
    std::fwrite(entry.data(), 1, entry.size(), f);
  }
  std::fclose(f);
}

// Pairs of EXR files that OpenImageIO reads as the same (one interpreter for all).
bool sameExr(const std::vector<std::pair<std::string, std::string>> &pairs) {
  std::string command = std::string(KELO_PYTHON) + " " +
                        shellQuoted(std::string(KELO_SOURCE_DIR) + "/tools/klimg2exr/window/tests/exr_same_pixels.py");
  for (const auto &p : pairs) command += " " + shellQuoted(p.first) + " " + shellQuoted(p.second);
  return std::system(command.c_str()) == 0;
}

template <class T> T *control(wxWindow *window, int id) {
  T *c = wxDynamicCast(window->FindWindow(id), T);
  EXPECT_TRUE(c) << id;
  return c;
}

void send(wxWindow *source, wxEventType type, const wxString &text = wxString(), int value = 0) {
  wxCommandEvent event(type, source->GetId());
  event.SetEventObject(source);
  event.SetString(text);
  event.SetInt(value);
  source->HandleWindowEvent(event);
}

// What the user does with the window's controls: each changes the control,
// then delivers the event that the toolkit delivers for it.
void choose(wxComboBox *box, const wxString &text) {
  const int at = box->FindString(text, true);
  ASSERT_NE(at, wxNOT_FOUND) << text;
  box->SetSelection(at);
  send(box, wxEVT_COMBOBOX, text, at);
}
void click(wxCheckBox *box, bool value) {
  box->SetValue(value);
  send(box, wxEVT_CHECKBOX, wxString(), value ? 1 : 0);
}
void press(wxWindow *window, int id) { send(window->FindWindow(id), wxEVT_BUTTON); }
void type(wxTextCtrl *field, const wxString &text) {
  field->ChangeValue(text);
  field->MarkDirty();
  send(field, wxEVT_TEXT, text);
}

// Until the window has shown what the scan of its input directory found.
void settle(MainWindow *window) {
  while (window->scanningDirectory()) {
    wxTheApp->Yield(true);
    usleep(1000);
  }
}
// Enter in a path field, as the user presses it, and what it starts.
void enter(MainWindow *window, wxTextCtrl *field) {
  send(field, wxEVT_TEXT_ENTER, field->GetValue());
  settle(window);
}
void leave(MainWindow *window, wxTextCtrl *field) {
  wxFocusEvent event(wxEVT_KILL_FOCUS, field->GetId());
  event.SetEventObject(field);
  field->HandleWindowEvent(event);
  settle(window);
}

wxArrayString entries(wxComboBox *box) { return box->GetStrings(); }

std::string joined(const wxArrayString &list) {
  std::string out;
  for (const wxString &s : list) out += (out.empty() ? "" : ",") + s.ToStdString();
  return out;
}

class Window : public testing::Test {
protected:
  void SetUp() override {
    std::setlocale(LC_NUMERIC, "C"); // as the program sets it after the toolkit started
    resetSettings();
    settings().verbose = 0;
    dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    window = new MainWindow(dialogs);
    window->Show();
  }
  void TearDown() override {
    delete window;
    wxTheApp->ProcessIdle();
    resetSettings();
    run("rm -rf " + shellQuoted(dir));
  }

  wxComboBox *combo(int id) { return control<wxComboBox>(window, id); }
  wxCheckBox *check(int id) { return control<wxCheckBox>(window, id); }
  wxTextCtrl *field(int id) { return control<wxTextCtrl>(window, id); }
  bool enabled(int id) { return window->FindWindow(id)->IsEnabled(); }
  void multipleFiles() { choose(combo(kInputModeId), "Multiple input files"); }

  FakeDialogs dialogs;
  MainWindow *window = nullptr;
  std::string dir;
};

TEST_F(Window, StartsWithItsControlsSettingsAndSingleFileMode) {
  settings().compression = 3; // the console's default is not the window's
  delete window;
  window = new MainWindow(dialogs);
  window->Show();
  EXPECT_EQ(window->GetTitle(), "KLImage to EXR converter");
  EXPECT_FALSE(window->HasFlag(wxRESIZE_BORDER));
  EXPECT_FALSE(window->HasFlag(wxMAXIMIZE_BOX));
  EXPECT_EQ(settings().compression, 2);
  EXPECT_EQ(settings().half, 0);
  EXPECT_EQ(settings().bufferSizeMB, 500);
  EXPECT_EQ(settings().outputMode, 0);
  EXPECT_EQ(settings().channelName, nullptr);
  EXPECT_EQ(combo(kPixelTypeId)->GetValue(), "32 - bit");
  EXPECT_EQ(joined(entries(combo(kPixelTypeId))), "16 - bit,32 - bit");
  EXPECT_EQ(combo(kCompressionId)->GetValue(), "ZIPS - one scanline at a time");
  EXPECT_EQ(combo(kCompressionId)->GetCount(), 10u);
  EXPECT_EQ(combo(kInputModeId)->GetValue(), "Single input file");
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  EXPECT_EQ(control<wxSpinCtrl>(window, kBufferSizeId)->GetValue(), 500);
  EXPECT_EQ(control<wxSpinCtrl>(window, kBufferSizeId)->GetMax(), 8000);
  EXPECT_EQ(field(kDwaLevelId)->GetValue(), "45.0");
  EXPECT_EQ(field(kFilenameId)->GetValue(), "*.klimg");
  EXPECT_TRUE(window->singleFileMode());
  for (int id : {kInputFileButtonId, kInputFileId, kSeparateFilesId, kMultiPartId, kInfoId, kConvertId})
    EXPECT_TRUE(enabled(id)) << id;
  for (int id : {kDwaCheckId, kDwaLevelId, kInputDirButtonId, kInputDirId, kOutputDirButtonId, kOutputDirId,
                 kFilenameId, kSubdirectoriesId})
    EXPECT_FALSE(enabled(id)) << id;
  for (int id : {kSeparateFilesId, kMultiPartId, kDataWindowId, kDwaCheckId}) EXPECT_FALSE(check(id)->GetValue());
  EXPECT_EQ(control<wxButton>(window, kInfoId)->GetLabelText(), "Info");
  EXPECT_EQ(control<wxButton>(window, kConvertId)->GetLabelText(), "Convert");
  // Every button has a mnemonic, and so has each option's label, each letter used once in the
  // window with the menu bar's (File, Help): Alt and a letter press a button, or move the
  // keyboard focus to the option beside the label, without a mouse.
  for (int id : {kInputFileButtonId, kInputDirButtonId, kOutputDirButtonId, kInfoId, kConvertId})
    EXPECT_NE(window_keys::mnemonicOf(control<wxButton>(window, id)->GetLabel()), 0) << id;
  EXPECT_EQ(window_keys::mnemonicClashes(window), "");
  // Each label moves the focus to its own option (the toolkit alone would take the control made
  // after the label: the next row's); the path rows' labels are on in the folder mode.
  multipleFiles();
  choose(combo(kCompressionId), "DWAA - lossy DCT based, blocks of 32 scanlines");
  // After the idle time in which the toolkit lays out the focus chain (and ties each label to
  // the control made after it, as it did on every start).
  for (int i = 0; i < 3; ++i) wxTheApp->ProcessIdle();
  int labelled = 0, focused = 0;
  wxWindow *panel = nullptr;
  for (wxWindow *child : window->GetChildren())
    if (dynamic_cast<wxScrolledWindow *>(child)) panel = child;
  ASSERT_TRUE(panel);
  for (wxWindow *child : panel->GetChildren()) {
    auto *label = dynamic_cast<wxStaticText *>(child);
    if (!label || !window_keys::mnemonicOf(label->GetLabel())) continue;
    ++labelled;
    wxWindow *next = nullptr;
    wxSizerItem *item = nullptr;
    // The option is the item after the label in the sizer that holds it.
    if (wxSizer *sizer = label->GetContainingSizer()) {
      wxSizerItemList &items = sizer->GetChildren();
      for (auto it = items.begin(); it != items.end(); ++it)
        if ((*it)->GetWindow() == label && std::next(it) != items.end()) item = *std::next(it);
    }
    if (item) next = item->GetWindow() ? item->GetWindow() : item->GetSizer()->GetItem(size_t(0))->GetWindow();
    ASSERT_TRUE(next) << label->GetLabel();
    if (!next->IsEnabled()) continue;
    EXPECT_TRUE(window_keys::mnemonicFocuses(label, next)) << label->GetLabel();
    ++focused;
  }
  EXPECT_EQ(labelled, 11);
  EXPECT_GE(focused, 9);
  choose(combo(kCompressionId), "ZIPS - one scanline at a time");
  choose(combo(kInputModeId), "Single input file");
  wxMenuBar *bar = window->GetMenuBar();
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->GetMenuLabelText(0), "File");
  EXPECT_EQ(bar->GetMenuLabelText(1), "Help");
  EXPECT_EQ(bar->FindItem(wxID_EXIT)->GetHelp(), "Exit the KLImage to EXR converter");
  EXPECT_EQ(bar->FindItem(wxID_ABOUT)->GetHelp(), "Show about message");
  ASSERT_TRUE(window->GetStatusBar());

  // A picture of the window for a person to look at.
  for (int i = 0; i < 20; ++i) {
    wxTheApp->Yield(true);
    usleep(20000);
  }
  const std::string artefacts = std::string(KELO_BUILD_DIR) + "/test-artefacts";
  mkdir(artefacts.c_str(), 0755);
  mkdir((artefacts + "/klimg2exr").c_str(), 0755);
  const std::string shot = artefacts + "/klimg2exr/main_window.png";
  EXPECT_EQ(run("import -window root " + shellQuoted(shot)), 0);
  struct stat st;
  EXPECT_EQ(stat(shot.c_str(), &st), 0);
}

TEST_F(Window, SimpleControlsWriteTheirSettings) {
  choose(combo(kPixelTypeId), "16 - bit");
  EXPECT_EQ(settings().half, 1);
  choose(combo(kPixelTypeId), "32 - bit");
  EXPECT_EQ(settings().half, 0);
  choose(combo(kCompressionId), "B44A - lossy 4x4 pixel compression");
  EXPECT_EQ(settings().compression, 7);
  click(check(kDataWindowId), true);
  EXPECT_EQ(settings().dataWindow, 1);
  click(check(kDataWindowId), false);
  EXPECT_EQ(settings().dataWindow, 0);
  auto *spin = control<wxSpinCtrl>(window, kBufferSizeId);
  spin->SetValue(7);
  wxSpinEvent event(wxEVT_SPINCTRL, kBufferSizeId);
  event.SetEventObject(spin);
  spin->HandleWindowEvent(event);
  EXPECT_EQ(settings().bufferSizeMB, 7);
}

TEST_F(Window, DwaControlsFollowTheCompressionAndTheirCheckBox) {
  choose(combo(kCompressionId), "DWAA - lossy DCT based, blocks of 32 scanlines");
  EXPECT_EQ(settings().compression, 8);
  EXPECT_TRUE(enabled(kDwaCheckId));
  EXPECT_FALSE(enabled(kDwaLevelId));
  click(check(kDwaCheckId), true);
  EXPECT_TRUE(enabled(kDwaLevelId));
  // Convert takes the level (single-file mode without a file: only the warning follows).
  field(kDwaLevelId)->ChangeValue("12.5");
  press(window, kConvertId);
  EXPECT_FLOAT_EQ(settings().dwaCompressionLevel, 12.5f);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "No input file is given.");
  EXPECT_EQ(dialogs.captions[0], "KLImage to EXR converter");
  EXPECT_EQ(dialogs.styles[0], wxOK | wxICON_WARNING);

  choose(combo(kCompressionId), "PIZ - piz-based wavelet compression");
  EXPECT_FALSE(enabled(kDwaCheckId));
  EXPECT_FALSE(enabled(kDwaLevelId));
  field(kDwaLevelId)->ChangeValue("99");
  press(window, kConvertId);
  EXPECT_FLOAT_EQ(settings().dwaCompressionLevel, 12.5f);
  choose(combo(kCompressionId), "DWAB - lossy DCT based, blocks of 256 scanlines");
  EXPECT_TRUE(enabled(kDwaLevelId)); // still checked
  click(check(kDwaCheckId), false);
  EXPECT_FALSE(enabled(kDwaLevelId));
}

// A refused input names the path and the system's reason, in words.
TEST_F(Window, RefusedPathsAreNamedWithTheirReason) {
  const std::string missing = dir + "/render.klimgg";
  field(kInputFileId)->SetValue(wxString::FromUTF8(missing.c_str()));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "The input file \"" + missing + "\" cannot be used: " + std::strerror(ENOENT) + ".");
  field(kInputFileId)->SetValue(wxString::FromUTF8(dir.c_str()));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1], "The input file \"" + dir + "\" cannot be used: it is a folder, not a file.");
}

// An output folder it may not write into is refused once, naming the folder and the reason in
// words, before any file is converted (each file failed on it with a message of its own, and the
// run went through them all).
// (/proc/self takes no new file from root either, so the case holds for the tests' user too.)
TEST_F(Window, AnOutputFolderItMayNotWriteIntoIsRefusedOnce) {
  const std::string closed = "/proc/self";
  ASSERT_NE(access(closed.c_str(), W_OK | X_OK), 0);
  const wxString reason = wxString::FromUTF8(std::strerror(errno));
  const std::string in = dir + "/in";
  mkdir(in.c_str(), 0755);
  sample(in + "/a.klimg", "-size 20 10 -channels 3");
  sample(in + "/b.klimg", "-size 12 12 -channels 3");
  multipleFiles();
  field(kInputDirId)->SetValue(in);
  field(kOutputDirId)->SetValue(closed);
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "The output folder \"" + closed + "\" cannot be used: " + reason + ".");
  EXPECT_TRUE(dialogs.fileTexts().empty());
  // One file saved into such a folder: the same words, and nothing converted.
  choose(combo(kInputModeId), "Single input file");
  field(kInputFileId)->SetValue(in + "/a.klimg");
  dialogs.answers.push_back(wxString::FromUTF8(closed + "/a.exr"));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1], "The output folder \"" + closed + "\" cannot be used: " + reason + ".");
  EXPECT_TRUE(dialogs.fileTexts().empty());
}

// The toolkit's message box wraps only at blanks: a long name gets break opportunities (zero-width
// spaces, which show nothing) after every '/' and at least every 40 characters, and reads the same.
TEST(MessageText, LongNamesCanWrap) {
  const wxString name = "/tmp/" + wxString('n', 252) + ".exr";
  const wxString text = "Could not write \"" + name + "\": File name too long; nothing converted";
  const wxString shown = wrappableText(text);
  size_t run = 0, longest = 0;
  for (const wxUniChar c : shown) {
    run = (c == ' ' || c == 0x200B) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 40u);
  wxString back = shown;
  back.Replace(wxString(wxUniChar(0x200B)), "");
  EXPECT_EQ(back, text);
  EXPECT_EQ(wrappableText("short words only"), "short words only");
}

TEST_F(Window, TheLevelFieldKeepsItsRange) {
  auto *level = control<FloatValueCtrl>(window, kDwaLevelId);
  struct Case {
    const char *text;
    float value;
    const char *shown;
  } cases[] = {{"12.5", 12.5f, "12.5"},    {"0", 0.0f, "0"},      {"1000000", 1000000.0f, "1000000"},
               {"2000000", 45.0f, "45.0"}, {"-1", 45.0f, "45.0"}, {"abc", 45.0f, "45.0"},
               {"", 45.0f, "45.0"},        {"7x", 45.0f, "45.0"}}; // a number is the whole text
  for (const Case &c : cases) {
    level->ChangeValue(c.text);
    EXPECT_FLOAT_EQ(level->getValue(), c.value) << c.text;
    EXPECT_EQ(level->GetValue(), c.shown) << c.text;
  }
  // Leaving the field validates it; Enter does too.
  level->ChangeValue("2000000");
  wxFocusEvent lost(wxEVT_KILL_FOCUS, kDwaLevelId);
  lost.SetEventObject(level);
  level->HandleWindowEvent(lost);
  EXPECT_EQ(level->GetValue(), "45.0");
  level->ChangeValue("abc");
  send(level, wxEVT_TEXT_ENTER);
  EXPECT_EQ(level->GetValue(), "45.0");
  // Unparsable text converted with DWA uses the default level.
  choose(combo(kCompressionId), "DWAA - lossy DCT based, blocks of 32 scanlines");
  click(check(kDwaCheckId), true);
  level->ChangeValue("abc");
  press(window, kConvertId);
  EXPECT_FLOAT_EQ(settings().dwaCompressionLevel, 45.0f);
}

TEST_F(Window, OutputModesExcludeEachOther) {
  click(check(kSeparateFilesId), true);
  EXPECT_EQ(settings().outputMode, 1);
  click(check(kMultiPartId), true);
  EXPECT_EQ(settings().outputMode, 2);
  EXPECT_FALSE(check(kSeparateFilesId)->GetValue());
  click(check(kMultiPartId), false);
  EXPECT_EQ(settings().outputMode, 0);
  click(check(kMultiPartId), true);
  click(check(kSeparateFilesId), true);
  EXPECT_EQ(settings().outputMode, 1);
  EXPECT_FALSE(check(kMultiPartId)->GetValue());
  click(check(kSeparateFilesId), false);
  EXPECT_EQ(settings().outputMode, 0);
}

TEST_F(Window, ChoosingAChannelUnchecksAndDisablesTheOutputBoxes) {
  const std::string file = dir + "/a.klimg";
  channelFile(file, {"RGB color", "Diffuse"});
  field(kInputFileId)->SetValue(file);
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels,RGB color,Diffuse");
  click(check(kMultiPartId), true);
  choose(combo(kChannelsId), "Diffuse");
  ASSERT_TRUE(settings().channelName);
  EXPECT_STREQ(settings().channelName, "Diffuse");
  EXPECT_EQ(settings().outputMode, 0);
  EXPECT_FALSE(check(kMultiPartId)->GetValue());
  EXPECT_FALSE(check(kSeparateFilesId)->GetValue());
  for (int id : {kSeparateFilesId, kMultiPartId}) EXPECT_FALSE(enabled(id));
  // The field can be typed in: what it shows is what is converted. A typed name counted for
  // nothing, so a name typed there converted every channel and said it succeeded.
  combo(kChannelsId)->SetValue("RGB color");
  EXPECT_STREQ(settings().channelName, "RGB color");
  combo(kChannelsId)->SetValue("All channels");
  EXPECT_EQ(settings().channelName, nullptr);
  for (int id : {kSeparateFilesId, kMultiPartId}) EXPECT_TRUE(enabled(id));
  combo(kChannelsId)->SetValue("Diffuse");
  for (int id : {kSeparateFilesId, kMultiPartId}) EXPECT_FALSE(enabled(id));
  choose(combo(kChannelsId), "All channels");
  EXPECT_EQ(settings().channelName, nullptr);
  for (int id : {kSeparateFilesId, kMultiPartId}) {
    EXPECT_TRUE(enabled(id));
    EXPECT_FALSE(check(id)->GetValue());
  }
}

TEST_F(Window, InputModeSwitchesTheControls) {
  field(kInputFileId)->SetValue(dir + "/x.klimg");
  multipleFiles();
  EXPECT_FALSE(window->singleFileMode());
  EXPECT_EQ(field(kInputFileId)->GetValue(), "");
  for (int id : {kInputDirButtonId, kInputDirId, kOutputDirButtonId, kOutputDirId, kFilenameId, kSubdirectoriesId})
    EXPECT_TRUE(enabled(id)) << id;
  for (int id : {kInputFileButtonId, kInputFileId}) EXPECT_FALSE(enabled(id)) << id;
  field(kOutputDirId)->SetValue(dir);
  field(kFilenameId)->ChangeValue("frame");
  check(kSubdirectoriesId)->SetValue(true);
  choose(combo(kInputModeId), "Single input file");
  EXPECT_TRUE(window->singleFileMode());
  EXPECT_EQ(field(kOutputDirId)->GetValue(), "");
  EXPECT_EQ(field(kInputDirId)->GetValue(), "");
  EXPECT_EQ(field(kFilenameId)->GetValue(), "*.klimg");
  EXPECT_FALSE(check(kSubdirectoriesId)->GetValue());
  EXPECT_TRUE(enabled(kInputFileId));
  EXPECT_FALSE(enabled(kInputDirId));
}

TEST_F(Window, ChannelListFromAFile) {
  const std::string a = dir + "/a.klimg", odd = dir + "/odd.klimg";
  channelFile(a, {"RGB color", "Diffuse", "Diffuse", "ZDepth"});
  channelFile(odd, {"Wrong"}, 96);
  field(kInputFileId)->SetValue(a);
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels,RGB color,Diffuse,ZDepth");
  choose(combo(kChannelsId), "ZDepth");
  // The same file again keeps the choice; a file without it falls back to all channels.
  field(kInputFileId)->SetValue(a);
  EXPECT_EQ(combo(kChannelsId)->GetValue(), "ZDepth");
  EXPECT_STREQ(settings().channelName, "ZDepth");
  field(kInputFileId)->SetValue(odd);
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  EXPECT_EQ(settings().channelName, nullptr);
  // ... and with all channels the output boxes come back (they stayed disabled).
  for (int id : {kSeparateFilesId, kMultiPartId}) EXPECT_TRUE(enabled(id));
  field(kInputFileId)->SetValue(dir + "/missing.klimg");
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  // The picker starts from an existing file and rebuilds the list from the chosen one.
  field(kInputFileId)->SetValue(a);
  dialogs.answers.push_back(wxString::FromUTF8(odd));
  press(window, kInputFileButtonId);
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0], "open Open File|" + wxString::FromUTF8(a) + "|Kelo image file (*.klimg)|*.klimg");
  EXPECT_EQ(field(kInputFileId)->GetValue(), wxString::FromUTF8(odd));
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  // A missing file starts the picker from nothing; Cancel leaves the field.
  field(kInputFileId)->SetValue(dir + "/missing.klimg");
  press(window, kInputFileButtonId);
  EXPECT_EQ(dialogs.asked[1], "open Open File||Kelo image file (*.klimg)|*.klimg");
  EXPECT_EQ(field(kInputFileId)->GetValue(), wxString::FromUTF8(dir + "/missing.klimg"));
}

TEST_F(Window, ChannelListFromADirectory) {
  mkdir((dir + "/sub").c_str(), 0755);
  channelFile(dir + "/a.klimg", {"RGB color", "Diffuse"});
  channelFile(dir + "/frame.klimg", {"Frame only"});
  channelFile(dir + "/sub/b.klimg", {"Diffuse", "Sub only"});
  channelFile(dir + "/odd.klimg", {"Never"}, 96);
  multipleFiles();
  // Typing the folder scans nothing; Enter does.
  type(field(kInputDirId), dir);
  EXPECT_FALSE(window->scanningDirectory());
  EXPECT_EQ(window->fileList().size(), 0u);
  enter(window, field(kInputDirId));
  EXPECT_EQ(window->fileList().size(), 3u);
  wxArrayString list = entries(combo(kChannelsId));
  EXPECT_EQ(list.size(), 4u);
  for (const char *name : {"All channels", "RGB color", "Diffuse", "Frame only"})
    EXPECT_NE(list.Index(name), wxNOT_FOUND) << name;
  click(check(kSubdirectoriesId), true);
  settle(window);
  EXPECT_EQ(window->fileList().size(), 4u);
  list = entries(combo(kChannelsId));
  EXPECT_EQ(list.size(), 5u);
  EXPECT_NE(list.Index("Sub only"), wxNOT_FOUND);
  EXPECT_EQ(list.Index("Never"), wxNOT_FOUND);
  // A pattern without a dot is searched with the extension, once the user leaves the field.
  type(field(kFilenameId), "frame");
  EXPECT_EQ(entries(combo(kChannelsId)).size(), 5u);
  leave(window, field(kFilenameId));
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels,Frame only");
  // The program's own change to the pattern scans nothing, nor does leaving the field after it.
  field(kFilenameId)->SetValue("*.klimg");
  leave(window, field(kFilenameId));
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels,Frame only");
  EXPECT_TRUE(dialogs.messages.empty());
  // Typing and clicking only refresh the list; the pattern and the folder are
  // checked when the user asks for Info or Convert, not at every keystroke.
  type(field(kFilenameId), "");
  enter(window, field(kFilenameId));
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  EXPECT_TRUE(dialogs.messages.empty());
  press(window, kInfoId);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "Filename is not specified!");
  EXPECT_FALSE(window->informationWindow());
  type(field(kFilenameId), "*.klimg");
  type(field(kInputDirId), dir + "/none");
  enter(window, field(kInputDirId));
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
  click(check(kSubdirectoriesId), false);
  type(field(kFilenameId), "*.kl");
  type(field(kFilenameId), "*.klimg");
  EXPECT_EQ(dialogs.messages.size(), 1u);
  press(window, kInfoId);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[1], "The input folder \"" + dir + "/none\" cannot be used: No such file or directory.");
  // The directory picker.
  dialogs.answers.push_back(wxString::FromUTF8(dir));
  press(window, kInputDirButtonId);
  EXPECT_EQ(dialogs.asked.back(), "directory Select input directory|");
  EXPECT_EQ(field(kInputDirId)->GetValue(), wxString::FromUTF8(dir));
  dialogs.answers.push_back(wxString::FromUTF8(dir + "/sub"));
  press(window, kOutputDirButtonId);
  EXPECT_EQ(dialogs.asked.back(), "directory Select output directory|");
  EXPECT_EQ(field(kOutputDirId)->GetValue(), wxString::FromUTF8(dir + "/sub"));
}

// A folder of links that lead back up (as /proc's and a link to "/" do) with Subdirectories on:
// typing its path scans nothing, Enter scans it off the window's thread without following the
// links, and a scan of the whole file system is stopped by the next change of mode.
TEST_F(Window, TheDirectoryIsScannedOnEnterOffTheWindowThreadWithoutFollowingLinks) {
  mkdir((dir + "/in").c_str(), 0755);
  channelFile(dir + "/in/a.klimg", {"Beauty"});
  symlink("/", (dir + "/in/root").c_str());
  symlink(dir.c_str(), (dir + "/in/up").c_str());
  multipleFiles();
  click(check(kSubdirectoriesId), true);
  settle(window);
  for (const char *typed : {"/", "/t", "/tm", "/tmp"}) {
    type(field(kInputDirId), typed);
    EXPECT_FALSE(window->scanningDirectory()) << typed;
  }
  type(field(kInputDirId), dir + "/in");
  enter(window, field(kInputDirId));
  ASSERT_EQ(window->fileList().size(), 1u);
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels,Beauty");
  // The whole file system: the window answers while its thread walks, and a change of mode ends it.
  type(field(kInputDirId), "/");
  send(field(kInputDirId), wxEVT_TEXT_ENTER, "/");
  EXPECT_TRUE(window->scanningDirectory());
  wxTheApp->Yield(true);
  choose(combo(kInputModeId), "Single input file");
  EXPECT_FALSE(window->scanningDirectory());
  EXPECT_EQ(joined(entries(combo(kChannelsId))), "All channels");
}

TEST_F(Window, OutputNamesGoIntoTheOutputDirectory) {
  multipleFiles();
  struct Case {
    const char *outputDir, *input, *output;
  } cases[] = {{"/out", "/in/shot.0001.klimg", "/out/shot.0001.exr"},
               {"/out/", "/in/shot.0001.klimg", "/out/shot.0001.exr"},
               {"/out", "/in.d/plain", "/out/plain.exr"},
               {"/out", "/in/sub/deep.klimg", "/out/deep.exr"},
               {"/out", "", ""}};
  for (const Case &c : cases) {
    field(kOutputDirId)->SetValue(c.outputDir);
    EXPECT_EQ(window->outputNameFor(c.input), c.output) << c.input;
  }
}

// A file name is bytes that need not be UTF-8 text: the window shows each such byte as a
// character of its own and gives back the very same bytes; UTF-8 names are the toolkit's text.
TEST(FileNames, NamesThatAreNotUtf8AreShownAndGivenBackAsTheirBytes) {
  const std::string names[] = {"plain.klimg", "r\xc3\xa9nder.klimg",      "r\xe9nder.klimg", "\xff\xfe",
                               "a\xc3(b",     std::string("nul\0byte", 8)};
  for (const std::string &name : names) {
    const wxString text = fileNameText(name);
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(fileNameBytes(text), name) << name;
  }
  EXPECT_EQ(fileNameText("r\xc3\xa9nder.klimg"), wxString::FromUTF8("r\xc3\xa9nder.klimg"));
  EXPECT_EQ(fileNameBytes(wxString::FromUTF8("r\xc3\xa9nder.klimg")), "r\xc3\xa9nder.klimg");
}

// Such a name, as a chooser hands it to the window, is read, listed and converted under its own
// bytes; its listing is shown, not dropped for holding text that is not UTF-8.
TEST_F(Window, AFileWhoseNameIsNotUtf8IsListedAndConverted) {
  const std::string name = dir + "/r\xe9nder.klimg";
  sample(name);
  std::string expected;
  listContents(name.c_str(), &expected);
  field(kInputFileId)->SetValue(fileNameText(name));
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  EXPECT_EQ(window->informationWindow()->getText(), fileNameText(expected));
  EXPECT_NE(expected.find("Resolution: 24 x 16"), std::string::npos);
  // Multiple files: the folder scan finds it, and the conversion writes its output beside.
  multipleFiles();
  field(kInputDirId)->SetValue(fileNameText(dir));
  field(kOutputDirId)->SetValue(fileNameText(dir));
  press(window, kConvertId);
  EXPECT_EQ(access((dir + "/r\xe9nder.exr").c_str(), F_OK), 0);
}

TEST_F(Window, InfoListsTheChosenFiles) {
  const std::string a = dir + "/a.klimg", b = dir + "/b.klimg";
  sample(a);
  sample(b, "-size 8 8 -channels 2");
  std::string expected;
  listContents(a.c_str(), &expected);
  field(kInputFileId)->SetValue(a);
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  EXPECT_EQ(window->informationWindow()->GetTitle(), "Information");
  EXPECT_EQ(window->informationWindow()->GetId(), kInformationWindowId);
  EXPECT_TRUE(window->informationWindow()->IsShown());
  EXPECT_EQ(window->informationWindow()->getText(), wxString::FromUTF8(expected));
  EXPECT_NE(expected.find("Resolution: 24 x 16"), std::string::npos);
  // Multiple files: the list of the last scan, one listing after the other.
  multipleFiles();
  field(kInputDirId)->SetValue(dir);
  InfoWindow *before = window->informationWindow();
  press(window, kInfoId);
  ASSERT_EQ(window->fileList().size(), 2u);
  std::string both;
  for (const wxString &name : window->fileList()) listContents(name.utf8_str().data(), &both);
  EXPECT_EQ(window->informationWindow(), before);
  EXPECT_EQ(window->informationWindow()->getText(), wxString::FromUTF8(both));
  EXPECT_NE(both.find("Resolution: 8 x 8"), std::string::npos);
}

// Info reads the files on the run's worker under the progress dialog, which names each file:
// the window answers while a listing of many files (or one on a slow disk) runs, and Cancel ends
// the listing before the next file, with what was listed until then shown and the end said.
TEST_F(Window, InfoReadsOnAWorkerThatCancelStops) {
  const std::string a = dir + "/a.klimg", b = dir + "/b.klimg", c = dir + "/c.klimg";
  for (const std::string &f : {a, b, c}) sample(f);
  multipleFiles();
  field(kInputDirId)->SetValue(dir);
  dialogs.cancelAtFile = 2;
  press(window, kInfoId);
  ASSERT_EQ(window->fileList().size(), 3u);
  EXPECT_NE(std::find(dialogs.asked.begin(), dialogs.asked.end(), "progress Reading files...|100"),
            dialogs.asked.end());
  const std::vector<wxString> shown = dialogs.fileTexts();
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0], "File 1 of 3. \nReading file:  " + window->fileList()[0]);
  std::string first;
  listContents(window->fileList()[0].utf8_str().data(), &first);
  ASSERT_TRUE(window->informationWindow());
  EXPECT_EQ(window->informationWindow()->getText(),
            wxString::FromUTF8(first) + "Listing cancelled: 1 of 3 files listed.\n");
}

TEST_F(Window, ConvertOneFileAsTheConsoleDoes) {
  const std::string input = dir + "/in.klimg", output = dir + "/window.exr", console = dir + "/console.exr";
  sample(input, "-size 40 30 -channels 6");
  choose(combo(kPixelTypeId), "16 - bit");
  click(check(kMultiPartId), true);
  field(kInputFileId)->SetValue(input);
  dialogs.answers.push_back(wxString::FromUTF8(output));
  press(window, kConvertId);
  // The file is converted on a worker under the progress dialog, which names it; the end says so.
  ASSERT_EQ(dialogs.asked.size(), 3u);
  EXPECT_EQ(dialogs.asked[0], "save Save File|OpenEXR image file (*.exr)|*.exr");
  EXPECT_EQ(dialogs.asked[1], "progress Conversion progress...|100");
  EXPECT_EQ(dialogs.asked[2], "progress end");
  ASSERT_FALSE(dialogs.updateTexts.empty());
  EXPECT_EQ(dialogs.fileTexts().size(), 1u);
  EXPECT_EQ(dialogs.updateTexts[0], "File 1 of 1. \nConverting file:  " + wxString::FromUTF8(input));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0],
            "File \"" + wxString::FromUTF8(input) + "\" converted to \"" + wxString::FromUTF8(output) + "\".");
  EXPECT_EQ(dialogs.styles[0], wxOK | wxICON_INFORMATION);
  dialogs.messages.clear();
  ASSERT_EQ(run(shellQuoted(binary("klimg2exr")) + " " + shellQuoted(input) + " " + shellQuoted(console) +
                " -half -multiPart -compression zips"),
            0);
  EXPECT_TRUE(sameExr({{output, console}}));
  // A failed conversion shows its messages; Cancel in the save dialog converts nothing.
  const std::string bad = dir + "/bad.klimg";
  FILE *f = std::fopen(bad.c_str(), "wb");
  std::fputs("not a render image", f);
  std::fclose(f);
  field(kInputFileId)->SetValue(bad);
  dialogs.answers.push_back(wxString::FromUTF8(dir + "/bad.exr"));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].Contains("bad.klimg")) << dialogs.messages[0];
  press(window, kConvertId);
  EXPECT_EQ(dialogs.messages.size(), 1u);
  // A channel typed that the file does not hold is refused as the console refuses it.
  field(kInputFileId)->SetValue(input);
  combo(kChannelsId)->SetValue("NoSuchChannel");
  dialogs.answers.push_back(wxString::FromUTF8(dir + "/typed.exr"));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_TRUE(dialogs.messages[1].Contains("\"NoSuchChannel\" not found")) << dialogs.messages[1];
  EXPECT_FALSE(wxFileExists(wxString::FromUTF8(dir + "/typed.exr")));
  // A file of another kind chosen as the output is kept, and the refusal says so without the
  // console's advice to quote a pattern (nothing in the window is a shell's pattern).
  combo(kChannelsId)->SetValue("All channels");
  const std::string notes = dir + "/notes.txt";
  f = std::fopen(notes.c_str(), "wb");
  std::fputs("my notes\n", f);
  std::fclose(f);
  dialogs.answers.push_back(wxString::FromUTF8(notes));
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 3u);
  EXPECT_EQ(dialogs.messages[2].utf8_string(),
            "Output file \"" + notes + "\" exists and is not an OpenEXR file; nothing converted.\n");
  char kept[32] = {};
  f = std::fopen(notes.c_str(), "rb");
  ASSERT_TRUE(f);
  EXPECT_EQ(std::fread(kept, 1, sizeof kept - 1, f), 9u);
  std::fclose(f);
  EXPECT_STREQ(kept, "my notes\n");
}

TEST_F(Window, ConvertADirectoryAsTheConsoleDoes) {
  const std::string in = dir + "/in", out = dir + "/out", console = dir + "/console";
  for (const std::string &d : {in, in + "/sub", out, console}) mkdir(d.c_str(), 0755);
  sample(in + "/a.klimg", "-size 20 10 -channels 3");
  sample(in + "/b.klimg", "-size 12 12 -channels 5");
  sample(in + "/sub/a.klimg", "-size 6 6 -channels 2");
  multipleFiles();
  click(check(kSeparateFilesId), true);
  // Not valid output directory first.
  press(window, kConvertId);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_EQ(dialogs.messages[0], "No output folder is given.");
  field(kOutputDirId)->SetValue(out);
  press(window, kConvertId);
  EXPECT_EQ(dialogs.messages[1], "No input folder is given.");
  field(kInputDirId)->SetValue(in);
  type(field(kFilenameId), "none*.klimg");
  press(window, kConvertId);
  EXPECT_EQ(dialogs.messages.back(), "No files match none*.klimg");
  type(field(kFilenameId), "*.klimg");
  click(check(kSubdirectoriesId), true);
  dialogs.messages.clear();
  press(window, kConvertId);
  EXPECT_TRUE(dialogs.messages.empty());
  // Each file named while it converts, in turn; the bar moves forward only.
  ASSERT_EQ(dialogs.fileTexts().size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(dialogs.fileTexts()[i].StartsWith(wxString::Format("File %d of 3. \nConverting file:  ", i + 1)));
  for (size_t i = 1; i < dialogs.updates.size(); ++i) EXPECT_GE(dialogs.updates[i], dialogs.updates[i - 1]);
  EXPECT_GE(dialogs.updates.back(), 66);
  EXPECT_TRUE(dialogs.asked.back() == "progress end");
  // Both a.klimg map to out/a_*.exr: the first one found is converted, the
  // other one reported.
  ASSERT_TRUE(window->messagesWindow());
  EXPECT_EQ(window->messagesWindow()->GetTitle(), "Messages");
  EXPECT_TRUE(window->messagesWindow()->IsShown());
  const wxString text = window->messagesWindow()->getText();
  EXPECT_TRUE(text.Contains("not converted: its output")) << text;
  EXPECT_TRUE(text.EndsWith("Conversion finished: 2 of 3 files converted.\n")) << text;
  const wxArrayString &files = window->fileList();
  int first = files.Index(wxString::FromUTF8(in + "/a.klimg")),
      second = files.Index(wxString::FromUTF8(in + "/sub/a.klimg"));
  ASSERT_NE(first, wxNOT_FOUND);
  ASSERT_NE(second, wxNOT_FOUND);
  const std::string converted = first < second ? in + "/a.klimg" : in + "/sub/a.klimg";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string &name : {converted, in + "/b.klimg"}) {
    const std::string base = name.substr(name.rfind('/') + 1, name.rfind('.') - name.rfind('/') - 1);
    ASSERT_EQ(run(shellQuoted(binary("klimg2exr")) + " " + shellQuoted(name) + " " +
                  shellQuoted(console + "/" + base + ".exr") + " -separateFiles -compression zips"),
              0);
    for (const char *channel : {"RGB color", "Alpha"}) {
      const std::string suffix = std::string("_") + channel + ".exr";
      pairs.push_back({out + "/" + base + suffix, console + "/" + base + suffix});
    }
  }
  EXPECT_TRUE(sameExr(pairs));
}

// A click on Convert that the toolkit reads only once a run has ended (made while the window
// thread converted: the second click of a double click, or one in the run's last moment) is
// dropped, not taken for a second run.
TEST_F(Window, AClickOnConvertMadeWhileARunWentStartsNothingAfterItsEnd) {
  const std::string in = dir + "/in", out = dir + "/out";
  mkdir(in.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  sample(in + "/a.klimg");
  multipleFiles();
  field(kInputDirId)->SetValue(in);
  field(kOutputDirId)->SetValue(out);
  // A small window beside the converter's: the pointer moved onto it after the click tells
  // when the click has been read (X delivers the events in order).
  auto *marker = new wxFrame(nullptr, wxID_ANY, "marker", wxPoint(1000, 40), wxSize(160, 100));
  auto *markerPanel = new wxPanel(marker);
  bool markerSeen = false, entered = false;
  markerPanel->Bind(wxEVT_MOTION, [&](wxMouseEvent &event) {
    markerSeen = true;
    event.Skip();
  });
  marker->Show();
  wxWindow *convert = window->FindWindow(kConvertId);
  convert->Bind(wxEVT_ENTER_WINDOW, [&](wxMouseEvent &event) {
    entered = true;
    event.Skip();
  });
  Display *display = wxGetX11Display();
  auto yieldUntil = [](const std::function<bool()> &done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      wxTheApp->Yield(true);
      usleep(1000);
    }
    return done();
  };
  ASSERT_TRUE(yieldUntil([&] { return convert->IsShownOnScreen() && markerPanel->IsShownOnScreen(); }));
  // The pointer rests on Convert, as after the first click of a double click.
  const wxRect button = convert->GetScreenRect();
  XTestFakeMotionEvent(display, -1, button.GetLeft() + button.GetWidth() / 2, button.GetTop() + button.GetHeight() / 2,
                       CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(yieldUntil([&] { return entered; }));
  // The second click, made while the run converts; the window thread reads it only after.
  dialogs.duringRun = [&] {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    const wxRect m = markerPanel->GetScreenRect();
    XTestFakeMotionEvent(display, -1, m.GetLeft() + 20, m.GetTop() + 20, CurrentTime);
    XSync(display, False);
  };
  press(window, kConvertId);
  EXPECT_TRUE(yieldUntil([&] { return markerSeen; }));
  const long runs = std::count(dialogs.asked.begin(), dialogs.asked.end(), "progress Conversion progress...|100");
  EXPECT_EQ(runs, 1);
  // The window takes clicks again: a click on Convert now starts a run.
  const long before = static_cast<long>(dialogs.asked.size());
  XTestFakeMotionEvent(display, -1, button.GetLeft() + button.GetWidth() / 2, button.GetTop() + button.GetHeight() / 2,
                       CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(
      yieldUntil([&] { return std::count(dialogs.asked.begin() + before, dialogs.asked.end(), "progress end") >= 1; }));
  EXPECT_EQ(std::count(dialogs.asked.begin(), dialogs.asked.end(), "progress Conversion progress...|100"), 2);
  marker->Destroy();
}

TEST_F(Window, ProgressOfManyFilesAndCancel) {
  const std::string in = dir + "/in", out = dir + "/out";
  mkdir(in.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  for (int i = 0; i < 150; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/f%03d.klimg", i);
    FILE *f = std::fopen((in + name).c_str(), "wb");
    std::fputs("damaged", f);
    std::fclose(f);
  }
  multipleFiles();
  field(kInputDirId)->SetValue(in);
  field(kOutputDirId)->SetValue(out);
  dialogs.messages.clear();
  press(window, kConvertId);
  ASSERT_EQ(dialogs.fileTexts().size(), 150u);
  EXPECT_EQ(dialogs.asked[dialogs.asked.size() - 2], "progress Conversion progress...|100");
  // The bar follows the files, however many (not 100 / n per file, which is 0 past 100 files).
  EXPECT_EQ(dialogs.updates.front(), 0);
  EXPECT_EQ(dialogs.updates.back(), 99);
  EXPECT_TRUE(dialogs.updateTexts.back().StartsWith("File 150 of 150. \nConverting file:  " + wxString::FromUTF8(in)))
      << dialogs.updateTexts.back();
  // Each damaged file is reported in the Messages window, and then how the run ended.
  const wxString all = window->messagesWindow()->getText();
  EXPECT_EQ(all.Freq('\n'), 151u) << all;
  // The window is wide enough for its lines.
  const int widest = window->messagesWindow()->GetTextExtent(all.BeforeFirst('\n')).x;
  EXPECT_GT(widest, 450);
  EXPECT_GE(window->messagesWindow()->GetClientSize().x, widest);
  EXPECT_TRUE(all.EndsWith("Conversion finished: 0 of 150 files converted.\n")) << all;

  // Cancel when the third file is named stops before it: the first two are reported.
  dialogs.updates.clear();
  dialogs.updateTexts.clear();
  dialogs.cancelAtFile = 3;
  press(window, kConvertId);
  EXPECT_EQ(dialogs.fileTexts().size(), 3u);
  const wxString cancelled = window->messagesWindow()->getText();
  EXPECT_EQ(cancelled.Freq('\n'), 3u) << cancelled;
  EXPECT_TRUE(cancelled.EndsWith("Conversion cancelled: 0 of 150 files converted.\n")) << cancelled;
  EXPECT_EQ(dialogs.asked.back(), "progress end");
}

// The hook the window's worker converts through: it hears how far the file has come, in
// steps that only go forward, and a false answer in the middle of a file (here with a band of
// rows a pass, and with the whole image in one pass) stops it there with nothing written.
TEST_F(Window, TheConversionsProgressHookFollowsAFileAndStopsIt) {
  const std::string input = dir + "/big.klimg", output = dir + "/big.exr";
  sample(input, "-size 256 1200 -channels 4");
  for (int buffer : {1, 0}) {
    settings().bufferSizeMB = buffer;
    std::vector<double> heard;
    ConversionProgress follow = [&](double f) {
      heard.push_back(f);
      return true;
    };
    MessageCollector messages;
    ASSERT_EQ(convertFile(input.c_str(), output.c_str(), &messages, &follow), 0) << messages;
    ASSERT_GT(heard.size(), 2u) << buffer;
    for (size_t i = 1; i < heard.size(); ++i) EXPECT_GE(heard[i], heard[i - 1] - 1e-9) << buffer;
    EXPECT_DOUBLE_EQ(heard.back(), 1.0);
    ASSERT_EQ(unlink(output.c_str()), 0);

    int asked = 0;
    ConversionProgress stop = [&](double f) { return ++asked < 3 || f <= 0.0; };
    messages.clear();
    EXPECT_EQ(convertFile(input.c_str(), output.c_str(), &messages, &stop), -1) << buffer;
    EXPECT_EQ(messages, "Conversion of \"" + input + "\" cancelled: nothing written.\n");
    EXPECT_NE(access(output.c_str(), F_OK), 0) << buffer;
  }
  // Nothing of it was left beside the output either.
  EXPECT_EQ(run("test -z \"$(ls -A " + shellQuoted(dir) + " | grep -v '^big.klimg$')\""), 0);
}

// The X window of the top-level window titled `title` (a child of the root window: no window
// manager runs here); 0 when there is none.
::Window topLevelNamed(Display *display, const wxString &title) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  ::Window found = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char *name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        if (title.utf8_string() == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// Runs the disabled case `testCase` of this program in a process of its own on a virtual screen
// of `screen` ("1024x768x24") with openbox placing the windows, `environment` set for it (a
// desktop font), and expects it to pass.
void expectPassesUnderAManager(const std::string &testCase, const std::string &screen,
                               const std::string &environment = std::string()) {
  const std::string source = KELO_SOURCE_DIR;
  const std::string command = environment + " " + source + "/scripts/xvfb-run-free.sh -s '-screen 0 " + screen + "' " +
                              source + "/tools/lenscal/window/tests/with_window_manager.sh /proc/" +
                              std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter=" + testCase + " 2>&1";
  int status = -1;
  const std::string out = window_test::commandOutput(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Waits until the window manager has framed `frame` and the frame lies on the screen (or about
// ten seconds have gone), and expects that it does, in the screen's pixels.
void expectFramedOnTheScreen(wxTopLevelWindow *frame) {
  const wxRect screen = window_test::screenInPixels(frame);
  const std::string title = frame->GetTitle().utf8_string();
  wxRect framed;
  for (int i = 0; i < 400; ++i) {
    wxTheApp->Yield(true);
    framed = window_test::managedFrameRect(title);
    if (!framed.IsEmpty() && screen.Contains(framed)) break;
    wxMilliSleep(25);
  }
  EXPECT_TRUE(!framed.IsEmpty() && screen.Contains(framed))
      << "framed at " << framed.x << ", " << framed.y << ", " << framed.width << " x " << framed.height << " on "
      << screen.width << " x " << screen.height << "; asked " << frame->GetSize().x << " x " << frame->GetSize().y;
}

// The Information and Messages windows belong to the main window: the window manager keeps them
// above it (they are transient for it), and each listing or run brings its window to the front.
TEST_F(Window, InfoWindowsAreTransientForTheMainWindow) {
  const std::string a = dir + "/a.klimg";
  sample(a);
  window->SetTitle("Main window of the transient case");
  field(kInputFileId)->SetValue(a);
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  Display *display = wxGetX11Display();
  ::Window info = 0, main = 0;
  for (int i = 0; i < 400 && !(info && main); ++i) {
    wxTheApp->Yield(true);
    XSync(display, False);
    info = topLevelNamed(display, "Information");
    main = topLevelNamed(display, "Main window of the transient case");
    if (!(info && main)) wxMilliSleep(25);
  }
  ASSERT_NE(info, 0u);
  ASSERT_NE(main, 0u);
  ::Window owner = 0;
  EXPECT_TRUE(XGetTransientForHint(display, info, &owner));
  EXPECT_EQ(owner, main);
}

// A long listing grows the window to show it, never past the screen's work area: one that
// stands near the right and bottom edges moves back to stay whole.
TEST_F(Window, AGrowingInfoWindowStaysOnTheScreen) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  InfoWindow *info = new InfoWindow(window, wxID_ANY, "Information");
  info->Show();
  info->Move(area.GetRight() - 200, area.GetBottom() - 150);
  wxString text;
  for (int i = 0; i < 400; ++i)
    text += wxString::Format(
        "File \"/a/long/folder/name/of/renders/made/overnight/for/the/client/shot_%04d.klimg\": converted\n", i);
  info->appendText(text);
  const wxRect placed = info->GetRect();
  EXPECT_GT(placed.width, 450); // it did grow to the longest line
  EXPECT_TRUE(area.Contains(placed)) << placed.x << "," << placed.y << " " << placed.width << "x" << placed.height;
  info->Destroy();
}

// Run by the next case in a process of its own with GDK_SCALE=2 (the toolkit reads the scale
// once), on the tests' 1280 x 1024 screen: 640 x 512 in the window's units, less than the
// controls need. The window stays on the screen, every control keeps the height it needs and
// lies inside its frame ("Input file mode" was drawn over the Options frame's border), and the
// rest (the Paths) is reached by scrolling; Info and Convert stay in view below it.
TEST_F(Window, DISABLED_OnAScreenTooSmallTheControlsScrollAndKeepTheirSize) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  ASSERT_LT(area.height, 600) << "meant for GDK_SCALE=2 on a 1280 x 1024 screen";
  wxTheApp->Yield(true);
  if (std::getenv("KELO_TEST_WINDOW_MANAGER")) expectFramedOnTheScreen(window);
  const wxRect placed = window->GetRect();
  EXPECT_LE(placed.width, area.width);
  EXPECT_LE(placed.height, area.height);
  wxWindow *mode = window->FindWindow(kInputModeId);
  wxWindow *controls = mode->GetParent();
  wxStaticBox *options = nullptr;
  for (wxWindow *child : controls->GetChildren())
    if (auto *box = dynamic_cast<wxStaticBox *>(child); box && box->GetLabel() == "Options") options = box;
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->GetRect().Contains(mode->GetRect()))
      << "box " << options->GetRect().GetBottom() << ", control " << mode->GetRect().GetBottom();
  auto *panel = dynamic_cast<wxScrolledWindow *>(controls);
  ASSERT_NE(panel, nullptr);
  for (wxWindow *child : panel->GetChildren()) {
    if (dynamic_cast<wxStaticBox *>(child)) continue;
    EXPECT_GE(child->GetSize().y, child->GetBestSize().y) << child->GetLabel();
  }
  EXPECT_GT(panel->GetVirtualSize().y, panel->GetClientSize().y);
  const wxRect client(window->GetClientSize());
  for (const int id : {kInfoId, kConvertId}) {
    wxWindow *button = window->FindWindow(id);
    const wxRect shown(window->ScreenToClient(button->GetScreenPosition()), button->GetSize());
    EXPECT_TRUE(client.Contains(shown)) << button->GetLabel() << " at " << shown.y << ".." << shown.GetBottom()
                                        << " in " << client.height;
    EXPECT_FALSE(panel->IsDescendant(button)) << button->GetLabel() << " scrolls away with the controls";
  }
}

// On the tests' 1280 x 1024 screen, and on one of 1280 x 800 with openbox placing the window.
TEST(WindowScale, AtScaleTwoOnASmallScreenTheControlsScrollAndKeepTheirSize) {
  const std::string source = KELO_SOURCE_DIR;
  for (const auto &[screen, manager] : {std::pair{"1280x1024x24", false}, std::pair{"1280x800x24", true}}) {
    const std::string command =
        "GDK_SCALE=2 " + source + "/scripts/xvfb-run-free.sh -s '-screen 0 " + screen + "' " +
        (manager ? source + "/tools/lenscal/window/tests/with_window_manager.sh " : "") + "/proc/" +
        std::to_string(getpid()) +
        "/exe --gtest_also_run_disabled_tests "
        "--gtest_filter=Window.DISABLED_OnAScreenTooSmallTheControlsScrollAndKeepTheirSize 2>&1";
    int status = -1;
    const std::string out = window_test::commandOutput(command, &status);
    EXPECT_EQ(status, 0) << screen << "\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << screen << "\n" << out;
  }
}

// Run by the next case on a 1024 x 768 screen at a 20 pt desktop font, with openbox placing the
// window as a user's is: the whole window, its frame with it, lies on the screen (it came out 32
// pixels taller than the screen: the toolkit kept an earlier height its layout had asked for),
// and its controls fit its width, none reached only by scrolling sideways (the Compression type
// box ran past the right edge, its arrow off it).
TEST_F(Window, DISABLED_AtALargeFontTheControlsFitTheWidth) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  ASSERT_LE(area.width, 1024) << "meant for a 1024 x 768 screen";
  ASSERT_NE(std::getenv("KELO_TEST_WINDOW_MANAGER"), nullptr) << "meant to run under a window manager";
  expectFramedOnTheScreen(window);
  auto *panel = dynamic_cast<wxScrolledWindow *>(window->FindWindow(kCompressionId)->GetParent());
  ASSERT_NE(panel, nullptr);
  EXPECT_LE(panel->GetVirtualSize().x, panel->GetClientSize().x) << "the controls scroll sideways";
  for (wxWindow *child : panel->GetChildren())
    EXPECT_LE(child->GetRect().GetRight(), panel->GetClientSize().x) << child->GetLabel() << " " << child->GetName();
  // A text field beside the boxes as tall as they are (its own measure was a smaller font's:
  // the DWA level showed half its digits).
  EXPECT_GE(window->FindWindow(kDwaLevelId)->GetSize().y, window->FindWindow(kPixelTypeId)->GetSize().y);
}

TEST(WindowAtALargeFont, TheControlsFitTheWidth) {
  const std::string source = KELO_SOURCE_DIR;
  const std::string command = "KELO_TEST_DESKTOP_FONT='DejaVu Sans 20' " + source +
                              "/scripts/xvfb-run-free.sh -s '-screen 0 1024x768x24' " + source +
                              "/tools/lenscal/window/tests/with_window_manager.sh /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=Window.DISABLED_AtALargeFontTheControlsFitTheWidth 2>&1";
  int status = -1;
  const std::string out = window_test::commandOutput(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Run by the next case on a 1024 x 768 screen at a 16 pt desktop font, under openbox: the
// controls at their usual spacing are a little taller than the screen. The frame lies on the
// screen and every control lies in the window's view (the Paths box was cut at its bottom, the
// Subdirectories row hidden below a scroll bar that GTK does not draw), reached by its mnemonic.
TEST_F(Window, DISABLED_AtAFontThatNearlyFillsTheScreenEveryControlIsReached) {
  ASSERT_NE(std::getenv("KELO_TEST_WINDOW_MANAGER"), nullptr) << "meant to run under a window manager";
  expectFramedOnTheScreen(window);
  for (int i = 0; i < 20; ++i) wxTheApp->Yield(true);
  auto *panel = dynamic_cast<wxScrolledWindow *>(window->FindWindow(kSubdirectoriesId)->GetParent());
  ASSERT_NE(panel, nullptr);
  // The rows fit the screen standing a little closer: none is left below the window's edge.
  EXPECT_LE(panel->GetSizer()->GetMinSize().y, panel->GetClientSize().y)
      << "the controls need " << panel->GetSizer()->GetMinSize().y << " pixels and have " << panel->GetClientSize().y;
  EXPECT_LE(window->FindWindow(kSubdirectoriesId)->GetRect().GetBottom(), panel->GetClientSize().y)
      << "Subdirectories is below the view";
  // Each control, reached by its mnemonic, lies whole in the view.
  multipleFiles();
  window->Raise();
  const wxRect view(panel->GetClientSize());
  for (const auto &[letter, id] :
       {std::pair{XK_r, kSubdirectoriesId}, std::pair{XK_p, kPixelTypeId}, std::pair{XK_m, kFilenameId}}) {
    wxWindow *control = window->FindWindow(id);
    for (int i = 0; i < 400 && !wxWindow::FindFocus(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
    window_test::pressKey(letter, XK_Alt_L);
    for (int i = 0; i < 400 && wxWindow::FindFocus() != control; ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
    for (int i = 0; i < 20; ++i) wxTheApp->Yield(true);
    EXPECT_EQ(wxWindow::FindFocus(), control) << id;
    const wxRect shown(panel->ScreenToClient(control->GetScreenPosition()), control->GetSize());
    EXPECT_TRUE(view.Contains(shown)) << id << " at " << shown.y << ".." << shown.GetBottom() << " in a view of "
                                      << view.height;
  }
}

TEST(WindowAtALargeFont, EveryControlIsReachedWhereTheControlsNearlyFillTheScreen) {
  expectPassesUnderAManager("Window.DISABLED_AtAFontThatNearlyFillsTheScreenEveryControlIsReached", "1024x768x24",
                            "KELO_TEST_DESKTOP_FONT='DejaVu Sans 16'");
}

namespace {

// Opens each of the window's choosers in turn: each lies whole on the screen, its frame with it.
void expectEveryChooserOnTheScreen(MainWindow *window) {
  const wxRect screen = window_test::screenInPixels(window);
  WindowDialogs &toolkit = toolkitDialogs();
  window_test::expectChoosersOnTheScreen(
      {
          {"Open File",
           [&] { toolkit.openFile(window, "Open File", wxString(), "Kelo image file (*.klimg)|*.klimg"); }},
          {"Save File", [&] { toolkit.saveFile(window, "Save File", "OpenEXR image file (*.exr)|*.exr"); }},
          {"Select input directory", [&] { toolkit.pickDirectory(window, "Select input directory", wxString()); }},
      },
      screen);
}

} // namespace

// Run by the next case at a 16 pt desktop font on a 1280 x 800 screen, and on one of 1280 x 1024
// under openbox: GTK sizes its choosers by the font, not the screen (Open and Cancel were off
// the screen). Each of the window's choosers opens whole on the screen.
TEST_F(Window, DISABLED_EveryChooserLiesWholeOnTheScreen) { expectEveryChooserOnTheScreen(window); }

TEST(WindowAtALargeFont, EveryChooserLiesWholeOnTheScreen) {
  window_test::runChooserCaseAtALargeFont("Window.DISABLED_EveryChooserLiesWholeOnTheScreen");
}

// Run by the next case: the choosers open in a folder under one whose name is as long as a name
// may be (they open in the current folder). GTK's bar of the path's folders was never narrower
// than its widest folder's button: Save File was 2,200 pixels wide at 16 pt on a 1024 x 768
// screen, Save off it.
TEST_F(Window, DISABLED_EveryChooserInALongNamedFolderLiesWholeOnTheScreen) {
  const window_test::InALongNamedFolder there(dir);
  ASSERT_FALSE(there.path().empty());
  expectEveryChooserOnTheScreen(window);
}

TEST(WindowOnASmallScreen, EveryChooserInALongNamedFolderLiesWholeOnTheScreen) {
  window_test::runChooserCaseOnASmallScreen("Window.DISABLED_EveryChooserInALongNamedFolderLiesWholeOnTheScreen");
}

// Run by the next case under openbox: a path's button pressed by its letter (Alt and the letter
// leave the keyboard focus where it was) opens its chooser, and once that has closed the focus
// is on the button (it stayed on the control before, often far from the field just filled, and
// Tab went on from there).
TEST_F(Window, DISABLED_AfterAChooserTheFocusIsOnItsButton) {
  ASSERT_NE(std::getenv("KELO_TEST_WINDOW_MANAGER"), nullptr) << "meant to run under a window manager";
  expectFramedOnTheScreen(window);
  window_test::expectTheFocusOnEachButtonAfterItsChooser(
      window->FindWindow(kInputModeId),
      {{XK_i, window->FindWindow(kInputFileButtonId)},
       {XK_d, window->FindWindow(kInputDirButtonId), [this] { multipleFiles(); }},
       {XK_o, window->FindWindow(kOutputDirButtonId), [this] { multipleFiles(); }}},
      [this] { return dialogs.asked.size(); });
}

TEST(WindowUnderAManager, AfterAChooserTheFocusIsOnItsButton) {
  expectPassesUnderAManager("Window.DISABLED_AfterAChooserTheFocusIsOnItsButton", "1280x1024x24");
}

TEST_F(Window, ClosedInfoWindowsAreMadeAgain) {
  const std::string a = dir + "/a.klimg";
  sample(a);
  field(kInputFileId)->SetValue(a);
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  window->informationWindow()->Close(); // its close box
  EXPECT_EQ(window->informationWindow(), nullptr);
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  // Escape closes it too (the keyboard's way out); another key leaves it.
  for (const auto &[code, modifiers, closes] :
       {std::tuple{int('a'), 0, false}, std::tuple{int(WXK_ESCAPE), int(wxMOD_SHIFT), false},
        std::tuple{int(WXK_ESCAPE), 0, true}}) {
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = code;
    key.m_shiftDown = modifiers == wxMOD_SHIFT;
    key.SetEventObject(window->informationWindow());
    window->informationWindow()->HandleWindowEvent(key);
    EXPECT_EQ(window->informationWindow() == nullptr, closes) << code;
  }
  press(window, kInfoId);
  ASSERT_TRUE(window->informationWindow());
  wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
  window->HandleWindowEvent(about);
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_TRUE(dialogs.messages[0].StartsWith("Converter of .klimg files to .exr files, version 1.5.01\nBuild from: "));
  EXPECT_EQ(dialogs.captions[0], "About KLImage to EXR converter");
  EXPECT_EQ(dialogs.styles[0], wxOK | wxICON_INFORMATION);
  // Exit destroys both windows and closes the main window.
  wxCommandEvent exit(wxEVT_MENU, wxID_EXIT);
  window->HandleWindowEvent(exit);
  EXPECT_EQ(window->informationWindow(), nullptr);
  EXPECT_EQ(window->messagesWindow(), nullptr);
  EXPECT_TRUE(wxPendingDelete.Member(window));
  window = nullptr; // the toolkit deletes it
  wxTheApp->ProcessIdle();
}

} // namespace

// The toolkit's own progress dialog (the one the program shows) over a conversion of a folder,
// cancelled through its Cancel button when it names each file in turn, twice in a row: the
// second run makes its progress dialog after the first one's was deleted. The files before the
// cancel are converted, the messages of the damaged ones among them are shown, the file named
// and those after it are not taken, and no progress dialog is left.
namespace {

wxWindow *shownProgress() {
  for (wxWindow *w : wxTopLevelWindows)
    if (w->IsShown() && w->GetLabel() == "Conversion progress...") return w;
  return nullptr;
}

class CancelledConversion : public Window, public testing::WithParamInterface<std::tuple<int, int>> {};

// (files, the file (from 1) at whose naming Cancel is pressed; 0: none)
TEST_P(CancelledConversion, StopsBeforeTheFileNamedAndShowsTheMessagesBeforeIt) {
  const int files = std::get<0>(GetParam()), cancelAt = std::get<1>(GetParam());
  const std::string in = dir + "/in", out = dir + "/out";
  mkdir(in.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  // Even-numbered files are damaged, odd-numbered ones whole.
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/f%03d.klimg", i);
    if (i % 2) {
      sample(in + name, "-size 64 48 -channels 4");
    } else {
      FILE *f = std::fopen((in + name).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs("damaged", f);
      std::fclose(f);
    }
  }
  multipleFiles();
  field(kInputDirId)->SetValue(in);
  field(kOutputDirId)->SetValue(out);
  dialogs.toolkitProgress = true;
  dialogs.onUpdate = [&](const wxString &text) {
    wxWindow *p = shownProgress();
    ASSERT_NE(p, nullptr);
    // Its size is the least size: it never shrinks under the pointer as the texts change.
    EXPECT_GE(p->GetSize().x, 500);
    if (cancelAt == 0 || !text.StartsWith(wxString::Format("File %d of ", cancelAt))) return;
    wxCommandEvent e(wxEVT_BUTTON, wxID_CANCEL);
    p->GetEventHandler()->ProcessEvent(e);
  };
  for (int round = 0; round < 2; ++round) {
    run("rm -f " + shellQuoted(out) + "/*");
    dialogs.updates.clear();
    dialogs.updateTexts.clear();
    press(window, kConvertId);
    wxTheApp->Yield(true);
    EXPECT_EQ(shownProgress(), nullptr);
    // Every file up to the one the Cancel named is named once, in the folder's order.
    const std::vector<wxString> named = dialogs.fileTexts();
    ASSERT_EQ(static_cast<int>(named.size()), cancelAt == 0 ? files : cancelAt) << "round " << round;
    std::vector<bool> taken(files, false);
    int whole = 0;
    for (int k = 0; k < static_cast<int>(named.size()); ++k) {
      EXPECT_TRUE(named[k].StartsWith(wxString::Format("File %d of %d. ", k + 1, files))) << named[k];
      const int i = std::atoi(named[k].AfterLast('/').Mid(1, 3).utf8_str().data());
      ASSERT_TRUE(i >= 0 && i < files) << named[k];
      ASSERT_FALSE(taken[i]) << named[k];
      // The file named when Cancel was pressed is not converted.
      if (cancelAt == 0 || k + 1 < cancelAt) {
        taken[i] = true;
        whole += i % 2;
      }
    }
    // The whole files taken are converted, the damaged ones taken are named in the messages;
    // nothing of the others is.
    ASSERT_TRUE(window->messagesWindow());
    const wxString messages = window->messagesWindow()->getText();
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "/f%03d", i);
      if (i % 2)
        EXPECT_EQ(access((out + name + ".exr").c_str(), F_OK) == 0, taken[i]) << name << " round " << round;
      else
        EXPECT_EQ(messages.Contains(std::string(name) + ".klimg"), taken[i]) << name << " round " << round;
    }
    EXPECT_TRUE(messages.EndsWith(wxString::Format("%s: %d of %d files converted.\n",
                                                   cancelAt == 0 ? "Conversion finished" : "Conversion cancelled",
                                                   whole, files)))
        << messages;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CancelledConversion,
                         testing::Values(std::make_tuple(1, 0), std::make_tuple(1, 1), std::make_tuple(2, 1),
                                         std::make_tuple(2, 2), std::make_tuple(4, 4), std::make_tuple(5, 3),
                                         std::make_tuple(6, 0)));

} // namespace

// The display that goes away while a conversion writes (its X server ends): the program ends,
// as the toolkit ends it, but leaves nothing half-written behind: no temporary file under any
// name, and the file it was to replace as it was. The case ends its process, so it runs alone,
// on a display of its own, started by the next one.
namespace {

std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LostDisplay, DISABLED_WhileAConversionWrites) {
  const char *f = std::getenv("KELO_LOST_DISPLAY_FOLDER");
  ASSERT_TRUE(f) << "started by LostDisplay.WhileAConversionWritesNothingIsLeft";
  const std::string folder = f;
  // As the program does once the toolkit is on its display.
  endCleanlyWhenTheDisplayGoes("klimg2exr");
  std::setlocale(LC_NUMERIC, "C");
  resetSettings();
  settings().verbose = 0;
  const std::string input = folder + "/render.klimg";
  sample(input, "-size 1500 1500");
  FakeDialogs dialogs;
  dialogs.answers.push_back(wxString::FromUTF8((folder + "/render.exr").c_str()));
  // The toolkit's progress dialog, as the program shows it: the window sees its display
  // through it while the worker writes.
  dialogs.toolkitProgress = true;
  auto *window = new MainWindow(dialogs);
  window->Show();
  control<wxTextCtrl>(window, kInputFileId)->SetValue(wxString::FromUTF8(input.c_str()));
  // Once the output's temporary file is there, the server goes.
  wxTimer watch;
  watch.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
    for (const std::string &name : namesIn(folder))
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
        watch.Stop();
        const char *display = std::getenv("DISPLAY");
        FILE *lock = std::fopen(("/tmp/.X" + std::to_string(std::atoi(display + 1)) + "-lock").c_str(), "r");
        int server = 0;
        if (!lock || std::fscanf(lock, "%d", &server) != 1) ADD_FAILURE() << "no server to end";
        if (lock) std::fclose(lock);
        std::printf("ending the display's server\n");
        std::fflush(stdout);
        kill(server, SIGTERM);
        return;
      }
  });
  watch.Start(10);
  press(window, kConvertId);
  std::string seen;
  for (const std::string &name : namesIn(folder)) seen += name + " ";
  for (const wxString &m : dialogs.messages) seen += "\n" + m.utf8_string();
  for (const wxString &m : dialogs.asked) seen += "\n" + m.utf8_string();
  ADD_FAILURE() << "the conversion ended after its display went away: " << seen;
}

TEST(LostDisplay, WhileAConversionWritesNothingIsLeft) {
  const std::string folder = makeTempDir();
  ASSERT_FALSE(folder.empty());
  // The file to be replaced: an EXR of another, small image.
  sample(folder + "/small.klimg");
  ASSERT_EQ(run(shellQuoted(binary("klimg2exr")) + " " + shellQuoted(folder + "/small.klimg") + " " +
                shellQuoted(folder + "/render.exr")),
            0);
  ASSERT_EQ(std::rename((folder + "/small.klimg").c_str(), (folder + "/render.klimg").c_str()), 0);
  const auto contents = [](const std::string &path) {
    std::string bytes;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
      char block[4096];
      while (size_t n = std::fread(block, 1, sizeof block, file)) bytes.append(block, n);
      std::fclose(file);
    }
    return bytes;
  };
  const std::string old = contents(folder + "/render.exr");
  ASSERT_FALSE(old.empty());
  const std::string command = "KELO_LOST_DISPLAY_FOLDER=" + shellQuoted(folder) + " " + KELO_SOURCE_DIR +
                              "/scripts/xvfb-run-free.sh -s '-screen 0 1280x1024x24' /proc/" +
                              std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=LostDisplay.DISABLED_WhileAConversionWrites 2>&1";
  // (xvfb-run's own status fails as it finds its server already gone.)
  const std::string out = window_test::commandOutput(command);
  EXPECT_NE(out.find("ending the display's server"), std::string::npos) << out;
  EXPECT_NE(out.find("klimg2exr: the connection to the display was lost"), std::string::npos) << out;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << out;
  const std::vector<std::string> expected = {"render.exr", "render.klimg"};
  EXPECT_EQ(namesIn(folder), expected) << out;
  EXPECT_TRUE(contents(folder + "/render.exr") == old) << "the old file was changed";
  run("rm -rf " + shellQuoted(folder));
}

} // namespace
