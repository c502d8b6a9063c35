// Random operation sequences on the buffered and memory streams, checked against a
// plain byte vector: every byte must be read back from, and written to, its own place.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utils/buf_stream.h"
#include "utils/buffered_stream.h"
#include "utils/mem_stream.h"

namespace {

// Draws small numbers from the fuzz input; zeros once it runs out.
struct Input {
  const uint8_t *p;
  size_t n;
  size_t at = 0;
  unsigned byte() { return at < n ? p[at++] : 0; }
  unsigned word() { return byte() | (byte() << 8); }
  bool done() const { return at >= n; }
};

// abort ends the process, which libFuzzer records as a crash together with the input.
void check(bool ok) {
  if (!ok) abort();
}

// The content never changes here, so the position from tell() is enough to know which bytes a read
// must return.
void readAhead(Input &in, const std::vector<unsigned char> &content) {
  PMemStream mem(1 + in.byte() % 37);
  int count = 0;
  check(mem.write(content.data(), static_cast<int>(content.size()), &count) == 0);
  PBufferedStream s(PBufferedStream::READ_AHEAD, &mem, 1 + in.byte() % 64);
  const int64_t size = static_cast<int64_t>(content.size());
  // Holds the longest read, two drawn bytes of at most 255 each, 510 in all.
  std::vector<unsigned char> out(512);
  for (int step = 0; step < 64 && !in.done(); ++step) {
    const unsigned op = in.byte() % 4;
    if (op == 0) {
      // The remainder by size + 1 makes the end itself a valid target: with size 10, a drawn 21
      // gives 10.
      check(s.seek(size ? in.word() % (size + 1) : 0) == 0);
    } else if (op == 1) {
      const int64_t to = size ? in.word() % (size + 1) : 0;
      // The target is chosen first and turned into an offset, so the move may go backwards but
      // stays inside the content.
      check(s.seekCurrent(to - s.tell()) == 0);
    } else if (op == 2) {
      check(s.seekFromEnd(0) == 0);
    } else {
      const int64_t at = s.tell();
      const int len = static_cast<int>(in.byte() + in.byte());
      check(s.read(out.data(), len, &count) == 0);
      // A read that meets the end is short but still returns 0: 5 bytes asked at position 8 of 10
      // give 2.
      const int64_t expect = std::min<int64_t>(len, size - at);
      check(count == expect);
      check(memcmp(out.data(), content.data() + at, static_cast<size_t>(count)) == 0);
      check(s.tell() == at + count);
    }
  }
}

// Repeats each write on a plain vector and compares the two only at the end, after a flush.
void writeBehind(Input &in) {
  PMemStream mem(1 + in.byte() % 37);
  PBufferedStream s(PBufferedStream::WRITE_BEHIND, &mem, 1 + in.byte() % 64);
  std::vector<unsigned char> model;
  std::vector<unsigned char> chunk;
  int count = 0;
  for (int step = 0; step < 64 && !in.done(); ++step) {
    const unsigned op = in.byte() % 5;
    if (op <= 1) {
      chunk.resize(in.byte());
      for (auto &c : chunk) c = static_cast<unsigned char>(in.byte());
      const int64_t at = s.tell();
      check(s.write(chunk.data(), static_cast<int>(chunk.size()), &count) == 0);
      check(count == static_cast<int>(chunk.size()));
      // A write may start inside the model and run past its end: 5 bytes at 3 in a model of 6 make
      // it 8. Seeks stay within the model, so no gap can arise.
      if (at + chunk.size() > model.size()) model.resize(at + chunk.size());
      std::copy(chunk.begin(), chunk.end(), model.begin() + at);
    } else if (op == 2) {
      check(s.seek(in.word() % (model.size() + 1)) == 0);
    } else if (op == 3) {
      const int64_t to = in.word() % (model.size() + 1);
      check(s.seekCurrent(to - s.tell()) == 0);
    } else {
      check(s.flush() == 0);
    }
  }
  // Bytes may still wait in the buffer; mem is complete only after this.
  check(s.flush() == 0);
  // The read below asks for just the model's length, so surplus bytes in mem would show only here.
  check(mem.size() == static_cast<int64_t>(model.size()));
  std::vector<unsigned char> got(model.size());
  check(mem.seek(0) == 0);
  check(mem.read(got.data(), static_cast<int>(got.size()), &count) == 0);
  check(got == model);
}

void countedStrings(const uint8_t *data, size_t size, unsigned capacity) {
  PBufStream s;
  s.setBuffer(const_cast<uint8_t *>(data), static_cast<int>(size));
  // Filled with 'x', so a terminator that strlen finds was put there by the read.
  std::vector<char> text(capacity + 1, 'x');
  while (!s.eof()) {
    uint16_t cap = static_cast<uint16_t>(capacity);
    int count = 0;
    const int64_t before = s.tell();
    const int r = s.readCountedStringMax(text.data(), &cap, &count);
    // Going on only after at least 2 bytes, with the position checked below, makes each round
    // advance, so the loop ends.
    if (r != 0 || count < 2) break;
    check(strlen(text.data()) < capacity);
    check(s.tell() == before + count);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65536) return 0;
  Input in{data, size};
  const unsigned capacity = 1 + in.byte();
  countedStrings(data, size, capacity);
  // The same bytes serve as content and as the source of the operations.
  const std::vector<unsigned char> content(data, data + size);
  readAhead(in, content);
  // Draws on from where readAhead stopped; with the input used up, it makes no steps and compares
  // two empty results.
  writeBehind(in);
  return 0;
}
