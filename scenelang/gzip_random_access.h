#pragma once

// Reads any range of the decompressed data of a gzip file (one or several members)
// without decompressing from the beginning each time. While it decompresses, it keeps
// an access point about every kSpacing bytes of output: where a deflate block begins in
// the compressed data, with the bits left over and the 32 KiB of output before it, which
// is all a decoder needs to resume there (zlib's random-access method). A read behind the
// decoder resumes from the nearest point before it; a read ahead continues, or jumps to a
// later point already known; a range within the latest 4 MiB of output comes from
// memory. Reads in file order cost one decompression in total.
//
// A file that is not gzip data is read as it stands, like zlib's transparent mode.
// The file descriptor is only read with pread, so its offset is left to its owner.

#include <zlib.h>

#include <cstdint>
#include <vector>

namespace KUtils {

class GzipRandomAccess {
public:
  static constexpr int64_t kSpacing = 1 << 20;
  static constexpr int kWindow = 32768;
  // The latest output kept, from which a range read again (a list asked for at another
  // time) is served without decoding.
  static constexpr int64_t kHistory = 4 << 20;

  explicit GzipRandomAccess(int fd);
  ~GzipRandomAccess();
  GzipRandomAccess(const GzipRandomAccess &) = delete;
  GzipRandomAccess &operator=(const GzipRandomAccess &) = delete;

  // Copies up to n bytes from decompressed position `offset`; returns the count (short at
  // the end of the data) or -1 when the compressed data is damaged or cannot be read.
  int64_t read(int64_t offset, uint8_t *out, int64_t n);

  int pointCount() const { return int(points_.size()); }
  // Bytes the decoder produced since construction (tests and benchmarks).
  int64_t inflated() const { return inflated_; }

private:
  struct Point {
    int64_t out;       // decompressed position
    int64_t in;        // compressed position of the first whole byte
    int bits;          // bits of the byte before `in` that belong to the block
    bool memberStart;  // a gzip member begins at `in` (no window needed)
    int64_t memberOut; // decompressed position where the point's member began
    std::vector<uint8_t> window;
  };

  bool restart(const Point *point);
  int64_t produce(uint8_t *out, int64_t n);
  bool fillInput(int atLeast);
  bool nextMember();
  void remember(const uint8_t *data, int64_t n);
  void addPoint(bool memberStart);

  int fd_;
  bool plain_ = false;
  bool checked_ = false;
  bool started_ = false;
  bool ended_ = false;
  bool failed_ = false;
  bool raw_ = false; // resumed inside a member: the trailer is not checked by zlib
  z_stream strm_{};
  bool streamInit_ = false;
  std::vector<uint8_t> in_;
  int64_t inEnd_ = 0; // file offset just after the bytes in in_
  int64_t out_ = 0;
  int64_t memberOut_ = 0;
  int64_t inflated_ = 0;
  std::vector<uint8_t> ring_;
  int64_t ringFill_ = 0; // bytes written to the ring since the last restart (the last kHistory kept)
  std::vector<uint8_t> scratch_;
  std::vector<Point> points_;
};

} // namespace KUtils
