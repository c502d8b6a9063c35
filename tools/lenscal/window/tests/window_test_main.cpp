// One process with a real wxApp for every window test, run on a virtual
// display (xvfb-run).

#include <glib.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "utils/scratch_folder.h"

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

// The same for the toolkit's own checks below wxWidgets: a GTK or GLib critical or warning
// (a size the window asks that GTK cannot give, a call on a widget in the wrong state) is
// only printed and the program goes on, so the test that caused it fails. Every message
// still reaches the default writer, which prints it as before.
//
// One exception, of the tests' own making: a file dialog that the test hook answers is made
// and destroyed without being shown, and GTK's file chooser, asked to select a file of its
// folder, selects it in its list once the folder has been read in the background; when
// that comes after the chooser is gone, it calls its list's tree view and selection as null
// (GTK's own fault; a chooser on the screen has read its folder long before it goes).
bool fileChooserAfterItsEnd(const std::string &domain, const std::string &message) {
  static const char *const kNullList[] = {"assertion 'GTK_IS_TREE_VIEW (tree_view)' failed",
                                          "assertion 'GTK_IS_TREE_SELECTION (selection)' failed"};
  if (domain != "Gtk") return false;
  for (const char *tail : kNullList)
    if (message.size() > std::strlen(tail) && message.compare(0, 9, "gtk_tree_") == 0 &&
        message.compare(message.size() - std::strlen(tail), std::string::npos, tail) == 0)
      return true;
  return false;
}

GLogWriterOutput failOnToolkitWarnings(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
    std::string domain = "?", message;
    for (gsize i = 0; i < count; ++i) {
      const auto text = [&] {
        return fields[i].length < 0
                   ? std::string(static_cast<const char *>(fields[i].value))
                   : std::string(static_cast<const char *>(fields[i].value), static_cast<size_t>(fields[i].length));
      };
      if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = text();
      if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = text();
    }
    if (!fileChooserAfterItsEnd(domain, message))
      ADD_FAILURE() << "toolkit " << (level & G_LOG_LEVEL_WARNING ? "warning" : "critical") << " (" << domain
                    << "): " << message;
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

// GTK's file chooser keeps its settings and the recently used files per user, and other
// programs of the same user change them at any time: the tests' dialogs see a store of their
// own, so that what they meet does not depend on what else runs. The store is a scratch folder
// (in $TMPDIR, which the test run gives every test and removes after the last, whatever ended
// this process); it goes when the process returns from main.
void usePrivateUserFolders(const KUtils::ScratchFolder &store) {
  if (store.path().empty()) return;
  for (const char *variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const std::string folder = store.file(variable);
    mkdir(folder.c_str(), 0700);
    setenv(variable, folder.c_str(), 1);
  }
  // A case that looks at the windows under another desktop font names it here (GTK reads it
  // from the user's settings, which are the store's).
  if (const char *font = std::getenv("KELO_TEST_DESKTOP_FONT")) {
    const std::string gtk = store.file("XDG_CONFIG_HOME") + "/gtk-3.0";
    mkdir(gtk.c_str(), 0700);
    if (FILE *settings = std::fopen((gtk + "/settings.ini").c_str(), "w")) {
      std::fprintf(settings, "[Settings]\ngtk-font-name = %s\n", font);
      std::fclose(settings);
    }
  }
  setenv("GSETTINGS_BACKEND", "memory", 1);
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const KUtils::ScratchFolder userFolders("kelo-window-test");
  usePrivateUserFolders(userFolders);
  g_log_set_writer_func(failOnToolkitWarnings, nullptr, nullptr);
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
