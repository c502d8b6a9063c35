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
std::string verdict(const std::string &text, bool *inside = nullptr) {
  std::string reasons[2];
  bool insides[2];
  for (int byByte = 0; byByte < 2; ++byByte) {
    PeerFraming framing(kLimits);
    const auto *data = reinterpret_cast<const unsigned char *>(text.data());
    if (byByte) {
      for (size_t i = 0; i < text.size() && reasons[1].empty(); ++i) framing.take(data + i, 1, reasons[1]);
    } else {
      framing.take(data, text.size(), reasons[0]);
    }
    insides[byByte] = framing.inside();
  }
  EXPECT_EQ(reasons[0], reasons[1]) << "cut into bytes, the stream reads otherwise";
  if (reasons[0].empty()) EXPECT_EQ(insides[0], insides[1]);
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
TEST(PeerFraming, InsideTellsAnOpenFrameOrMessage) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  const struct {
    const char *what;
    std::string stream;
    bool inside;
  } cases[] = {
      {"part of the greeting", g.substr(0, 20), true},
      {"between messages", g + zmtpFrame("x"), false},
      {"inside a frame's header", g + zmtpFrame(std::string(300, 'x')).substr(0, 4), true},
      {"inside a frame's data", g + zmtpFrame("abcdef").substr(0, 5), true},
      {"between the frames of a message", g + zmtpFrame("a", kMore), true},
      {"after a command", g + zmtpFrame("\x04PING", kCommand), false},
  };
  for (const auto &c : cases) {
    bool inside = false;
    EXPECT_EQ(verdict(c.stream, &inside), "") << c.what;
    EXPECT_EQ(inside, c.inside) << c.what;
  }
}

} // namespace
