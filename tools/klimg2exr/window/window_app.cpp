#include "tools/klimg2exr/window/window_app.h"

#include <wx/app.h>

#include <clocale>

#include "tools/klimg2exr/window/main_window.h"
#include "tools/klimg2exr/window/window_dialogs.h"
#include "tools/window_common/display_loss.h"

namespace Klimg2Exr {

class KLImg2ExrApp : public wxApp {
public:
  bool OnInit() override {
    // The toolkit takes the user's locale when it starts; the level field and
    // every file the converter writes read and write numbers with a point.
    std::setlocale(LC_NUMERIC, "C");
    // A display that goes away during a conversion leaves no half-written output behind.
    endCleanlyWhenTheDisplayGoes("klimg2exr");
    // The window sizes itself to its controls and the screen.
    auto *window = new MainWindow(toolkitDialogs());
    window->Show();
    window->SetTitle(kWindowTitle);
    return true;
  }
};

} // namespace Klimg2Exr

wxIMPLEMENT_APP_NO_MAIN(Klimg2Exr::KLImg2ExrApp);

namespace Klimg2Exr {

int runWindow(int argc, char **argv) { return wxEntry(argc, argv); }

} // namespace Klimg2Exr
