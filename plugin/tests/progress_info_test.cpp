// The progress tracker's messages to the interface: status on a new text (capped), ticks
// with the uncapped percentage and the pending log lines, the trimming and dropping of log
// lines, "Finished", and silence while inactive or without a total.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <picojson.h>

#include "plugin/progress_info.h"
#include "plugin/tests/progress_messages.h"
#include "utils/debug_output.h"

namespace {

using progresstest::SentMessages;

// Collects debugger output while in scope. The hook holds the address of this object, so the
// destructor must clear it before the string goes away. It clears to null rather than to an
// earlier hook, so two of these must not overlap.
struct DebugLines {
  std::string text;
  DebugLines() { KUtils::setDebugOutputHook(record, this); }
  ~DebugLines() { KUtils::setDebugOutputHook(nullptr, nullptr); }
  static void record(const char *text, void *user) { static_cast<DebugLines *>(user)->text += text; }
};

class ProgressInfoTest : public testing::Test {
protected:
  // Made active without start(), so the tests drive tick() by hand and the order of messages is
  // fixed.
  ProgressInfoTest() : tracker(SentMessages::record, &sent) { tracker.setActive(true); }

  // The lines of the tick's "message" member, each read back as JSON.
  static std::vector<std::pair<double, std::string>> pendingLines(const std::string &tick) {
    // The log lines are JSON inside JSON: parsing the tick unescapes the "message" string, which
    // then holds one object per line, each parsed on its own.
    picojson::value value;
    EXPECT_EQ("", picojson::parse(value, tick)) << tick;
    std::vector<std::pair<double, std::string>> lines;
    // A tick without pending lines has no such member and gives an empty list.
    if (!value.is<picojson::object>() || !value.contains("message")) return lines;
    const std::string all = value.get("message").get<std::string>();
    size_t start = 0;
    while (start < all.size()) {
      const size_t end = all.find('\n', start);
      EXPECT_NE(std::string::npos, end) << "every line ends with a newline";
      picojson::value line;
      EXPECT_EQ("", picojson::parse(line, all.substr(start, end - start)));
      lines.emplace_back(line.get("level").get<double>(), line.get("message").get<std::string>());
      start = end + 1;
    }
    return lines;
  }

  // Declared before the tracker, which keeps its address: members are destroyed in reverse order,
  // so the recorder outlives the tracker.
  SentMessages sent;
  KeloCef::ProgressInfo tracker;
};

TEST_F(ProgressInfoTest, StatusOnANewTextAndTicksWithTheNewerPercentage) {
  // Only one text is expected here although the text changes twice: the first change, from no text
  // to "Rendering", writes nothing.
  DebugLines debug;
  tracker.progress("Rendering", 1, 4);
  // Same text as before, so no status goes out; the 50 waits for the tick.
  tracker.progress("Rendering", 2, 4);
  tracker.tick();
  tracker.progress("Rendering", 1, 3);
  tracker.tick();
  // Above its total: capped in the status message only.
  tracker.progress("Denoising", 5, 4);
  tracker.tick();
  EXPECT_EQ((std::vector<std::string>{"{\"status\":\"Rendering\",\"percentage\":25}", "{\"percentage\":50}",
                                      "{\"percentage\":33.3333}", "{\"status\":\"Denoising\",\"percentage\":100}",
                                      "{\"percentage\":125}"}),
            sent.all());
  // The text that was current until the change goes to the debugger output.
  EXPECT_EQ("\r\nRendering\r\n", debug.text);
}

TEST_F(ProgressInfoTest, TextsAreEscapedAndNumbersShort) {
  tracker.progress("a \"quoted\"\tback\\slash\x01 \xc3\xa9", 2, 3);
  // The cap works upwards only: 1000000 of 3 becomes 100, while -1 of 8 stays -12.5.
  tracker.progress("b", 1000000, 3);
  tracker.progress("c", -1, 8);
  EXPECT_EQ(
      (std::vector<std::string>{"{\"status\":\"a \\\"quoted\\\"\\tback\\\\slash\\u0001 \xc3\xa9\","
                                "\"percentage\":66.6667}",
                                "{\"status\":\"b\",\"percentage\":100}", "{\"status\":\"c\",\"percentage\":-12.5}"}),
      sent.all());
  tracker.tick();
  // The text is still "c", so only the tick reports this: 100 * 1000000 / 3 is 33333333.3, written
  // with six significant digits as 3.33333e+07.
  tracker.progress("c", 1000000, 3);
  tracker.tick();
  EXPECT_EQ("{\"percentage\":-12.5}", sent.all()[3]);
  EXPECT_EQ("{\"percentage\":3.33333e+07}", sent.all()[4]);
}

TEST_F(ProgressInfoTest, LogLinesAreTrimmedAndTheLinearWorkflowLineDropped) {
  // Line breaks go at both ends, blanks only at the end, and a closing tab stops the trimming. The
  // dropping looks at the trimmed text: it must begin with the phrase, closing quote included, in
  // the same case.
  const struct {
    const char *text;
    int32_t level;
    const char *sent; // null: dropped
  } cases[] = {
      {"\r\nDone \r\n", 3, "Done"},
      {"plain", 1, "plain"},
      {"  leading blanks stay \t", 2, "  leading blanks stay \t"},
      {"\n\r\ntwo\nlines\n\n", 4, "two\nlines"},
      {"   \r\n", 3, ""},
      {"The 'linear workflow' option is deprecated", 2, nullptr},
      {"\r\nThe 'linear workflow'\r\n", 2, nullptr},
      {"The 'linear workflow", 2, "The 'linear workflow"},
      {" The 'linear workflow' after a blank", 2, " The 'linear workflow' after a blank"},
      {"the 'linear workflow' in lower case", 2, "the 'linear workflow' in lower case"},
      {"quote \" backslash \\ ctl \x02", 5, "quote \" backslash \\ ctl \x02"},
  };
  std::vector<std::pair<double, std::string>> expected;
  for (const auto &c : cases) {
    tracker.message(c.text, c.level);
    // Nine of the eleven cases stay, in call order. The one trimmed down to nothing still counts
    // as a line.
    if (c.sent != nullptr) expected.emplace_back(c.level, c.sent);
  }
  // Null and empty input add no line, unlike the blank line in the table.
  tracker.message(nullptr, 1);
  tracker.message("", 1);
  EXPECT_TRUE(sent.all().empty());
  // Log lines wait for a tick with a total. This call sends the status as message 0, so the tick
  // is message 1.
  tracker.progress("Rendering", 1, 2);
  tracker.tick();
  ASSERT_EQ(2u, sent.all().size());
  EXPECT_EQ(expected, pendingLines(sent.all()[1]));
  EXPECT_EQ(0u,
            sent.all()[1].find("{\"percentage\":50,\"message\":\"{\\\"level\\\":3,\\\"message\\\":\\\"Done\\\"}\\n"))
      << sent.all()[1];

  // Sent once: the next tick has no "message" member.
  tracker.tick();
  EXPECT_EQ("{\"percentage\":50}", sent.all()[2]);
}

TEST_F(ProgressInfoTest, NothingWithoutATotalOrWhileInactive) {
  // The tick without a total sends nothing but must not lose this line, which is expected at the
  // end of the test.
  tracker.message("before any progress", 3);
  tracker.tick();
  EXPECT_TRUE(sent.all().empty()) << "no tick while the total is 0";
  // A total of 0 gives percentage 0 instead of a division, and the tick after it stays silent.
  tracker.progress("Zero", 3, 0);
  tracker.tick();
  EXPECT_EQ((std::vector<std::string>{"{\"status\":\"Zero\",\"percentage\":0}"}), sent.all());

  DebugLines debug;
  tracker.setActive(false);
  // Ignored entirely: neither a status nor the previous text "Zero" on the debugger output. Log
  // lines do still get there while inactive.
  tracker.progress("Ignored", 1, 2);
  tracker.message("\r\nstill on the debugger output", 1);
  tracker.tick();
  EXPECT_EQ(1u, sent.all().size());
  EXPECT_EQ("\r\nstill on the debugger output\r\n", debug.text);

  // Active again: the line kept from before is still pending; the line from while it
  // was inactive never is.
  tracker.setActive(true);
  // "Rendering" differs from "Zero", so a status goes out as message 1 and the kept line follows
  // in message 2.
  tracker.progress("Rendering", 1, 2);
  tracker.tick();
  ASSERT_EQ(3u, sent.all().size());
  EXPECT_EQ((std::vector<std::pair<double, std::string>>{{3, "before any progress"}}), pendingLines(sent.all()[2]));
}

TEST_F(ProgressInfoTest, FinishSendsTheLastTickThenFinishedAndSilencesTheTimer) {
  // Nothing pumps the main thread in this test, so the half-second timer adds no tick of its own.
  tracker.start(0.5);
  tracker.progress("Rendering", 3, 4);
  tracker.message("last line", 3);
  // Sends the pending line in a tick at once, then "Finished". Without a renderer that message has
  // no "isSequenceDone" member.
  tracker.finish(nullptr);
  EXPECT_EQ((std::vector<std::string>{
                "{\"status\":\"Rendering\",\"percentage\":75}",
                "{\"percentage\":75,\"message\":\"{\\\"level\\\":3,\\\"message\\\":\\\"last line\\\"}\\n\"}",
                "{\"status\":\"Finished\",\"percentage\":100.0}"}),
            sent.all());
  // Silent although the tracker is still active with a total of 4; ticks resume only after new
  // progress, and the line logged in between is kept.
  tracker.tick();
  tracker.message("after", 3);
  tracker.tick();
  EXPECT_EQ(3u, sent.all().size()) << "nothing after Finished";
  EXPECT_TRUE(tracker.isActive()) << "the next render's progress shows at once";

  // The next render: its progress and the line kept meanwhile go out again.
  tracker.progress("Rendering", 1, 4);
  // The tracker still holds "Rendering" from before the finish, so this tick is the fourth
  // message, with no status ahead of it.
  tracker.tick();
  ASSERT_EQ(4u, sent.all().size()) << "the same text sends no status";
  EXPECT_EQ((std::vector<std::pair<double, std::string>>{{3, "after"}}), pendingLines(sent.all()[3]));
}

} // namespace
