#pragma once

// Writes small Ogawa archives in memory for tests, piece by piece, so that a test can build
// exactly the damage it is about. Children are written before their groups, as real writers do.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace KAlembic::test {

class OgawaBuilder {
public:
  OgawaBuilder() : bytes(16, 0) {}

  static constexpr uint64_t kDataBit = uint64_t(1) << 63;

  // A data block; returns its child value (position with the data bit).
  uint64_t data(const std::string &content) {
    if (content.empty()) return kDataBit;
    const uint64_t at = bytes.size();
    put64(content.size());
    bytes.insert(bytes.end(), content.begin(), content.end());
    return at | kDataBit;
  }
  // A group of the given child values; returns its position (0 for no children).
  uint64_t group(const std::vector<uint64_t> &children) {
    if (children.empty()) return 0;
    const uint64_t at = bytes.size();
    put64(children.size());
    for (uint64_t c : children) put64(c);
    return at;
  }
  std::string finish(uint64_t root) {
    std::memcpy(bytes.data(), "Ogawa\xff\x00\x01", 8);
    std::memcpy(bytes.data() + 8, &root, 8);
    return std::string(bytes.begin(), bytes.end());
  }

  static std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
  static std::string f64(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
  static std::string key() { return std::string(16, '\x5a'); }

  // Header block entry of a child object (inline metadata).
  static std::string objectHeader(const std::string &name, const std::string &meta = "") {
    return u32(uint32_t(name.size())) + name + "\xff" + u32(uint32_t(meta.size())) + meta;
  }
  // The last child of an object group: child headers and the two digests.
  uint64_t objectHeaders(const std::string &headers) { return data(headers + std::string(32, '\x11')); }
  // An object group: its properties, its child objects, its header block.
  uint64_t object(uint64_t properties, const std::vector<uint64_t> &children, const std::string &headers) {
    std::vector<uint64_t> all{properties};
    all.insert(all.end(), children.begin(), children.end());
    all.push_back(objectHeaders(headers));
    return group(all);
  }

  // A property header with 4-byte sizes and inline metadata. kind: 0 compound, 1 scalar,
  // 2 array. flags adds bits 8-11 (0x200 writes first and last changed indices).
  static std::string propertyHeader(int kind, const std::string &name, int pod = 0, int extent = 1,
                                    uint32_t numSamples = 1, uint32_t flags = 0x800, uint32_t first = 0,
                                    uint32_t last = 0, uint32_t timeSampling = 0, const std::string &meta = "") {
    uint32_t info = uint32_t(kind) | (2u << 2) | 0xffu << 20;
    std::string out;
    if (kind != 0) {
      info |= uint32_t(pod) << 4 | (flags & 0xf00) | uint32_t(extent) << 12;
      if (timeSampling) info |= 0x100;
      out += u32(numSamples);
      if (flags & 0x200) out += u32(first) + u32(last);
      if (timeSampling) out += u32(timeSampling);
    }
    return u32(info) + out + u32(uint32_t(name.size())) + name + u32(uint32_t(meta.size())) + meta;
  }

  // The root group of an archive around a top object group. Time sampling 0 is uniform,
  // 1 s per cycle, with 1 sample recorded.
  uint64_t archive(uint64_t top, const std::string &timeSamplings = u32(1) + f64(1.0) + u32(1) + f64(0.0),
                   const std::string &metadata = "_ai_Application=builder") {
    return group({data(u32(0)), data(u32(10808)), top, data(metadata), data(timeSamplings), kDataBit});
  }

private:
  void put64(uint64_t v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    bytes.insert(bytes.end(), p, p + 8);
  }
  std::vector<uint8_t> bytes;
};

} // namespace KAlembic::test
