// Cutting frames out of received blocks, against the rules of the frame
// layout: partial frames wait, garbage is dropped a byte at a time, a wrong
// end tag or an absurd length drops everything buffered, and the end of a
// stream delivers the remainder once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/frame.h"
#include "net/queue_parser.h"

namespace {

std::vector<uint8_t> makeFrame(uint32_t type, const std::string &payload, uint32_t protocol = MSG_PROTOCOL,
                               uint32_t endTag = MSG_END_TAG) {
  std::vector<uint8_t> out(payload.size() + kFrameOverhead);
  FrameHeader h;
  h.type = type;
  h.protocol = protocol;
  h.sequence = 7000;
  writeFrame(out.data(), h, payload.data(), uint32_t(payload.size()));
  writeLE32(out.data() + out.size() - 4, endTag);
  return out;
}

// Records what the chopper delivers; answers like a parser with a queue.
struct RecordingParser : PQueueParser, PMsgQueue {
  RecordingParser() {
    setQueue(this);
    setOwner(reinterpret_cast<TNet *>(this)); // only compared with null
  }
  int onData(const uint8_t *m, int length, ConnId id, PChop *c, const NetAddress &s) override {
    delivered.push_back(std::string(reinterpret_cast<const char *>(m), size_t(length)));
    return PQueueParser::onData(m, length, id, c, s);
  }
  int onBadData(const uint8_t *, int, ConnId, PChop *) override {
    ++badData;
    return -1;
  }
  int processMessage(const QueueMessage &m) override {
    messages.push_back(std::string(reinterpret_cast<const char *>(m.payload), m.length));
    types.push_back(m.type);
    return 0;
  }
  std::vector<std::string> delivered;
  std::vector<std::string> messages;
  std::vector<uint32_t> types;
  int badData = 0;
};

struct Chopping : ::testing::Test {
  void SetUp() override { chop.parser = &parser; }
  void feed(const std::vector<uint8_t> &bytes) {
    chop.feed(bytes.data(), int(bytes.size()), ConnId(5, 6), NetAddress());
  }
  void feed(const uint8_t *bytes, size_t n) { chop.feed(bytes, int(n), ConnId(5, 6), NetAddress()); }
  void end() { chop.feed(nullptr, 0, ConnId(5, 6), NetAddress()); }

  RecordingParser parser;
  PQueueChop chop;
};

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace

TEST_F(Chopping, PartialFramesWaitUntilWhole) {
  const auto frame = makeFrame(1002, "hello world");
  feed(frame.data(), 31);
  EXPECT_TRUE(parser.delivered.empty());
  feed(frame.data() + 31, frame.size() - 32); // one byte short
  EXPECT_TRUE(parser.delivered.empty());
  feed(frame.data() + frame.size() - 1, 1);
  ASSERT_EQ(parser.messages, std::vector<std::string>{"hello world"});
  EXPECT_EQ(chop.buffered(), 0);
}

TEST_F(Chopping, TwoFramesInOneBlockAndOneFrameOverThreeBlocks) {
  feed(concat(makeFrame(1, "first"), makeFrame(2, "second")));
  EXPECT_EQ(parser.messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(parser.types, (std::vector<uint32_t>{1, 2}));

  const auto frame = makeFrame(3, std::string(100, 'x'));
  feed(frame.data(), 10);
  feed(frame.data() + 10, 60);
  EXPECT_EQ(parser.messages.size(), 2u);
  feed(frame.data() + 70, frame.size() - 70);
  ASSERT_EQ(parser.messages.size(), 3u);
  EXPECT_EQ(parser.messages[2], std::string(100, 'x'));
}

TEST_F(Chopping, GarbageIsDroppedOneByteAtATime) {
  feed(concat({0xAA, 0xBB, 0xCC}, makeFrame(1002, "after garbage")));
  EXPECT_EQ(parser.badData, 3);
  EXPECT_EQ(parser.messages, std::vector<std::string>{"after garbage"});
}

TEST_F(Chopping, WrongEndTagDropsEverythingBuffered) {
  feed(concat(makeFrame(1, "bad", MSG_PROTOCOL, 0x11223344), makeFrame(2, "lost with it")));
  EXPECT_EQ(parser.badData, 1);
  EXPECT_TRUE(parser.messages.empty());
  EXPECT_EQ(chop.buffered(), 0);
  feed(makeFrame(3, "later"));
  EXPECT_EQ(parser.messages, std::vector<std::string>{"later"});
}

TEST_F(Chopping, AbsurdLengthIsBadDataNotAWait) {
  auto frame = makeFrame(1, "x");
  writeLE32(frame.data() + 24, 0xFFFFFFF0u);
  feed(frame);
  EXPECT_EQ(parser.badData, 1);
  EXPECT_EQ(chop.buffered(), 0);
  EXPECT_LT(chop.bufferCapacity(), 4 << 20);
  // The largest accepted length is waited for (and not more is buffered than arrives).
  writeLE32(frame.data() + 24, uint32_t(kMaxFramePayload));
  feed(frame);
  EXPECT_EQ(parser.badData, 1);
  EXPECT_EQ(chop.buffered(), int64_t(frame.size()));
}

TEST_F(Chopping, OtherProtocolAndEmptyPayload) {
  feed(makeFrame(1, "old", 290));
  EXPECT_TRUE(parser.messages.empty());
  EXPECT_EQ(parser.delivered.size(), 1u); // consumed and dropped by the parser
  const auto empty = makeFrame(7, "");
  EXPECT_EQ(empty.size(), 36u);
  feed(empty);
  EXPECT_EQ(parser.messages, std::vector<std::string>{""});
  EXPECT_EQ(parser.types, std::vector<uint32_t>{7});
}

TEST_F(Chopping, AFrameCutByTheEndOfTheStreamIsBadDataNeverAMessage) {
  const auto frame = makeFrame(1002, "unfinished frame");
  // Cut anywhere, down to the end tag alone: the payload is all there, but
  // the frame is not whole.
  for (size_t cut : {size_t(10), size_t(32), frame.size() - 4, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    parser.delivered.clear();
    parser.badData = 0;
    feed(frame.data(), cut);
    end();
    EXPECT_TRUE(parser.delivered.empty());
    EXPECT_TRUE(parser.messages.empty());
    EXPECT_EQ(parser.badData, 1);
    EXPECT_EQ(chop.buffered(), 0);
  }
  // A whole frame before the close is delivered; nothing buffered is no message.
  feed(frame.data(), frame.size());
  end();
  ASSERT_EQ(parser.messages.size(), 1u);
  EXPECT_EQ(parser.messages[0], "unfinished frame");
  EXPECT_EQ(parser.badData, 1);
}

TEST(QueueParser, WithoutQueueEveryMessageIsConsumedWithMinusThree) {
  struct Bare : PQueueParser {
  } parser;
  PQueueChop chop;
  chop.parser = &parser;
  const auto frame = makeFrame(1, "abc");
  EXPECT_EQ(parser.onData(frame.data(), int(frame.size()) - 4, ConnId(1, 2), &chop, NetAddress()), -3);
  chop.feed(frame.data(), int(frame.size()), ConnId(1, 2), NetAddress());
  EXPECT_EQ(chop.buffered(), 0);
}

TEST(QueueParser, LongGarbageCostsLinearTime) {
  // A megabyte of garbage in 64 KiB blocks: each byte is one notification,
  // and the buffer is not shifted per byte.
  struct Counting : PQueueParser {
    int onBadData(const uint8_t *, int, ConnId, PChop *) override { return ++bad; }
    int bad = 0;
  } parser;
  PQueueChop chop;
  chop.parser = &parser;
  std::vector<uint8_t> block(65536, 0x55);
  for (int i = 0; i < 16; ++i) chop.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress());
  EXPECT_EQ(parser.bad, 16 * 65536 - 31); // the last 31 bytes wait for more
}

TEST(ChopperBuffer, ALargeFrameGrowsTheBufferGeometricallyWithinTheBudgetAndGivesItBack) {
  // 32 MiB of payload in socket-sized blocks: fixed steps of the grow step
  // would copy the frame a hundred times; doubling a handful.
  RecordingParser parser;
  PQueueChop chop;
  chop.parser = &parser;
  const std::vector<uint8_t> frame = makeFrame(9, std::string(size_t(32) << 20, 'p'));
  int growths = 0;
  int64_t capacity = 0;
  int64_t largest = 0;
  for (size_t at = 0; at < frame.size(); at += 65000) {
    const size_t n = std::min<size_t>(65000, frame.size() - at);
    chop.feed(frame.data() + at, int(n), ConnId(1, 2), NetAddress());
    if (chop.bufferCapacity() > capacity) ++growths;
    capacity = chop.bufferCapacity();
    largest = std::max(largest, capacity);
    EXPECT_LE(capacity, PQueueChop::kBudget);
  }
  EXPECT_LE(growths, 10);
  EXPECT_GE(largest, int64_t(frame.size()));
  ASSERT_EQ(parser.messages.size(), 1u);
  EXPECT_EQ(parser.messages[0].size(), size_t(32) << 20);
  // Delivered: the connection does not hold the frame's memory for its life.
  EXPECT_EQ(chop.bufferCapacity(), 0);
  // Small messages keep their buffer.
  chop.feed(makeFrame(1, "small").data(), 41, ConnId(1, 2), NetAddress());
  EXPECT_EQ(parser.messages.size(), 2u);
  EXPECT_GT(chop.bufferCapacity(), 0);
}

TEST(ChopperBuffer, ABlockPastTheBudgetIsRefused) {
  // A chopper that waits for ever, with a budget of 1 MiB.
  struct Waiting : PChop {
    Waiting() : PChop(1000, 1 << 20) {}
    int chop(const uint8_t *, uint32_t, int64_t *, int64_t *) override { return kNeedMore; }
  } chop;
  std::vector<uint8_t> block(300000, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(!chop.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress()));
  EXPECT_EQ(chop.buffered(), 900000);
  EXPECT_FALSE(chop.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress()));
  EXPECT_EQ(chop.buffered(), 900000); // the block that does not fit is not taken
  EXPECT_LE(chop.bufferCapacity(), 1 << 20);
}

// A block that would take the buffer past the budget while it is still below it: the
// buffer may grow only up to the budget, so the block must be refused, not copied into a
// buffer too small for it. Cases: the first block, and one behind bytes already held.
TEST(ChopperBuffer, ABlockThatWouldPassTheBudgetFromBelowIsRefusedWhole) {
  struct Waiting : PChop {
    Waiting() : PChop(1000, 1 << 20) {}
    int chop(const uint8_t *, uint32_t, int64_t *, int64_t *) override { return kNeedMore; }
  };
  struct Case {
    size_t before; // bytes fed first, within the budget
    size_t block;  // then a block that does not fit beside them
  } cases[] = {{0, (1 << 20) + 1}, {0, 3 << 20}, {1000, (1 << 20) - 999}, {300000, 900000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " + " + std::to_string(c.block));
    Waiting chop;
    const std::vector<uint8_t> first(c.before, 1), block(c.block, 2);
    if (c.before > 0) chop.feed(first.data(), int(first.size()), ConnId(1, 2), NetAddress());
    ASSERT_FALSE(chop.refused());
    ASSERT_LT(chop.bufferCapacity(), 1 << 20);
    EXPECT_FALSE(chop.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress()));
    EXPECT_TRUE(chop.refused());
    EXPECT_EQ(chop.buffered(), int64_t(c.before));
    EXPECT_LE(chop.bufferCapacity(), 1 << 20);
  }
}

TEST(ChopperBuffer, ChoppersSharingABudgetHoldNoMoreThanItTogether) {
  // Two peers announce a 200 MiB frame each and send 700 KB of it: the
  // second does not fit beside the first, and its chopper is refused for good.
  ReceiveBudget shared(1 << 20);
  RecordingParser parser;
  auto a = std::make_unique<PQueueChop>();
  auto b = std::make_unique<PQueueChop>();
  for (PQueueChop *chop : {a.get(), b.get()}) {
    chop->parser = &parser;
    chop->setSharedBudget(&shared);
  }
  std::vector<uint8_t> start = makeFrame(1, std::string(1000, 'h'));
  writeLE32(start.data() + 24, 200u << 20);
  const std::vector<uint8_t> block(65000, 'b');
  for (PQueueChop *chop : {a.get(), b.get()}) {
    chop->feed(start.data(), int(start.size()), ConnId(1, 2), NetAddress());
    for (int i = 0; i < 11 && !chop->refused(); ++i) {
      chop->feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress());
      EXPECT_LE(shared.inUse(), shared.getLimit());
    }
  }
  EXPECT_FALSE(a->refused());
  EXPECT_EQ(a->buffered(), int64_t(start.size() + 11 * block.size()));
  EXPECT_TRUE(b->refused());
  // A refused chopper takes nothing more, whatever the budget.
  const int64_t held = b->buffered();
  a.reset();
  EXPECT_FALSE(b->feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress()));
  EXPECT_EQ(b->buffered(), held);
  // Only what b holds beyond its own few bytes counts against the budget.
  EXPECT_EQ(shared.inUse(), std::max<int64_t>(0, b->bufferCapacity() - BudgetShare::kOwnBytes));
  b.reset();
  EXPECT_EQ(shared.inUse(), 0);
  EXPECT_TRUE(parser.messages.empty());
}

TEST(ChopperBuffer, APeerThatSpendsTheSharedBudgetLeavesOthersRoomForSmallFrames) {
  // One peer's half frame takes the whole budget; another's status-sized
  // request still goes through, a large frame of a third does not.
  ReceiveBudget shared(1 << 20);
  RecordingParser parser;
  PQueueChop hog, asking, large;
  for (PQueueChop *chop : {&hog, &asking, &large}) {
    chop->parser = &parser;
    chop->setSharedBudget(&shared);
  }
  std::vector<uint8_t> start = makeFrame(1, std::string(1000, 'h'));
  writeLE32(start.data() + 24, 200u << 20);
  hog.feed(start.data(), int(start.size()), ConnId(1, 2), NetAddress());
  const std::vector<uint8_t> block(65000, 'b');
  while (!hog.refused() && shared.inUse() < shared.getLimit())
    hog.feed(block.data(), int(block.size()), ConnId(1, 2), NetAddress());
  ASSERT_FALSE(hog.refused());
  ASSERT_EQ(shared.inUse(), shared.getLimit());

  const std::vector<uint8_t> request = makeFrame(2, std::string(52, 's'));
  asking.feed(request.data(), int(request.size()), ConnId(1, 3), NetAddress());
  EXPECT_FALSE(asking.refused());
  ASSERT_EQ(parser.messages.size(), 1u);
  EXPECT_EQ(parser.messages[0], std::string(52, 's'));

  const std::vector<uint8_t> big = makeFrame(3, std::string(300000, 'l'));
  large.feed(big.data(), int(big.size()), ConnId(1, 4), NetAddress());
  EXPECT_TRUE(large.refused());
  EXPECT_EQ(parser.messages.size(), 1u);
  EXPECT_LE(shared.inUse(), shared.getLimit());
}

TEST(ChopperBuffer, TrimGivesAnEmptyBufferBackAndKeepsAPartialFrame) {
  // A connection that waits between frames holds nothing of the budget for
  // its last large one; one in the middle of a frame keeps its bytes.
  ReceiveBudget shared(64 << 20);
  RecordingParser parser;
  PQueueChop chop;
  chop.parser = &parser;
  chop.setSharedBudget(&shared);
  const std::vector<uint8_t> frame = makeFrame(1, std::string(size_t(3) << 19, 'p'));
  for (size_t at = 0; at < frame.size(); at += 65000)
    chop.feed(frame.data() + at, int(std::min<size_t>(65000, frame.size() - at)), ConnId(1, 2), NetAddress());
  ASSERT_EQ(parser.messages.size(), 1u);
  EXPECT_GT(shared.inUse(), 0); // kept for the next frame
  chop.trim();
  EXPECT_EQ(chop.bufferCapacity(), 0);
  EXPECT_EQ(shared.inUse(), 0);

  chop.feed(frame.data(), 1 << 20, ConnId(1, 2), NetAddress());
  const int64_t held = shared.inUse();
  chop.trim();
  EXPECT_EQ(chop.buffered(), 1 << 20);
  EXPECT_EQ(shared.inUse(), held);
  chop.feed(frame.data() + (1 << 20), int(frame.size()) - (1 << 20), ConnId(1, 2), NetAddress());
  EXPECT_EQ(parser.messages.size(), 2u);
  EXPECT_EQ(parser.messages[1], parser.messages[0]);
}
