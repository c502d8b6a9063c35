#pragma once

// A set of bits over the elements of something (faces, strands, particles, voxels):
// bit k is bit (k & 7) of byte k >> 3. A bit count of 0 means that no mask is set.

#include <cstdint>
#include <cstring>

namespace KUtils {

class BitMask {
public:
  BitMask() = default;
  BitMask(const BitMask &o) { copyFrom(o); }
  BitMask &operator=(const BitMask &o) {
    if (this != &o) {
      freeData();
      copyFrom(o);
    }
    return *this;
  }
  ~BitMask() { freeData(); }

  // bits valid bits, every one of them set to value.
  void init(int bits, bool value) {
    freeData();
    if (bits <= 0) return;
    byteCount = (bits >> 3) + 1;
    bytes = new uint8_t[size_t(byteCount)];
    memset(bytes, value ? 0xff : 0, size_t(byteCount));
    bitCount = bits;
  }
  void freeData() {
    delete[] bytes;
    bytes = nullptr;
    byteCount = 0;
    bitCount = 0;
  }

  bool get(int k) const { return k >= 0 && k < bitCount && (bytes[k >> 3] >> (k & 7)) & 1; }
  void set(int k, bool value) {
    if (k < 0 || k >= bitCount) return;
    if (value)
      bytes[k >> 3] = uint8_t(bytes[k >> 3] | (1u << (k & 7)));
    else
      bytes[k >> 3] = uint8_t(bytes[k >> 3] & ~(1u << (k & 7)));
  }

  uint8_t *bytes = nullptr;
  int32_t byteCount = 0;
  int32_t bitCount = 0;

private:
  // A copy holds (bits / 8) + 1 bytes, filled from at most the source's bytes.
  void copyFrom(const BitMask &o) {
    if (o.bitCount <= 0) return;
    byteCount = (o.bitCount >> 3) + 1;
    bytes = new uint8_t[size_t(byteCount)]();
    if (o.bytes) memcpy(bytes, o.bytes, size_t(byteCount < o.byteCount ? byteCount : o.byteCount));
    bitCount = o.bitCount;
  }
};

} // namespace KUtils
