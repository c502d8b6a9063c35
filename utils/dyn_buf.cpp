/*
 * Grows a byte buffer by filling a larger block before freeing the old one, so a failed allocation
 * leaves the contents intact.
 */
#include "utils/dyn_buf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

PDynBuf::~PDynBuf() { std::free(data_); }

bool PDynBuf::append(const void *data, int length) {
  if (length <= 0 || !data) return true;
  if (capacity_ < length_ + static_cast<long long>(length)) {
    // A first append of 10 bytes allocates 2058, so 2048 more fit without another copy.
    const long long wanted = static_cast<long long>(capacity_) + length + 2048;
    if (wanted > INT_MAX) return false;
    char *fresh = static_cast<char *>(std::malloc(static_cast<size_t>(wanted)));
    if (!fresh) return false;
    if (length_ > 0) std::memcpy(fresh, data_, static_cast<size_t>(length_));
    std::free(data_);
    data_ = fresh;
    capacity_ = static_cast<int>(wanted);
  }
  std::memcpy(data_ + length_, data, static_cast<size_t>(length));
  length_ += length;
  return true;
}
