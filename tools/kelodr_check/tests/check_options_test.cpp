// The command line of kelodr_check: arguments rebuilt into one text come back
// whole from the option store, and the status reply's lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/frame.h"
#include "tools/kelodr_check/check_options.h"
#include "tools/kelodr_check/status_connection.h"
#include "utils/command_line_params.h"

namespace {

std::string textOf(std::vector<const char *> args) { return commandLineText(int(args.size()), args.data()); }

// An empty vector goes in as a null pointer, so that the printer's check for missing data is run
// too.
std::string printed(const std::vector<uint8_t> &data) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buffer, &size);
  printStatusReply(data.empty() ? nullptr : data.data(), int(data.size()), out);
  // Closing the stream brings buffer and size up to date, so it must come before the copy; the
  // buffer is then the caller's to free.
  fclose(out);
  std::string s(buffer, size);
  free(buffer);
  return s;
}

// Lays the data out as printStatusReply reads it: eight little-endian words in bytes 0 to 31,
// zeros in bytes 32 to 51, the tail from byte 52. client must hold at least four values. A
// processor count of -1 is stored as 0xFFFFFFFF and read back as -1.
std::vector<uint8_t> reply(uint32_t status, int processors, uint32_t version, std::vector<uint32_t> client,
                           const std::string &tail = "") {
  std::vector<uint8_t> d(52 + tail.size());
  const uint32_t words[8] = {0, status, uint32_t(processors), version, client[0], client[1], client[2], client[3]};
  for (int i = 0; i < 8; ++i) writeLE32(d.data() + 4 * i, words[i]);
  std::memcpy(d.data() + 52, tail.data(), tail.size());
  return d;
}

} // namespace

TEST(CheckOptions, ArgumentsComeBackWhole) {
  const std::vector<const char *> args = {"/opt/my tools/kelodr_check", "-host=render farm", "--port=20204",
                                          "-note=say \"hi\" twice",     "-empty=",           "-flag"};
  const std::string text = textOf(args);
  // parseString gets the options alone, so the program name is skipped: 26 characters, two quotes
  // and a blank, 29 in all. Changing args[0] means changing this text as well.
  const char *p = text.c_str() + std::strlen("\"/opt/my tools/kelodr_check\" ");
  CommandLineParams params;
  ASSERT_EQ(params.parseString(p, CheckOptions::kEscape), 0) << text;
  EXPECT_STREQ(params.getValue("host"), "render farm");
  EXPECT_STREQ(params.getValue("port"), "20204");
  EXPECT_STREQ(params.getValue("note"), "say \"hi\" twice");
  EXPECT_STREQ(params.getValue("empty"), "");
  EXPECT_STREQ(params.getValue("flag"), "");

  CheckOptions options;
  ASSERT_TRUE(options.parse(textOf({args[0], args[1], args[2]}).c_str()));
  EXPECT_EQ(options.host, "render farm");
  EXPECT_EQ(options.port, 20204);
  // The other options of that line are none of the program's.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(options.parse(text.c_str()));
  // Of the three unknown options only the first is reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kelodr_check: unknown option \"-note\"\n");
}

// The escape byte is tried where it could be mistaken for part of the quoting: before a quote,
// doubled before a blank, and last in the value, where a closing quote could follow.
TEST(CheckOptions, ArgumentsWithTheEscapeByteComeBackWhole) {
  // "¬" and "€" in UTF-8 hold the escape byte; so may any other argument.
  const char *values[] = {"\xC2\xAC", "\xE2\x82\xAC", "a\xAC", "\xAC\"", "\xAC\xAC x", "\xAC"};
  for (const char *value : values) {
    const std::string host = std::string("-host=") + value;
    const std::string text = textOf({"kelodr_check", host.c_str(), "-port=1"});
    CheckOptions options;
    ASSERT_TRUE(options.parse(text.c_str())) << text;
    EXPECT_EQ(options.host, value) << text;
  }
}

TEST(CheckOptions, PortAndHostRules) {
  struct Case {
    std::vector<const char *> args;
    bool ok;
    std::string host;
    int port;
  };
  // The host and port of a refused line are fillers that nothing compares. Port 0 is accepted here
  // because checkServer later replaces it with the control port.
  const std::vector<Case> cases = {
      {{"k", "-host=10.0.0.5", "-port=20204"}, true, "10.0.0.5", 20204},
      // A port is the whole value, and no other option is taken.
      {{"k", "-host=10.0.0.5", "-port=20204x"}, false, "", 0},
      {{"k", "-host=10.0.0.5", "-port=020204"}, false, "", 0},
      {{"k", "-host=10.0.0.5", "-port=2e4"}, false, "", 0},
      {{"k", "-host=10.0.0.5", "-port= 20204"}, false, "", 0},
      {{"k", "-host=10.0.0.5", "-port=20204", "-prot=1"}, false, "", 0},
      {{"k", "-host=10.0.0.5", "-port=20204", "-flag"}, false, "", 0},
      {{"k", "-HOST=a", "-Port=7"}, true, "a", 7},
      {{"k", "-host=a", "-port=0"}, true, "a", 0},
      {{"k", "-host=a", "-port=65535"}, true, "a", 65535},
      // Outside the port range: no wrapping round to another service's port.
      {{"k", "-host=a", "-port=65536"}, false, "", 0},
      {{"k", "-host=a", "-port=70000"}, false, "", 0},
      {{"k", "-host=a", "-port=-5"}, false, "", 0},
      {{"k", "-host=a", "-port=99999999999999999999"}, false, "", 0},
      {{"k", "-host", "-port=1"}, false, "", 0},
      {{"k", "-host=", "-port=1"}, false, "", 0},
      {{"k", "-host=10.0.0.5"}, false, "", 0},
      {{"k", "-port=1"}, false, "", 0},
      {{"k", "-host=a", "-port=x1"}, false, "", 0},
      {{"k", "host=1"}, false, "", 0},
      {{"k", ""}, false, "", 0},
  };
  for (const Case &c : cases) {
    CheckOptions options;
    // Keeps the refusals out of the test's output. gtest allows one capture of stderr at a time,
    // so each turn must end its own; an ASSERT in between could return with it open.
    testing::internal::CaptureStderr();
    EXPECT_EQ(options.parse(textOf(c.args).c_str()), c.ok) << textOf(c.args);
    testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ(options.host, c.host);
      EXPECT_EQ(options.port, c.port);
    }
  }
}

TEST(StatusReply, LinesForEachStatus) {
  // The lower three bytes, 03, 50 and 04, print in hexadecimal as 3.50.04; only the first goes
  // unpadded.
  const uint32_t version = 0xAB035004; // the top byte is not used
  EXPECT_EQ(printed(reply(1, 16, version, {0, 0, 0, 0})),
            "Status:ready\nNum processors:16\nKelo core version:3.50.04\n");
  EXPECT_EQ(printed(reply(2, -1, version, {10, 1, 2, 3})),
            "Status:busy\nConnected:10.1.2.3\nNum processors:-1\nKelo core version:3.50.04\n");
  EXPECT_EQ(printed(reply(0, 2, 0x0A0B0C, {0, 0, 0, 0})),
            "Status:error\nNum processors:2\nKelo core version:a.0b.0c\n");
  // An unknown status prints no status line, but the other lines still follow.
  EXPECT_EQ(printed(reply(3, 2, 0, {0, 0, 0, 0})), "Num processors:2\nKelo core version:0.00.00\n");
  // The explicit length of 10 keeps the NUL and the word after it in the tail; without it the
  // string would end at "rev 9" and leave nothing to cut.
  EXPECT_EQ(printed(reply(1, 1, 0, {0, 0, 0, 0}, std::string("rev 9\0tail", 10))),
            "Status:ready\nNum processors:1\nKelo core version:0.00.00\nKelo revision info: rev 9\n");
  // With no NUL, the text ends where the data does, six bytes past the fixed part.
  EXPECT_EQ(printed(reply(1, 1, 0, {0, 0, 0, 0}, "no end")),
            "Status:ready\nNum processors:1\nKelo core version:0.00.00\nKelo revision info: no end\n");
  EXPECT_EQ(printed(std::vector<uint8_t>(51, 1)), "status:Protocol error\n");
  EXPECT_EQ(printed({}), "status:Protocol error\n");
}
