#include "scenelang/gzip_random_access.h"

#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstring>

namespace KUtils {

namespace {
constexpr size_t kInputSize = 1 << 16;
constexpr size_t kScratchSize = 1 << 16;
} // namespace

GzipRandomAccess::GzipRandomAccess(int fd) : fd_(fd), in_(kInputSize), scratch_(kScratchSize) {}

GzipRandomAccess::~GzipRandomAccess() {
  if (streamInit_) inflateEnd(&strm_);
}

bool GzipRandomAccess::fillInput(int atLeast) {
  if (strm_.avail_in >= uInt(atLeast)) return true;
  const size_t kept = strm_.avail_in;
  if (kept) memmove(in_.data(), strm_.next_in, kept);
  strm_.next_in = in_.data();
  ssize_t got;
  do {
    got = pread(fd_, in_.data() + kept, in_.size() - kept, inEnd_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    failed_ = true;
    return false;
  }
  inEnd_ += got;
  strm_.avail_in = uInt(kept + size_t(got));
  return strm_.avail_in >= uInt(atLeast);
}

void GzipRandomAccess::remember(const uint8_t *data, int64_t n) {
  if (ring_.empty()) ring_.resize(kHistory);
  if (n > kHistory) {
    ringFill_ += n - kHistory;
    data += n - kHistory;
    n = kHistory;
  }
  const int64_t at = ringFill_ % kHistory;
  const int64_t first = std::min<int64_t>(n, kHistory - at);
  memcpy(ring_.data() + at, data, size_t(first));
  memcpy(ring_.data(), data + first, size_t(n - first));
  ringFill_ += n;
}

void GzipRandomAccess::addPoint(bool memberStart) {
  Point p;
  p.out = out_;
  p.in = inEnd_ - int64_t(strm_.avail_in);
  p.bits = memberStart ? 0 : (strm_.data_type & 7);
  p.memberStart = memberStart;
  p.memberOut = memberOut_;
  if (!memberStart) {
    const int64_t length = std::min<int64_t>(kWindow, out_ - memberOut_);
    p.window.resize(size_t(length));
    const int64_t start = ringFill_ - length;
    for (int64_t i = 0; i < length; ++i) p.window[size_t(i)] = ring_[size_t((start + i) % kHistory)];
  }
  points_.push_back(std::move(p));
}

bool GzipRandomAccess::restart(const Point *point) {
  if (streamInit_) inflateEnd(&strm_);
  streamInit_ = false;
  strm_ = z_stream{};
  ended_ = failed_ = false;
  ringFill_ = 0;
  inEnd_ = point ? point->in - (point->bits ? 1 : 0) : 0;
  raw_ = point && !point->memberStart;
  if (inflateInit2(&strm_, raw_ ? -15 : 31) != Z_OK) return false;
  streamInit_ = started_ = true;
  out_ = point ? point->out : 0;
  memberOut_ = point ? point->memberOut : 0;
  if (raw_) {
    if (point->bits) {
      if (!fillInput(1)) return false;
      const int byte = *strm_.next_in;
      ++strm_.next_in;
      --strm_.avail_in;
      if (inflatePrime(&strm_, point->bits, byte >> (8 - point->bits)) != Z_OK) return false;
    }
    if (!point->window.empty() &&
        inflateSetDictionary(&strm_, point->window.data(), uInt(point->window.size())) != Z_OK)
      return false;
    remember(point->window.data(), int64_t(point->window.size()));
  }
  return true;
}

// After the end of a member: the next member, if the data goes on with one. Bytes that
// are no gzip header end the data, as they do for zlib's own reader.
bool GzipRandomAccess::nextMember() {
  if (raw_) {
    // Resumed inside the member, zlib saw only the deflate data: pass over the trailer,
    // which must be there all the same.
    if (!fillInput(8)) {
      failed_ = true;
      return false;
    }
    strm_.next_in += 8;
    strm_.avail_in -= 8;
  }
  if (!fillInput(2) || strm_.next_in[0] != 0x1f || strm_.next_in[1] != 0x8b) return false;
  if (inflateReset2(&strm_, 31) != Z_OK) return false;
  raw_ = false;
  memberOut_ = out_;
  if (out_ - (points_.empty() ? 0 : points_.back().out) >= kSpacing) addPoint(true);
  return true;
}

int64_t GzipRandomAccess::produce(uint8_t *out, int64_t n) {
  int64_t done = 0;
  while (done < n && !ended_ && !failed_) {
    if (strm_.avail_in == 0) fillInput(1); // at the end of the file zlib may still hold output
    if (failed_) break;
    uint8_t *target = out ? out + done : scratch_.data();
    const int64_t room = out ? std::min<int64_t>(n - done, INT_MAX / 2) : std::min<int64_t>(n - done, kScratchSize);
    strm_.next_out = target;
    strm_.avail_out = uInt(room);
    const int result = inflate(&strm_, Z_BLOCK);
    const int64_t got = room - int64_t(strm_.avail_out);
    remember(target, got);
    out_ += got;
    inflated_ += got;
    done += got;
    if (result == Z_STREAM_END) {
      if (!nextMember()) ended_ = true;
      continue;
    }
    if (result == Z_BUF_ERROR && got == 0) {
      // No progress: the data stops inside a member. That is a damaged file (gzip -t
      // says "unexpected end of file"), never a shorter one.
      failed_ = true;
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      failed_ = true;
      break;
    }
    // At the start of a deflate block (not after the last one) the decoder can resume.
    if ((strm_.data_type & 128) && !(strm_.data_type & 64) &&
        out_ - (points_.empty() ? 0 : points_.back().out) >= kSpacing)
      addPoint(false);
  }
  return done;
}

int64_t GzipRandomAccess::read(int64_t offset, uint8_t *out, int64_t n) {
  if (offset < 0 || n < 0) return -1;
  if (!checked_) {
    uint8_t magic[2] = {0, 0};
    plain_ = pread(fd_, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b;
    checked_ = true;
  }
  if (plain_) {
    int64_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd_, out + done, size_t(std::min<int64_t>(n - done, INT_MAX / 2)), offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;
      done += got;
    }
    return done;
  }
  // A range that starts within the latest output: that part from memory.
  int64_t served = 0;
  const int64_t held = std::min(ringFill_, kHistory);
  if (started_ && offset >= out_ - held && offset <= out_) {
    served = std::min(n, out_ - offset);
    for (int64_t i = 0; i < served; ++i) out[i] = ring_[size_t((ringFill_ - (out_ - offset) + i) % kHistory)];
    if (served == n) return n;
    const int64_t more = produce(out + served, n - served);
    return failed_ ? -1 : served + more;
  }
  // The last point at or before the offset.
  const Point *best = nullptr;
  auto after =
      std::upper_bound(points_.begin(), points_.end(), offset, [](int64_t o, const Point &p) { return o < p.out; });
  if (after != points_.begin()) best = &*(after - 1);
  const bool behind = !started_ || offset < out_;
  if (behind || (best && best->out > out_)) {
    if (!restart(best)) return -1;
  }
  if (offset > out_) produce(nullptr, offset - out_);
  if (failed_) return -1;
  if (out_ < offset) return 0;
  const int64_t got = produce(out, n);
  return failed_ ? -1 : got;
}

} // namespace KUtils
