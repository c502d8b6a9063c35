// Bytes a server might send, cut into receive blocks at points the fuzzer
// chooses, through a connection's chopper into kelodr_check's manager: frames
// of every type (application messages, host names, stream types), bad frames,
// garbage and absurd lengths. The first byte gives the number of cuts, the
// next bytes their positions.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "net/kl_net_man.h"
#include "tools/kelodr_check/status_connection.h"

namespace {

struct Setup {
  Setup() {
    std::freopen("/dev/null", "w", stdout); // the status lines
    connection.initWithCallback(&connection, 100, 0, 0, 0);
    // A registered connection whose peer is gone: replies (host names) fail at once.
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    close(pair[1]);
    ConnectionRecord record;
    record.kind = ConnectionRecord::kStream;
    record.socket = pair[0];
    id = connection.connections.insert(record);
    parser = connection.newParser();
    // One chopper for every input, as a connection keeps one: its buffer is
    // allocated once and emptied between inputs.
    chopper = parser->newChopper();
    chopper->parser = parser;
  }
  Connection connection;
  ConnId id;
  PParser *parser;
  PChop *chopper;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const int cuts = data[0] & 7;
  size_t pos = 1;
  std::vector<size_t> points;
  for (int i = 0; i < cuts && pos + 1 < size; ++i, pos += 2) points.push_back(size_t(data[pos]) << 8 | data[pos + 1]);
  const uint8_t *body = data + pos;
  const size_t length = size - pos;

  PChop *chopper = setup.chopper;
  chopper->reset();
  setup.parser->onConnected(setup.id, 0, chopper);
  size_t at = 0;
  for (size_t point : points) {
    const size_t end = point < length ? point : length;
    if (end > at) {
      chopper->feed(body + at, int(end - at), setup.id, NetAddress());
      at = end;
    }
  }
  if (length > at) chopper->feed(body + at, int(length - at), setup.id, NetAddress());
  chopper->feed(nullptr, 0, setup.id, NetAddress());
  setup.parser->onClosed(setup.id, 0, chopper);
  return 0;
}
