#include "kelocef/kelocefapi/peer_framing.h"

#include <algorithm>

namespace KeloCef {

namespace {

const size_t kGreetingBytes = 64;
const size_t kMechanismAt = 12, kMechanismBytes = 20;
const char kNullMechanism[] = "NULL";
const unsigned char kMore = 1, kLong = 2, kCommand = 4;

} // namespace

bool PeerFraming::takeGreetingByte(unsigned char byte, std::string &reason) {
  const size_t at = greetingRead_++;
  // The signature: 0xFF, eight bytes of padding, then a byte whose lowest bit is set.
  if ((at == 0 && byte != 0xFF) || (at == 9 && (byte & 1) == 0)) {
    reason = "the peer does not speak ZMTP";
    return false;
  }
  if (at == 10 && byte < 3) {
    reason = "the peer speaks ZMTP " + std::to_string(byte) + ", older than 3";
    return false;
  }
  if (at >= kMechanismAt && at < kMechanismAt + kMechanismBytes) {
    const size_t i = at - kMechanismAt;
    const unsigned char expected = i < sizeof kNullMechanism - 1 ? kNullMechanism[i] : 0;
    if (byte != expected) {
      reason = "the peer asks for a security mechanism other than NULL";
      return false;
    }
  }
  return true;
}

bool PeerFraming::frameHeaderDone(std::string &reason) {
  const unsigned char flags = header_[0];
  uint64_t size = 0;
  if (flags & kLong)
    for (int i = 1; i <= 8; ++i) size = (size << 8) | header_[i];
  else
    size = header_[1];
  if (size > limits_.maxFrameBytes) {
    reason = "a frame announces " + std::to_string(size) + " bytes, more than the " +
             std::to_string(limits_.maxFrameBytes) + " a request may hold";
    return false;
  }
  bodyLeft_ = size;
  if (flags & kCommand) return true; // a command stands outside the messages
  ++frames_;
  bytes_ += headerRead_ + size;
  if (frames_ > limits_.maxFrames) {
    reason = "a message of more than " + std::to_string(limits_.maxFrames) + " frames";
    return false;
  }
  if (bytes_ > limits_.maxBytes) {
    reason = "a message of more than " + std::to_string(limits_.maxBytes) + " bytes";
    return false;
  }
  lastOfMessage_ = (flags & kMore) == 0;
  return true;
}

bool PeerFraming::take(const unsigned char *data, size_t size, std::string &reason) {
  size_t at = 0;
  while (at < size) {
    if (greetingRead_ < kGreetingBytes) {
      if (!takeGreetingByte(data[at++], reason)) return false;
      continue;
    }
    if (bodyLeft_ > 0) {
      const uint64_t step = std::min<uint64_t>(bodyLeft_, size - at);
      bodyLeft_ -= step;
      at += static_cast<size_t>(step);
    } else {
      header_[headerRead_++] = data[at++];
      const size_t headerBytes = (header_[0] & kLong) ? 9 : 2;
      if (headerRead_ < headerBytes) continue;
      if (!frameHeaderDone(reason)) return false;
      headerRead_ = 0;
    }
    if (bodyLeft_ == 0 && headerRead_ == 0 && lastOfMessage_ && (header_[0] & kCommand) == 0 && frames_ > 0) {
      frames_ = 0;
      bytes_ = 0;
      ++messages_;
    }
  }
  return true;
}

bool PeerFraming::inside() const {
  return (greetingRead_ > 0 && greetingRead_ < kGreetingBytes) || headerRead_ > 0 || bodyLeft_ > 0 || frames_ > 0;
}

} // namespace KeloCef
