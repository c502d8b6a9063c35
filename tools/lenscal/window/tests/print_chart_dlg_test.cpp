// The chart dialog: the count rules with their messages, the radio rule,
// View through a PostScript handler of a temporary HOME, and Save.

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>
#include <sstream>
#include <string>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/print_chart_dlg.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "utils/scratch_folder.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChartCounts, PresetsCustomRatiosAndTheirMessages) {
  struct Case {
    int index;
    const char *num, *den;
    int first, second, focus;
    const char *message;
  } cases[] = {
      {1, "", "", 40, 30, 0, ""},
      {0, "x", "", 34, 34, 0, ""},
      {8, "1", "1", 28, 28, 0, ""},
      {8, "4", "3", 32, 24, 0, ""},
      {8, "3", "2", 30, 20, 0, ""},
      {8, "1", "2", 14, 28, 0, ""},
      {8, "1", "5", 6, 30, 0, ""},
      {8, "0.05", "1", 0, 0, 1, "Invalid numerator value"},
      {8, "abc", "1", 0, 0, 1, "Invalid numerator value"},
      {8, "1", "", 0, 0, 2, "Invalid denumerator value"},
      {8, "1", "6", 0, 0, 1, "The numerical value of aspect ratio must be between 0.2 and 5.0!"},
      {8, "0.97", "1", 0, 0, 1, "No calibration grid fits this aspect ratio. Please enter a slightly different ratio."},
      {8, "2.75", "1", 0, 0, 1, "No calibration grid fits this aspect ratio. Please enter a slightly different ratio."},
  };
  for (const Case &c : cases) {
    int first = 0, second = 0, focus = -1;
    const wxString message = chartCountsFor(c.index, c.num, c.den, first, second, focus);
    EXPECT_EQ(message, c.message) << c.num << ":" << c.den;
    EXPECT_EQ(focus, c.focus) << c.num << ":" << c.den;
    if (message.empty()) {
      EXPECT_EQ(first, c.first) << c.num << ":" << c.den;
      EXPECT_EQ(second, c.second) << c.num << ":" << c.den;
    }
  }
}

class ChartDialog : public testing::Test {
protected:
  void SetUp() override {
    preferences.reset();
    std::string dir = KUtils::scratchPattern("lenscal-chart");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    home = dir;
  }
  void TearDown() override {
    preferences.reset();
    std::system(("rm -rf '" + home + "'").c_str());
  }
  static void click(wxDialog &dlg, int id) {
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(dlg.FindWindow(id));
    dlg.GetEventHandler()->ProcessEvent(e);
  }
  static void choose(PrintChartDlg &dlg, int i) {
    dlg.radio(i)->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, PrintChartDlg::kRadioId);
    e.SetEventObject(dlg.radio(i));
    dlg.GetEventHandler()->ProcessEvent(e);
  }
  std::string home;
};

TEST_F(ChartDialog, RadioRuleMessagesAndSave) {
  PrintChartDlg dlg(nullptr);
  EXPECT_EQ(dlg.GetTitle(), "Print Calibration Grid");
  EXPECT_TRUE(dlg.radio(2)->GetValue());
  EXPECT_EQ(dlg.radio(2)->GetLabel(), "3:2 (35mm film)");
  EXPECT_EQ(dlg.radio(8)->GetLabel(), "Custom");
  EXPECT_FALSE(dlg.numerator()->IsEnabled());
  choose(dlg, 8);
  EXPECT_TRUE(dlg.numerator()->IsEnabled());
  EXPECT_TRUE(dlg.colon()->IsEnabled());
  EXPECT_TRUE(dlg.denominator()->IsEnabled());
  dlg.Show();
  window_test::screenshot(&dlg, "print_chart");
  dlg.Hide();

  const struct {
    const char *num, *den, *message;
  } bad[] = {{"0.05", "1", "Invalid numerator value"},
             {"1", "-2", "Invalid denumerator value"},
             {"1", "6", "The numerical value of aspect ratio must be between 0.2 and 5.0!"}};
  for (const auto &b : bad) {
    dlg.numerator()->SetValue(b.num);
    dlg.denominator()->SetValue(b.den);
    wxString shown;
    wxTEST_DIALOG(click(dlg, PrintChartDlg::kSaveId), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                    shown = m->GetMessage();
                    return wxID_OK;
                  }));
    EXPECT_EQ(shown, b.message);
  }
  choose(dlg, 1);
  EXPECT_FALSE(dlg.denominator()->IsEnabled());
  const std::string out = home + "/chart.ps";
  wxTEST_DIALOG(click(dlg, PrintChartDlg::kSaveId), wxExpectModal<wxFileDialog>(out));
  EXPECT_NE(slurp(out).find("580.00000 63.81250 translate\n90 rotate\n"), std::string::npos);
  EXPECT_EQ(preferences.value("pcd.saveDir"), home);
  EXPECT_EQ(preferences.value("pcd.saveName"), "chart.ps");
  // A file that cannot be written: the message, and the folder stays.
  wxString shown;
  wxTEST_DIALOG(click(dlg, PrintChartDlg::kSaveId), wxExpectModal<wxFileDialog>(home + "/missing/c.ps"),
                ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  shown = m->GetMessage();
                  return wxID_OK;
                }));
  EXPECT_EQ(window_test::withoutBreaks(shown.utf8_string()),
            "Cannot save to the file `" + home + "/missing/c.ps': No such file or directory");
  EXPECT_EQ(preferences.value("pcd.saveName"), "chart.ps");
}

TEST_F(ChartDialog, ViewWritesAPrivateFileAndOpensItWithTheDesktopsCommand) {
  // A desktop (XDG) PostScript handler that copies the file it is given.
  // (The toolkit lower-cases the command line it reads from desktop files.)
  // The copy's path goes through that lower-casing: it lies in the run's own temporary
  // folder (lower case), not in the home made from a random name.
  const char *tmp = getenv("TMPDIR");
  const std::string copy =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/lenscal-chart-opened-" + std::to_string(getpid()) + ".ps";
  const std::string share = home + "/share";
  mkdir(share.c_str(), 0700);
  mkdir((share + "/mime").c_str(), 0700);
  mkdir((share + "/applications").c_str(), 0700);
  {
    std::ofstream globs(share + "/mime/globs");
    globs << "application/postscript:*.ps\n";
    std::ofstream app(share + "/applications/fakeps.desktop");
    app << "[Desktop Entry]\nType=Application\nName=Fake viewer\nExec=cp %f " << copy
        << "\nMimeType=application/postscript;\n";
    std::ofstream defaults(share + "/applications/defaults.list");
    defaults << "[Default Applications]\napplication/postscript=fakeps.desktop\n";
  }
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", share.c_str(), 1);
  setenv("XDG_DATA_DIRS", share.c_str(), 1);
  PrintChartDlg dlg(nullptr);
  const wxString command = postScriptOpenCommand("/x/y.ps");
  if (command.empty()) {
    setenv("HOME", oldHome.c_str(), 1);
    GTEST_SKIP() << "the toolkit's type table reads no desktop files here";
  }
  click(dlg, PrintChartDlg::kViewId);
  setenv("HOME", oldHome.c_str(), 1);
  const std::string written = dlg.lastViewPath().utf8_str().data();
  ASSERT_FALSE(written.empty());
  EXPECT_NE(written.find("/mvtarget"), std::string::npos);
  EXPECT_EQ(written.substr(written.size() - 3), ".ps");
  struct stat st;
  ASSERT_EQ(stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat folder;
  ASSERT_EQ(stat(written.substr(0, written.rfind('/')).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The viewer's copy is there once it holds the whole chart (cp may still be writing it).
  const std::string chart = slurp(written);
  for (int i = 0; i < 1200 && slurp(copy) != chart; ++i) {
    wxTheApp->Yield();
    wxMilliSleep(50);
  }
  EXPECT_EQ(slurp(copy), chart);
  EXPECT_NE(slurp(written).find("36 "), std::string::npos);
  // The chart stays for the viewer while lenscal runs and goes when it ends.
  removeViewedCharts();
  EXPECT_NE(stat(written.c_str(), &st), 0);
  unlink(copy.c_str());
}

} // namespace

namespace {

// A lenscal killed outright leaves the charts it wrote for a viewer: the next one that shows
// a chart removes them, and leaves those of a lenscal still running.
TEST(ViewedCharts, ChartsOfALenscalKilledOutrightGoAtTheNextChart) {
  removeViewedCharts(); // what this process holds is not shared with its children
  const auto chartOfChild = [](bool killed) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
      const std::string path = writeChartToTempFile(34, 34).utf8_string();
      if (write(ready[1], path.c_str(), path.size()) != ssize_t(path.size())) _exit(1);
      close(ready[1]);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char said[2048] = {};
    const ssize_t got = read(ready[0], said, sizeof said - 1);
    close(ready[0]);
    if (killed) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    EXPECT_GT(got, 0);
    return std::make_pair(child, std::string(said, got > 0 ? size_t(got) : 0));
  };
  // The running one first: the killed one's own first chart sweeps too.
  const auto [running, kept] = chartOfChild(false);
  struct EndAtLast {
    pid_t pid;
    ~EndAtLast() { // a case that fails half-way leaves no child behind
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } endAtLast{running};
  const std::string left = chartOfChild(true).second;
  struct stat st;
  ASSERT_EQ(stat(left.c_str(), &st), 0) << left;
  const std::string next = writeChartToTempFile(34, 34).utf8_string();
  EXPECT_EQ(stat(next.c_str(), &st), 0) << next;
  EXPECT_NE(stat(left.c_str(), &st), 0) << "the chart of the killed lenscal stayed";
  EXPECT_NE(stat(left.substr(0, left.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(stat(kept.c_str(), &st), 0) << "the chart of a running lenscal was removed";
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  endAtLast.pid = 0;
  removeViewedCharts();
  EXPECT_NE(stat(next.c_str(), &st), 0);
  // Nobody holds the running one's folder now: the next chart takes it away.
  writeChartToTempFile(34, 34);
  removeViewedCharts();
  EXPECT_NE(stat(kept.c_str(), &st), 0);
}

} // namespace
