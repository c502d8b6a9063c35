/*
 * Builds long texts in one heap block that is enlarged in whole blocks as text is added. The
 * append overloads reduce their input to bytes, make room through reserveMore and write at the
 * end; growTo does the allocating. While storage exists, length_ stays below capacity_ and a zero
 * byte follows the text. Without storage, data_ is null and both counts are zero.
 */
#include "utils/text_buffer.h"

#include <cctype>
#include <cstring>
#include <new>

#include "utils/text_conversion.h"

namespace KUtils {

namespace {

// For n of zero or more: 17 with blocks of 16 gives 32 / 16 * 16 = 32, while 16 stays 16.
int64_t roundUp(int64_t n, int64_t block) { return (n + block - 1) / block * block; }

} // namespace

TextBuffer::TextBuffer(int64_t blockSize, float growFactor) {
  setBlockSize(blockSize);
  setGrowFactor(growFactor);
}

TextBuffer::TextBuffer(const TextBuffer &other) : blockSize_(other.blockSize_), growFactor_(other.growFactor_) {
  if (other.data_) {
    growTo(roundUp(other.capacity_, blockSize_));
    memcpy(data_, other.data_, static_cast<size_t>(other.length_));
    length_ = other.length_;
    data_[length_] = 0;
  }
}

TextBuffer &TextBuffer::operator=(const TextBuffer &other) {
  // Without this check freeMem would discard the very text that is to be copied.
  if (this == &other) return *this;
  freeMem();
  if (other.data_) {
    blockSize_ = other.blockSize_;
    growFactor_ = other.growFactor_;
    growTo(roundUp(other.capacity_, blockSize_));
    memcpy(data_, other.data_, static_cast<size_t>(other.length_));
    length_ = other.length_;
    data_[length_] = 0;
  }
  return *this;
}

// The floor also keeps the size above zero, since roundUp and reserveMore divide by it. Existing
// storage keeps its capacity.
void TextBuffer::setBlockSize(int64_t size) { blockSize_ = size <= kMinBlockSize ? kMinBlockSize : size; }

void TextBuffer::setGrowFactor(float factor) {
  if (factor > kMaxGrowFactor)
    growFactor_ = kMaxGrowFactor;
  else if (factor > 1.0f)
    growFactor_ = factor;
  else
    growFactor_ = 0.0f; // also for NaN
}

void TextBuffer::freeMem() {
  delete[] data_;
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

void TextBuffer::clear() {
  if (!data_) growTo(blockSize_);
  length_ = 0;
  data_[0] = 0;
}

void TextBuffer::setSize(int64_t n) {
  if (!data_ || capacity_ < n) {
    int64_t cap = roundUp(n < 1 ? 1 : n, blockSize_);
    if (growFactor_ > 1.0f) {
      int64_t g = static_cast<int64_t>(growFactor_ * static_cast<float>(capacity_));
      // The factor counts only when it gives more than the request needs. With blocks of 16,
      // capacity 32 and factor 1.6, asking for 33 makes cap 48 and g 51, so 64 is allocated.
      if (g > cap) cap = roundUp(g, blockSize_);
    }
    growTo(cap);
  } else if (n >= 0 && n < length_) {
    length_ = n;
    data_[n] = 0;
  }
}

void TextBuffer::reserveMore(int64_t added) {
  int64_t need = length_ + added;
  // The needed length leaves out the terminator, hence the strict comparison. With blocks of 16,
  // length 10 and 6 more characters, need is 16: a capacity of 16 is too small and cap becomes 32.
  if (data_ && need < capacity_) return;
  // The smallest multiple of the block size above the needed length.
  int64_t cap = (need / blockSize_ + 1) * blockSize_;
  if (growFactor_ > 1.0f) {
    int64_t g = static_cast<int64_t>(growFactor_ * static_cast<float>(capacity_));
    if (g > cap) cap = roundUp(g, blockSize_);
  }
  growTo(cap);
}

void TextBuffer::growTo(int64_t newCapacity) {
  // Allocate first: when memory runs out the buffer stays as it was.
  char *fresh = new char[static_cast<size_t>(newCapacity)];
  if (data_) memcpy(fresh, data_, static_cast<size_t>(length_));
  // Callers must pass a capacity above length_, or this zero would land past the end.
  fresh[data_ ? length_ : 0] = 0;
  delete[] data_;
  data_ = fresh;
  capacity_ = newCapacity;
}

bool TextBuffer::pointsInto(const char *p) const { return data_ && p >= data_ && p < data_ + capacity_; }

void TextBuffer::appendBytes(const char *bytes, int64_t n) {
  if (pointsInto(bytes)) {
    // Our own text may move while it is copied: append from a copy.
    TextBuffer copy(*this);
    // The same offset finds the same text in the copy, whose storage is separate, so the nested
    // call goes straight to the memcpy.
    appendBytes(copy.data_ + (bytes - data_), n);
    return;
  }
  reserveMore(n);
  memcpy(data_ + length_, bytes, static_cast<size_t>(n));
  length_ += n;
  data_[length_] = 0;
}

TextBuffer &TextBuffer::append(const char *text) {
  if (text && *text) appendBytes(text, static_cast<int64_t>(strlen(text)));
  return *this;
}

TextBuffer &TextBuffer::append(const char *text, int count) {
  // Counting stops at a zero byte or at count, so a longer text is cut and needs no terminator
  // within that range.
  if (text && *text && count >= 1) appendBytes(text, static_cast<int64_t>(strnlen(text, static_cast<size_t>(count))));
  return *this;
}

TextBuffer &TextBuffer::append(const CharString &text) { return append(text.ptr()); }

TextBuffer &TextBuffer::append(const TextBuffer &other) {
  if (!other.data_ || other.length_ == 0) return *this;
  if (&other == this) {
    TextBuffer copy(other);
    return append(copy);
  }
  appendBytes(other.data_, other.length_);
  return *this;
}

TextBuffer &TextBuffer::append(char ch) {
  // A zero would add to the length yet end the text for toCharString.
  if (ch != 0) appendBytes(&ch, 1);
  return *this;
}

TextBuffer &TextBuffer::append(char ch, unsigned count) {
  if (ch == 0 || count == 0) return *this;
  reserveMore(count);
  memset(data_ + length_, ch, count);
  length_ += count;
  data_[length_] = 0;
  return *this;
}

namespace {

// The library's number conversion writes upper-case digits; texts built in a
// buffer use lower case.
void lowerDigits(char *s) {
  for (; *s; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

} // namespace

TextBuffer &TextBuffer::append(int value, int base) {
  // Enough for 32 binary digits and the terminator. A base outside 2 to 16 yields an empty
  // scratch, so nothing is appended.
  char scratch[34];
  intToString(value, scratch, base, sizeof scratch);
  lowerDigits(scratch);
  return append(static_cast<const char *>(scratch));
}

TextBuffer &TextBuffer::append(int64_t value, int base) {
  // The longest result is 64 binary digits plus the terminator.
  char scratch[66];
  int64ToString(value, scratch, base, sizeof scratch);
  lowerDigits(scratch);
  return append(static_cast<const char *>(scratch));
}

CharString TextBuffer::toCharString() const {
  if (!data_) return CharString();
  return CharString(data_);
}

} // namespace KUtils
