// The HTTP choppers' own rules: text lines, the limits on waiting data.

#include "net/http_choppers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what a chopper delivers and drops.
class Recording : public PParser {
public:
  int onData(const uint8_t *m, int n, ConnId, PChop *, const NetAddress &) override {
    messages.emplace_back(reinterpret_cast<const char *>(m), size_t(n));
    return 0;
  }
  int onBadData(const uint8_t *, int, ConnId, PChop *) override {
    ++bad;
    return 0;
  }
  PChop *newChopper() override { return new PTextChop(); }
  void deleteChopper(PChop *c) override { delete c; }
  std::vector<std::string> messages;
  int bad = 0;
};

void feed(PChop &chopper, const std::string &bytes) {
  chopper.feed(reinterpret_cast<const uint8_t *>(bytes.data()), int(bytes.size()), ConnId(3, 3), NetAddress());
}

} // namespace

TEST(TextChop, LinesEndAtCrLfOrNulAndALoneCrIsRejected) {
  Recording parser;
  PTextChop chopper;
  chopper.parser = &parser;
  feed(chopper, "one\r\ntwo");
  feed(chopper, std::string("\0three\r\n", 8));
  EXPECT_EQ(parser.messages, (std::vector<std::string>{"one", "two", "three"}));
  // Three characters and a CR whose LF comes in a later receive: the line
  // and its CR are rejected, and the LF starts the next line's text.
  parser.messages.clear();
  feed(chopper, "abc\r");
  EXPECT_EQ(parser.bad, 1);
  EXPECT_TRUE(parser.messages.empty());
  feed(chopper, "\nxyz\r\n");
  EXPECT_EQ(parser.messages, (std::vector<std::string>{"\nxyz"}));
  EXPECT_EQ(chopper.buffered(), 0);
}

TEST(HttpChopper, WaitingDataIsBounded) {
  PHTTPChopper chopper;
  int64_t length = 0, consumed = 0;
  const uint8_t few[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // A header block without its end: waits up to 5 MiB, then drops it all.
  EXPECT_EQ(chopper.chop(few, 8, &length, &consumed), PChop::kNeedMore);
  std::vector<uint8_t> big(size_t(kMaxHttpHeaderBlock) + 1, 'a');
  EXPECT_EQ(chopper.chop(big.data(), uint32_t(big.size()), &length, &consumed), PChop::kBadData);
  EXPECT_EQ(consumed, int64_t(big.size()));
  // A body without a length waits up to 64 MiB (the bytes are not looked at).
  chopper.expectHeader = 0;
  chopper.contentLength = -1;
  EXPECT_EQ(chopper.chop(few, uint32_t(kMaxHttpBody), &length, &consumed), PChop::kNeedMore);
  EXPECT_EQ(chopper.chop(few, uint32_t(kMaxHttpBody + 1), &length, &consumed), PChop::kBadData);
  // A body of known length is cut at it; an empty one is a message too.
  chopper.contentLength = 3;
  EXPECT_EQ(chopper.chop(few, 8, &length, &consumed), PChop::kMessage);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(consumed, 3);
  chopper.contentLength = 0;
  EXPECT_EQ(chopper.chop(few, 0, &length, &consumed), PChop::kMessage);
  EXPECT_EQ(length, 0);
}

TEST(HttpChopper, UserDataIsReplacedAndFreed) {
  PHTTPChopper chopper;
  chopper.setUserData(std::malloc(10));
  chopper.setUserData(std::malloc(20)); // the first block is freed (ASan would see a leak)
  EXPECT_NE(chopper.getUserData(), nullptr);
  chopper.setUserData(nullptr);
  EXPECT_EQ(chopper.getUserData(), nullptr);
}
