#pragma once

// The bytes a ZMTP 3 peer sends, written out by hand: the tests play peers that ZeroMQ would
// never be (one that never ends a message, one that announces a frame it never sends).

#include <cstdint>
#include <string>

namespace kelocef_test {

// A greeting: the signature, the version and the mechanism.
inline std::string zmtpGreeting(unsigned char major = 3, const std::string &mechanism = "NULL",
                                unsigned char minor = 0) {
  std::string g = std::string("\xff") + std::string(8, '\0') + "\x7f";
  g += static_cast<char>(major);
  g += static_cast<char>(minor);
  std::string m = mechanism;
  m.resize(20, '\0');
  return g + m + std::string(32, '\0');
}

enum FrameFlags : unsigned char { kMore = 1, kLong = 2, kCommand = 4 };

// A frame with data of the given size (the header may announce more than data holds).
inline std::string zmtpFrame(const std::string &data, unsigned char flags = 0, uint64_t announced = UINT64_MAX) {
  const uint64_t size = announced == UINT64_MAX ? data.size() : announced;
  std::string f;
  if (size > 255 || (flags & kLong)) {
    f += static_cast<char>(flags | kLong);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    f += static_cast<char>(flags);
    f += static_cast<char>(size);
  }
  return f + data;
}

// The READY command of a request socket.
inline std::string zmtpReadyReq() {
  return zmtpFrame(std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REQ", 25), kCommand);
}

} // namespace kelocef_test
