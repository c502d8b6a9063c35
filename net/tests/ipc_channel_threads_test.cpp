// The piece protocol of a shared-memory channel between a writer and a
// reader in two processes (and, for ThreadSanitizer, two threads).

#include "net/ipc_channel.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/frame.h"
#include "net/queue_parser.h"
#include "net/tests/net_test_support.h"

namespace {

// Client ports nobody else uses at the same time: held by this test (a socket
// bound where the system picks, as a connecting side does) for as long as its
// channels exist. The names also carry the user, and service port numbers no
// server uses, so that the channels of these tests never show among a live
// service's objects in /dev/shm.
using HeldClientPort = nettest::RawListener;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + (i >> 11)) & 255);
  return v;
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(IpcChannel, UseIsDecidedByPortAndLoopbackAddressWithTheValueReadOnce) {
  // In a child, so that the decision value this process read stays its own.
  const pid_t child = fork();
  if (child == 0) {
    setenv("KELO_RT_USE_IPC", "1", 1);
    const bool ok =
        useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20207) && useSharedMemory(NetAddress{{0, 0, 0, 0}}, 20214) &&
        useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20206) && !useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20204) &&
        !useSharedMemory(NetAddress{{127, 0, 0, 2}}, 20207);
    setenv("KELO_RT_USE_IPC", "0", 1); // too late: read once per process
    _exit(ok && useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20207) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This process runs without the variable: never shared memory.
  unsetenv("KELO_RT_USE_IPC");
  EXPECT_FALSE(useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20207));
  setenv("KELO_RT_USE_IPC", "1", 1);
  EXPECT_FALSE(useSharedMemory(NetAddress{{127, 0, 0, 1}}, 20207));
  unsetenv("KELO_RT_USE_IPC");
}

TEST(IpcChannel, AFrameOfThreeMillionBytesGoesAsThreePiecesEachAfterItsOwnBufferFree) {
  const HeldClientPort held(false);
  const int clientPort = held.port;
  const std::vector<uint8_t> frame = pattern(3000000);
  IpcChannel creator(30207, 1, clientPort, true);
  ASSERT_TRUE(creator.isValid());
  const pid_t child = fork();
  if (child == 0) {
    IpcChannel writer(30207, 1, clientPort, false);
    const int rc = writer.isValid() ? writer.send(frame.data(), int64_t(frame.size()), 5000) : 9;
    // Keep the names for the reader: only the parent removes them.
    _exit(rc == 0 ? 0 : 1);
  }
  std::vector<uint32_t> pieces;
  std::vector<uint8_t> got;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> piece;
    ASSERT_TRUE(creator.receive(5000, piece));
    pieces.push_back(uint32_t(piece.size()));
    got.insert(got.end(), piece.begin(), piece.end());
    // Until the buffer is handed back the writer must not announce another piece.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(creator.dataReady.wait(0));
    creator.pieceDone();
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(pieces, (std::vector<uint32_t>{1048572, 1048572, 902856}));
  EXPECT_TRUE(got == frame);
}

TEST(IpcChannel, AWriterGivesUpAfter500msWhenTheReaderStopsAndTheReaderKeepsThePartWritten) {
  const HeldClientPort held(false);
  const int clientPort = held.port;
  IpcChannel writer(30206, 1, clientPort, true);
  IpcChannel reader(30206, 1, clientPort, false);
  ASSERT_TRUE(writer.isValid() && reader.isValid());
  // One framed message of 1.5 MB: the first piece goes, the second waits.
  const std::vector<uint8_t> payload = pattern(1500000);
  std::vector<uint8_t> frame(payload.size() + kFrameOverhead);
  FrameHeader header;
  header.type = 1002;
  header.length = uint32_t(payload.size());
  writeFrameHeader(frame.data(), header);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  writeLE32(frame.data() + kFrameHeaderSize + payload.size(), MSG_END_TAG);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(writer.send(frame.data(), int64_t(frame.size())), -3);
  const int64_t waited = msSince(start);
  EXPECT_GE(waited, 450);
  EXPECT_LT(waited, 3000);

  struct Counter : PQueueParser {
    int messages = 0;
    int onData(const uint8_t *, int, ConnId, PChop *, const NetAddress &) override {
      ++messages;
      return 0;
    }
  } parser;
  PChop *chopper = parser.newChopper();
  chopper->parser = &parser;
  std::vector<uint8_t> piece;
  ASSERT_TRUE(reader.receive(100, piece));
  EXPECT_EQ(piece.size(), IpcChannel::kMaxPiece);
  chopper->feed(piece.data(), int(piece.size()), ConnId(5, 5), NetAddress());
  reader.pieceDone();
  EXPECT_EQ(parser.messages, 0);
  EXPECT_EQ(chopper->buffered(), int64_t(IpcChannel::kMaxPiece));
  EXPECT_FALSE(reader.receive(0, piece));
  parser.deleteChopper(chopper);
}

TEST(IpcChannel, HandOverBetweenTwoThreadsKeepsEveryByteInOrder) {
  const HeldClientPort held(false);
  const int clientPort = held.port;
  IpcChannel writer(30214, 0, clientPort, true);
  IpcChannel reader(30214, 0, clientPort, false);
  ASSERT_TRUE(writer.isValid() && reader.isValid());
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 20; ++i) frames.push_back(pattern(size_t(1 + i * 150001)));
  std::vector<uint8_t> expected;
  for (auto &f : frames) expected.insert(expected.end(), f.begin(), f.end());
  // The waits only guard against a hang: on a loaded machine either thread may be kept off the
  // processor for seconds, and that is no fault of the channel.
  const int hangGuardMs = 120000;
  std::thread sender([&] {
    for (auto &f : frames) ASSERT_EQ(writer.send(f.data(), int64_t(f.size()), hangGuardMs), 0);
  });
  std::vector<uint8_t> got;
  while (got.size() < expected.size()) {
    std::vector<uint8_t> piece;
    if (!reader.receive(hangGuardMs, piece)) break;
    got.insert(got.end(), piece.begin(), piece.end());
    reader.pieceDone();
  }
  sender.join();
  EXPECT_TRUE(got == expected);
}

TEST(IpcChannel, BothSidesRemoveTheNames) {
  const HeldClientPort held(false);
  const int clientPort = held.port;
  std::string path;
  {
    IpcChannel made(30207, 0, clientPort, true);
    IpcChannel opened(30207, 0, clientPort, false);
    ASSERT_TRUE(made.isValid() && opened.isValid());
    path = std::string("/dev/shm/") + made.bufferName();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  // Opening needs the other side's objects.
  IpcChannel alone(30207, 0, clientPort, false);
  EXPECT_FALSE(alone.isValid());
}

namespace {

// What a peer of the user can do to an object it has open: cut it to no bytes.
bool cutShort(const std::string &posixName) {
  const int fd = shm_open(posixName.c_str(), O_RDWR, 0);
  if (fd < 0) return false;
  const bool cut = ftruncate(fd, 0) == 0;
  close(fd);
  return cut;
}

} // namespace

// A peer cuts one object of a live channel short (the buffer, or the object of
// either event): whichever side then uses it finds the channel broken, says
// which object, and lives. The writer's send ends with -1; the reader's
// receive, copy or hand-back fails.
TEST(IpcChannel, AnObjectCutShortBreaksTheChannelOnEitherSideWithTheReason) {
  struct Case {
    int object; // 0 the buffer, 1 dataReady, 2 bufferFree
    bool writer;
    const char *reason;
  };
  const Case cases[] = {
      {0, true, "has shrunk"},  {1, true, "cut short"},  {2, true, "cut short"},
      {0, false, "has shrunk"}, {1, false, "cut short"}, {2, false, "cut short"},
  };
  const std::vector<uint8_t> frame = pattern(5000);
  for (const Case &c : cases) {
    SCOPED_TRACE("object " + std::to_string(c.object) + (c.writer ? " at the writer" : " at the reader"));
    nettest::DebugLines lines;
    const HeldClientPort held(false);
    const int clientPort = held.port;
    IpcChannel writer(30214, 1, clientPort, true);
    IpcChannel reader(30214, 1, clientPort, false);
    ASSERT_TRUE(writer.isValid() && reader.isValid());
    const char *const stems[3] = {"TNetIPCBuffer", "TNetDataReadyEvent", "TNetBufferBusyEvent"};
    const std::string suffix = std::string(writer.bufferName()).substr(std::strlen(stems[0]));
    const std::string name = stems[c.object] + suffix;
    const std::string posix = c.object == 0 ? "/" + name : "/sem." + name;
    if (c.writer) {
      ASSERT_TRUE(cutShort(posix));
      int64_t written = -1;
      EXPECT_EQ(writer.send(frame.data(), int64_t(frame.size()), 1000, -1, &written), -1);
      EXPECT_EQ(written, 0);
      EXPECT_TRUE(writer.broken());
    } else {
      // The piece is written whole before the object goes.
      ASSERT_EQ(writer.send(frame.data(), int64_t(frame.size()), 1000), 0);
      ASSERT_TRUE(cutShort(posix));
      std::vector<uint8_t> piece;
      if (c.object == 2) {
        ASSERT_TRUE(reader.receive(1000, piece));
        EXPECT_TRUE(piece == frame);
        reader.pieceDone();
      } else {
        EXPECT_FALSE(reader.receive(1000, piece));
      }
      EXPECT_TRUE(reader.broken());
      EXPECT_FALSE(reader.receive(0, piece));
    }
    const std::string said = lines.all();
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    EXPECT_NE(said.find(name), std::string::npos) << said;
  }
}

namespace {

// A name of another form is no channel of ours: a sign, a blank or a number past its range,
// each of which a scanf reading once took for a number.
TEST(IpcChannelNames, OnlyAWholeNameOfTheServicePortAndUserGivesItsClientPort) {
  const struct {
    const char *name;
    unsigned client;
  } cases[] = {
      {"TNetIPCBuffer0_20207.1000.54321", 54321},
      {"sem.TNetDataReadyEvent1_20207.1000.5", 5},
      {"sem.TNetBufferBusyEvent0_20207.1000.65535", 65535},
      {"TNetIPCBuffer0_20207.1000.+54321", 0},
      {"TNetIPCBuffer0_20207.1000. 54321", 0},
      {"TNetIPCBuffer0_+20207.1000.54321", 0},
      {"TNetIPCBuffer0_20207.1000.54321x", 0},
      {"TNetIPCBuffer0_20207.1000.65536", 0},
      {"TNetIPCBuffer0_20207.1000.4294967297", 0},
      {"TNetIPCBuffer0_20207.1000.0", 0},
      {"TNetIPCBuffer2_20207.1000.54321", 0},
      {"TNetIPCBuffer0_20208.1000.54321", 0},
      {"TNetIPCBuffer0_20207.1001.54321", 0},
      {"TNetIPCBuffer0_20207.1000", 0},
      {"TNetIPCBuffer0_20207..54321", 0},
      {"OtherBuffer0_20207.1000.54321", 0},
  };
  for (const auto &c : cases) {
    std::string name;
    EXPECT_EQ(ipcClientPortOf(c.name, 20207, 1000, &name), c.client) << c.name;
    if (c.client) {
      EXPECT_EQ(name, std::strncmp(c.name, "sem.", 4) == 0 ? c.name + 4 : c.name);
    }
  }
}

} // namespace
