#pragma once

#include <cstdint>

// The frame that carries every message of the network manager:
//
//   offset  0  start tag  0x63270900
//           4  time       low 32 bits of the sender's clock, seconds since 1970
//           8  protocol   291
//          12  sequence   the sender's message counter (7000 first)
//          16  param      depends on the type
//          20  type       message type
//          24  length     payload length n
//          28  reserved   0
//          32  payload    n bytes
//      32 + n  end tag    0x63270901 (bytes 01 09 27 63)
//
// All words little-endian. A frame is n + 36 bytes long.

inline constexpr uint32_t MSG_START_TAG = 0x63270900u;
inline constexpr uint32_t MSG_END_TAG = 0x63270901u;
inline constexpr uint32_t MSG_PROTOCOL = 291;
inline constexpr int kFrameHeaderSize = 32;
inline constexpr int kFrameOverhead = 36;

// The largest payload a receiver accepts. A header announcing more is bad
// data: a peer must not make a chopper wait for, and allocate, gigabytes.
inline constexpr int64_t kMaxFramePayload = int64_t(256) << 20;

struct FrameHeader {
  uint32_t time = 0;
  uint32_t protocol = MSG_PROTOCOL;
  uint32_t sequence = 0;
  uint32_t param = 0;
  uint32_t type = 0;
  uint32_t length = 0;
};

inline uint32_t readLE32(const void *p) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

inline void writeLE32(void *p, uint32_t v) {
  uint8_t *b = static_cast<uint8_t *>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}

// Writes the 32-byte header (start tag and reserved word included).
void writeFrameHeader(void *out, const FrameHeader &header);
// Reads the words of a 32-byte header (the tags are not checked here).
FrameHeader readFrameHeader(const void *in);
// Writes a whole frame (header, payload, end tag) into out, which holds
// length + 36 bytes.
void writeFrame(void *out, const FrameHeader &header, const void *payload, uint32_t length);
