// The reading of a peer's stream that bounds it: the greetings it refuses, the bounds of one
// message, and that the bounds hold however the bytes are cut.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kelocef/kelocefapi/peer_framing.h"
#include "kelocef/kelocefapi/tests/zmtp_bytes.h"

namespace {

using KeloCef::PeerFraming;
using namespace kelocef_test;

const PeerFraming::Limits kLimits{4, 1000, 1200};

// Feeds text whole and byte by byte: both must agree. Returns the reason ("" when passed).
std::string verdict(const std::string &text, bool *inside = nullptr, uint64_t *messages = nullptr) {
  std::string reasons[2];
  bool insides[2];
  uint64_t counts[2];
  for (int byByte = 0; byByte < 2; ++byByte) {
    PeerFraming framing(kLimits);
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    if (byByte) {
      for (size_t i = 0; i < text.size() && reasons[1].empty(); ++i) framing.take(data + i, 1, reasons[1]);
    } else {
      framing.take(data, text.size(), reasons[0]);
    }
    insides[byByte] = framing.inside();
    counts[byByte] = framing.messages();
  }
  EXPECT_EQ(reasons[0], reasons[1]) << "cut into bytes, the stream reads otherwise";
  if (reasons[0].empty()) EXPECT_EQ(insides[0], insides[1]);
  if (reasons[0].empty()) EXPECT_EQ(counts[0], counts[1]);
  if (messages != nullptr) *messages = counts[0];
  if (inside != nullptr) *inside = insides[0];
  return reasons[0];
}

TEST(PeerFraming, GreetingsOtherThanZmtp3WithNullAreRefused) {
  const struct {
    std::string stream;
    const char *reason; // "" when it passes
  } cases[] = {
      {zmtpGreeting(), ""},
      {zmtpGreeting(4), ""},
      {"GET / HTTP/1.1\r\n", "does not speak ZMTP"},
      {zmtpGreeting().replace(9, 1, "\x7e"), "does not speak ZMTP"},
      {zmtpGreeting(2), "ZMTP 2, older than 3"},
      {zmtpGreeting(3, "CURVE"), "other than NULL"},
      {zmtpGreeting(3, "NULLX"), "other than NULL"},
      {zmtpGreeting(3, "PLAIN"), "other than NULL"},
  };
  for (const auto &c : cases) {
    const std::string reason = verdict(c.stream);
    if (c.reason[0] == '\0')
      EXPECT_EQ(reason, "") << c.stream;
    else
      EXPECT_THAT(reason, testing::HasSubstr(c.reason)) << c.stream;
  }
}

TEST(PeerFraming, OneMessageIsBoundedInFramesAndBytes) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  const std::string part = zmtpFrame("", kMore);
  const struct {
    const char *what;
    std::string stream;
    const char *reason;
  } cases[] = {
      {"frames at the bound", g + part + part + part + zmtpFrame("x"), ""},
      {"frames past the bound", g + part + part + part + part + zmtpFrame("x"), "more than 4 frames"},
      {"the bound is per message", g + part + part + part + zmtpFrame("x") + part + part + part + zmtpFrame(""), ""},
      {"commands are no frames of the message",
       g + part + zmtpFrame("\x04PING", kCommand) + zmtpFrame("\x04PING", kCommand) + part + part + zmtpFrame(""), ""},
      {"a frame announcing 2^40 bytes", g + zmtpFrame("", kLong, uint64_t(1) << 40), "announces 1099511627776 bytes"},
      {"a frame announcing 2^64-1 bytes", g + zmtpFrame("", kLong | kMore, UINT64_MAX - 1), "announces"},
      {"a command announcing too much", g + zmtpFrame("", kCommand | kLong, 5000), "announces 5000 bytes"},
      {"bytes past the bound", g + zmtpFrame(std::string(700, 'a'), kMore) + zmtpFrame(std::string(600, 'b')),
       "more than 1200 bytes"},
      {"bytes at the bound", g + zmtpFrame(std::string(700, 'a'), kMore) + zmtpFrame(std::string(482, 'b')), ""},
  };
  for (const auto &c : cases) {
    const std::string reason = verdict(c.stream);
    if (c.reason[0] == '\0')
      EXPECT_EQ(reason, "") << c.what;
    else
      EXPECT_THAT(reason, testing::HasSubstr(c.reason)) << c.what;
  }
}

// Inside a frame or a message the peer owes more; between messages it owes nothing.
// Also how many messages were read whole: the relay tells an idle peer from one waiting for
// its reply by them, so commands (heartbeats) must not count.
TEST(PeerFraming, InsideTellsAnOpenFrameOrMessage) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  const std::string ping = zmtpFrame("\x04PING", kCommand);
  const struct {
    const char *what;
    std::string stream;
    bool inside;
    uint64_t messages;
  } cases[] = {
      {"part of the greeting", g.substr(0, 20), true, 0},
      {"between messages", g + zmtpFrame("x"), false, 1},
      {"inside a frame's header", g + zmtpFrame(std::string(300, 'x')).substr(0, 4), true, 0},
      {"inside a frame's data", g + zmtpFrame("abcdef").substr(0, 5), true, 0},
      {"between the frames of a message", g + zmtpFrame("a", kMore), true, 0},
      {"after a command", g + ping, false, 0},
      {"a command inside a message", g + zmtpFrame("a", kMore) + ping, true, 0},
      {"messages around commands", g + ping + zmtpFrame("", kMore) + zmtpFrame("b") + ping + zmtpFrame(""), false, 2},
  };
  for (const auto &c : cases) {
    bool inside = false;
    uint64_t messages = 0;
    EXPECT_EQ(verdict(c.stream, &inside, &messages), "") << c.what;
    EXPECT_EQ(inside, c.inside) << c.what;
    EXPECT_EQ(messages, c.messages) << c.what;
  }
}

} // namespace
