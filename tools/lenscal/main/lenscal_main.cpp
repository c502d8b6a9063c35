// lenscal: measures the distortion of a camera lens from photos of a printed
// chart, keeps the results as a lens profile and corrects images with it.
#include <wx/app.h>

#include "tools/lenscal/window/lenscal_app.h"
#include "utils/process_start.h"

wxIMPLEMENT_APP_NO_MAIN(LenscalApp);

// What wxIMPLEMENT_APP's main does, after the process's own start (before the toolkit
// opens its display connection).
int main(int argc, char **argv) {
  KUtils::startProcess();
  wxDISABLE_DEBUG_SUPPORT();
  return wxEntry(argc, argv);
}
