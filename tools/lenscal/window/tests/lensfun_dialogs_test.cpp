// The lensfun import and export dialogs on their own, with a real wxApp.

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/testing.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/lenscal/window/lensfun_file_exporter.h"
#include "tools/lenscal/window/lensfun_file_importer.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "utils/tests/files_test_support.h"

namespace {

// Checks that the box is the "Error" box and closes it.
class ExpectErrorBox : public wxExpectModalBase<wxMessageDialog> {
public:
  // OnInvoked is const in the base class, so the strings it records have to be mutable. They
  // outlive the box, and the tests compare them afterwards, because the expected caption differs:
  // one test expects "Warning".
  mutable std::string caption, message;

protected:
  // The toolkit's test hook calls this in place of showing the box, and the returned id becomes
  // the result of the box's ShowModal, so no user is needed to dismiss it.
  int OnInvoked(wxMessageDialog *dlg) const override {
    caption = dlg->GetCaption().utf8_string();
    message = dlg->GetMessage().utf8_string();
    return wxID_OK;
  }
};

using files_test::readFile;

// The two Canon elements agree in maker, model, mount and crop factor, so the importer shows them
// as one row with the focal lengths 18, 24 and 55. The Nikon has no calibration at all. Other
// tests depend on the exact text: one cuts it after 200 characters, another searches for the first
// k1 attribute.
const char *kDatabase = R"(<lensdatabase version="1">
  <lens><maker>Canon</maker><model>Zoom</model><mount>Canon EF</mount><cropfactor>1</cropfactor>
    <calibration><distortion model="poly3" focal="18" k1="-0.01"/>
      <distortion model="ptlens" focal="24" a="0" b="0.01" c="0"/></calibration></lens>
  <lens><maker>Nikon</maker><model>Prime</model><mount>Nikon F</mount></lens>
  <lens><maker>Canon</maker><model>Zoom</model><mount>Canon EF</mount><cropfactor>1</cropfactor>
    <calibration><distortion model="poly5" focal="55" k1="0.01" k2="0"/></calibration></lens>
</lensdatabase>
)";

// Members are initialised in the order they are declared, so the folder exists before the paths
// are built from it.
struct Fixture {
  files_test::TempDir tmp;
  std::string dir = tmp.path();
  std::string database = dir + "/lenses.xml";
  // The unnamed stream is closed at the end of the statement, so the whole database is on disk
  // before a dialog opens it.
  Fixture() { std::ofstream(database) << kDatabase; }
};

// Chooses a row as a user's click does and ends the dialog with `id`.
int chooseAndClose(LensfunFileImporter &dlg, int row, int id, const char *shot = nullptr) {
  // Queued before ShowModal, which blocks until something inside its event loop ends the dialog.
  // The dialog is captured by reference, which holds because this function does not return before
  // the loop is over.
  window_test::runLater(400, [&dlg, row, id, shot] {
    if (shot) window_test::screenshot(&dlg, shot);
    // A negative row leaves the list without a choice.
    if (row >= 0) {
      dlg.lensList()->SetSelection(row);
      // SetSelection sends no event of its own, so the one a real click would cause is built by
      // hand; without it the dialog's handler would not run.
      wxCommandEvent select(wxEVT_LISTBOX, dlg.lensList()->GetId());
      select.SetEventObject(dlg.lensList());
      select.SetInt(row);
      select.SetString(dlg.lensList()->GetString(row));
      dlg.lensList()->GetEventHandler()->ProcessEvent(select);
    }
    // Ends the loop directly and not through the OK button, so it works even while that button is
    // disabled.
    dlg.EndModal(id);
  });
  return dlg.ShowModal();
}

TEST(LensfunDialogs, ImporterListsMergedLensesAndGivesTheirEntries) {
  Fixture f;
  LensfunFileImporter dlg(nullptr, f.database);
  EXPECT_EQ(dlg.GetTitle(), "Lensfun file importer");
  ASSERT_EQ(dlg.lensList()->GetCount(), 2u);
  EXPECT_EQ(dlg.lensList()->GetString(0), "Canon - Zoom");
  EXPECT_EQ(dlg.lensList()->GetString(1), "Nikon - Prime");

  DistortionProfile entries;
  // An entry put in beforehand shows that getEntries replaces the profile's contents: appending
  // would give 4 entries below, not 3.
  entries.append(CalibrationEntry());
  // 5100 is the value of wxID_OK.
  EXPECT_EQ(chooseAndClose(dlg, 0, wxID_OK, "lensfun_file_importer"), 5100);
  EXPECT_EQ(dlg.lensName(), "Canon - Zoom");
  std::string problem;
  EXPECT_TRUE(dlg.getEntries(entries, problem));
  EXPECT_EQ(problem, "");
  ASSERT_EQ(entries.count(), 3);
  EXPECT_EQ(entries[0].focalLength, 18.0f);
  EXPECT_EQ(entries[1].focalLength, 24.0f);
  EXPECT_EQ(entries[2].focalLength, 55.0f);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(entries[i].flags, 1);

  // A lens without a calibration gives no entries.
  EXPECT_EQ(chooseAndClose(dlg, 1, wxID_OK), 5100);
  // The profile still holds the three Canon entries here, so a count of 0 also proves that it was
  // emptied.
  EXPECT_TRUE(dlg.getEntries(entries, problem));
  EXPECT_EQ(entries.count(), 0);
}

// A double click on a row chooses that lens and answers OK; OK is the default button (Enter).
TEST(LensfunDialogs, ADoubleClickedLensIsChosen) {
  Fixture f;
  LensfunFileImporter dlg(nullptr, f.database);
  EXPECT_EQ(dlg.GetDefaultItem(), dlg.FindWindow(wxID_OK));
  window_test::runLater(200, [&dlg] {
    dlg.lensList()->SetSelection(1);
    wxCommandEvent twice(wxEVT_LISTBOX_DCLICK, dlg.lensList()->GetId());
    twice.SetEventObject(dlg.lensList());
    twice.SetInt(1);
    twice.SetString(dlg.lensList()->GetString(1));
    dlg.lensList()->GetEventHandler()->ProcessEvent(twice);
    // Reached with the dialog still modal only if the double click did not end it. Cancelling then
    // makes the check on ShowModal fail, where otherwise the test would hang.
    if (dlg.IsModal()) dlg.EndModal(wxID_CANCEL);
  });
  EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  EXPECT_EQ(dlg.lensName(), "Nikon - Prime");
}

TEST(LensfunDialogs, ImporterWithoutSelectionOrFileGivesNothing) {
  Fixture f;
  LensfunFileImporter dlg(nullptr, f.database);
  // OK waits for a choice: without one it would only empty the profile.
  EXPECT_FALSE(dlg.FindWindow(wxID_OK)->IsEnabled());
  // Row -1 chooses nothing, and the helper gets past the disabled button, so getEntries is tried
  // with no lens selected. It succeeds and empties the profile.
  EXPECT_EQ(chooseAndClose(dlg, -1, wxID_OK), 5100);
  DistortionProfile entries;
  entries.append(CalibrationEntry());
  std::string problem;
  EXPECT_TRUE(dlg.getEntries(entries, problem));
  EXPECT_EQ(entries.count(), 0);

  // A file that cannot be opened still gives a usable dialog with an empty list; the reason is
  // kept in readError.
  LensfunFileImporter missing(nullptr, f.dir + "/no-such-file.xml");
  EXPECT_EQ(missing.lensList()->GetCount(), 0u);
  EXPECT_EQ(missing.readError(), f.dir + "/no-such-file.xml: No such file or directory");
}

// A file cut short offers none of its lenses; a value that is not a number refuses the
// lens's import, naming it.
TEST(LensfunDialogs, ImporterRefusesCutFilesAndUnreadableValues) {
  Fixture f;
  const std::string cut = f.dir + "/cut.xml";
  std::ofstream(cut) << std::string(kDatabase).substr(0, 200);
  LensfunFileImporter partial(nullptr, cut);
  EXPECT_EQ(partial.lensList()->GetCount(), 0u);
  EXPECT_EQ(partial.readError(), cut + ": the text ends inside a tag begun on line 4");

  const std::string bad = f.dir + "/bad.xml";
  std::string text = kDatabase;
  // The searched text is exactly 10 characters long and occurs once, in the entry for focal 18;
  // the 55 entry has a positive k1.
  text.replace(text.find("k1=\"-0.01\""), 10, "k1=\"abc\"");
  std::ofstream(bad) << text;
  LensfunFileImporter dlg(nullptr, bad);
  // The markup is still well formed, so reading succeeds and the lens is listed. The bad number
  // comes to light only when getEntries converts the values.
  EXPECT_EQ(dlg.readError(), "");
  EXPECT_EQ(chooseAndClose(dlg, 0, wxID_OK), 5100);
  DistortionProfile entries;
  std::string problem;
  EXPECT_FALSE(dlg.getEntries(entries, problem));
  EXPECT_EQ(problem, "lens \"Canon - Zoom\", distortion at focal 18: attribute k1=\"abc\" is not a number");
  // The same lens has readable distortions at 24 and 55, but one bad value refuses them all; no
  // partial profile is handed out.
  EXPECT_EQ(entries.count(), 0);
}

DistortionProfile twoEntries() {
  DistortionProfile profile;
  CalibrationEntry e;
  e.focalLength = 18;
  e.k1 = 0.05;
  profile.append(e);
  // The same variable is changed and appended again; the export test finds both focal lengths in
  // the file.
  e.focalLength = 55;
  e.k1 = -0.02;
  profile.append(e);
  return profile;
}

// Sets all five fields to valid values, so it also undoes whatever an earlier case changed. The
// maker and model contain characters that XML must escape.
void fill(LensfunFileExporter &dlg) {
  dlg.makerText->SetValue("A & B");
  dlg.modelText->SetValue("<Zoom>");
  dlg.focalMinText->SetValue("18");
  dlg.focalMaxText->SetValue("55");
  dlg.cropFactorText->SetValue("1.5");
}

TEST(LensfunDialogs, ExporterWritesTheFiveFieldsAndEveryEntry) {
  Fixture f;
  DistortionProfile profile = twoEntries();
  std::string out = f.dir + "/out.xml";
  LensfunFileExporter dlg(nullptr, out, &profile);
  EXPECT_EQ(dlg.GetTitle(), "Lensfun file exporter");
  for (wxTextCtrl *t : {dlg.makerText, dlg.modelText, dlg.focalMinText, dlg.focalMaxText, dlg.cropFactorText})
    EXPECT_TRUE(t->GetValue().empty());
  EXPECT_EQ(static_cast<wxButton *>(dlg.FindWindow(wxID_OK))->GetLabel(), "&Export");
  fill(dlg);
  // The positions are checked from inside the modal loop, when the dialog has been laid out.
  window_test::runLater(400, [&dlg] {
    window_test::screenshot(&dlg, "lensfun_file_exporter");
    // Shown, the five fields start at one edge, each clear of its label.
    const int left = dlg.makerText->GetRect().x;
    for (wxTextCtrl *t : {dlg.modelText, dlg.focalMinText, dlg.focalMaxText, dlg.cropFactorText})
      EXPECT_EQ(t->GetRect().x, left);
    for (wxWindow *w : dlg.makerText->GetParent()->GetChildren())
      if (auto *label = dynamic_cast<wxStaticText *>(w)) {
        // GetRight is the label's last column, so adding 1 gives the first one past it; the strict
        // comparison demands at least one free pixel before the field.
        EXPECT_LT(label->GetRect().GetRight() + 1, left) << label->GetLabel();
        // A label narrower than its best size would have its text cut off.
        EXPECT_GE(label->GetRect().width, label->GetBestSize().x) << label->GetLabel();
      }
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(dlg.FindWindow(wxID_OK));
    dlg.FindWindow(wxID_OK)->GetEventHandler()->ProcessEvent(click);
  });
  EXPECT_EQ(dlg.ShowModal(), 5100);
  std::string text = readFile(out);
  EXPECT_NE(text.find("<maker>A &amp; B</maker>"), std::string::npos) << text;
  EXPECT_NE(text.find("<model>&lt;Zoom&gt;</model>"), std::string::npos);
  EXPECT_NE(text.find("<focal min=\"18\" max=\"55\" />"), std::string::npos);
  EXPECT_NE(text.find("<cropfactor>1.5</cropfactor>"), std::string::npos);
  // lensfun's focal lengths are the lens's own: the entries' 35 mm equivalents over the crop factor.
  EXPECT_NE(text.find("focal=\"12.000\" model=\"poly5\""), std::string::npos);
  // 55 / 1.5 = 36.666..., as 18 / 1.5 gives the 12.000 above. Only the leading digits are
  // compared, so the rounding of the last ones does not matter.
  EXPECT_NE(text.find("focal=\"36.6666"), std::string::npos);
}

TEST(LensfunDialogs, ExporterCancelWritesNothingAndAFailedWriteSaysSo) {
  Fixture f;
  DistortionProfile profile = twoEntries();
  std::string out = f.dir + "/cancelled.xml";
  LensfunFileExporter cancelled(nullptr, out, &profile);
  fill(cancelled);
  window_test::runLater(100, [&cancelled] { cancelled.EndModal(wxID_CANCEL); });
  EXPECT_EQ(cancelled.ShowModal(), wxID_CANCEL);
  EXPECT_FALSE(wxFileExists(out));

  // The folder "missing" is never created, so opening the output file fails.
  LensfunFileExporter failing(nullptr, f.dir + "/missing/out.xml", &profile);
  fill(failing);
  ExpectErrorBox box;
  wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
  // The handler is called without showing the dialog; the macro fails the test if the expected box
  // does not appear.
  wxTEST_DIALOG(failing.onExport(click), box);
  EXPECT_EQ(box.caption, "Error");
  EXPECT_EQ(box.message, "Cannot write file `" + f.dir + "/missing/out.xml': No such file or directory");
  EXPECT_FALSE(wxFileExists(f.dir + "/missing/out.xml"));
}

// Photos without a focal length are left out of the file, and the export says which and why
// before the dialog ends.
TEST(LensfunDialogs, ExporterNamesThePhotosItLeavesOut) {
  Fixture f;
  DistortionProfile profile = twoEntries();
  CalibrationEntry unknown = profile[0];
  // A copy of a good entry with only its focal length and photo changed, so the zero is what gets
  // it left out.
  unknown.focalLength = 0;
  unknown.calibrationPhotoFile = "/photos/no exif.jpg";
  profile.append(unknown);
  const std::string out = f.dir + "/out.xml";
  LensfunFileExporter dlg(nullptr, out, &profile);
  fill(dlg);
  ExpectErrorBox box;
  int ended = 0;
  // The expectations are met in order: first the exporter, whose ShowModal is replaced by the
  // lambda, then the warning that onExport opens from within it.
  wxTEST_DIALOG(ended = dlg.ShowModal(), ExpectDialog<LensfunFileExporter>([](LensfunFileExporter *d) {
                  // Export as its button does; it ends a modal loop that the test hook never
                  // started, which the toolkit asserts on.
                  wxAssertHandler_t handler = wxSetAssertHandler(nullptr);
                  wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
                  d->onExport(click);
                  wxSetAssertHandler(handler);
                  return wxID_OK;
                }),
                box);
  // This is the id returned by the lambda.
  EXPECT_EQ(ended, wxID_OK);
  EXPECT_EQ(box.caption, "Warning");
  EXPECT_EQ(box.message, "These calibration photos have no focal length and were left out of the lensfun file "
                         "(lensfun looks its corrections up by focal length):\n/photos/no exif.jpg\n\n"
                         "Set their focal lengths and export again to include them.");
  const std::string text = readFile(out);
  // 0 / 1.5 is still 0, so an entry that slipped through would appear as 0.000.
  EXPECT_EQ(text.find("focal=\"0.000\""), std::string::npos) << text;
  EXPECT_NE(text.find("focal=\"12.000\""), std::string::npos) << text;
}

// Fields lensfun would refuse or misread give the reason and leave the
// dialog open with nothing written; mended, the same dialog exports.
TEST(LensfunDialogs, ExporterKeepsTheDialogOpenOnFieldsLensfunWouldRefuse) {
  Fixture f;
  DistortionProfile profile = twoEntries();
  const std::string out = f.dir + "/refused.xml";
  LensfunFileExporter dlg(nullptr, out, &profile);
  fill(dlg);
  struct Case {
    wxTextCtrl *field;
    const char *value, *reason;
  } const cases[] = {
      {dlg.cropFactorText, "abc", "The camera crop factor must be a number above 0 and at most 100"},
      {dlg.cropFactorText, "", "The camera crop factor must be a number above 0 and at most 100"},
      {dlg.makerText, "", "The lens maker must not be empty"},
      {dlg.focalMaxText, "", "Focal min and focal max must be numbers above 0"},
  };
  for (const Case &c : cases) {
    // Refilling first means each case has a single wrong field and so a single possible reason.
    fill(dlg);
    c.field->SetValue(c.value);
    ExpectErrorBox box;
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    wxTEST_DIALOG(dlg.onExport(click), box);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.message, c.reason);
    // The return code starts at 0 and EndModal would set it, so 0 shows that the refusal did not
    // end the dialog.
    EXPECT_EQ(dlg.GetReturnCode(), 0) << c.reason;
    EXPECT_FALSE(wxFileExists(out));
  }
  fill(dlg);
  // A decimal comma is accepted and written to the file as a point.
  dlg.cropFactorText->SetValue("1,6");
  // This export succeeds and ends the dialog, so it has to run inside a real modal loop, unlike
  // the refused ones.
  window_test::runLater(100, [&dlg] {
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    dlg.onExport(click);
  });
  EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  EXPECT_NE(readFile(out).find("<cropfactor>1.6</cropfactor>"), std::string::npos);
}

} // namespace
