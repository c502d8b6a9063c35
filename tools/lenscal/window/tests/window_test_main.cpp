// One process with a real wxApp for every window test, run on a virtual
// display (xvfb-run).

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  wxApp::SetInstance(new wxApp());
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "the toolkit does not start (no display?)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  // A failed toolkit check fails the test instead of opening a dialog that
  // nobody answers.
  wxSetAssertHandler(
      [](const wxString &file, int line, const wxString &func, const wxString &cond, const wxString &msg) {
        ADD_FAILURE_AT(file.utf8_str().data(), line) << func << ": " << cond << " " << msg;
      });
  const int result = RUN_ALL_TESTS();
  // Calls queued with CallAfter by the last test (the test helpers delete their timers that way)
  // run before the toolkit goes, so that nothing they free is left behind.
  wxTheApp->ProcessPendingEvents();
  wxEntryCleanup();
  return result;
}
