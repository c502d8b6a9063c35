// The preference store and its file under a temporary HOME, and the
// detection thresholds kept in it.

#include <gtest/gtest.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/lenscal/window/toolkit_locale.h"
#include "utils/tests/comma_locale.h"
#include "utils/tests/files_test_support.h"

namespace {

class TempHome {
public:
  TempHome() : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    setenv("HOME", dir_.path().c_str(), 1);
    preferences.reset();
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    preferences.reset();
  }
  std::string file() const { return dir_.path() + "/.lenscal"; }
  void write(const std::string &text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string &path() const { return dir_.path(); }

private:
  std::string old_;
  files_test::TempDir dir_;
};

// Collects what reaches the toolkit's log.
class LogCatcher : public wxLog {
public:
  void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &) override {
    levels.push_back(level);
    messages.push_back(msg.ToStdString());
  }
  std::vector<wxLogLevel> levels;
  std::vector<std::string> messages;
};

// Catches the log while it lives (the toolkit's own target would show a box).
// The warnings about stored values, taken instead of going to standard error; the
// toolkit's log must stay empty (a dialog in the way of the start).
class CaughtLog {
public:
  CaughtLog() : catcher_(new LogCatcher), old_(wxLog::SetActiveTarget(catcher_)), sink_(preferenceWarning) {
    preferenceWarning = [this](const std::string &text) { warnings_.push_back(text); };
  }
  ~CaughtLog() {
    preferenceWarning = sink_;
    wxLog::FlushActive();
    EXPECT_TRUE(catcher_->messages.empty());
    wxLog::SetActiveTarget(old_);
    delete catcher_;
  }
  const std::vector<std::string> &messages() { return warnings_; }

private:
  LogCatcher *catcher_;
  wxLog *old_;
  std::function<void(const std::string &)> sink_;
  std::vector<std::string> warnings_;
};

TEST(Preferences, ReadsLinesAsThePairsTheyHold) {
  struct Case {
    const char *line;
    bool kept;
    const char *key;
    const char *value;
  };
  const Case cases[] = {
      {"a = b", true, "a", "b"},
      {"a=b", true, "a", "b"}, // the blanks around "=" are layout: none is the same pair
      {"mf.posx=100", true, "mf.posx", "100"},
      {"width = 1 = 2", true, "width", "1 = 2"},
      {"n =  7", true, "n", "7"},
      {"mf.w = 12\r", true, "mf.w", "12"}, // a Windows line end
      {"no equals sign", false, "", ""},
      {"=b", false, "", ""}, // nothing before the "=": skipped
      {" = b", false, "", ""},
      {"a =", false, "", ""}, // nothing after the "="
      {"a=", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Preferences p;
    p.loadFromText(c.line, std::strlen(c.line));
    ASSERT_EQ(p.count(), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(p.keyAt(0), c.key);
      EXPECT_EQ(p.valueAt(0), c.value);
    }
  }
}

TEST(Preferences, NumbersKeysAndSlots) {
  Preferences p;
  const std::string text = "n =  7\nw = 7px\nx = x\nmf.W = 1\nmf.w = 2\nd = first\nd = second";
  p.loadFromText(text.data(), text.size());
  CaughtLog log;
  EXPECT_EQ(p.getInt("n", 0), 7);
  EXPECT_TRUE(log.messages().empty());
  // Only a whole number: "7px" is none.
  EXPECT_EQ(p.getInt("w", 0), 0);
  EXPECT_EQ(p.getInt("x", 5), 5);
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[1],
            "The preference x = \"x\" in " + Preferences::filePath() + " is not a number; 5 is used instead.");
  EXPECT_EQ(p.getInt("mf.w", 0), 2); // keys differ by case
  EXPECT_EQ(p.getInt("mf.W", 0), 1);
  EXPECT_EQ(p.value("d"), "first"); // the first of two equal keys
  p.value("d") = "new";
  // The repeat that no lookup could reach is not kept.
  EXPECT_EQ(p.toText(), "n = 7\nw = 7px\nx = x\nmf.W = 1\nmf.w = 2\nd = new\n");
  EXPECT_EQ(p.getInt("missing", 3), 3); // added with an empty value
  EXPECT_EQ(p.count(), 7);
  p.setInt("missing", -12);
  EXPECT_EQ(p.value("missing"), "-12");
  // Beyond an int: the default, with a word in the log.
  p.value("big") = "99999999999";
  EXPECT_EQ(p.getInt("big", 4), 4);
  EXPECT_EQ(log.messages().size(), 3u);
}

// A row of numbers (a window's place and size) is taken whole or not at all.
TEST(Preferences, ARowOfNumbersIsTakenWhole) {
  struct Case {
    const char *value;
    bool taken;
  };
  const Case cases[] = {
      {"10 20 680 520", true},  {"-5  0\t300 200", true},   {"10 20 680", false},     {"10 20 680 520 1", false},
      {"10,20 680 520", false}, {"10 20 680px 520", false}, {"0x10 20 30 40", false}, {"10 20 30 99999999999", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    Preferences p;
    p.value("viewdlg.geometry") = c.value;
    CaughtLog log;
    int out[4] = {1, 2, 3, 4};
    EXPECT_EQ(p.getInts("viewdlg.geometry", out, 4), c.taken);
    if (c.taken) {
      EXPECT_TRUE(log.messages().empty());
      EXPECT_NE(out[2], 3);
    } else {
      ASSERT_EQ(log.messages().size(), 1u);
      EXPECT_NE(log.messages()[0].find("viewdlg.geometry"), std::string::npos);
      EXPECT_EQ(out[0], 1);
      EXPECT_EQ(out[3], 4);
    }
  }
  Preferences never;
  int out[4] = {};
  CaughtLog log;
  EXPECT_FALSE(never.getInts("viewdlg.geometry", out, 4));
  EXPECT_TRUE(log.messages().empty());
}

TEST(Preferences, AFullStoreKeepsTheProgramsOwnSettings) {
  constexpr int n = Preferences::kCapacity;
  // Every slot asked for in this run: a new key takes slot 0, as a last resort.
  Preferences p;
  for (int i = 0; i < n; ++i) p.setInt(("k" + std::to_string(i)).c_str(), i + 1);
  EXPECT_EQ(p.count(), n);
  EXPECT_EQ(p.getInt("new", -1), -1);
  EXPECT_EQ(p.count(), n);
  EXPECT_EQ(p.slotOf("new"), 0);

  // A file full of other pairs (and of repeats, which take no room): the settings this run
  // asks for take the slots of pairs it never asked for, and each keeps its value.
  std::string text;
  for (int i = 0; i < 3; ++i) text += "mf.w = 900\n";
  text += "mf.h = 500\n";
  for (int i = 0; i < n + 30; ++i) text += "other" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  Preferences q;
  q.loadFromText(text.data(), text.size());
  EXPECT_EQ(q.count(), n);
  EXPECT_EQ(q.keyAt(0), "mf.w");
  EXPECT_EQ(q.keyAt(1), "mf.h");
  EXPECT_EQ(q.keyAt(2), "other0");
  EXPECT_EQ(q.getInt("mf.w", 0), 900);
  for (int i = 0; i < 50; ++i) q.setInt(("dds.key" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(q.getInt("mf.h", 0), 500);
  EXPECT_EQ(q.getInt("mf.w", 0), 900);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(q.getInt(("dds.key" + std::to_string(i)).c_str(), -1), i) << i;
  EXPECT_EQ(q.count(), n);
  const std::string saved = q.toText();
  EXPECT_NE(saved.find("mf.w = 900\n"), std::string::npos);
  EXPECT_NE(saved.find("dds.key49 = 49\n"), std::string::npos);
  EXPECT_NE(saved.find("other0 = 0\n"), std::string::npos); // the others are kept while there is room
}

// A file of any size costs what the store holds: lines are read until the store is full,
// and a line longer than any value the program writes is passed over.
TEST(Preferences, AHugeFileIsReadOnlyAsFarAsTheStoreHolds) {
  constexpr int n = Preferences::kCapacity;
  TempHome home;
  {
    std::ofstream out(home.file(), std::ios::binary);
    out << "first = 1\n" << std::string(200000, 'x') << " = long\nsecond = 2\n";
    for (int i = 0; i < n + 200; ++i) out << "k" << i << " = " << i << "\n";
    out << std::string(1 << 20, '\n');
  }
  preferences.load();
  EXPECT_EQ(preferences.count(), n);
  EXPECT_EQ(preferences.keyAt(0), "first");
  EXPECT_EQ(preferences.keyAt(1), "second");
  EXPECT_EQ(preferences.keyAt(n - 1), "k" + std::to_string(n - 3));
}

TEST(Preferences, FileInTheHomeFolder) {
  TempHome home;
  preferences.load(); // no file: empty
  EXPECT_EQ(preferences.count(), 0);
  EXPECT_EQ(preferences.getInt("mf.w", 0), 0);
  preferences.setInt("mf.h", 480);
  ASSERT_TRUE(preferences.save());
  EXPECT_EQ(home.read(), "mf.w = \nmf.h = 480\n");

  home.write("a = 1\r\nb = 2\n");
  preferences.reset();
  preferences.load();
  EXPECT_EQ(preferences.getInt("b", 0), 2);
  EXPECT_EQ(preferences.value("a"), "1");
}

TEST(Preferences, ASaveThatCannotOpenTheFileGoesToTheLog) {
  TempHome home;
  mkdir(home.file().c_str(), 0755); // a folder where the file should be
  preferences.setInt("x", 1);
  auto *catcher = new LogCatcher;
  wxLog *old = wxLog::SetActiveTarget(catcher);
  EXPECT_FALSE(preferences.save());
  wxLog::FlushActive();
  wxLog::SetActiveTarget(old);
  ASSERT_EQ(catcher->messages.size(), 1u);
  EXPECT_EQ(catcher->messages[0], "Unable to save the lenscal preferences \"" + home.file() + "\": Is a directory");
  EXPECT_EQ(catcher->levels[0], static_cast<wxLogLevel>(wxLOG_Message));
  EXPECT_EQ(preferences.getInt("x", 0), 1);
  delete catcher;
  rmdir(home.file().c_str());
}

TEST(Preferences, ThresholdsLoadAndSaveWithPointsWhateverTheLocale) {
  TempHome home;
  // The user's locale writes decimal commas (as a toolkit that takes the
  // user's locale sets it); the thresholds are written with points even so.
  CommaLocale comma;
  if (comma.active()) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 2.5);
    EXPECT_STREQ(probe, "2,5");
  }
  const double oldPersp = maxPerspDiff;
  preferences.value("et.maxPerspDiff") = "not a number";
  preferences.value("et.maxAxial90AngleDev") = "0.75";
  preferences.value("et.maxInterCentralDist") = "";
  preferences.value("et.maxImageRotationAngle") = "nan";
  {
    CaughtLog log;
    loadErrorThresholds();
    // a text and nan keep their thresholds, and say so; an empty value is no value
    ASSERT_EQ(log.messages().size(), 2u);
    EXPECT_EQ(log.messages()[1], "The preference et.maxImageRotationAngle = \"nan\" in " + Preferences::filePath() +
                                     " is not a threshold; it stays as it was.");
  }
  EXPECT_EQ(maxPerspDiff, oldPersp);
  EXPECT_EQ(maxAxial90AngleDev, 0.75f);
  EXPECT_EQ(maxInterCentralDist, kDefaultMaxInterCentralDist);
  EXPECT_EQ(maxImageRotationAngle, kDefaultMaxImageRotationAngle);
  for (const char *bad : {"inf", "1e999", "-1e400"}) {
    CaughtLog log;
    preferences.value("et.maxPerspDiff") = bad;
    loadErrorThresholds();
    EXPECT_EQ(maxPerspDiff, oldPersp) << bad;
    EXPECT_EQ(log.messages().size(), 2u) << bad;
  }
  preferences.value("et.maxImageRotationAngle") = "";
  preferences.value("et.maxPerspDiff") = "2.5";
  loadErrorThresholds();
  EXPECT_EQ(maxPerspDiff, 2.5);
  saveErrorThresholds();
  EXPECT_EQ(preferences.value("et.maxPerspDiff"), "2.500000");
  EXPECT_EQ(preferences.value("et.maxAxial90AngleDev"), "0.750000");
  EXPECT_EQ(preferences.value("et.maxInterCentralDist"), "70.000000");
  EXPECT_EQ(preferences.value("et.maxImageRotationAngle"), "10.000000");
  maxPerspDiff = kDefaultMaxPerspDiff;
  maxAxial90AngleDev = kDefaultMaxAxial90AngleDev;

  // The program turns numbers back to the C form once the toolkit runs.
  useCNumberFormat();
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 2.5);
  EXPECT_STREQ(probe, "2.5");
  if (!comma.active()) GTEST_SKIP() << "no German locale could be built; the comma case was not seen";
}

} // namespace
