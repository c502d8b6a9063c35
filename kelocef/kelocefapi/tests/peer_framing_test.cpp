// The reading of a peer's stream that bounds it: the greetings it refuses, the bounds of one
// message, and that the bounds hold however the bytes are cut.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelocef/kelocefapi/peer_framing.h"
#include "kelocef/kelocefapi/tests/zmtp_bytes.h"

namespace {

using KeloCef::PeerFraming;
using namespace kelocef_test;

const PeerFraming::Limits kLimits{4, 1000, 1200};

// A request socket's READY with one more property after its type.
std::string readyWith(const std::string &name, const std::string &value) {
  std::string body = std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REQ", 25);
  body += static_cast<char>(name.size());
  body += name;
  for (int i = 3; i >= 0; --i) body += static_cast<char>((value.size() >> (8 * i)) & 0xff);
  return zmtpFrame(body + value, kCommand);
}

// What one reader made of a stream.
struct Reading {
  std::string reason; // "" when it passed
  std::string passed; // the bytes it let through
  bool inside = false;
  bool between = false;
  uint64_t messages = 0;
  std::string pongs; // the context of each PONG asked for, each followed by "|"
  bool pastBound = false;
};

Reading readWith(const std::string &text, size_t cut, PeerFraming::Side side) {
  Reading r;
  PeerFraming framing(kLimits, side);
  for (size_t at = 0; at < text.size() && r.reason.empty(); at += cut) {
    std::string piece = text.substr(at, cut);
    size_t size = piece.size();
    if (framing.take(reinterpret_cast<unsigned char *>(&piece[0]), size, r.reason)) r.passed += piece.substr(0, size);
    std::string context;
    if (framing.takePongRequest(context)) r.pongs += context + "|";
  }
  r.inside = framing.inside();
  r.between = framing.betweenMessages();
  r.messages = framing.messages();
  r.pastBound = framing.requestPastBound();
  return r;
}

// Feeds text whole and byte by byte: both must agree.
Reading read(const std::string &text, PeerFraming::Side side = PeerFraming::Side::Peer) {
  const Reading whole = readWith(text, text.size() + 1, side), bytes = readWith(text, 1, side);
  EXPECT_EQ(whole.reason, bytes.reason) << "cut into bytes, the stream reads otherwise";
  EXPECT_EQ(whole.pastBound, bytes.pastBound);
  if (whole.reason.empty()) {
    EXPECT_EQ(whole.passed, bytes.passed);
    EXPECT_EQ(whole.inside, bytes.inside);
    EXPECT_EQ(whole.between, bytes.between);
    EXPECT_EQ(whole.messages, bytes.messages);
    // Read whole, the PONGs asked for in one piece come down to the last.
    EXPECT_EQ(bytes.pongs.substr(bytes.pongs.size() - whole.pongs.size()), whole.pongs);
  }
  return whole;
}

std::string verdict(const std::string &text) { return read(text).reason; }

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

const std::string ping = zmtpFrame(std::string("\x04PING\x00\x00", 7), kCommand);

// A request is the empty frame of a request socket and one part; its bytes are bounded, the
// commands between its frames counted too.
TEST(PeerFraming, ARequestIsOnePartBoundedInBytes) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  const std::string part = zmtpFrame("", kMore);
  const std::string command = zmtpFrame(std::string(590, 'c'), kCommand);
  const struct {
    const char *what;
    std::string stream;
    const char *reason;
  } cases[] = {
      {"a request", g + part + zmtpFrame("x"), ""},
      {"requests one after another", g + part + zmtpFrame("x") + part + zmtpFrame(""), ""},
      {"a request of two parts", g + part + zmtpFrame("a", kMore) + zmtpFrame("b"), "a request of more than one part"},
      {"a correlated request (its id first)", g + zmtpFrame("\x01\x02\x03\x04", kMore) + part + zmtpFrame("x"), ""},
      {"a correlated request of two parts",
       g + zmtpFrame("idid", kMore) + part + zmtpFrame("a", kMore) + zmtpFrame("b"), "a request of more than one part"},
      {"commands are no parts of it", g + part + ping + ping + zmtpFrame(""), ""},
      {"but their bytes count in it", g + part + command + zmtpFrame(std::string(610, 'a')), "more than 1200 bytes"},
      {"bytes at the bound", g + part + command + zmtpFrame(std::string(590, 'a')), ""},
      {"a frame announcing 2^40 bytes", g + zmtpFrame("", kLong, uint64_t(1) << 40), "announces 1099511627776 bytes"},
      {"a frame announcing 2^64-1 bytes", g + zmtpFrame("", kLong | kMore, UINT64_MAX - 1), "announces"},
      {"a command announcing too much", g + zmtpFrame("", kCommand | kLong, 5000), "announces 5000 bytes"},
      {"a part announcing too much", g + part + zmtpFrame("", kLong, 1001), "announces 1001 bytes"},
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
  const struct {
    const char *what;
    std::string stream;
    bool inside;
    uint64_t messages;
  } cases[] = {
      {"part of the greeting", g.substr(0, 20), true, 0},
      {"between messages", g + zmtpFrame("", kMore) + zmtpFrame("x"), false, 1},
      {"inside a frame's header", g + zmtpFrame(std::string(300, 'x')).substr(0, 4), true, 0},
      {"inside a frame's data", g + zmtpFrame("", kMore) + zmtpFrame("abcdef").substr(0, 5), true, 0},
      {"between the frames of a message", g + zmtpFrame("", kMore), true, 0},
      {"after a command", g + ping, false, 0},
      {"a command inside a message", g + zmtpFrame("", kMore) + ping, true, 0},
      {"messages around commands",
       g + ping + zmtpFrame("", kMore) + zmtpFrame("b") + ping + zmtpFrame("", kMore) + zmtpFrame(""), false, 2},
  };
  for (const auto &c : cases) {
    const Reading r = read(c.stream);
    EXPECT_EQ(r.reason, "") << c.what;
    EXPECT_EQ(r.inside, c.inside) << c.what;
    EXPECT_EQ(r.messages, c.messages) << c.what;
  }
}

// The reply socket gets the greeting, the handshake's command and the data frames; the
// commands after the handshake stay with the relay, a PING asking for its PONG (with at most
// 16 bytes of its context, as ZeroMQ answers).
TEST(PeerFraming, ThePeersCommandsAfterTheHandshakeStayWithTheRelay) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  const std::string request = zmtpFrame("", kMore) + zmtpFrame("req");
  const std::string pingWith = zmtpFrame(std::string("\x04PING\x00\x05", 7) + "ctx", kCommand);
  const std::string longContext = zmtpFrame(std::string("\x04PING\x00\x00", 7) + std::string(20, 'L'), kCommand);
  const std::string pong = zmtpFrame("\x04PONG", kCommand);
  const std::string other = zmtpFrame("\x05"
                                      "ERROR\x03"
                                      "bad",
                                      kCommand);
  const struct {
    const char *what;
    std::string stream, passed, pongs;
  } cases[] = {
      {"a request", g + request, g + request, ""},
      {"a PING between requests", g + request + pingWith + request, g + request + request, "ctx|"},
      {"a PING inside a request", g + zmtpFrame("", kMore) + ping + zmtpFrame("req"), g + request, "|"},
      {"a long context is cut", g + longContext, g, std::string(16, 'L') + "|"},
      {"PONG and other commands", g + pong + request + other, g + request, ""},
      {"a second READY", g + zmtpReadyReq() + request, g + request, ""},
      {"a READY with the empty identity ZeroMQ sends", zmtpGreeting() + readyWith("Identity", "") + request,
       zmtpGreeting() + readyWith("Identity", "") + request, ""},
      {"a READY with a long property of another name",
       zmtpGreeting() + readyWith("X-Pad", std::string(900, 'p')) + request,
       zmtpGreeting() + readyWith("X-Pad", std::string(900, 'p')) + request, ""},
  };
  for (const auto &c : cases) {
    const Reading r = read(c.stream);
    EXPECT_EQ(r.reason, "") << c.what;
    EXPECT_EQ(r.passed, c.passed) << c.what;
    EXPECT_EQ(r.pongs, c.pongs) << c.what;
  }
  // The reply socket's own stream passes whole, its commands too.
  const std::string server = zmtpGreeting(3, "NULL", 1) + zmtpReadyReq() + ping + request + pong + request;
  const Reading r = read(server, PeerFraming::Side::Server);
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.passed, server);
  EXPECT_EQ(r.messages, 2u);
  EXPECT_EQ(r.pongs, "");
  EXPECT_TRUE(r.between);
}

// What no peer of a reply socket sends ends the connection; a request past the bounds is
// told apart, so that it can still be answered.
TEST(PeerFraming, SubscriptionsAndMalformedCommandsEndTheConnection) {
  const std::string g = zmtpGreeting() + zmtpReadyReq();
  // A long subscription is refused at its name, before the rest of it comes.
  const std::string subscribeHead = zmtpFrame("\x09SUBSCRIBEtopic", kCommand | kMore, 900).substr(0, 9 + 10);
  const struct {
    const char *what;
    std::string stream;
    const char *reason;
    bool pastBound;
  } cases[] = {
      {"SUBSCRIBE", g + zmtpFrame("\x09SUBSCRIBEx", kCommand), "SUBSCRIBE or CANCEL", false},
      {"CANCEL inside a request",
       g + zmtpFrame("", kMore) +
           zmtpFrame("\x06"
                     "CANCELx",
                     kCommand),
       "SUBSCRIBE or CANCEL", false},
      {"the name of a long SUBSCRIBE", g + subscribeHead, "SUBSCRIBE or CANCEL", false},
      {"a PING without its time to live", g + zmtpFrame("\x04PING", kCommand), "malformed PING", false},
      {"a command shorter than its name", g + zmtpFrame("\x09PI", kCommand), "malformed command", false},
      {"an empty command", g + zmtpFrame("", kCommand), "malformed command", false},
      {"data before the handshake", zmtpGreeting() + zmtpFrame("x"), "data before its handshake", false},
      {"a READY that names an identity", zmtpGreeting() + readyWith("Identity", std::string("\0\x6b\x8b\x45\x67", 5)),
       "routing identity of its own", false},
      {"one that names it in other letters", zmtpGreeting() + readyWith("IDENTITY", "me"), "routing identity", false},
      {"a request past the bytes",
       g + zmtpFrame("", kMore) + zmtpFrame(std::string(590, 'c'), kCommand) + zmtpFrame(std::string(610, 's')),
       "more than 1200 bytes", true},
      {"a request of several parts", g + zmtpFrame("", kMore) + zmtpFrame("a", kMore) + zmtpFrame("r"),
       "more than one part", true},
      {"a frame too long for any message", g + zmtpFrame(std::string(1300, 'r')), "announces", false},
      {"a message that is no request", g + zmtpFrame("r"), "no request", false},
      {"an empty frame that ends its message", g + zmtpFrame("") + zmtpFrame("", kMore) + zmtpFrame("r"), "no request",
       false},
      {"a label before the empty frame", g + zmtpFrame("label", kMore) + zmtpFrame("", kMore) + zmtpFrame("r"),
       "no request", false},
      {"a request id without the empty frame", g + zmtpFrame("idid", kMore) + zmtpFrame("r"), "no request", false},
      {"two request ids",
       g + zmtpFrame("idid", kMore) + zmtpFrame("idid", kMore) + zmtpFrame("", kMore) + zmtpFrame("r"), "no request",
       false},
  };
  for (const auto &c : cases) {
    const Reading r = read(c.stream);
    EXPECT_THAT(r.reason, testing::HasSubstr(c.reason)) << c.what;
    EXPECT_EQ(r.pastBound, c.pastBound) << c.what;
  }
}

// The relay's own frames go only where the other side expects a frame of its own: after the
// handshake, between two messages.
TEST(PeerFraming, BetweenMessagesOnlyAfterTheHandshake) {
  const std::string g = zmtpGreeting(3, "NULL", 1);
  const struct {
    const char *what;
    std::string stream;
    bool between;
  } cases[] = {
      {"the greeting only", g, false},
      {"after the handshake", g + zmtpReadyReq(), true},
      {"inside a reply", g + zmtpReadyReq() + zmtpFrame("", kMore), false},
      {"after a reply", g + zmtpReadyReq() + zmtpFrame("", kMore) + zmtpFrame("r"), true},
      {"inside a frame", g + zmtpReadyReq() + zmtpFrame("reply").substr(0, 3), false},
  };
  for (const auto &c : cases) EXPECT_EQ(read(c.stream, PeerFraming::Side::Server).between, c.between) << c.what;
}

// The action client's reader of a reply socket's answers: the handshake must come from a socket
// that answers a dealer, every message must be a reply (its empty frame, then its parts), and
// the parts of each whole message are handed out, however the bytes are cut.
TEST(PeerFraming, AnswersAreRepliesHandedOutWhole) {
  const auto ready = [](const std::string &type) {
    std::string body = std::string("\x05READY\x0bSocket-Type\x00\x00\x00", 21);
    body += static_cast<char>(type.size());
    return zmtpFrame(body + type + std::string("\x08Identity\x00\x00\x00\x00", 13), kCommand);
  };
  const std::string g = zmtpGreeting(3, "NULL", 1) + ready("REP");
  const std::string e = zmtpFrame("", kMore);
  const struct {
    const char *what;
    std::string stream;
    const char *reason;   // "" when it passes
    const char *messages; // the parts of each message handed out: "a|b;c" (when it passes)
  } cases[] = {
      {"a reply", g + e + zmtpFrame("r"), "", "r;"},
      {"replies one after another, a PING between", g + e + zmtpFrame("r1") + ping + e + zmtpFrame(""), "", "r1;;"},
      {"a reply of two parts", g + e + zmtpFrame("a", kMore) + zmtpFrame("b"), "", "a|b;"},
      {"a router's READY", zmtpGreeting() + ready("ROUTER") + e + zmtpFrame("r"), "", "r;"},
      {"a reply begun", g + e + zmtpFrame("r", kMore), "", ""},
      {"a publisher's READY", zmtpGreeting() + ready("PUB"), "(\"PUB\") does not answer requests", ""},
      {"a request socket's READY", zmtpGreeting() + zmtpReadyReq(), "(\"REQ\") does not answer requests", ""},
      {"a READY that names no type", zmtpGreeting() + zmtpFrame("\x05READY", kCommand), "does not answer requests", ""},
      {"a READY cut inside a property",
       zmtpGreeting() + zmtpFrame(std::string("\x05READY\x0bSocket-Type\x00\x00", 19), kCommand), "a malformed READY",
       ""},
      {"an ERROR for a handshake",
       zmtpGreeting() + zmtpFrame("\x05"
                                  "ERROR\x01x",
                                  kCommand),
       "is not READY", ""},
      {"data before the handshake", zmtpGreeting() + e, "before its handshake", ""},
      {"a message without the empty frame", g + zmtpFrame("r"), "no reply", ""},
      {"a reply past the frames",
       g + e + zmtpFrame("a", kMore) + zmtpFrame("b", kMore) + zmtpFrame("c", kMore) + zmtpFrame("d"),
       "more than 4 frames", ""},
      {"a reply past the bytes", g + e + zmtpFrame(std::string(1000, 'a'), kMore) + zmtpFrame(std::string(300, 'b')),
       "more than 1200 bytes", ""},
      {"a subscription", g + zmtpFrame("\x09SUBSCRIBE", kCommand), "SUBSCRIBE", ""},
  };
  for (const auto &c : cases) {
    std::string whole[2];
    std::string reasons[2];
    for (int cut = 0; cut < 2; ++cut) {
      PeerFraming framing(kLimits, PeerFraming::Side::Answers);
      const size_t step = cut == 0 ? c.stream.size() : 1;
      for (size_t at = 0; at < c.stream.size() && reasons[cut].empty(); at += step) {
        std::string piece = c.stream.substr(at, step);
        size_t size = piece.size();
        framing.take(reinterpret_cast<unsigned char *>(&piece[0]), size, reasons[cut]);
        std::vector<std::string> parts;
        while (framing.takeMessage(parts)) {
          for (size_t i = 0; i < parts.size(); ++i) whole[cut] += (i > 0 ? "|" : "") + parts[i];
          whole[cut] += ";";
        }
      }
    }
    EXPECT_EQ(reasons[0], reasons[1]) << c.what << ": cut into bytes, the stream reads otherwise";
    if (c.reason[0] == '\0') {
      EXPECT_EQ(reasons[0], "") << c.what;
      EXPECT_EQ(whole[0], c.messages) << c.what;
      EXPECT_EQ(whole[1], c.messages) << c.what;
    } else {
      EXPECT_THAT(reasons[0], testing::HasSubstr(c.reason)) << c.what;
    }
  }
}

// A data frame takes the eight-byte size only past 255 bytes: a short frame's one size
// byte cannot hold 256, so a frame of exactly 256 bytes sent short would announce 0.
TEST(PeerFraming, DataFramesOfEverySizeAroundTheShortLimitTakeTheirForm) {
  for (const size_t size : {size_t(0), size_t(1), size_t(254), size_t(255), size_t(256), size_t(257), size_t(65536)}) {
    const std::string bytes(size, 'x');
    EXPECT_EQ(KeloCef::dataFrame(bytes, false), zmtpFrame(bytes)) << size << " bytes";
    EXPECT_EQ(KeloCef::dataFrame(bytes, true), zmtpFrame(bytes, kMore)) << size << " bytes, more to come";
  }
}

// What the tree writes itself reads back as what it is.
TEST(PeerFraming, ItsOwnFramesReadBack) {
  EXPECT_EQ(KeloCef::dataFrame("", true), zmtpFrame("", kMore));
  EXPECT_EQ(KeloCef::dataFrame(std::string(300, 'x'), false), zmtpFrame(std::string(300, 'x')));
  EXPECT_EQ(KeloCef::pongFrame("ctx"), zmtpFrame("\x04PONGctx", kCommand));
  EXPECT_EQ(KeloCef::nullGreeting(), zmtpGreeting(3, "NULL", 1));
  // A dealer's greeting and READY pass the relay's reader of a peer (and name no identity).
  const std::string hello = KeloCef::nullGreeting() + KeloCef::readyCommand("DEALER");
  const Reading r = read(hello + zmtpFrame("", kMore) + zmtpFrame("x"));
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.messages, 1u);
  EXPECT_NE(hello.find("Socket-Type\x00\x00\x00\x06"
                       "DEALER",
                       0, 21),
            std::string::npos);
}

} // namespace
