// The drop of a peer's unwanted bytes takes a pass's worth at a time and counts all it takes,
// so that a peer that keeps sending cannot hold the pass (and every other connection) nor
// send more than the relay's bound unnoticed.

#include "kelocef/kelocefapi/peer_drop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

struct Pair {
  int reader = -1, writer = -1;
  size_t written = 0;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    reader = fds[0];
    writer = fds[1];
    // Room for several passes' worth (forced where the process may; else what the system allows).
    const int big = 4 << 20;
    if (setsockopt(writer, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
      setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~Pair() {
    if (reader >= 0) close(reader);
    if (writer >= 0) close(writer);
  }
  // Sends until the connection holds no more.
  void fill() {
    const std::vector<char> block(4096, 'x');
    for (ssize_t put; (put = send(writer, block.data(), block.size(), MSG_NOSIGNAL)) > 0;) written += size_t(put);
  }
};

// What one read of the drop takes at most: a budget may be passed by less than that.
const size_t kOneRead = 16384;

} // namespace

TEST(PeerDrop, APassDropsItsBudgetAndCountsEveryByte) {
  Pair pair;
  pair.fill();
  // A pass's worth that leaves several passes in what the pair holds.
  const size_t budget = std::max(kOneRead, pair.written / 6);
  ASSERT_GT(pair.written, 3 * (budget + kOneRead)) << "the socket pair holds too little for the case";

  size_t dropped = 7; // what earlier passes counted stays counted
  ASSERT_EQ(KeloCef::dropReadable(pair.reader, dropped, budget), KeloCef::Drop::Budget);
  EXPECT_GE(dropped - 7, budget);
  EXPECT_LT(dropped - 7, budget + kOneRead);

  // The rest, a pass's worth at a time, until nothing is left.
  int passes = 1;
  KeloCef::Drop drop;
  while ((drop = KeloCef::dropReadable(pair.reader, dropped, budget)) == KeloCef::Drop::Budget) ++passes;
  EXPECT_EQ(drop, KeloCef::Drop::Drained);
  EXPECT_EQ(dropped, pair.written + 7);
  EXPECT_GE(passes, int(pair.written / (budget + kOneRead)));

  // Nothing waits: nothing is counted. The peer's end is told, with nothing counted for it.
  EXPECT_EQ(KeloCef::dropReadable(pair.reader, dropped, budget), KeloCef::Drop::Drained);
  EXPECT_EQ(dropped, pair.written + 7);
  close(pair.writer);
  pair.writer = -1;
  EXPECT_EQ(KeloCef::dropReadable(pair.reader, dropped, budget), KeloCef::Drop::Ended);
  EXPECT_EQ(dropped, pair.written + 7);
}

// The relay's own budget: a peer that has sent more than a pass's worth leaves the rest for
// the next pass.
TEST(PeerDrop, TheRelaysPassStopsAtItsBudget) {
  Pair pair;
  pair.fill();
  if (pair.written <= KeloCef::kDroppedInOnePass + kOneRead) GTEST_SKIP() << "the socket pair holds too little";
  size_t dropped = 0;
  EXPECT_EQ(KeloCef::dropReadable(pair.reader, dropped), KeloCef::Drop::Budget);
  EXPECT_GE(dropped, KeloCef::kDroppedInOnePass);
  EXPECT_LT(dropped, KeloCef::kDroppedInOnePass + kOneRead);
}
