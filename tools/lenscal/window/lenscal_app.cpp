#include "tools/lenscal/window/lenscal_app.h"

#include <wx/msgdlg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/toolkit_locale.h"
#include "tools/window_common/display_loss.h"
#include "utils/program_options.h"

wxString startupProfilePath;
DistortionProfile startupProfileEntries;
bool startupShowsAnalysisStages = false;

const char *const kLenscalUsage = "lenscal [-load <file.kllens>] [OPTIONS...]\n\nAvailable options:\n"
                                  "  -debug - Emit more debugging stages when analyzing a photo\n";

const char *const kMainWindowTitle = "Marvane lenscal tool";

namespace {

// The arguments as the system gave them, before the toolkit turned them into text through the
// locale (which changes a name that is not text in it into other bytes, or drops it).
std::vector<std::string> rawArguments;
bool rawArgumentsKept = false;

// An argument for a message: its UTF-8 text, else each byte as the character of that code.
wxString argumentText(const char *bytes) {
  const wxString text = wxString::FromUTF8(bytes);
  return text.empty() && *bytes ? wxString::From8BitData(bytes) : text;
}

} // namespace

void keepRawArguments(int argc, char **argv) {
  rawArguments.assign(argv, argv + argc);
  rawArgumentsKept = true;
}

namespace {

void printLenscalUsage(FILE *out) { std::fprintf(out, "Usage: %s", kLenscalUsage); }

} // namespace

bool answerLenscalRequest(int argc, char **argv, int *status) {
  // Wherever it stands, as in every program ("-load lens.kllens --help").
  for (int i = 1; i < argc; ++i)
    if (KUtils::answerStandardRequest(argv[i], "lenscal", printLenscalUsage, status)) return true;
  return false;
}

bool refuseWithoutDisplay(int argc, char **argv, int *status) {
  const char *display = std::getenv("DISPLAY");
  if (display && display[0]) return false;
  // The toolkit would only say that it cannot start; the user's mistake comes first.
  std::string message(parseCommandLine(argc, argv).utf8_str());
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (!message.empty())
    std::fprintf(stderr, "lenscal: %s\n", message.c_str());
  else
    std::fputs("lenscal: the window needs a display (DISPLAY is not set)\n", stderr);
  if (status) *status = 1;
  return true;
}

wxString parseCommandLine(int argc, char **argv) {
  wxString message;
  KUtils::CommandLineTable table;
  table.program = "lenscal";
  table.usage = printLenscalUsage;
  // The window shows the refusal in a box, and without a display it goes to standard error.
  table.report = [&message](int, const std::string &text) {
    message = wxString::FromUTF8(text.c_str());
    if (message.empty() && !text.empty()) message = wxString::From8BitData(text.c_str());
    if (text.rfind("unknown option", 0) == 0 || text.rfind("unexpected argument", 0) == 0)
      message += wxString("\n\nUsage: ") + kLenscalUsage;
  };
  table.options.push_back(KUtils::switchOption("-debug", [] { startupShowsAnalysisStages = true; }));
  KUtils::OptionSpec load = KUtils::textOption("-load", nullptr);
  load.missing = "-load switch given without a file name to load!";
  load.wholeRefusal = true;
  load.apply = [](const KUtils::OptionValue &v) -> std::string {
    // The name goes to the system as the bytes it is.
    startupProfilePath = argumentText(v.text);
    KUtils::ErrorChain err = KUtils::loadDistortionProfile(v.text, startupProfileEntries);
    if (!err.isError()) return std::string();
    startupProfileEntries = DistortionProfile();
    return std::string("Error: ") + userErrorText(err).utf8_str().data();
  };
  table.options.push_back(load);
  KUtils::parseCommandLine(table, argc, argv);
  return message;
}

bool LenscalApp::OnInit() {
  endCleanlyWhenTheDisplayGoes("lenscal");
  // The toolkit has set the user's locale; files keep decimal points.
  useCNumberFormat();
  preferences.load();
  std::vector<std::string> args = rawArguments;
  if (!rawArgumentsKept)
    for (int i = 0; i < argc; ++i) args.push_back(argv[i].utf8_string());
  std::vector<char *> pointers;
  for (std::string &arg : args) pointers.push_back(arg.data());
  const wxString message = parseCommandLine(static_cast<int>(pointers.size()), pointers.data());
  if (!message.empty()) {
    wxMessageBox(message, "Error", wxOK | wxICON_ERROR);
    return false;
  }
  loadErrorThresholds();
  MainFrame *frame = new MainFrame(kMainWindowTitle);
  frame->Show();
  return true;
}
