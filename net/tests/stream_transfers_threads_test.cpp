// Stream transfers between two managers over loopback, and against a plain
// socket that plays the requester so that every message is seen: chunk
// sizes, positions, the end, refused requests, closed connections, entry
// reuse, and hostile indices that must reach no other transfer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/kl_net_man.h"
#include "net/tests/net_test_support.h"
#include "utils/mem_stream.h"
#include "utils/system_info.h"

using namespace nettest;

namespace {

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13 + (i >> 9)) & 255);
  return s;
}

std::string contents(PMemStream *stream) {
  std::string s(size_t(stream->size()), 0);
  stream->seek(0);
  int got = 0;
  if (!s.empty()) stream->read(&s[0], int(s.size()), &got);
  return s;
}

struct Done {
  StreamEvent event;
  bool failed;
  std::string data;
};

// A receiving stream that takes its time with every chunk, so that a
// transfer is still under way when a test ends its connection.
class SlowStream : public PMemStream {
public:
  explicit SlowStream(std::atomic<int> *writes) : PMemStream(65536), writes(writes) {}
  int write(const void *data, int length, int *written) override {
    writes->fetch_add(1);
    KUtils::sleepMs(100);
    return PMemStream::write(data, length, written);
  }
  std::atomic<int> *writes;
};

// Memory streams that fail once a number of bytes went through them: a
// source that cannot be read on, a destination that is full.
class FailingStream : public PMemStream {
public:
  explicit FailingStream(int64_t limit) : PMemStream(65536), limit(limit) {}
  int read(void *data, int length, int *got) override {
    if (tell() + length > limit) {
      if (got) *got = 0;
      return -1;
    }
    return PMemStream::read(data, length, got);
  }
  int write(const void *data, int length, int *written) override {
    if (size() + length > limit) {
      if (written) *written = 0;
      return -1;
    }
    return PMemStream::write(data, length, written);
  }
  int64_t limit;
};

// Serves kind 1 (and 8192) streams of `size` bytes unless told to refuse;
// receives into memory streams of its own.
class StreamPeer : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &) override { return 0; }
  PStream *openStream(int kind, const void *data, int length) override {
    std::lock_guard<std::mutex> hold(mutex);
    requests.push_back(std::string(static_cast<const char *>(data ? data : ""), size_t(length)));
    if (serving) {
      if (refuse || kind == 2) return nullptr;
      auto *s = failAfter ? new FailingStream(int64_t(1) << 62) : new PMemStream(65536);
      s->open();
      const std::string bytes = pattern(size, kind);
      int written = 0;
      if (!bytes.empty()) s->write(bytes.data(), int(bytes.size()), &written);
      s->seek(0);
      if (failAfter) static_cast<FailingStream *>(s)->limit = failAfter;
      return s;
    }
    if (slowWrites) return new SlowStream(&chunksWritten);
    if (failAfter) return new FailingStream(failAfter);
    return new PMemStream(65536);
  }
  void streamDone(const StreamEvent *event, PStream *stream, bool failed) override {
    std::lock_guard<std::mutex> hold(mutex);
    done.push_back(Done{*event, failed, stream ? contents(static_cast<PMemStream *>(stream)) : std::string()});
    delete stream;
  }
  size_t doneCount() {
    std::lock_guard<std::mutex> hold(mutex);
    return done.size();
  }
  Done doneAt(size_t i) {
    std::lock_guard<std::mutex> hold(mutex);
    return done.at(i);
  }
  int listenLoopback() {
    ConnId id;
    TNet::listen(loopback(), 0, 1, nullptr, &id);
    return listenerPort(id);
  }
  std::mutex mutex;
  std::vector<Done> done;
  std::vector<std::string> requests;
  bool serving = false;
  bool refuse = false;
  bool slowWrites = false;
  int64_t failAfter = 0; // bytes a stream takes before it fails; 0: never
  std::atomic<int> chunksWritten{0};
  size_t size = 2500000;
};

uint32_t word(const std::vector<uint8_t> &p, int i) { return readLE32(p.data() + 4 * i); }

std::vector<uint8_t> head(uint32_t requestId, uint32_t kind, uint32_t sender, uint32_t receiver,
                          uint32_t position = 0) {
  std::vector<uint8_t> h(24);
  const uint32_t w[6] = {requestId, kind, sender, receiver, 0, position};
  for (int i = 0; i < 6; ++i) writeLE32(h.data() + 4 * i, w[i]);
  return h;
}

} // namespace

TEST(StreamTransfers, TwoAndAHalfMegabytesBetweenTwoManagers) {
  StreamPeer server, client;
  server.serving = true;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  const ConnId id = client.connect(loopback(), server.listenLoopback(), false, nullptr);
  ASSERT_FALSE(isNoConnection(id));
  EXPECT_EQ(client.requestStream(id, 41, 1, "want", 4), 0);
  ASSERT_TRUE(waitFor([&] { return client.doneCount() == 1 && server.doneCount() == 1; }));
  const Done got = client.doneAt(0), sent = server.doneAt(0);
  EXPECT_FALSE(got.failed);
  EXPECT_FALSE(sent.failed);
  EXPECT_EQ(got.event.requestId, 41u);
  EXPECT_EQ(got.event.kind, 1);
  EXPECT_TRUE(got.data == pattern(2500000, 1));
  EXPECT_EQ(server.requests, std::vector<std::string>{"want"});
  // Entries are reused: a second request takes the freed entry.
  EXPECT_EQ(client.receivingStreamCount(), 0);
  EXPECT_EQ(client.requestStream(id, 42, 3, nullptr, 0), 0);
  ASSERT_TRUE(waitFor([&] { return client.doneCount() == 2; }));
  EXPECT_TRUE(client.doneAt(1).data == pattern(2500000, 3));

  // A refused request: kind 2 ends as finished and empty, kind 8192 as failed.
  server.refuse = true;
  EXPECT_EQ(client.requestStream(id, 43, 2, nullptr, 0), 0);
  EXPECT_EQ(client.requestStream(id, 44, 8192, nullptr, 0), 0);
  ASSERT_TRUE(waitFor([&] { return client.doneCount() == 4; }));
  EXPECT_FALSE(client.doneAt(2).failed);
  EXPECT_TRUE(client.doneAt(2).data.empty());
  EXPECT_TRUE(client.doneAt(3).failed);
  EXPECT_EQ(client.requestStream(ConnId(5, 5), 45, 1, nullptr, 0), -1);
  client.shutdown();
  server.shutdown();
}

TEST(StreamTransfers, ClosingMidTransferFailsBothSidesAndASecondRequestTakesTheNextEntry) {
  StreamPeer server, client;
  server.serving = true;
  server.size = 6000000;
  client.slowWrites = true;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  client.initWithCallback(&client, 5000, 0, 0, 0);
  const ConnId id = client.connect(loopback(), server.listenLoopback(), false, nullptr);
  ASSERT_FALSE(isNoConnection(id));
  EXPECT_EQ(client.requestStream(id, 51, 1, nullptr, 0), 0);
  EXPECT_EQ(client.requestStream(id, 52, 3, nullptr, 0), 0);
  EXPECT_EQ(client.receivingStreamCount(), 2);
  ASSERT_TRUE(waitFor([&] { return client.chunksWritten.load() >= 1; }));
  ASSERT_TRUE(waitFor([&] { return server.servingStreamCount() == 2; }));
  EXPECT_EQ(client.closeConnection(id), 0);
  ASSERT_TRUE(waitFor([&] { return client.doneCount() == 2 && server.doneCount() == 2; }));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(client.doneAt(i).failed);
    EXPECT_TRUE(server.doneAt(i).failed);
  }
  EXPECT_EQ(client.receivingStreamCount(), 0);
  EXPECT_EQ(server.servingStreamCount(), 0);
  client.shutdown();
  server.shutdown();
}

TEST(StreamTransfers, AStreamThatFailsOnEitherSideFailsTheTransferOnBoth) {
  for (bool sourceFails : {true, false}) {
    SCOPED_TRACE(sourceFails ? "the source cannot be read" : "the destination cannot be written");
    StreamPeer server, client;
    server.serving = true;
    (sourceFails ? server : client).failAfter = 1000000;
    server.initWithCallback(&server, 5000, 0, 0, 0);
    client.initWithCallback(&client, 5000, 0, 0, 0);
    const ConnId id = client.connect(loopback(), server.listenLoopback(), false, nullptr);
    ASSERT_FALSE(isNoConnection(id));
    EXPECT_EQ(client.requestStream(id, 61, 1, nullptr, 0), 0);
    ASSERT_TRUE(waitFor([&] { return client.doneCount() == 1 && server.doneCount() == 1; }));
    EXPECT_TRUE(client.doneAt(0).failed);
    EXPECT_TRUE(server.doneAt(0).failed);
    EXPECT_LT(client.doneAt(0).data.size(), 2500000u);
    EXPECT_EQ(client.receivingStreamCount(), 0);
    EXPECT_EQ(server.servingStreamCount(), 0);
    client.shutdown();
    server.shutdown();
  }
}

TEST(StreamTransfers, ChunksAsTheServingSideSendsThem) {
  StreamPeer server;
  server.serving = true;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  const int s = rawConnect(server.listenLoopback());
  ASSERT_GE(s, 0);
  // The request, with request data announced longer than it is: read within the payload.
  std::vector<uint8_t> request = head(7, 1, 0xFFFFFFFF, 3);
  const uint8_t length[4] = {100, 0, 0, 0};
  request.insert(request.end(), length, length + 4);
  request.insert(request.end(), {'a', 'b'});
  sendAll(s, frameBytes(1004, request, 1, 1));
  std::vector<size_t> chunks;
  RawFrame f;
  for (;;) {
    ASSERT_TRUE(readFrame(s, &f));
    if (f.header.type != 1007) break;
    chunks.push_back(f.payload.size() - 24);
    EXPECT_EQ(word(f.payload, 0), 7u);
    EXPECT_EQ(word(f.payload, 3), 3u);
    std::vector<uint8_t> next(f.payload.begin(), f.payload.begin() + 24);
    sendAll(s, frameBytes(1006, next));
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{1000000, 1000000, 500000}));
  EXPECT_EQ(f.header.type, 1005u);
  EXPECT_EQ(word(f.payload, 5), 2500000u);
  ASSERT_TRUE(waitFor([&] { return server.doneCount() == 1; }));
  EXPECT_FALSE(server.doneAt(0).failed);
  EXPECT_EQ(server.requests, std::vector<std::string>{"ab"});

  // An empty stream: no 1007, the request is answered with 1005 at once.
  server.size = 0;
  sendAll(s, frameBytes(1004, head(8, 1, 0xFFFFFFFF, 0)));
  ASSERT_TRUE(readFrame(s, &f));
  EXPECT_EQ(f.header.type, 1005u);
  close(s);
  server.shutdown();
}

TEST(StreamTransfers, HostileIndicesReachNoOtherTransfer) {
  StreamPeer server;
  server.serving = true;
  server.initWithCallback(&server, 5000, 0, 0, 0);
  const int port = server.listenLoopback();
  const int honest = rawConnect(port);
  const int hostile = rawConnect(port);
  sendAll(honest, frameBytes(1004, head(1, 1, 0xFFFFFFFF, 0)));
  RawFrame f;
  ASSERT_TRUE(readFrame(honest, &f));
  ASSERT_EQ(f.header.type, 1007u);
  const uint32_t senderIndex = word(f.payload, 2);
  // The hostile peer names the honest transfer's index (with its request id, too),
  // sends chunks and ends for transfers that are not its own.
  sendAll(hostile, frameBytes(1006, head(1, 1, senderIndex, 0)));
  sendAll(hostile, frameBytes(1006, head(99, 1, 12345, 0)));
  sendAll(hostile, frameBytes(1007, head(1, 1, senderIndex, 0)));
  sendAll(hostile, frameBytes(1005, head(1, 1, senderIndex, 0)));
  sendAll(hostile, frameBytes(1004, std::vector<uint8_t>(10, 0))); // too short
  RawFrame none;
  EXPECT_FALSE(readFrame(hostile, &none, 300));
  // The honest transfer goes on where it was.
  std::vector<uint8_t> next(f.payload.begin(), f.payload.begin() + 24);
  sendAll(honest, frameBytes(1006, next));
  ASSERT_TRUE(readFrame(honest, &f));
  EXPECT_EQ(f.header.type, 1007u);
  EXPECT_EQ(word(f.payload, 5), 2000000u);
  // Closing mid-transfer reports failure on the serving side.
  close(honest);
  ASSERT_TRUE(waitFor([&] { return server.doneCount() == 1; }));
  EXPECT_TRUE(server.doneAt(0).failed);
  EXPECT_EQ(server.servingStreamCount(), 0);
  close(hostile);
  server.shutdown();
}

TEST(StreamTransfers, ServingEntriesPerConnectionAreBounded) {
  StreamPeer server;
  server.serving = true;
  server.size = 100; // one chunk each; the entries stay in use until asked for more
  server.initWithCallback(&server, 5000, 0, 0, 0);
  const int s = rawConnect(server.listenLoopback());
  for (int i = 0; i < kMaxServingPerConnection + 10; ++i)
    sendAll(s, frameBytes(1004, head(uint32_t(i), 1, 0xFFFFFFFF, 0)));
  int chunks = 0, ends = 0;
  RawFrame f;
  while (chunks + ends < kMaxServingPerConnection + 10 && readFrame(s, &f)) {
    chunks += f.header.type == 1007;
    ends += f.header.type == 1005;
  }
  EXPECT_EQ(chunks, kMaxServingPerConnection);
  EXPECT_EQ(ends, 10);
  EXPECT_EQ(server.servingStreamCount(), kMaxServingPerConnection);
  close(s);
  ASSERT_TRUE(waitFor([&] { return server.servingStreamCount() == 0; }));
  server.shutdown();
}
