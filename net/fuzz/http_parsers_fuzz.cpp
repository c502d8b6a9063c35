// Bytes from a peer through the HTTP choppers into both parsers, cut into
// receive blocks where the fuzzer says, ended by an empty block or by the
// client's onClosed. Byte 0: bit 0 server/client, bit 1 the way the stream
// ends, bits 2-4 the number of cuts; then two bytes per cut.

#include <cstdint>
#include <vector>

#include "net/http_parsers.h"

namespace {

// Touches every field the parsers filled, so that a field left unterminated
// shows up under the sanitizers.
template <typename Base> class Checking : public Base {
public:
  int onHeader(ConnId, PHTTPChopper *c) override {
    size_t n = __builtin_strlen(c->statusText) + __builtin_strlen(c->date) + __builtin_strlen(c->server) +
               __builtin_strlen(c->contentType) + __builtin_strlen(c->contentDisposition) +
               __builtin_strlen(c->fileName) + __builtin_strlen(c->host);
    if (const char *target = static_cast<const char *>(c->getUserData())) n += __builtin_strlen(target);
    sink += n;
    return 0;
  }
  int onBody(const uint8_t *data, int length, ConnId, PHTTPChopper *) override {
    for (int i = 0; i < length; ++i) sink += data[i];
    return 0;
  }
  size_t sink = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool server = data[0] & 1;
  const bool endByClose = data[0] & 2;
  const int cuts = (data[0] >> 2) & 7;
  size_t pos = 1;
  std::vector<size_t> points;
  for (int i = 0; i < cuts && pos + 1 < size; ++i, pos += 2) points.push_back(size_t(data[pos]) << 8 | data[pos + 1]);
  const uint8_t *body = data + pos;
  const size_t length = size - pos;

  PParser *parser = server ? static_cast<PParser *>(new Checking<PHTTPServerParser>())
                           : static_cast<PParser *>(new Checking<PHTTPClientParser>());
  PChop *chopper = parser->newChopper();
  chopper->parser = parser;
  const ConnId id(9, 9);
  const NetAddress none;
  size_t at = 0;
  points.push_back(length);
  for (size_t point : points) {
    const size_t end = point < length ? point : length;
    if (end <= at) continue;
    chopper->feed(body + at, int(end - at), id, none);
    at = end;
  }
  if (endByClose)
    parser->onClosed(id, 0, chopper);
  else
    chopper->feed(nullptr, 0, id, none);
  parser->deleteChopper(chopper);
  parser->decRefCount();
  return 0;
}
