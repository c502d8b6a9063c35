// The Distort/correct images dialog, the question about images without EXIF
// focal length and batches run from the dialog (also from its own modal loop,
// cancelled at many moments), answered with wxTEST_DIALOG or a modal hook.

#include <gtest/gtest.h>

#include <algorithm>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <wx/frame.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <new>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/tests/gradient_image.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/exif_choice_dlg.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/image_file_chooser.h"
#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/window_common/tests/chooser_focus.h"
#include "utils/tests/files_test_support.h"
#include "tools/window_common/mnemonic_labels.h"
#include "tools/window_common/tests/keyboard_reach.h"
#include "tools/window_common/tests/scroll_bars.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/window_common/file_names.h"
#include "utils/file_replacement.h"
#include "utils/scratch_folder.h"

namespace {

void writePng(const std::string &path, int w = 48, int h = 36) { lenscal_test::writeGradientImage(path, w, h, 0.25f); }

DistortionProfile zoomProfile(int fitted) {
  DistortionProfile p;
  for (int i = 0; i < 3; ++i) {
    CalibrationEntry e;
    e.focalLength = 24.0f * (i + 1);
    e.k1 = 0.01 * i;
    e.flags = i < fitted ? CalibrationEntry::kFitted : 0;
    p.append(e);
  }
  return p;
}

class DistortDialog : public testing::Test {
protected:
  void SetUp() override {
    preferences.reset();
    distortSettings.setDefaults();
    std::string dir = KUtils::scratchPattern("lenscal-dds");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
  }
  void TearDown() override {
    preferences.reset();
    std::system(("rm -rf '" + folder + "'").c_str());
  }
  static void click(wxWindow *w, int id) {
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(w->FindWindow(id));
    w->GetEventHandler()->ProcessEvent(e);
  }
  // Cancel, as the user presses it: the dialog's next update answers false.
  static void pressCancel(wxProgressDialog *progress) { click(progress, wxID_CANCEL); }
  std::string folder;
  DistortionProfile profile = zoomProfile(3);
};

TEST_F(DistortDialog, FirstRunDefaultsAndStoredValues) {
  {
    DistortUndistortDlg dlg(nullptr, &profile, {});
    EXPECT_EQ(dlg.GetTitle(), "Distort/correct images");
    EXPECT_TRUE(dlg.general()->undistort->GetValue());
    EXPECT_EQ(dlg.options()->quality->GetValue(), "Bilinear");
    EXPECT_EQ(dlg.options()->threads->GetValue(), DistortSettings().num_threads);
    EXPECT_EQ(dlg.options()->format->GetValue(), "Same as source");
    EXPECT_EQ(dlg.options()->format->GetCount(), 10u);
    EXPECT_EQ(dlg.options()->exrCompression->GetValue(), "Default");
    EXPECT_EQ(dlg.options()->exrBits->GetValue(), "16");
    EXPECT_EQ(dlg.options()->pngCompression->GetValue(), 9);
    EXPECT_EQ(dlg.options()->pngBits->GetValue(), "8");
    EXPECT_EQ(dlg.options()->jpegValue->GetLabel(), "85");
    EXPECT_EQ(dlg.options()->tiffBits->GetValue(), "8");
    EXPECT_EQ(dlg.general()->outputDir->GetValue(), "");
    EXPECT_FALSE(dlg.processButton()->IsEnabled());
    EXPECT_EQ(dlg.options()->useSelected, nullptr); // no single selected row
    dlg.general()->list->Append("a.png");
    dlg.updateButtons();
    EXPECT_FALSE(dlg.processButton()->IsEnabled());
    dlg.general()->outputDir->SetValue("/tmp");
    EXPECT_TRUE(dlg.processButton()->IsEnabled());
    EXPECT_TRUE(dlg.options()->preview->IsEnabled());
    dlg.Show();
    window_test::screenshot(&dlg, "distort_general");
    dlg.notebook()->SetSelection(1);
    window_test::screenshot(&dlg, "distort_options");
    dlg.Hide();
  }
  preferences.setInt("dds.exr_bits", 32);
  preferences.setInt("dds.png_bits", 16);
  preferences.setInt("dds.png_compression", 1);
  preferences.setInt("dds.quality", 3);
  preferences.setInt("dds.jpeg_compression", 51);
  {
    DistortUndistortDlg dlg(nullptr, &profile, {});
    EXPECT_EQ(dlg.options()->exrBits->GetValue(), "32");
    EXPECT_EQ(dlg.options()->pngBits->GetValue(), "16");
    EXPECT_EQ(dlg.options()->pngCompression->GetValue(), 0);
    EXPECT_EQ(dlg.options()->quality->GetValue(), "Area (best)");
    EXPECT_EQ(dlg.options()->jpegValue->GetLabel(), "50");
  }
  // Values out of their ranges take the defaults instead of reaching the distorter.
  distortSettings.setDefaults();
  preferences.setInt("dds.quality", 10);
  preferences.setInt("dds.exr_bits", 24);
  preferences.setInt("dds.png_compression", 40);
  preferences.setInt("dds.num_threads", 500);
  {
    DistortUndistortDlg dlg(nullptr, &profile, {});
    EXPECT_EQ(distortSettings.quality, 1);
    EXPECT_EQ(distortSettings.exr_bits, 16);
    EXPECT_EQ(distortSettings.png_compression, 9);
    EXPECT_EQ(distortSettings.num_threads, DistortSettings().num_threads);
    EXPECT_EQ(dlg.options()->quality->GetValue(), "Bilinear");
  }
}

// The Options tab's sizes are least sizes: each control is at least the size this toolkit
// needs to show it whole (the threads spinner with its buttons, the format names), and the
// dialog is at least as large as its pages need.
TEST_F(DistortDialog, TheOptionsTabShowsItsControlsWhole) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  dlg.notebook()->SetSelection(1);
  dlg.Show();
  OptionsTab *o = dlg.options();
  const std::initializer_list<wxWindow *> controls{o->threads,        o->quality,        o->format,
                                                   o->exrCompression, o->exrBits,        o->pngBits,
                                                   o->tiffBits,       o->pngCompression, o->jpegQuality};
  auto whole = [&] {
    for (wxWindow *w : controls)
      if (w->GetSize().x < w->GetBestSize().x || w->GetSize().y < w->GetBestSize().y) return false;
    return true;
  };
  // The toolkit maps the dialog and lays it out in its own time: wait for it (a busy machine
  // takes longer), then look.
  for (int i = 0; i < 400 && !(dlg.IsShownOnScreen() && whole()); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  for (wxWindow *w : controls) {
    EXPECT_GE(w->GetSize().x, w->GetBestSize().x) << w->GetName();
    EXPECT_GE(w->GetSize().y, w->GetBestSize().y) << w->GetName();
  }
  EXPECT_GE(dlg.GetClientSize().x, dlg.GetSizer()->GetMinSize().x);
  // Where the row fits the screen, the resampling check box stays beside the quality box: the
  // dialog is not made taller (and its fields moved) for a smaller screen's sake.
  const wxRect box = o->quality->GetRect(), check = o->slowAlgo->GetRect();
  EXPECT_GT(check.x, box.GetRight());
  EXPECT_LT(check.y, box.GetBottom());
  window_test::screenshot(&dlg, "distort_options_whole");
  dlg.Hide();
}

// A path wider than the list of images to process scrolls, and the list shows a scroll bar
// whether or not the pointer is over it: the path was cut at the list's edge with no sign that
// it went on (two long paths of one folder looked the same), and GTK draws its own bars only
// while the pointer moves.
TEST_F(DistortDialog, APathWiderThanTheListShowsAScrollBar) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  wxListBox *list = dlg.general()->list;
  const std::string longName = folder + "/" + std::string(120, 'p') + "/" + std::string(100, 'q') + "_24mm.jpg";
  list->Append(wxString::FromUTF8(longName.c_str()));
  list->Append(wxString::FromUTF8((folder + "/short.jpg").c_str()));
  dlg.Show();
  const window_test::ScrollBarAcross bar = window_test::scrollBarAcross(list, &dlg);
  EXPECT_TRUE(bar.shown);
  EXPECT_FALSE(bar.drawnOverContents);
  EXPECT_EQ(dlg.imageAt(0), wxString::FromUTF8(longName.c_str())); // the name itself kept whole
  window_test::screenshot(&dlg, "distort_long_path_scrolls");
  dlg.Hide();
}

// Without a mouse: on the Options page, Alt and a label's letter go to the control the label
// names (the threads, the format, the quality, the PNG level, the JPEG quality), on the General
// page the output folder's field (its label had no letter), and no letter is used twice in the
// dialog, on either page.
TEST_F(DistortDialog, BothPagesByKeyboard) {
  DistortUndistortDlg dlg(nullptr, &profile, {0});
  dlg.notebook()->SetSelection(1);
  dlg.Show();
  for (int i = 0; i < 400 && !dlg.IsShownOnScreen(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  EXPECT_EQ(window_keys::mnemonicClashes(&dlg), "");
  OptionsTab *o = dlg.options();
  const std::pair<const char *, wxWindow *> labelled[] = {{"Output d&irectory:", dlg.general()->outputDir},
                                                          {"Resampling &quality: ", o->quality},
                                                          {"Us&e ", o->threads},
                                                          {"Output file for&mat: ", o->format},
                                                          {"Compression level: ", o->pngCompression},
                                                          {"Compression: ", o->jpegQuality}};
  for (const auto &[text, control] : labelled) {
    wxStaticText *label = nullptr;
    std::function<void(wxWindow *)> find = [&](wxWindow *w) {
      for (wxWindow *child : w->GetChildren()) {
        if (auto *t = dynamic_cast<wxStaticText *>(child);
            t && t->GetLabel() == text && mnemonicTarget(t) && mnemonicTarget(t) == control->GetHandle())
          label = t;
        find(child);
      }
    };
    find(&dlg);
    ASSERT_TRUE(label) << text;
    // The letter is pressed on the page shown: a page's controls take the focus only there.
    dlg.notebook()->SetSelection(control == dlg.general()->outputDir ? 0 : 1);
    for (int i = 0; i < 20; ++i) wxTheApp->Yield(true);
    if (window_keys::mnemonicOf(text)) EXPECT_TRUE(window_keys::mnemonicFocuses(label, control)) << text;
  }
  // The check and radio boxes and the buttons have letters of their own.
  for (wxWindow *w :
       std::initializer_list<wxWindow *>{o->slowAlgo, o->lowPriority, o->mapOnly, o->preview, o->reset, o->useSelected,
                                         o->useEntire, dlg.general()->undistort, dlg.general()->distort})
    EXPECT_NE(window_keys::mnemonicOf(w->GetLabel()), 0) << w->GetLabel();
  dlg.Hide();
}

// The General page without a mouse and at the desktop's font: Alt+I goes to the output folder's
// field, whose height is the toolkit's for its text (a fixed 24 pixels cut the folder's name
// through its letters, at a 16 pt font most of them).
TEST_F(DistortDialog, TheOutputFolderFieldByKeyboardAndWhole) {
  DistortUndistortDlg dlg(nullptr, &profile, {0});
  dlg.Show();
  for (int i = 0; i < 400 && !dlg.IsShownOnScreen(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  EXPECT_EQ(window_keys::mnemonicClashes(&dlg), "");
  wxTextCtrl *field = dlg.general()->outputDir;
  field->SetValue(wxString::FromUTF8("/tmp/Größe/gjpqy"));
  // The height the toolkit gives a field of its own for the same text.
  auto *plain = new wxTextCtrl(dlg.general(), wxID_ANY, field->GetValue());
  EXPECT_GE(field->GetSize().y, plain->GetBestSize().y);
  plain->Destroy();
  wxStaticText *label = nullptr;
  for (wxWindow *child : dlg.general()->GetChildren())
    if (auto *t = dynamic_cast<wxStaticText *>(child); t && mnemonicTarget(t) == field->GetHandle()) label = t;
  ASSERT_TRUE(label);
  EXPECT_EQ(window_keys::mnemonicOf(label->GetLabel()), 'i') << label->GetLabel();
  EXPECT_TRUE(window_keys::mnemonicFocuses(label, field));
  dlg.Hide();
}

TEST_F(DistortDialog, SelectedEntryRowDirectionResetAndClose) {
  {
    DistortUndistortDlg two(nullptr, &profile, {0, 1});
    EXPECT_EQ(two.options()->useSelected, nullptr);
  }
  DistortionProfile unfitted = zoomProfile(0);
  {
    DistortUndistortDlg none(nullptr, &unfitted, {1});
    EXPECT_EQ(none.options()->useSelected, nullptr);
  }
  DistortUndistortDlg dlg(nullptr, &profile, {1});
  ASSERT_NE(dlg.options()->useSelected, nullptr);
  EXPECT_TRUE(dlg.options()->useEntire->GetValue());
  dlg.general()->distort->SetValue(true);
  wxCommandEvent radio(wxEVT_RADIOBUTTON, 8);
  dlg.general()->GetEventHandler()->ProcessEvent(radio);
  EXPECT_FALSE(dlg.options()->slowAlgo->IsEnabled());
  dlg.options()->slowAlgo->SetValue(true);
  dlg.general()->outputDir->SetValue(folder);
  dlg.options()->jpegQuality->SetValue(30);
  click(dlg.options(), 9);                         // Reset settings to defaults
  EXPECT_TRUE(dlg.general()->distort->GetValue()); // kept
  EXPECT_EQ(dlg.general()->outputDir->GetValue(), folder);
  EXPECT_EQ(dlg.options()->jpegQuality->GetValue(), 85);
  EXPECT_FALSE(dlg.options()->slowAlgo->GetValue());
  dlg.options()->slowAlgo->SetValue(true);
  dlg.options()->useSelected->SetValue(true);
  window_test::runLater(200, [&] { click(&dlg, wxID_CLOSE); });
  EXPECT_EQ(dlg.ShowModal(), 1);
  EXPECT_EQ(preferences.getInt("dds.slowalgo", -1), 1);  // stored although disabled
  EXPECT_EQ(preferences.getInt("dds.direction", -1), 1); // Distort, stored plus one
  EXPECT_EQ(preferences.getInt("dds.use_selected_entry", -1), 1);
  EXPECT_EQ(preferences.value("dds.out_dir"), folder);
}

TEST_F(DistortDialog, AddingFilesAndFolders) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  // With no folder remembered (or one since removed), the folder choosers open in the home
  // folder, not on GTK's list of recent files (where a typed folder name is not taken).
  EXPECT_EQ(folderChooserStart(""), wxGetHomeDir());
  EXPECT_EQ(folderChooserStart(wxString::FromUTF8((folder + "/gone").c_str())), wxGetHomeDir());
  EXPECT_EQ(folderChooserStart(wxString::FromUTF8(folder.c_str())), wxString::FromUTF8(folder.c_str()));
  const std::string a = folder + "/a.png";
  writePng(a);
  for (int i = 0; i < 2; ++i) wxTEST_DIALOG(click(dlg.general(), 3), wxExpectModal<wxFileDialog>(a));
  ASSERT_EQ(dlg.general()->list->GetCount(), 2u); // the same file twice
  EXPECT_EQ(dlg.imageAt(1), a);
  EXPECT_EQ(preferences.value("gt.dir"), folder);
  EXPECT_EQ(preferences.value("gt.deffile"), "a.png");
  EXPECT_EQ(dlg.imageAt(5), "");
  EXPECT_NE(imageFileWildcard().Find("JPEG image file (*.jpg *.jpeg)|*.jpg;*.jpeg|"), wxNOT_FOUND);
  // The first filter, on which a first run opens, lists every kind (a folder of camera JPEGs
  // looked empty under the PNG filter that came first); a stored filter number keeps its format.
  const wxString first = imageFileWildcard().BeforeFirst('|');
  EXPECT_TRUE(first.StartsWith("All supported images (")) << first;
  const wxString patterns = imageFileWildcard().AfterFirst('|').BeforeFirst('|');
  for (const char *p : {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.exr", "*.bmp", "*.tga", "*.hdr"})
    EXPECT_NE((";" + patterns + ";").Find(wxString(";") + p + ";"), wxNOT_FOUND) << p;
  // Nor does any filter offer a kind that is refused once chosen (render images, Photoshop); a
  // stored number past the formats offered opens on every kind.
  for (const char *p : {"*.klimg", "*.psd"}) EXPECT_EQ(imageFileWildcard().Find(p), wxNOT_FOUND) << p;
  EXPECT_EQ(imageFilterIndexOf(10), 0);
  EXPECT_EQ(imageFilterIndexOf(0), 0);
  EXPECT_EQ(imageFilterIndexOf(5), 6); // JPEG, as it was stored
  EXPECT_EQ(storedImageFilterIndex(6), 5);
  EXPECT_EQ(storedImageFilterIndex(0), 0);

  // A folder whose images all lie in sub-folders: asked once; No adds nothing.
  const std::string tree = folder + "/tree";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/one").c_str(), 0755);
  mkdir((tree + "/two").c_str(), 0755);
  writePng(tree + "/one/x.png");
  writePng(tree + "/two/y.png");
  std::ofstream(tree + "/notes.txt") << "text";
  // A chart's PostScript (its extension a prefix of Photoshop's), a Photoshop file and a render
  // image are no photos the batch can correct and write back.
  std::ofstream(tree + "/chart.ps") << "%!PS";
  std::ofstream(tree + "/one/layers.psd") << "8BPS";
  std::ofstream(tree + "/two/render.klimg") << "KLIMG";
  // A link back up (a loop when followed) and a name with a line feed.
  ASSERT_EQ(symlink(tree.c_str(), (tree + "/two/loop").c_str()), 0);
  writePng(tree + "/one/bad\nname.png");
  int asked = 0;
  wxTEST_DIALOG(dlg.general()->addDirectory_(tree), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  ++asked;
                  EXPECT_TRUE(m->GetMessage().StartsWith("The directory you selected contains sub-directories"));
                  return wxID_NO;
                }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(dlg.general()->list->GetCount(), 2u);
  wxTEST_DIALOG(dlg.general()->addDirectory_(tree),
                ExpectDialog<wxMessageDialog>([&](wxMessageDialog *) { return wxID_YES; }));
  ASSERT_EQ(dlg.general()->list->GetCount(), 4u);
  EXPECT_EQ(dlg.imageAt(2), tree + "/one/x.png");
  EXPECT_EQ(dlg.imageAt(3), tree + "/two/y.png");
  EXPECT_EQ(preferences.value("gt.inpath"), tree);
  const std::vector<std::string> listed = listImageFiles(tree, dlg.formats());
  EXPECT_EQ(listed.size(), 2u);
  // Add files leaves out, with their reasons, files that are no readable image.
  const std::string empty = folder + "/empty.png", text = folder + "/notes.jpg";
  std::ofstream(empty).close();
  std::ofstream(text) << "not a picture";
  for (const std::string &bad : {empty, text}) {
    std::string said;
    wxTEST_DIALOG(click(dlg.general(), 3), wxExpectModal<wxFileDialog>(bad),
                  ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                    said = m->GetMessage().utf8_string();
                    return wxID_OK;
                  }));
    EXPECT_EQ(window_test::withoutBreaks(said).rfind(
                  "These files are not images that can be read, and were left out:\n" + bad + ": ", 0),
              0u)
        << said;
    EXPECT_LE(window_test::longestUnbrokenRun(said), 40u) << said;
    EXPECT_EQ(said.find('['), std::string::npos) << said; // in the user's words
  }
  EXPECT_EQ(dlg.general()->list->GetCount(), 4u);
  // A file the toolkit gives no name for (its name is not UTF-8 text) is named as such, not as
  // a file "" that does not exist.
  wxArrayString chosen, taken;
  chosen.Add("");
  chosen.Add(wxString::FromUTF8(a.c_str()));
  const wxString refused = takeReadableImages(chosen, taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0], wxString::FromUTF8(a.c_str()));
  EXPECT_EQ(refused, "\n(a file whose name is not UTF-8 text, which this program cannot open: rename it)");
  // One whose name is not UTF-8 text, as the chooser hands it back (its bytes), is taken.
  const std::string odd = folder + "/r\xe9sum\xe9.png";
  writePng(odd);
  wxArrayString oddChosen, oddTaken;
  oddChosen.Add(fileNameText(odd));
  EXPECT_EQ(takeReadableImages(oddChosen, oddTaken), "");
  ASSERT_EQ(oddTaken.size(), 1u);
  EXPECT_EQ(fileNameBytes(oddTaken[0]), odd);
}

// "Add directory..." walks the folder on a thread of its own: the window thread answers while
// the walk runs (the walk is held here until the progress dialog is up), and Cancel in the
// progress dialog stops the walk and adds nothing. Before, the walk ran on the window thread:
// a folder of thousands of images, or "/" chosen by mistake, froze the dialog with no Cancel.
TEST_F(DistortDialog, AddDirectoryWalksOffTheWindowThreadAndCancelStopsIt) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  for (const char *name : {"a.png", "b.png", "c.png"}) writePng(folder + "/" + name);
  const std::thread::id windowThread = std::this_thread::get_id();
  std::atomic<bool> onWindowThread{false}, release{false};
  imageWalkProbe = [&](const std::string &) {
    if (std::this_thread::get_id() == windowThread) onWindowThread = true;
    // Held until Cancel has been pressed (at most a few seconds, should nothing come up).
    for (int i = 0; i < 600 && !release && std::this_thread::get_id() != windowThread; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  bool cancelPressed = false, walked = false, watchEnded = false;
  window_test::whenReady(
      [&] {
        for (wxWindow *w : wxTopLevelWindows)
          if (dynamic_cast<wxGenericProgressDialog *>(w) && w->IsShown()) return true;
        return walked;
      },
      [&] {
        for (wxWindow *w : wxTopLevelWindows)
          if (auto *progress = dynamic_cast<wxGenericProgressDialog *>(w); progress && w->IsShown()) {
            EXPECT_EQ(progress->GetTitle(), "Looking for images...");
            pressCancel(static_cast<wxProgressDialog *>(progress));
            cancelPressed = true;
          }
        release = true;
        watchEnded = true;
      },
      10000);
  dlg.general()->addDirectory_(wxString::FromUTF8(folder.c_str()));
  imageWalkProbe = nullptr;
  walked = true;
  while (!watchEnded) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  EXPECT_FALSE(onWindowThread);
  EXPECT_TRUE(cancelPressed);
  EXPECT_EQ(dlg.general()->list->GetCount(), 0u);
  // Not held, the same folder is added at once, without a progress dialog.
  release = false;
  dlg.general()->addDirectory_(wxString::FromUTF8(folder.c_str()));
  EXPECT_EQ(dlg.general()->list->GetCount(), 3u);
}

// Remove takes the selected rows out and keeps the others in their order (all at once: the
// toolkit's list deletes a row at a time in time that grows with its length); an image whose
// name is not UTF-8 text is listed and kept as its own bytes, not as another, empty, name.
TEST_F(DistortDialog, RemoveKeepsTheOthersAndNamesThatAreNoTextKeepTheirBytes) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  wxListBox *list = dlg.general()->list;
  for (const char *name : {"0", "1", "2", "3", "4", "5"}) list->Append(name);
  for (int i : {1, 3, 4}) list->SetSelection(i);
  click(dlg.general(), 5);
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(list->GetString(0), "0");
  EXPECT_EQ(list->GetString(1), "2");
  EXPECT_EQ(list->GetString(2), "5");
  for (unsigned i = 0; i < list->GetCount(); ++i) list->SetSelection(static_cast<int>(i));
  click(dlg.general(), 5);
  EXPECT_EQ(list->GetCount(), 0u);

  const std::string odd = folder + "/odd";
  mkdir(odd.c_str(), 0755);
  writePng(odd + "/good.png");
  writePng(odd + "/bad\xff.png");
  dlg.general()->addDirectory_(wxString::FromUTF8(odd.c_str()));
  ASSERT_EQ(list->GetCount(), 2u);
  std::vector<std::string> listed = {fileNameBytes(dlg.imageAt(0)), fileNameBytes(dlg.imageAt(1))};
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{odd + "/bad\xff.png", odd + "/good.png"}));
}

TEST_F(DistortDialog, QuestionAboutImagesWithoutExif) {
  const std::vector<std::string> names = {folder + "/a.png", folder + "/b.png"};
  std::vector<int> valid = {0, 2};
  NoExifChoice choice;
  {
    HandleExifDlg dlg(nullptr, &choice, 3, valid, names, profile);
    EXPECT_TRUE(dlg.message().StartsWith("Some (2 of 3) of the input images lack Exif metadata"));
    EXPECT_EQ(dlg.entryChoice()->GetString(1), "3 - 72.0 mm");
    EXPECT_TRUE(dlg.okButton()->IsEnabled()); // skip
    EXPECT_EQ(dlg.GetDefaultItem(), dlg.okButton());
    EXPECT_FALSE(dlg.focalText()->IsEnabled());
    dlg.radio(2)->SetValue(true);
    dlg.applyRadioRule();
    EXPECT_TRUE(dlg.focalText()->IsEnabled());
    // OK is off for what it cannot take, and the dialog says why.
    for (const char *bad : {"", "0", "1e6", "abc"}) {
      dlg.focalText()->SetValue(bad);
      EXPECT_FALSE(dlg.okButton()->IsEnabled()) << bad;
      EXPECT_EQ(dlg.problemText(), kFocalLengthRange) << bad;
    }
    dlg.focalText()->SetValue("35.5");
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    EXPECT_EQ(dlg.problemText(), "");
    dlg.radio(3)->SetValue(true);
    dlg.applyRadioRule();
    EXPECT_FALSE(dlg.okButton()->IsEnabled());
    EXPECT_EQ(dlg.problemText(), ""); // nothing typed yet
    dlg.fileText()->SetValue(folder); // a folder is not a file
    EXPECT_FALSE(dlg.okButton()->IsEnabled());
    EXPECT_EQ(dlg.problemText(), "That is a folder, not a file");
    dlg.fileText()->SetValue(folder + "/missing.txt");
    EXPECT_EQ(dlg.problemText(), "There is no file of that name");
    const std::string file = folder + "/focals.txt";
    std::ofstream(file) << "\"a.png\" 24\n";
    dlg.fileText()->SetValue(file);
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    EXPECT_EQ(dlg.problemText(), "");
    wxString shown;
    wxTEST_DIALOG(click(&dlg, wxID_OK), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                    shown = m->GetMessage();
                    return wxID_OK;
                  }));
    EXPECT_TRUE(shown.StartsWith("The focal length file is invalid. Error message:\n\nInsufficient data in file. "
                                 "There are 2 unknown images,\nbut only data for 1 of them is present"))
        << shown;
    dlg.Show();
    window_test::screenshot(&dlg, "exif_question");
    dlg.Hide();
  }
  std::vector<int> none;
  HandleExifDlg all(nullptr, &choice, 2, none, names, profile);
  EXPECT_TRUE(all.message().StartsWith("The input images lack"));
  EXPECT_EQ(all.entryChoice()->GetValue(), "Disabled (No focal length available)");
  EXPECT_FALSE(all.radio(1)->IsEnabled());
  all.radio(1)->SetValue(true);
  all.applyRadioRule();
  EXPECT_FALSE(all.entryChoice()->IsEnabled());
  // Mode 1 with a valid entry stores that entry's focal length.
  HandleExifDlg entry(nullptr, &choice, 3, valid, names, profile);
  entry.radio(1)->SetValue(true);
  entry.applyRadioRule();
  entry.entryChoice()->SetSelection(1);
  window_test::runLater(200, [&] { click(&entry, wxID_OK); });
  EXPECT_EQ(entry.ShowModal(), HandleExifDlg::kOkResult);
  EXPECT_EQ(choice.mode, 1);
  EXPECT_EQ(choice.focalLength, 72.0f);
  // A profile with one valid entry reads no image and asks nothing.
  DistortionProfile one = zoomProfile(1);
  bool needsFocal = true;
  std::vector<std::string> lacking = {"stale"};
  EXPECT_TRUE(checkExifFocalLengths(nullptr, one, names, needsFocal, lacking, choice));
  EXPECT_FALSE(needsFocal);
}

TEST_F(DistortDialog, ABatchFromTheDialogWithItsMessages) {
  std::vector<std::string> images;
  for (const char *n : {"a", "b", "c"}) {
    images.push_back(folder + "/" + n + ".png");
    writePng(images.back());
  }
  const std::string out = folder + "/out";
  DistortionProfile one = zoomProfile(1);
  DistortUndistortDlg dlg(nullptr, &one, {});
  for (const std::string &i : images) dlg.general()->list->Append(wxString::FromUTF8(i.c_str()));
  dlg.general()->outputDir->SetValue(wxString::FromUTF8(out.c_str()));
  dlg.options()->threads->SetValue(8);
  // Runs the batch from "Process" with the events it needs, until it is reported.
  auto process = [&] {
    click(&dlg, 0);
    for (int i = 0; i < 1200 && dlg.bossThread(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(25);
    }
    EXPECT_EQ(dlg.bossThread(), nullptr);
  };
  // The folder is missing: asked, made (one level); three images run on three threads.
  int done = 0;
  wxString question;
  wxTEST_DIALOG(process(), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  question = m->GetMessage();
                  return wxID_YES;
                }),
                ExpectDialog<NonAnnoyingDlg>([&](NonAnnoyingDlg *d) {
                  ++done;
                  EXPECT_EQ(d->GetTitle(), "Information");
                  return 0;
                }));
  EXPECT_EQ(window_test::withoutBreaks(question.utf8_string()),
            "The output directory \"" + out + "\" doesn't exist. Do you want to create it and continue?");
  EXPECT_EQ(done, 1);
  for (const char *n : {"a", "b", "c"}) EXPECT_EQ(access((out + "/" + n + "_UnDistorted.png").c_str(), F_OK), 0) << n;
  EXPECT_EQ(dlg.options()->threads->GetValue(), 8);
  EXPECT_EQ(distortSettings.num_threads, 8); // the next collected settings hold the user's number

  // Silenced through "distdlg.confirm"; a failing image shows the error log.
  preferences.setInt("distdlg.confirm", 1);
  dlg.general()->list->Append(wxString::FromUTF8((folder + "/missing.png").c_str()));
  int logs = 0;
  wxTEST_DIALOG(process(), ExpectDialog<ErrorDialog>([&](ErrorDialog *e) {
                  ++logs;
                  EXPECT_EQ(e->list()->GetItemCount(), 1);
                  return wxID_CLOSE;
                }));
  EXPECT_EQ(logs, 1);
  // The output folder exists now: no question; one whose parent is missing too is made whole
  // ("new/sub"); one that cannot be made is named with the system's reason.
  EXPECT_FALSE(checkOutputDirectory(wxString::FromUTF8(out.c_str())));
  wxTEST_DIALOG(EXPECT_FALSE(checkOutputDirectory(wxString::FromUTF8((folder + "/x/y").c_str()))),
                ExpectDialog<wxMessageDialog>([](wxMessageDialog *) { return wxID_YES; }));
  struct stat st;
  EXPECT_EQ(stat((folder + "/x/y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::ofstream(folder + "/plain") << "a file";
  wxString failed;
  wxTEST_DIALOG(EXPECT_TRUE(checkOutputDirectory(wxString::FromUTF8((folder + "/plain/y").c_str()))),
                ExpectDialog<wxMessageDialog>([](wxMessageDialog *) { return wxID_YES; }),
                ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  failed = m->GetMessage();
                  return wxID_OK;
                }));
  failed.Replace(wxString(wxUniChar(0x200B)), ""); // the breaks that let a long path wrap
  EXPECT_EQ(failed, wxString::FromUTF8(("The output folder \"" + folder + "/plain/y\" could not be made: ").c_str()) +
                        wxString::FromUTF8(KUtils::fileWriteErrorText(ENOTDIR).c_str()) + ".");
}

TEST_F(DistortDialog, TheProgressDialogAndACancelThatReportsNothing) {
  const std::string big = folder + "/big.png";
  writePng(big, 1000, 750);
  const std::string out = folder + "/out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  DistortionProfile one = zoomProfile(1);
  DistortUndistortDlg dlg(nullptr, &one, {});
  const int count = 40;
  for (int i = 0; i < count; ++i) dlg.general()->list->Append(wxString::FromUTF8(big.c_str()));
  dlg.general()->outputDir->SetValue(wxString::FromUTF8(out.c_str()));
  dlg.options()->threads->SetValue(1);
  bool cancelled = false;
  wxString shown;
  {
    // No dialog is expected: any modal one fails the test.
    wxTestingModalHook hook(__FILE__, __LINE__, "an aborted batch");
    click(&dlg, 0);
    for (int i = 0; i < 2400 && dlg.bossThread(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(25);
      ProgressTimer *timer = dlg.progressTimer();
      if (cancelled || !timer || !dlg.bossThread() || dlg.bossThread()->batch.doneImages < 1) continue;
      wxProgressDialog *progress = timer->dialog();
      shown = progress->GetMessage();
      if (!shown.Contains(" of ") || shown.StartsWith("Processing images ... 0 of"))
        continue; // not updated since the first image was done
      window_test::screenshot(progress, "batch_progress");
      pressCancel(progress);
      cancelled = true;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(shown.StartsWith("Processing images ... ")) << shown;
  EXPECT_TRUE(shown.EndsWith(wxString::Format(" of %d", count))) << shown;
  EXPECT_EQ(dlg.bossThread(), nullptr);
  EXPECT_TRUE(dlg.IsEnabled());
  int written = 0;
  for (const std::string &name : {std::string("big_UnDistorted.png"), std::string("big_UnDistorted_000.png")})
    written += access((out + "/" + name).c_str(), F_OK) == 0;
  EXPECT_GE(written, 1);
  EXPECT_EQ(access((out + "/big_UnDistorted_037.png").c_str(), F_OK), -1); // stopped long before the end
}

// The bar of a single image's work (the test correction, a distortion map) goes through Destroy,
// so it is deleted inside the next yield; that yield's event loop must not go with it. The tests
// run no main loop (as a program before its main loop), where the toolkit's progress dialog would
// make an event loop of its own. With freed memory overwritten (the suite's MALLOC_PERTURB_),
// freeing the loop under its yield crashes here.
TEST_F(DistortDialog, ASingleImagesProgressBarAndTheYieldsAfterIt) {
  auto progressDialogs = [] {
    int n = 0;
    for (wxWindow *w : wxTopLevelWindows) n += dynamic_cast<wxProgressDialog *>(w) != nullptr;
    return n;
  };
  const int before = progressDialogs();
  {
    ProgressBar bar(nullptr, "Correcting distortion...", "Correcting distortion...", 1000);
    wxProgressDialog *shown = nullptr;
    for (wxWindow *w : wxTopLevelWindows)
      if (auto *d = dynamic_cast<wxProgressDialog *>(w)) shown = d;
    ASSERT_NE(shown, nullptr);
    bar.update(0.5f, "Clean up...");
    EXPECT_EQ(shown->GetMessage(), "Clean up...");
    EXPECT_EQ(shown->GetValue(), 500);
    EXPECT_FALSE(bar.aborted());
    pressCancel(shown);
    bar.progress(0.75f);
    EXPECT_TRUE(bar.aborted());
  }
  for (int i = 0; i < 3; ++i) wxTheApp->Yield(true);
  EXPECT_EQ(progressDialogs(), before);
}

TEST_F(DistortDialog, PreviewOfAMapAtAQuarterSize) {
  const std::string a = folder + "/wide.png";
  writePng(a, 400, 300);
  DistortUndistortDlg dlg(nullptr, &profile, {});
  wxString warning;
  wxTEST_DIALOG(click(dlg.options(), 11), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  warning = m->GetMessage();
                  return wxID_OK;
                }));
  EXPECT_EQ(warning, "Add at least one image via the general tab");
  dlg.general()->list->Append(wxString::FromUTF8(a.c_str()));
  wxSize shown;
  wxString title;
  wxTEST_DIALOG(click(dlg.options(), 11), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  shown = v->GetSize();
                  title = v->GetTitle();
                  return 0;
                }));
  EXPECT_EQ(shown, wxSize(100, 75));
  EXPECT_TRUE(title.StartsWith("Large view") || title.StartsWith("Distortion Map Preview - ")) << title;
}

// Answers every modal dialog the batch opens (the dialog under test itself excepted).
class Answerer : public wxModalDialogHook {
public:
  explicit Answerer(std::function<int(wxDialog *)> fn) : fn_(std::move(fn)) { Register(); }
  ~Answerer() override { Unregister(); }

protected:
  int Enter(wxDialog *d) override { return fn_(d); }
  void Exit(wxDialog *) override {}

private:
  std::function<int(wxDialog *)> fn_;
};

// Answers the batch's reports (the notice of success, the Error log) and counts them.
class ReportCounter : public Answerer {
public:
  ReportCounter()
      : Answerer([this](wxDialog *d) {
          if (dynamic_cast<NonAnnoyingDlg *>(d)) return ++reports, 0;
          if (dynamic_cast<ErrorDialog *>(d)) return ++reports, static_cast<int>(wxID_CLOSE);
          return static_cast<int>(wxID_NONE);
        }) {}
  int reports = 0;
};

// Batches run from inside the dialog's own modal loop, as the user runs them: one that ends
// before the progress timer's first tick, one whose every image fails, one after the question
// about images without EXIF data, and Cancel pressed at a table of moments of a running batch.
// Each ends reported once (or, cancelled, not at all), with no progress dialog left and the
// dialog closable.
class BatchInTheDialog : public DistortDialog {
protected:
  void SetUp() override {
    DistortDialog::SetUp();
    out = folder + "/out";
    mkdir(out.c_str(), 0755);
  }
  static bool progressShown() {
    for (wxWindow *w : wxTopLevelWindows)
      if (dynamic_cast<wxGenericProgressDialog *>(w) && w->IsShown()) return true;
    return false;
  }
  std::string image(const std::string &name, int w, int h) {
    const std::string p = folder + "/" + name;
    writePng(p, w, h);
    return p;
  }
  void fill(DistortUndistortDlg &dlg, const std::vector<std::string> &images, int threads = 1) {
    for (const std::string &i : images) dlg.general()->list->Append(wxString::FromUTF8(i.c_str()));
    dlg.general()->outputDir->SetValue(wxString::FromUTF8(out.c_str()));
    dlg.options()->threads->SetValue(threads);
  }
  // Shows the dialog modally and presses Process from inside its loop `batches` times, each
  // once the batch before has been reported; `whileRunning` is called at each poll while a
  // batch runs. Then closes the dialog; returns its modal result.
  // With doubleClick the first press has a second one queued behind it.
  int runModal(DistortUndistortDlg &dlg, int batches, std::function<void()> whileRunning = nullptr,
               bool doubleClick = false) {
    int started = 0;
    // Process yields while it checks the images' EXIF data (the dialog is disabled then, so
    // the user cannot press it again): the polls in those yields wait.
    bool starting = false;
    auto start = [&] {
      ++started;
      starting = true;
      if (doubleClick && started == 1) {
        auto *again = new wxCommandEvent(wxEVT_BUTTON, 0);
        again->SetEventObject(dlg.FindWindow(0));
        dlg.GetEventHandler()->QueueEvent(again);
      }
      click(&dlg, 0);
      starting = false;
    };
    window_test::runLater(10, start);
    window_test::whenReady(
        [&] {
          if (started == 0 || starting) return false;
          if (whileRunning && dlg.bossThread()) whileRunning();
          if (dlg.bossThread() || dlg.progressTimer()) return false;
          if (started < batches) {
            start();
            return false;
          }
          return true;
        },
        [&] { click(&dlg, wxID_CLOSE); }, 300000);
    const int r = dlg.ShowModal();
    EXPECT_EQ(started, batches);
    EXPECT_EQ(dlg.bossThread(), nullptr);
    // The progress dialogs the batches made go at the next idle time.
    wxTheApp->Yield(true);
    EXPECT_FALSE(progressShown());
    return r;
  }
  std::string out;
};

// The batch has finished before the timer's first tick; each is reported once.
TEST_F(BatchInTheDialog, TinyImagesEndBeforeTheFirstTick) {
  DistortionProfile one = zoomProfile(1);
  const std::string a = image("a.png", 8, 6);
  int infos = 0;
  Answerer hook([&](wxDialog *d) {
    if (dynamic_cast<NonAnnoyingDlg *>(d)) return ++infos, 0;
    return static_cast<int>(wxID_NONE);
  });
  for (int round = 0; round < 3; ++round) {
    DistortUndistortDlg dlg(nullptr, &one, {});
    fill(dlg, {a});
    EXPECT_EQ(runModal(dlg, 2), 1);
  }
  EXPECT_EQ(infos, 6);
}

// Every image fails on three threads: one error log a batch.
TEST_F(BatchInTheDialog, EveryImageFails) {
  DistortionProfile one = zoomProfile(1);
  int logs = 0;
  Answerer hook([&](wxDialog *d) {
    if (auto *log = dynamic_cast<ErrorDialog *>(d)) {
      EXPECT_EQ(log->list()->GetItemCount(), 3);
      return ++logs, static_cast<int>(wxID_CLOSE);
    }
    return static_cast<int>(wxID_NONE);
  });
  DistortUndistortDlg dlg(nullptr, &one, {});
  fill(dlg, {folder + "/x.png", folder + "/y.png", folder + "/z.png"}, 3);
  EXPECT_EQ(runModal(dlg, 3), 1);
  EXPECT_EQ(logs, 3);
}

// Answers every message box of a batch and keeps its text (without the break opportunities a
// long path gets); counts the Error logs.
class BatchMessages : public Answerer {
public:
  BatchMessages()
      : Answerer([this](wxDialog *d) {
          if (auto *box = dynamic_cast<wxMessageDialog *>(d))
            return boxes.push_back(window_test::withoutBreaks(box->GetMessage().utf8_string())),
                   static_cast<int>(wxID_OK);
          if (dynamic_cast<ErrorDialog *>(d)) return ++logs, static_cast<int>(wxID_CLOSE);
          if (dynamic_cast<NonAnnoyingDlg *>(d)) return ++notices, 0;
          return static_cast<int>(wxID_NONE);
        }) {}
  std::vector<std::string> boxes;
  int logs = 0, notices = 0;
};

// Puts a stand-in in place of the folder check before a batch; the real one is back when it goes.
struct FolderProblemStandIn {
  explicit FolderProblemStandIn(std::function<std::string(const char *)> standIn) {
    batchFolderProblem = std::move(standIn);
  }
  ~FolderProblemStandIn() { batchFolderProblem = outputFolderProblem; }
};

// An output folder the batch may not write into (as permissions refuse it to a user other than
// root; /proc/self refuses root too) is refused once, before any image is read, naming the folder
// and the reason in words; no batch runs. Every image failed on it, each with "Unable to create
// folder" for a folder that was there.
TEST_F(BatchInTheDialog, AFolderItMayNotWriteIntoIsRefusedOnceBeforeTheBatch) {
  const std::string closed = "/proc/self";
  ASSERT_NE(access(closed.c_str(), W_OK | X_OK), 0);
  const std::string reason = std::strerror(errno);
  DistortionProfile one = zoomProfile(1);
  const std::string a = image("a.png", 40, 30), b = image("b.png", 40, 30);
  BatchMessages messages;
  DistortUndistortDlg dlg(nullptr, &one, {});
  fill(dlg, {a, b});
  dlg.general()->outputDir->SetValue(closed);
  EXPECT_EQ(runModal(dlg, 1), 1);
  EXPECT_EQ(messages.boxes,
            std::vector<std::string>{"Cannot write into the output folder \"" + closed + "\": " + reason + "."});
  EXPECT_EQ(messages.logs, 0);
  EXPECT_EQ(messages.notices, 0);
}

// The output folder lost once the batch has started (gone here; its permissions changed, for a
// user other than root): the batch stops at the first image that finds it so, with one message
// that names the folder, the reason and what was written, and leaves no file behind.
TEST_F(BatchInTheDialog, AnOutputFolderLostDuringTheBatchStopsItWithOneMessage) {
  DistortionProfile one = zoomProfile(1);
  std::vector<std::string> images;
  for (const char *name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}) images.push_back(image(name, 40, 30));
  BatchMessages messages;
  FolderProblemStandIn lose([this](const char *) {
    rmdir(out.c_str());
    return std::string();
  });
  DistortUndistortDlg dlg(nullptr, &one, {});
  fill(dlg, images, 2);
  EXPECT_EQ(runModal(dlg, 1), 1);
  EXPECT_EQ(messages.boxes,
            std::vector<std::string>{"Cannot write into the output folder \"" + out + "\": " + std::strerror(ENOENT) +
                                     ". The batch stopped with 0 of 6 images written."});
  EXPECT_EQ(messages.logs, 0);
  EXPECT_EQ(messages.notices, 0);
  EXPECT_EQ(access(out.c_str(), F_OK), -1);
  // Beside the photos nothing is left: no output, no save's temporary file.
  for (const std::string &name : files_test::folderNames(folder))
    EXPECT_TRUE(name.size() == 5 && name.substr(1) == ".png") << name;
}

// The question about images without EXIF data comes before each batch, inside the dialog's loop.
// Answered with its first choice, skip, the images are left out, and each batch names them in
// the Error log with the reason: never "All images processed successfully".
TEST_F(BatchInTheDialog, AfterTheQuestionAboutImagesWithoutExif) {
  DistortionProfile zoom = zoomProfile(3);
  const std::string a = image("a.png", 8, 6), b = image("b.png", 8, 6);
  int asked = 0, infos = 0, logs = 0;
  Answerer hook([&](wxDialog *d) {
    if (dynamic_cast<HandleExifDlg *>(d)) return ++asked, static_cast<int>(HandleExifDlg::kOkResult);
    if (dynamic_cast<NonAnnoyingDlg *>(d)) return ++infos, 0;
    if (auto *log = dynamic_cast<ErrorDialog *>(d)) {
      ++logs;
      EXPECT_EQ(log->list()->GetItemCount(), 2);
      for (int row = 0; row < log->list()->GetItemCount(); ++row) {
        EXPECT_EQ(log->list()->GetItemText(row, 0), wxString::FromUTF8((row ? b : a).c_str()));
        EXPECT_EQ(log->list()->GetItemText(row, 1), "Left out: the image's EXIF data holds no focal length");
      }
      return static_cast<int>(wxID_CLOSE);
    }
    return static_cast<int>(wxID_NONE);
  });
  DistortUndistortDlg dlg(nullptr, &zoom, {});
  fill(dlg, {a, b}, 2);
  EXPECT_EQ(runModal(dlg, 3), 1);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(infos, 0);
  EXPECT_EQ(logs, 3);
}

// Whatever escapes a batch (out of memory where nothing below caught it) ends the batch's
// thread with its reason and the batch finished, so that the dialog's timer sees the end.
TEST(BossThread, AnEscapeEndsTheBatchWithItsReason) {
  const OutputFormats formats = buildOutputFormats();
  BossThread boss(&formats, 1);
  boss.batch.makeThreadManager = []() -> KUtils::ThreadManager * { throw std::bad_alloc(); };
  ASSERT_EQ(boss.Create(), wxTHREAD_NO_ERROR);
  ASSERT_EQ(boss.Run(), wxTHREAD_NO_ERROR);
  boss.Wait();
  EXPECT_EQ(boss.batch.finished.load(), 1);
  EXPECT_STREQ(boss.escapedReason, "out of memory");
}

// Process pressed twice (a double click: the second click waits in the queue behind the
// first), then again while the batch runs, then Cancel: one batch only, and the Cancel stops
// it, so nothing is reported and few images are written.
TEST_F(BatchInTheDialog, ADoubleClickedProcessIsOneBatchThatCancelStops) {
  DistortionProfile zoom = zoomProfile(1);
  const std::string big = image("big.png", 600, 450);
  const std::vector<std::string> images(200, big);
  ReportCounter counted;
  int &reports = counted.reports;
  DistortUndistortDlg dlg(nullptr, &zoom, {});
  fill(dlg, images, 2);
  BossThread *batch = nullptr;
  bool cancelled = false;
  EXPECT_EQ(runModal(
                dlg, 1,
                [&] {
                  if (!batch) {
                    batch = dlg.bossThread();
                    click(&dlg, 0);
                    EXPECT_EQ(dlg.bossThread(), batch);
                    return;
                  }
                  EXPECT_EQ(dlg.bossThread(), batch);
                  if (cancelled || !dlg.progressTimer() || !dlg.progressTimer()->dialog()) return;
                  click(dlg.progressTimer()->dialog(), wxID_CANCEL);
                  cancelled = true;
                },
                /*doubleClick=*/true),
            1);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(access((out + "/big_UnDistorted_199.png").c_str(), F_OK), -1);
}

// Cancel pressed at the n-th poll of a running batch (50 ms apart, the timer ticks every
// 500 ms): before the first tick, between ticks, or after the batch finished but before the
// timer saw it. A cancelled batch reports nothing; one that ended first is reported once.
class CancelDuringTheBatch : public BatchInTheDialog, public testing::WithParamInterface<int> {};

TEST_P(CancelDuringTheBatch, EndsOnceWithoutAReportAfterACancel) {
  DistortionProfile one = zoomProfile(1);
  const std::string big = image("big.png", 600, 450);
  const std::vector<std::string> images(6, big);
  ReportCounter counted;
  int &reports = counted.reports;
  DistortUndistortDlg dlg(nullptr, &one, {});
  fill(dlg, images);
  int polls = 0;
  bool aborted = false;
  EXPECT_EQ(runModal(dlg, 1,
                     [&] {
                       if (++polls != GetParam() || !dlg.progressTimer()) return;
                       click(dlg.progressTimer()->dialog(), wxID_CANCEL);
                       // The cancel counts once the timer's next update has seen it.
                       aborted = true;
                     }),
            1);
  // Reported only when the batch was not cancelled while it still ran.
  EXPECT_LE(reports, 1);
  if (!aborted) {
    EXPECT_EQ(reports, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Polls, CancelDuringTheBatch, testing::Values(1, 2, 5, 10, 20, 40));

} // namespace

namespace {

// A real click on Process made while a batch runs, which the toolkit delivers only once the batch
// has ended and the dialog is enabled again (the second click of a double click waits in the
// queue while the window thread is busy, then Cancel): it starts nothing. The window thread is
// held from the click until the batch has ended and been reported, so the click comes after the
// end; the pointer, moved after the click over an empty part of the dialog's own page (the one
// place that takes input while the dialog is modal), tells when the click has been handled.
TEST_F(BatchInTheDialog, AClickMadeWhileABatchRanStartsNothingAfterItsEnd) {
  DistortionProfile zoom = zoomProfile(1);
  const std::string big = image("big.png", 600, 450);
  const std::vector<std::string> images(40, big);
  ReportCounter counted;
  int &reports = counted.reports;
  DistortUndistortDlg dlg(nullptr, &zoom, {});
  fill(dlg, images, 1);
  bool markerSeen = false, clicked = false;
  dlg.general()->Bind(wxEVT_MOTION, [&](wxMouseEvent &event) {
    if (clicked) markerSeen = true;
    event.Skip();
  });
  int batches = 0;
  BossThread *seen = nullptr;
  bool entered = false, started = false;
  // The pointer rests on Process from before the batch, as after the first click of a double click.
  dlg.processButton()->Bind(wxEVT_ENTER_WINDOW, [&](wxMouseEvent &event) {
    entered = true;
    event.Skip();
  });
  // Onto the button where it is now (the dialog is centred over its parent once it is shown).
  const auto pointAtProcess = [&] {
    const wxRect button = dlg.processButton()->GetScreenRect();
    wxUIActionSimulator().MouseMove(button.GetLeft() + button.GetWidth() / 2, button.GetTop() + button.GetHeight() / 2);
  };
  window_test::whenReady(
      [&] {
        if (!started) {
          if (!entered) {
            if (dlg.IsShownOnScreen()) pointAtProcess();
            return false;
          }
          started = true;
          click(&dlg, 0);
        }
        if (dlg.bossThread() && dlg.bossThread() != seen) {
          seen = dlg.bossThread();
          ++batches;
        }
        if (!clicked && dlg.bossThread() && dlg.progressTimer()) {
          clicked = true;
          // Straight through XTest: the toolkit's simulator would let the events be handled now.
          Display *display = wxGetX11Display();
          XTestFakeButtonEvent(display, 1, True, CurrentTime);
          XTestFakeButtonEvent(display, 1, False, CurrentTime);
          const wxRect page = dlg.general()->GetScreenRect();
          XTestFakeMotionEvent(display, -1, page.GetRight() - 8, page.GetTop() + 8, CurrentTime);
          XSync(display, False);
          // The user cancels; the batch ends and is reported before the toolkit reads the click.
          BossThread *boss = dlg.bossThread();
          boss->batch.aborted = 1;
          while (!boss->batch.finished) wxMilliSleep(5);
          dlg.progressTimer()->Notify();
          wxTheApp->ProcessPendingEvents();
          EXPECT_EQ(dlg.bossThread(), nullptr);
          return false;
        }
        return clicked && (markerSeen || batches > 1) && !dlg.bossThread();
      },
      [&] { click(&dlg, wxID_CLOSE); }, 120000);
  EXPECT_EQ(dlg.ShowModal(), 1);
  EXPECT_TRUE(entered);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(markerSeen);
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(reports, 0);
}
} // namespace

namespace {

// With a window manager, as the user runs it: after a batch the dialog is modal again and keeps
// its keys. A click on a window behind it does nothing (the batch's disabling of the dialog had
// dropped the toolkit's grab, and the windows behind took clicks while the dialog's loop still
// ran), and Escape closes it (its focus had gone with the disabling, and no key reached it).
//
// The window behind is the dialog's parent, as the main window is the user's. Openbox centres
// the dialog over it (once it has framed it; over the screen before that): the click goes to its
// corner, which the dialog leaves free either way. (A parentless dialog was made the child of
// a small window in the screen's corner, and landed over it once openbox framed that window in
// time, as it did after any earlier dialog had warmed the display up.)
class BatchUnderAWindowManager : public BatchInTheDialog {};

TEST_F(BatchUnderAWindowManager, AfterABatchTheWindowsBehindTakeNoInputAndEscapeCloses) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  DistortionProfile one = zoomProfile(1);
  const std::string a = image("a.png", 8, 6);
  ReportCounter counted;
  auto *behind = new wxFrame(nullptr, wxID_ANY, "behind", wxPoint(0, 0), wxSize(1000, 800));
  auto *behindPanel = new wxPanel(behind);
  auto *behindButton = new wxButton(behindPanel, wxID_ANY, "Behind", wxPoint(10, 10), wxSize(200, 80));
  int behindClicks = 0;
  behindButton->Bind(wxEVT_BUTTON, [&](wxCommandEvent &) { ++behindClicks; });
  behind->Show();
  // As the user's main window, it is up and has the keyboard before the dialog is opened over it:
  // mapped before openbox framed it, the dialog could end up under it.
  for (int i = 0; i < 1000 && !behind->IsActive(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  ASSERT_TRUE(behind->IsActive());
  DistortUndistortDlg dlg(behind, &one, {});
  fill(dlg, {a});
  bool closeEntered = false, clicked = false, pressed = false, fellBack = false, watchEnded = false;
  wxWindow *closeButton = dlg.FindWindow(wxID_CLOSE);
  closeButton->Bind(wxEVT_ENTER_WINDOW, [&](wxMouseEvent &event) {
    if (clicked) closeEntered = true;
    event.Skip();
  });
  Display *display = wxGetX11Display();
  int phase = 0, unfocusedPolls = 0;
  window_test::whenReady(
      [&] {
        switch (phase) {
        case 0: { // the dialog is up: the user clicks into it (the window manager gives it the focus)
          if (!dlg.IsShownOnScreen() || !behind->IsShownOnScreen()) return false;
          const wxRect page = dlg.general()->GetScreenRect();
          XTestFakeMotionEvent(display, -1, page.GetRight() - 8, page.GetTop() + 8, CurrentTime);
          XTestFakeButtonEvent(display, 1, True, CurrentTime);
          XTestFakeButtonEvent(display, 1, False, CurrentTime);
          XSync(display, False);
          phase = 1;
          return false;
        }
        case 1: // with the focus in it: Process
          if (!wxWindow::FindFocus() || wxGetTopLevelParent(wxWindow::FindFocus()) != &dlg) {
            // The window manager may still have been placing the dialog when the click was
            // made, so that it landed beside it: the user clicks again after a second.
            if (++unfocusedPolls % 20 == 0) phase = 0;
            return false;
          }
          click(&dlg, 0);
          phase = 2;
          return false;
        case 2: { // the batch has been reported: a real click on the window behind, then the pointer
                  // onto the dialog's Close button, which tells when the click has been handled
          if (dlg.bossThread() || dlg.progressTimer() || progressShown()) return false;
          // The click lands on the window behind, not on the dialog.
          EXPECT_FALSE(dlg.GetScreenRect().Intersects(behindButton->GetScreenRect()))
              << dlg.GetScreenRect().x << ", " << dlg.GetScreenRect().y;
          const wxRect target = behindButton->GetScreenRect();
          XTestFakeMotionEvent(display, -1, target.GetLeft() + target.GetWidth() / 2,
                               target.GetTop() + target.GetHeight() / 2, CurrentTime);
          XTestFakeButtonEvent(display, 1, True, CurrentTime);
          XTestFakeButtonEvent(display, 1, False, CurrentTime);
          const wxRect close = closeButton->GetScreenRect();
          XTestFakeMotionEvent(display, -1, close.GetLeft() + close.GetWidth() / 2,
                               close.GetTop() + close.GetHeight() / 2, CurrentTime);
          XSync(display, False);
          clicked = true;
          phase = 3;
          return false;
        }
        case 3: // the click was handled: Escape, as the user presses it
          if (!closeEntered) return false;
          XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), True, CurrentTime);
          XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Escape), False, CurrentTime);
          XSync(display, False);
          pressed = true;
          phase = 4;
          return false;
        default: // Escape ends the dialog's loop; the fallback below closes it otherwise
          return !dlg.IsModal();
        }
      },
      [&] {
        if (dlg.IsModal()) {
          fellBack = true;
          ADD_FAILURE() << "the dialog was still up at step " << phase << " of 4";
          click(&dlg, wxID_CLOSE);
        }
        watchEnded = true;
      });
  dlg.ShowModal();
  // The watch ends before the dialog goes.
  while (!watchEnded) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  EXPECT_EQ(counted.reports, 1);
  EXPECT_TRUE(closeEntered);
  EXPECT_EQ(behindClicks, 0);
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(fellBack); // Escape ended the dialog
  behind->Destroy();
}

// The page's choosers opened by their buttons' letters (Add files, Add directory, Browse): once
// a chooser has closed, the keyboard focus is on its button.
TEST_F(BatchUnderAWindowManager, AfterAChooserTheFocusIsOnItsButton) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  DistortionProfile one = zoomProfile(1);
  DistortUndistortDlg dlg(nullptr, &one, {});
  dlg.Show();
  ASSERT_TRUE(window_test::waitUntil([&] { return dlg.IsActive(); }));
  window_test::CancelledChoosers choosers;
  GeneralTab *page = dlg.general();
  window_test::expectTheFocusOnEachButtonAfterItsChooser(
      page->undistort, {{XK_f, page->addFiles}, {XK_d, page->addDirectory}, {XK_b, page->browse}},
      [&] { return choosers.opened; });
  dlg.Hide();
}

} // namespace

namespace {

// Pressed at the first yield of the work that follows: the progress dialog titled `title`
// answers Cancel.
void cancelProgressAtTheFirstYield(const wxString &title) {
  wxTheApp->CallAfter([title] {
    for (wxWindow *w : wxTopLevelWindows)
      if (auto *progress = dynamic_cast<wxProgressDialog *>(w); progress && progress->GetTitle() == title) {
        wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
        cancel.SetEventObject(progress->FindWindow(wxID_CANCEL));
        progress->GetEventHandler()->ProcessEvent(cancel);
      }
  });
}

// Cancel while the images' EXIF data is read (thousands of images take seconds): the look
// stops, nothing is asked and the batch does not start. Before, that progress dialog had no
// Cancel and the look went on to the end.
TEST_F(DistortDialog, CancelWhileTheExifDataIsReadStartsNoBatch) {
  DistortionProfile zoom = zoomProfile(3);
  std::vector<std::string> images;
  for (int i = 0; i < 20; ++i) {
    images.push_back(folder + "/" + std::to_string(i) + ".png");
    writePng(images.back());
  }
  int asked = 0;
  Answerer hook([&](wxDialog *d) {
    if (dynamic_cast<HandleExifDlg *>(d)) return ++asked, static_cast<int>(HandleExifDlg::kOkResult);
    return static_cast<int>(wxID_NONE);
  });
  cancelProgressAtTheFirstYield("Checking for EXIF info...");
  bool needsFocal = false;
  std::vector<std::string> lacking;
  NoExifChoice choice;
  EXPECT_FALSE(checkExifFocalLengths(nullptr, zoom, images, needsFocal, lacking, choice));
  EXPECT_EQ(asked, 0);
  // Not cancelled, the same images are asked about.
  EXPECT_TRUE(checkExifFocalLengths(nullptr, zoom, images, needsFocal, lacking, choice));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(lacking.size(), images.size());
}

// Cancel in the distortion map's progress dialog writes nothing and comes back as the user's
// cancel (the caller shows nothing); before, it came back as "Unable to process the image",
// which the main window showed in an Error log.
TEST_F(DistortDialog, ACancelledDistortionMapWritesNothingAndIsNoError) {
  // Tall enough for the map's progress to be shown (and its Cancel seen) a few times.
  const std::string photo = folder + "/photo.png";
  writePng(photo, 500, 1600);
  mkdir((folder + "/Processed").c_str(), 0755);
  DistortionProfile one = zoomProfile(1);
  cancelProgressAtTheFirstYield("Processing...");
  const KUtils::ErrorChain err = generateDistortionMap(nullptr, photo.c_str(), one);
  EXPECT_TRUE(err.isError());
  EXPECT_EQ(err.getCode(0), kLensAborted);
  EXPECT_EQ(access((folder + "/Processed/photo_DistortionMap.exr").c_str(), F_OK), -1);
  // Not cancelled, the map is written.
  EXPECT_FALSE(generateDistortionMap(nullptr, photo.c_str(), one).isError());
  EXPECT_EQ(access((folder + "/Processed/photo_DistortionMap.exr").c_str(), F_OK), 0);
}

// A Cancel pressed while the map is being written (the window takes no clicks then) is seen at
// the next step of the progress dialog, after the write: it still counts, and the map is not left.
// Before, the map stayed and nothing was said. The click that waited is queued once the map is
// written, so the dialog's next yield delivers it.
TEST_F(DistortDialog, ACancelPressedWhileTheMapIsWrittenLeavesNoMap) {
  const std::string photo = folder + "/photo.png";
  writePng(photo, 500, 1600);
  mkdir((folder + "/Processed").c_str(), 0755);
  DistortionProfile one = zoomProfile(1);
  bool written = false;
  setDistortionMapWrittenHook([&] {
    written = true;
    EXPECT_EQ(access((folder + "/Processed/photo_DistortionMap.exr").c_str(), F_OK), 0);
    cancelProgressAtTheFirstYield("Processing...");
  });
  const KUtils::ErrorChain err = generateDistortionMap(nullptr, photo.c_str(), one);
  setDistortionMapWrittenHook(nullptr);
  ASSERT_TRUE(written);
  EXPECT_TRUE(err.isError());
  EXPECT_EQ(err.getCode(0), kLensAborted);
  EXPECT_EQ(access((folder + "/Processed/photo_DistortionMap.exr").c_str(), F_OK), -1);
}

// The folder of the map offered and declined, or offered and not made: told apart.
TEST_F(DistortDialog, ADeclinedMapFolderIsNoFailureAndAFolderNotMadeSaysWhy) {
  const std::string photo = folder + "/photo.png";
  writePng(photo);
  DistortionProfile one = zoomProfile(1);
  KUtils::ErrorChain no, failed;
  wxTEST_DIALOG(no = generateDistortionMap(nullptr, photo.c_str(), one),
                ExpectDialog<wxMessageDialog>([](wxMessageDialog *) { return wxID_NO; }));
  EXPECT_EQ(no.getCode(0), kLensFolderDeclined);
  EXPECT_EQ(access((folder + "/Processed").c_str(), F_OK), -1);
  // A file where the folder would go: the folder cannot be made, and the reason is given.
  FILE *blocker = std::fopen((folder + "/Processed").c_str(), "w");
  ASSERT_TRUE(blocker);
  std::fclose(blocker);
  wxTEST_DIALOG(failed = generateDistortionMap(nullptr, photo.c_str(), one),
                ExpectDialog<wxMessageDialog>([](wxMessageDialog *) { return wxID_YES; }));
  EXPECT_EQ(failed.getCode(0), kLensCannotCreateFolder);
  EXPECT_NE(std::string(failed.getText().ptr()).find("Processed: File exists"), std::string::npos)
      << failed.getText().ptr();
}

} // namespace
