// lenscal: measures the distortion of a camera lens from photos of a printed
// chart, keeps the results as a lens profile and corrects images with it.
#include <wx/app.h>

#include "tools/lenscal/window/lenscal_app.h"

wxIMPLEMENT_APP(LenscalApp);
