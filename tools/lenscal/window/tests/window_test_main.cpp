// One process with a real wxApp for every window test, run on a virtual
// display (xvfb-run).

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

namespace {

// A failed toolkit check fails the test that made it, instead of opening a dialog that
// nobody answers or (in a release build of a program) passing unseen: no test may take a
// road on which the toolkit's checks fail. The toolkit's own assertion handler calls this
// for every check, on any thread.
class WindowTestApp : public wxApp {
public:
  void OnAssertFailure(const wxChar *file, int line, const wxChar *func, const wxChar *cond,
                       const wxChar *msg) override {
    ADD_FAILURE_AT(wxString(file).utf8_str().data(), line)
        << "toolkit assertion in " << wxString(func).utf8_str().data() << ": " << wxString(cond).utf8_str().data()
        << " " << wxString(msg).utf8_str().data();
  }
};

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new WindowTestApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "the toolkit does not start (no display?)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  const int result = RUN_ALL_TESTS();
  // Calls queued with CallAfter by the last test (the test helpers delete their timers that way)
  // run before the toolkit goes, so that nothing they free is left behind.
  wxTheApp->ProcessPendingEvents();
  wxEntryCleanup();
  return result;
}
