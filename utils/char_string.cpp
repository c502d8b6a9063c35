#include "utils/char_string.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace KUtils {

namespace {

// Largest length a string may ask for: length + 2 bytes must still fit an int
// (makeUnique allocates strlen + 2).
constexpr int kMaxLength = INT_MAX - 2;

size_t boundedLength(const char *text, int count) { return count > 0 ? strnlen(text, static_cast<size_t>(count)) : 0; }

// The allocation for a text that grows to need `needed` bytes: half as much
// again as the buffer had, so that appending piece by piece reallocates a
// logarithmic number of times.
int grownSize(int needed, int had) {
  const int more = had / 2;
  return had > INT_MAX - more || had + more < needed ? needed : had + more;
}

} // namespace

CharStringBuf::CharStringBuf(int size) { grow(size); }

char *CharStringBuf::grow(int size) {
  if (size <= 0) {
    free(text);
    text = nullptr;
    this->size = 0;
    textLength = -1;
    return nullptr;
  }
  textLength = -1;
  char *p = static_cast<char *>(realloc(text, static_cast<size_t>(size)));
  if (!p) {
    // A buffer smaller than its owner believes would be overrun by the next
    // write; an empty one is merely read as the empty string.
    free(text);
  }
  text = p;
  this->size = p ? size : 0;
  return text;
}

CharStringBuf::~CharStringBuf() {
  free(text);
  text = nullptr;
  refCount = 0;
}

CharString::CharString(const char *text) {
  if (!text) return;
  size_t n = strlen(text);
  if (n > static_cast<size_t>(kMaxLength)) return;
  buf_ = new CharStringBuf(static_cast<int>(n) + 1);
  if (buf_->text) {
    memcpy(buf_->text, text, n + 1);
    buf_->textLength = static_cast<int>(n);
  }
}

CharString::CharString(const char *text, int length) {
  if (!text || length <= 0 || length > kMaxLength) return;
  buf_ = new CharStringBuf(length + 1);
  if (buf_->text) {
    size_t n = boundedLength(text, length);
    memcpy(buf_->text, text, n);
    buf_->text[n] = 0;
    buf_->textLength = static_cast<int>(n);
  }
}

CharString::CharString(int length) {
  if (length <= 0 || length > kMaxLength) return;
  buf_ = new CharStringBuf(length + 1);
  if (buf_->text) {
    memset(buf_->text, ' ', static_cast<size_t>(length));
    buf_->text[length] = 0;
    buf_->textLength = length;
  }
}

CharString::CharString(const CharString &other) { share(other.buf_); }

CharString::CharString(CharString &&other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }

CharString::~CharString() { release(); }

void CharString::release() {
  if (buf_) {
    if (buf_->refCount-- == 1) delete buf_;
    buf_ = nullptr;
  }
}

void CharString::share(CharStringBuf *buf) {
  buf_ = buf;
  if (buf_) ++buf_->refCount;
}

CharString &CharString::operator=(const CharString &other) {
  if (buf_ == other.buf_) return *this;
  // Take the new reference before letting go of the old one, so that a
  // string reachable only through our old buffer cannot vanish under us.
  CharStringBuf *old = buf_;
  share(other.buf_);
  if (old && old->refCount-- == 1) delete old;
  return *this;
}

CharString &CharString::operator=(CharString &&other) noexcept {
  if (this != &other) {
    release();
    buf_ = other.buf_;
    other.buf_ = nullptr;
  }
  return *this;
}

namespace {

// True when `p` points into the storage of `buf`. Writing into our own buffer
// may move it while `p` is read.
bool pointsInto(const CharStringBuf *buf, const char *p) {
  if (!buf || !buf->text || !p) return false;
  const char *b = buf->text;
  return p >= b && p < b + buf->size;
}

} // namespace

CharString &CharString::operator=(const char *text) {
  if (!text) {
    release();
    return *this;
  }
  if (buf_ && text == buf_->text) return *this;
  if (pointsInto(buf_, text)) {
    CharString copy(text);
    return *this = std::move(copy);
  }
  size_t n = strlen(text);
  if (n > static_cast<size_t>(kMaxLength)) return *this;
  reserve(static_cast<int>(n), false);
  if (buf_->text) {
    memcpy(buf_->text, text, n + 1);
    buf_->textLength = static_cast<int>(n);
  }
  return *this;
}

void CharString::assign(const char *text, int length) {
  if (!text || length <= 0) {
    release();
    return;
  }
  if (length > kMaxLength) return;
  if (pointsInto(buf_, text)) {
    CharString copy(text, length);
    *this = std::move(copy);
    return;
  }
  size_t n = boundedLength(text, length);
  reserve(length, false);
  if (buf_->text) {
    memcpy(buf_->text, text, n);
    buf_->text[n] = 0;
    buf_->textLength = static_cast<int>(n);
  }
}

void CharString::resize(int length, char fill) {
  if (length < 1) {
    release();
    return;
  }
  if (length > kMaxLength) return;
  int old = this->length();
  if (old == length) return;
  reserve(length, true);
  char *t = buf_->text;
  if (!t) return;
  if (length > old && fill != 0) memset(t + old, fill, static_cast<size_t>(length - old));
  t[length] = 0;
  // Room made without a fill holds the old text, and whatever the caller writes next.
  buf_->textLength = length > old && fill == 0 ? -1 : length;
}

void CharString::reserve(int length, bool keep) {
  // A length no buffer can have ends like a failed allocation: no storage.
  int size = (length < 0 || length > kMaxLength) ? 0 : length + 1;
  if (!buf_) {
    buf_ = new CharStringBuf(size);
    return;
  }
  if (buf_->refCount > 1) {
    CharStringBuf *fresh = new CharStringBuf(size);
    if (keep && fresh->text && buf_->text) copyString(fresh->text, buf_->text, size);
    release();
    buf_ = fresh;
    return;
  }
  buf_->grow(size);
}

void CharString::makeUnique() {
  if (!buf_ || buf_->refCount <= 1) return;
  const char *t = buf_->text;
  size_t n = t ? strlen(t) : 0;
  CharStringBuf *fresh = new CharStringBuf(t ? static_cast<int>(n) + 2 : 0);
  if (fresh->text) {
    memcpy(fresh->text, t, n + 1);
    fresh->textLength = static_cast<int>(n);
  }
  release();
  buf_ = fresh;
}

char *CharString::getBuffer() {
  if (!buf_) return nullptr;
  makeUnique();
  // The caller may write anything: the text is measured again when needed.
  buf_->textLength = -1;
  return buf_->text;
}

void CharString::appendChars(const char *text, int count) {
  appendExactly(text, static_cast<int>(boundedLength(text, count)));
}

void CharString::appendExactly(const char *text, int n) {
  if (!buf_ || !buf_->text) {
    reserve(n, false);
    if (buf_->text) {
      memcpy(buf_->text, text, static_cast<size_t>(n));
      buf_->text[n] = 0;
      buf_->textLength = n;
    }
    return;
  }
  const int old = length();
  if (n > kMaxLength - old) return; // the sum would not fit an int; nothing is appended
  const int total = old + n;
  if (buf_->refCount > 1) {
    // The other handles keep the shared buffer; this one gets its own copy.
    CharStringBuf *fresh = new CharStringBuf(total + 1);
    if (fresh->text) memcpy(fresh->text, buf_->text, static_cast<size_t>(old));
    release();
    buf_ = fresh;
  } else if (buf_->size < total + 1) {
    buf_->grow(grownSize(total + 1, buf_->size));
  }
  char *t = buf_->text;
  if (!t) return;
  memcpy(t + old, text, static_cast<size_t>(n));
  t[total] = 0;
  buf_->textLength = total;
}

CharString &CharString::operator+=(const CharString &other) {
  const char *src = other.ptr();
  if (!src) return *this;
  if (other.buf_ == buf_) {
    // Appending a string to itself (or to a handle sharing its buffer): the
    // buffer may move while it is read, so read from a private copy.
    CharString copy(src);
    return *this += copy;
  }
  appendExactly(src, other.length());
  return *this;
}

CharString &CharString::operator+=(const char *text) {
  if (!text) return *this;
  if (pointsInto(buf_, text)) {
    CharString copy(text);
    return *this += copy;
  }
  size_t n = strlen(text);
  if (n > static_cast<size_t>(kMaxLength)) return *this;
  appendExactly(text, static_cast<int>(n));
  return *this;
}

void CharString::append(const char *text, int count) {
  if (!text || count < 0) return;
  if ((!buf_ || !buf_->text) && count == 0) return;
  if (pointsInto(buf_, text)) {
    CharString copy(text, count);
    if (copy.ptr()) appendChars(copy.ptr(), count);
    return;
  }
  appendChars(text, count);
}

int CharString::length() const {
  if (!buf_ || !buf_->text) return 0;
  if (buf_->textLength >= 0) return buf_->textLength;
  // A text written from outside may lack its terminator: it ends with the buffer.
  return static_cast<int>(strnlen(buf_->text, static_cast<size_t>(buf_->size)));
}

bool CharString::operator==(const char *text) const {
  const char *mine = ptr();
  if (!text) return mine == nullptr;
  if (!mine) return false;
  return strcmp(mine, text) == 0;
}

int copyString(char *dst, const char *src, int size) {
  if (size < 1 || !dst) return 0;
  int i = 0;
  if (src) {
    for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
  }
  dst[i] = 0;
  return i + 1;
}

int formatKeepingEnds(char *dst, int size, const char *format, va_list args) {
  if (!dst || size < 1) return -1;
  dst[0] = 0;
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(dst, size_t(size), format ? format : "", args);
  if (n < size || n < 0) {
    va_end(again);
    return n;
  }
  std::vector<char> whole(size_t(n) + 1);
  std::vsnprintf(whole.data(), whole.size(), format, again);
  va_end(again);
  static const char kGap[] = "...";
  const int room = size - 1 - int(sizeof kGap - 1);
  if (room < 2) return n; // no room for both ends: the start, as vsnprintf left it
  const auto continuation = [&](int at) { return (static_cast<unsigned char>(whole[size_t(at)]) & 0xC0) == 0x80; };
  int head = room / 2;
  while (head > 0 && continuation(head)) --head;
  int tail = n - (room - room / 2);
  while (tail < n && continuation(tail)) ++tail;
  std::memcpy(dst, whole.data(), size_t(head));
  std::memcpy(dst + head, kGap, sizeof kGap - 1);
  std::memcpy(dst + head + sizeof kGap - 1, whole.data() + tail, size_t(n - tail) + 1);
  return n;
}

int compareStringsN(const char *a, const char *b, int count) {
  int i = 0;
  do {
    signed char ca = static_cast<signed char>(a[i]);
    signed char cb = static_cast<signed char>(b[i]);
    if (ca != cb) return ca - cb;
    if (ca == 0) return -cb;
    ++i;
  } while (i < count);
  return 0;
}

} // namespace KUtils
