// Stream-transfer messages from a peer, heads, indices, lengths and request
// data chosen by the fuzzer, into a manager whose callback opens memory
// streams (serving a few kilobytes, receiving into memory). The input is a
// sequence of records: type selector, param, a data length byte and 24 head
// bytes, then that many data bytes; selector 7 asks the peer for a stream.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "net/kl_net_man.h"
#include "utils/mem_stream.h"

namespace {

class FuzzManager : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &) override { return 0; }
  PStream *openStream(int kind, const void *, int) override {
    if (kind == 2) return nullptr;
    auto *s = new PMemStream(4096);
    s->open();
    static const uint8_t bytes[5000] = {1, 2, 3};
    int written = 0;
    if (kind == 1) s->write(bytes, sizeof bytes, &written);
    s->seek(0);
    return s;
  }
  void streamDone(const StreamEvent *, PStream *stream, bool) override { delete stream; }
  void addHost(ConnId id) {
    HostInfo info{};
    info.connection = id;
    hosts.add(info);
  }
};

struct Setup {
  Setup() {
    manager.initWithCallback(&manager, 100, 0, 0, 0);
    // Registered connections whose peers are gone: every reply fails at once.
    for (ConnId &id : ids) {
      int pair[2];
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
      close(pair[1]);
      ConnectionRecord record;
      record.kind = ConnectionRecord::kStream;
      record.socket = pair[0];
      id = manager.connections.insert(record);
      manager.addHost(id);
    }
  }
  FuzzManager manager;
  ConnId ids[2];
};

const uint32_t kTypes[8] = {NM_STREAM_REQUEST, NM_STREAM_END,  NM_STREAM_NEXT, NM_STREAM_DATA,
                            NM_STREAM_FAILED,  NM_STREAM_NEXT, NM_STREAM_DATA, 0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  size_t pos = 0;
  std::vector<uint8_t> payload;
  while (pos + 3 <= size) {
    const uint8_t selector = data[pos];
    const uint8_t param = data[pos + 1];
    const size_t extra = data[pos + 2];
    pos += 3;
    const size_t take = size - pos < 24 + extra ? size - pos : 24 + extra;
    const ConnId id = setup.ids[(selector >> 3) & 1];
    if ((selector & 7) == 7) {
      setup.manager.requestStream(id, param, (selector >> 4) & 3, data + pos, int(take > 8 ? 8 : take));
    } else {
      payload.assign(data + pos, data + pos + take);
      QueueMessage message;
      message.connection = id;
      message.type = kTypes[selector & 7];
      message.param = param & 1;
      message.payload = payload.data();
      message.length = uint32_t(payload.size());
      setup.manager.processMessage(message);
    }
    pos += take;
  }
  // Transfers left over end as the connection would, so that inputs do not
  // pile entries up.
  setup.manager.endAllStreams();
  return 0;
}
