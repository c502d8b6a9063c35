// lenscal: measures the distortion of a camera lens from photos of a printed
// chart, keeps the results as a lens profile and corrects images with it.
#include <wx/app.h>

#include "tools/lenscal/window/lenscal_app.h"
#include "utils/console.h"
#include "utils/process_start.h"

wxIMPLEMENT_APP_NO_MAIN(LenscalApp);

// What wxIMPLEMENT_APP's main does, after the process's own start (before the toolkit
// opens its display connection).
int main(int argc, char **argv) {
  KUtils::startProcess();
  // Answered without a display: the toolkit is not started for them.
  int answered = 0;
  if (answerLenscalRequest(argc, argv, &answered)) return KUtils::finishStandardOutput(answered);
  // Without a display the command line is still answered, on standard error.
  if (refuseWithoutDisplay(argc, argv, &answered)) return answered;
  // File names on the command line are bytes, whatever the locale: the program reads them
  // itself, and the toolkit, which would turn them into text through the locale (and warn of
  // a name it cannot), gets the program's name only.
  keepRawArguments(argc, argv);
  wxDISABLE_DEBUG_SUPPORT();
  int toolkitArgc = 1;
  return wxEntry(toolkitArgc, argv);
}
