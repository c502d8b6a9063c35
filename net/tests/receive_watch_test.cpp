// Since when a peer waits between its frames: the server gives the place of the
// peer that has waited longest to a new one, so a peer that asked later must
// never seem to have waited longer than one that asked before it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/kl_net_man.h"
#include "net/queue_parser.h"
#include "net/receive_watch.h"
#include "net/tests/net_test_support.h"

namespace {

using Clock = ReceiveWatch::Clock;
using nettest::frameBytes;

// Answers each frame the moment it is delivered, and takes its time over the
// rest of its work, as a handler that sends its reply first does.
struct AnsweringParser : PParser {
  int onData(const uint8_t *, int, ConnId, PChop *, const NetAddress &) override {
    answeredAt = Clock::now();
    while (Clock::now() == answeredAt) {
    }
    return 0;
  }
  PChop *newChopper() override { return nullptr; }
  void deleteChopper(PChop *) override {}
  Clock::time_point answeredAt{};
};

// A watch that shows the idle time of a peer whose frames an answering parser takes.
struct WatchedPeer : testing::Test {
  WatchedPeer() {
    chop.parser = &parser;
    watch.start(0, true, 0);
    watch.showIdleIn(&idleSince);
  }
  AnsweringParser parser;
  PQueueChop chop;
  ReceiveWatch watch;
  std::atomic<int64_t> idleSince{-1};
  const std::vector<uint8_t> frame = frameBytes(NM_APP_MESSAGE, std::vector<uint8_t>(16, 'q'));
};

} // namespace

TEST_F(WatchedPeer, APeerWaitsFromTheFrameItSentNotFromTheEndOfItsHandling) {
  // Half a frame: the peer is in the middle of it, not waiting.
  watch.bytesArrived(10);
  chop.feed(frame.data(), 10, ConnId(1, 1), NetAddress());
  watch.fed(chop);
  EXPECT_EQ(idleSince.load(), -1);
  // The rest: it waits from before its answer went out (a peer that asks once
  // the answer is in must count as having waited less).
  watch.bytesArrived(int64_t(frame.size() - 10));
  chop.feed(frame.data() + 10, int(frame.size() - 10), ConnId(1, 1), NetAddress());
  watch.fed(chop);
  ASSERT_NE(idleSince.load(), -1);
  EXPECT_LE(idleSince.load(), parser.answeredAt.time_since_epoch().count());
}

// Each frame starts the wait afresh, from its own arrival: a peer that asks again after its
// answer must not seem to have waited since its first frame.
TEST_F(WatchedPeer, EveryFrameStartsTheWaitFromItsOwnArrival) {
  int64_t answeredBefore = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("frame " + std::to_string(round));
    watch.bytesArrived(int64_t(frame.size()));
    EXPECT_EQ(idleSince.load(), -1) << "a peer that is sending is not waiting";
    chop.feed(frame.data(), int(frame.size()), ConnId(1, 1), NetAddress());
    watch.fed(chop);
    ASSERT_NE(idleSince.load(), -1);
    // It came after the answer to the frame before it, and before its own.
    EXPECT_GT(idleSince.load(), answeredBefore);
    EXPECT_LE(idleSince.load(), parser.answeredAt.time_since_epoch().count());
    answeredBefore = parser.answeredAt.time_since_epoch().count();
  }
}
