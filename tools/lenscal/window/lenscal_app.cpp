#include "tools/lenscal/window/lenscal_app.h"

#include <X11/Xlib.h>
#include <unistd.h>
#include <wx/msgdlg.h>

#include <string>
#include <vector>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/toolkit_locale.h"
#include "utils/pending_writes.h"

wxString startupProfilePath;
DistortionProfile startupProfileEntries;

const char *const kLenscalUsage = "lenscal [-load <file.kllens>] [OPTIONS...]\n\nAvailable options:\n"
                                  "  -debug - Emit more debugging stages when analyzing a photo\n";

const char *const kMainWindowTitle = "Marvane lenscal tool";

wxString parseCommandLine(int argc, char **argv) {
  for (int i = 1; i < argc; i += 2) {
    if (wxString::FromUTF8(argv[i]) != "-load")
      return "Unrecognized argument: `" + wxString::FromUTF8(argv[i]) + "'\n\nUsage: " + kLenscalUsage;
    if (i + 1 == argc) return "-load switch given without a file name to load!";
    startupProfilePath = wxString::FromUTF8(argv[i + 1]);
    KUtils::ErrorChain err = KUtils::loadDistortionProfile(argv[i + 1], startupProfileEntries);
    if (err.isError()) {
      startupProfileEntries = DistortionProfile();
      return "Error: " + userErrorText(err);
    }
  }
  return wxString();
}

namespace {

// In place of the toolkit's own handler, which ends the process with _exit from the window
// thread while a batch's workers may be writing: what they leave half-written is removed
// first, and the process ends with the same status.
int displayLost(Display *) {
  static const char kText[] = "lenscal: the connection to the display was lost\n";
  if (write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
  }
  KUtils::undoPendingWrites();
  _exit(1);
}

} // namespace

void endCleanlyWhenTheDisplayGoes() { XSetIOErrorHandler(displayLost); }

bool LenscalApp::OnInit() {
  endCleanlyWhenTheDisplayGoes();
  // The toolkit has set the user's locale; files keep decimal points.
  useCNumberFormat();
  preferences.load();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i].utf8_string());
  std::vector<char *> pointers;
  for (std::string &arg : args) pointers.push_back(arg.data());
  const wxString message = parseCommandLine(argc, pointers.data());
  if (!message.empty()) {
    wxMessageBox(message, "Error", wxOK | wxICON_ERROR);
    return false;
  }
  loadErrorThresholds();
  MainFrame *frame = new MainFrame(kMainWindowTitle);
  frame->Show();
  return true;
}
