/*
 * Lays out frames and reads headers back through byte-wise little-endian helpers, so host byte
 * order and buffer alignment do not matter.
 */
#include "net/frame.h"

#include <cstring>

void writeFrameHeader(void *out, const FrameHeader &header) {
  uint8_t *b = static_cast<uint8_t *>(out);
  writeLE32(b + 0, MSG_START_TAG);
  writeLE32(b + 4, header.time);
  writeLE32(b + 8, header.protocol);
  writeLE32(b + 12, header.sequence);
  writeLE32(b + 16, header.param);
  writeLE32(b + 20, header.type);
  writeLE32(b + 24, header.length);
  writeLE32(b + 28, 0);
}

FrameHeader readFrameHeader(const void *in) {
  const uint8_t *b = static_cast<const uint8_t *>(in);
  FrameHeader h;
  h.time = readLE32(b + 4);
  h.protocol = readLE32(b + 8);
  h.sequence = readLE32(b + 12);
  h.param = readLE32(b + 16);
  h.type = readLE32(b + 20);
  h.length = readLE32(b + 24);
  return h;
}

void writeFrame(void *out, const FrameHeader &header, const void *payload, uint32_t length) {
  uint8_t *b = static_cast<uint8_t *>(out);
  FrameHeader h = header;
  // The argument replaces header.length, so the announced size agrees with the end tag's position.
  h.length = length;
  writeFrameHeader(b, h);
  // A null payload leaves its length bytes in out as they were.
  if (length > 0 && payload) std::memcpy(b + kFrameHeaderSize, payload, length);
  // Length 5 puts the tag at offset 37, 41 bytes in all.
  writeLE32(b + kFrameHeaderSize + length, MSG_END_TAG);
}
