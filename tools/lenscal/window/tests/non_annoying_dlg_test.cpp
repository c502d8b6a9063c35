// NonAnnoyingDlg and showNonAnnoyingDlg with a real wxApp: modal runs
// answered through wxTEST_DIALOG, and real ones driven by posted events.

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/testing.h>

#include <string>
#include <sys/stat.h>

#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"

// Ticks "Don't show this again" (when asked) and answers with an id.
template <> class wxExpectModal<NonAnnoyingDlg> : public wxExpectModalBase<NonAnnoyingDlg> {
public:
  // Static because each expectation is a temporary that is gone once its wxTEST_DIALOG ends, and
  // because OnInvoked is const. EXPECT_NO_DIALOG compares the count before and after its code, so
  // only the difference matters and the count is not reset between tests.
  static int shown; // dialogs answered so far

  wxExpectModal(int id, bool tick) : id_(id), tick_(tick) {}

protected:
  // Runs in place of the modal loop, so no window waits for input; the id returned here is what
  // the caller's ShowModal gives back.
  int OnInvoked(NonAnnoyingDlg *dlg) const override {
    ++shown;
    // Set before returning, as the code that called ShowModal looks at the tick only afterwards.
    dlg->checkBox()->SetValue(tick_);
    return id_;
  }

private:
  int id_;
  bool tick_;
};

int wxExpectModal<NonAnnoyingDlg>::shown = 0;

namespace {

// Fails the test (instead of blocking) when a dialog opens.
#define EXPECT_NO_DIALOG(code)                                                                                         \
  do {                                                                                                                 \
    const int before = wxExpectModal<NonAnnoyingDlg>::shown;                                                           \
    wxTEST_DIALOG(code, wxExpectModal<NonAnnoyingDlg>(wxID_CANCEL, false).Optional());                                 \
    EXPECT_EQ(wxExpectModal<NonAnnoyingDlg>::shown, before);                                                           \
  } while (0)

// The preferences are shared by the whole process, and several tests use the key "q". Clearing
// them on both sides keeps an answer stored by one test from silencing the dialog of the next.
class NonAnnoying : public testing::Test {
protected:
  void SetUp() override { preferences.reset(); }
  void TearDown() override { preferences.reset(); }
};

// Shown for real: the first button has the focus and is the default, so Enter closes the notice
// with it and leaves "Don't show this again" as it was.
TEST_F(NonAnnoying, EnterPressesTheFirstButtonNotTheCheckBox) {
  NonAnnoyingDlg dlg(nullptr, "All images processed successfully", "Information", "OK|Other");
  wxWindow *focused = nullptr;
  // Must be scheduled before ShowModal, which blocks until something ends the loop. The focus is
  // read inside the loop, while the dialog is still open.
  window_test::runLater(50, [&] {
    focused = wxWindow::FindFocus();
    // 7 is no index of the two buttons (0 and 1), so getting it back shows that this call ended
    // the run, not a button.
    dlg.EndModal(7);
  });
  EXPECT_EQ(dlg.ShowModal(), 7);
  auto *ok = dynamic_cast<wxButton *>(dlg.FindWindow(NonAnnoyingDlg::kFirstButtonId));
  ASSERT_TRUE(ok);
  EXPECT_EQ(focused, ok);
  EXPECT_EQ(dlg.GetDefaultItem(), ok);
  EXPECT_FALSE(dlg.dontShowAgain());
}

TEST_F(NonAnnoying, AStoredAnswerIsGivenWithoutAsking) {
  // Stored answers count from 1, leaving 0 for "nothing stored": the 3 here comes back as button
  // index 2, that is "C".
  preferences.setInt("q", 3);
  int r = -1;
  EXPECT_NO_DIALOG(r = showNonAnnoyingDlg(nullptr, "Message", "Caption", "A|B|C", "q"));
  EXPECT_EQ(r, 2);
}

TEST_F(NonAnnoying, ATickedAnswerIsStored) {
  int r = -1;
  wxTEST_DIALOG(r = showNonAnnoyingDlg(nullptr, "Message", "Caption", "A|B|C", "q"),
                wxExpectModal<NonAnnoyingDlg>(1, true));
  EXPECT_EQ(r, 1);
  // Index 1 is stored as 1 + 1 = 2.
  EXPECT_EQ(preferences.getInt("q", 0), 2);
  // Asked again: no window.
  EXPECT_NO_DIALOG(r = showNonAnnoyingDlg(nullptr, "Message", "Caption", "A|B|C", "q"));
  EXPECT_EQ(r, 1);
}

TEST_F(NonAnnoying, EscapeCountsAsTheFirstButton) {
  int r = -1;
  wxTEST_DIALOG(r = showNonAnnoyingDlg(nullptr, "Message", "Caption", "Yes|No", "esc"),
                wxExpectModal<NonAnnoyingDlg>(wxID_CANCEL, true));
  // wxID_CANCEL is turned into index 0 and, with the box ticked, stored as 1 like a press of
  // "Yes".
  EXPECT_EQ(r, 0);
  EXPECT_EQ(preferences.getInt("esc", 0), 1);
  // Unticked: answered, nothing stored, asked again next time.
  wxTEST_DIALOG(r = showNonAnnoyingDlg(nullptr, "Message", "Caption", "Yes|No", "plain"),
                wxExpectModal<NonAnnoyingDlg>(1, false));
  EXPECT_EQ(r, 1);
  EXPECT_EQ(preferences.getInt("plain", 0), 0);
}

TEST_F(NonAnnoying, ButtonsFromTheLabelText) {
  NonAnnoyingDlg dlg(nullptr, "Message", "Caption", "One|Two|Three|Four|Five");
  const char *const labels[4] = {"One", "Two", "Three", "Four"};
  for (int i = 0; i < 4; ++i) {
    auto *b = dynamic_cast<wxButton *>(dlg.FindWindow(NonAnnoyingDlg::kFirstButtonId + i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->GetLabel(), labels[i]);
  }
  EXPECT_EQ(dlg.FindWindow(NonAnnoyingDlg::kFirstButtonId + 4), nullptr); // at most four
  EXPECT_EQ(dlg.GetTitle(), "Caption");
  EXPECT_EQ(dlg.GetName(), "dialog");
  EXPECT_FALSE(dlg.dontShowAgain());
}

TEST_F(NonAnnoying, RealModalRunsEndedByAButtonAndByEscape) {
  std::string shot;
  {
    NonAnnoyingDlg dlg(nullptr, "The focal length of some photos is unknown.\nAdd them anyway?", "Question",
                       "Add|Skip|Cancel");
    window_test::runLater(300, [&] {
      shot = window_test::screenshot(&dlg, "non_annoying_dlg");
      // The third button's id is the first id plus 2, and the modal result is that offset, 2, not
      // the id itself.
      wxCommandEvent click(wxEVT_BUTTON, NonAnnoyingDlg::kFirstButtonId + 2);
      click.SetEventObject(dlg.FindWindow(NonAnnoyingDlg::kFirstButtonId + 2));
      dlg.GetEventHandler()->ProcessEvent(click);
    });
    EXPECT_EQ(dlg.ShowModal(), 2);
  }
  struct stat st;
  EXPECT_EQ(stat(shot.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 100);
  {
    NonAnnoyingDlg dlg(nullptr, "Message", "Caption", "A|B");
    window_test::runLater(300, [&] {
      // Escape is sent as a char hook event, the form in which a dialog sees keys before its
      // focused child does.
      wxKeyEvent esc(wxEVT_CHAR_HOOK);
      esc.m_keyCode = WXK_ESCAPE;
      esc.SetEventObject(&dlg);
      dlg.GetEventHandler()->ProcessEvent(esc);
    });
    // The dialog itself reports the plain wxID_CANCEL; the change to index 0 belongs to
    // showNonAnnoyingDlg.
    EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
  }
}

} // namespace
