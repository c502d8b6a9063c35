#include "kelocef/kelocefapi/peer_framing.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "kelocef/kelocefapi/bridge_message.h"

namespace KeloCef {

namespace {

const size_t kGreetingBytes = 64;
const size_t kMechanismAt = 12, kMechanismBytes = 20;
const char kNullMechanism[] = "NULL";
const unsigned char kMore = 1, kLong = 2, kCommand = 4;
// A PING's body: the name's length, "PING", a time to live of two bytes, then the context.
const size_t kPingHead = 7;
const size_t kMaxPongContext = 16;

bool named(const unsigned char *head, const char *name) {
  const size_t length = std::strlen(name);
  return head[0] == length && std::memcmp(head + 1, name, length) == 0;
}

// The socket types whose READY the action client's dealer takes: those that answer its
// requests, as ZeroMQ's own dealer would take them.
bool answersADealer(const std::string &socketType) {
  return socketType == "REP" || socketType == "ROUTER" || socketType == "DEALER";
}
// What of the READY's name and Socket-Type the Answers side keeps: more than any such name.
const size_t kNameKept = 16;

} // namespace

std::string dataFrame(const std::string &bytes, bool more) {
  const bool isLong = bytes.size() > 255;
  std::string frame(1, static_cast<char>((more ? kMore : 0) | (isLong ? kLong : 0)));
  if (isLong)
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((uint64_t(bytes.size()) >> (8 * i)) & 0xff);
  else
    frame += static_cast<char>(bytes.size());
  return frame + bytes;
}

std::string pongFrame(const std::string &context) {
  std::string frame;
  frame += static_cast<char>(kCommand);
  frame += static_cast<char>(5 + context.size());
  frame += "\x04PONG";
  return frame + context;
}

std::string nullGreeting() {
  // The signature (0xFF, padding, 0x7F), the version 3.1, the mechanism, "not the server",
  // and the filler.
  std::string greeting = std::string("\xff") + std::string(8, '\0') + "\x7f";
  greeting += '\x03';
  greeting += '\x01';
  std::string mechanism = kNullMechanism;
  mechanism.resize(kMechanismBytes, '\0');
  greeting += mechanism;
  greeting += std::string(kGreetingBytes - greeting.size(), '\0');
  return greeting;
}

std::string readyCommand(const std::string &socketType) {
  std::string body = "\x05READY";
  const auto property = [&body](const std::string &name, const std::string &value) {
    body += static_cast<char>(name.size());
    body += name;
    for (int i = 3; i >= 0; --i) body += static_cast<char>((uint32_t(value.size()) >> (8 * i)) & 0xff);
    body += value;
  };
  property("Socket-Type", socketType);
  // A dealer's routing identity: empty, for the far end to choose.
  property("Identity", std::string());
  std::string frame(1, static_cast<char>(kCommand));
  frame += static_cast<char>(body.size());
  return frame + body;
}

PeerFraming::Limits PeerFraming::messageLimits() {
  Limits limits;
  limits.maxFrames = 1024;
  limits.maxFrameBytes = kMaxMessageBytes;
  limits.maxBytes = kMaxMessageBytes + uint64_t(limits.maxFrames) * 9;
  return limits;
}

bool PeerFraming::fail(Breach breach, std::string &reason, std::string text) {
  breach_ = breach;
  reason = std::move(text);
  return false;
}

bool PeerFraming::takeGreetingByte(unsigned char byte, std::string &reason) {
  const size_t at = greetingRead_++;
  // The signature: 0xFF, eight bytes of padding, then a byte whose lowest bit is set.
  if ((at == 0 && byte != 0xFF) || (at == 9 && (byte & 1) == 0))
    return fail(Breach::Protocol, reason, "the peer does not speak ZMTP");
  if (at == 10 && byte < 3)
    return fail(Breach::Protocol, reason, "the peer speaks ZMTP " + std::to_string(byte) + ", older than 3");
  if (at >= kMechanismAt && at < kMechanismAt + kMechanismBytes) {
    const size_t i = at - kMechanismAt;
    const unsigned char expected = i < sizeof kNullMechanism - 1 ? kNullMechanism[i] : 0;
    if (byte != expected)
      return fail(Breach::Protocol, reason, "the peer asks for a security mechanism other than NULL");
  }
  if (greetingRead_ == kGreetingBytes) state_ = State::Header;
  return true;
}

bool PeerFraming::headerDone(std::string &reason) {
  const unsigned char flags = header_[0];
  uint64_t size = 0;
  if (flags & kLong)
    for (int i = 1; i <= 8; ++i) size = (size << 8) | header_[i];
  else
    size = header_[1];
  const bool data = !command_;
  // A peer's mechanism speaks first: data before it is no ZeroMQ peer's.
  if (data && !handshakeDone_ && side_ != Side::Server)
    return fail(Breach::Protocol, reason, "the peer sends data before its handshake");
  if (size > limits_.maxFrameBytes)
    return fail(data ? Breach::Request : Breach::Protocol, reason,
                "a frame announces " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(limits_.maxFrameBytes) + " a request may hold");
  frameSize_ = bodyLeft_ = size;
  commandHeadRead_ = 0;
  commandChecked_ = false;
  if (data) {
    const bool more = (flags & kMore) != 0;
    ++frames_;
    // A request socket that correlates its requests (ZMQ_REQ_CORRELATE, which goes with
    // ZMQ_REQ_RELAXED in the retry form of the pattern) puts its request id before the empty
    // frame; the reply goes back behind both, and the socket takes only the answer to its last try.
    if (frames_ == 1) {
      correlated_ = side_ == Side::Peer && size == kRequestIdBytes && more;
      requestId_.clear();
    }
    if (frames_ == (correlated_ ? 2u : 1u)) {
      envelope_ = size == 0 && more;
      // A reply socket drops a message without the empty frame that ends its envelope, and
      // ZeroMQ then loses the reply to the next request of another peer when the one that sent
      // it has gone meanwhile: such a message ends its connection before any of it passes.
      if (!envelope_ && side_ == Side::Peer)
        return fail(Breach::Protocol, reason,
                    "the peer sends a message that is no request (it does not begin with the empty frame of a "
                    "request socket)");
      // The answer to a dealer's request comes back behind the empty frame the request began with.
      if (!envelope_ && side_ == Side::Answers)
        return fail(Breach::Protocol, reason,
                    "the peer sends a message that is no reply (it does not begin with the empty frame of its "
                    "request)");
    }
    if (frames_ > limits_.maxFrames)
      return fail(Breach::Request, reason, "a message of more than " + std::to_string(limits_.maxFrames) + " frames");
    // A request of one part is read by the reply socket at once; the parts of a longer one
    // are read one call at a time, and a connection of another peer that ends between two
    // of them makes ZeroMQ take the rest from another peer's request (or abort the process).
    if (side_ == Side::Peer && frames_ == (correlated_ ? 3u : 2u) && more)
      return fail(Breach::Request, reason, "a request of more than one part");
    lastOfMessage_ = (flags & kMore) == 0;
    if (side_ == Side::Answers && frames_ > 1) parts_.emplace_back();
  }
  // Every frame inside a message counts towards its bytes, a command between its parts too.
  if (frames_ > 0) {
    bytes_ += headerRead_ + size;
    if (bytes_ > limits_.maxBytes)
      return fail(Breach::Request, reason, "a message of more than " + std::to_string(limits_.maxBytes) + " bytes");
  }
  state_ = State::Body;
  return true;
}

bool PeerFraming::commandNamed(std::string &reason) {
  commandChecked_ = true;
  if (named(commandHead_, "SUBSCRIBE") || named(commandHead_, "CANCEL"))
    return fail(Breach::Protocol, reason,
                "the peer sends a SUBSCRIBE or CANCEL command, which a reply socket's peer has no use for");
  return true;
}

bool PeerFraming::scanHandshake(const unsigned char *data, size_t size, std::string &reason) {
  for (size_t i = 0; i < size; ++i) {
    const unsigned char byte = data[i];
    switch (meta_) {
    case Meta::CommandNameLength:
      metaLeft_ = byte;
      meta_ = metaLeft_ > 0 ? Meta::CommandName : Meta::NameLength;
      break;
    case Meta::CommandName:
      if (handshakeName_.size() < kNameKept) handshakeName_ += static_cast<char>(byte);
      if (--metaLeft_ == 0) meta_ = Meta::NameLength;
      break;
    case Meta::NameLength:
      metaLeft_ = byte;
      metaName_.clear();
      metaValueLength_ = 0;
      if (metaLeft_ > 0) {
        meta_ = Meta::Name;
      } else {
        meta_ = Meta::ValueLength;
        metaLeft_ = 4;
      }
      break;
    case Meta::Name:
      metaName_ += static_cast<char>(byte);
      if (--metaLeft_ == 0) {
        meta_ = Meta::ValueLength;
        metaLeft_ = 4;
        metaValueLength_ = 0;
      }
      break;
    case Meta::ValueLength:
      metaValueLength_ = (metaValueLength_ << 8) | byte;
      if (--metaLeft_ == 0) {
        // ZeroMQ's request sockets send the property empty (an identity of the socket's
        // choosing); one that names an identity is refused.
        if (side_ == Side::Peer && metaValueLength_ > 0 && strcasecmp(metaName_.c_str(), "Identity") == 0)
          return fail(Breach::Protocol, reason,
                      "the peer names a routing identity of its own, which the bridge does not take");
        if (strcasecmp(metaName_.c_str(), "Socket-Type") == 0) {
          socketTypeNamed_ = true;
          socketType_.clear();
        }
        metaLeft_ = metaValueLength_;
        meta_ = metaLeft_ > 0 ? Meta::Value : Meta::NameLength;
      }
      break;
    case Meta::Value: {
      // The rest of a long value at once.
      const size_t skip = std::min(metaLeft_, size - i);
      if (strcasecmp(metaName_.c_str(), "Socket-Type") == 0)
        socketType_.append(reinterpret_cast<const char *>(data + i),
                           std::min(skip, kNameKept - std::min(kNameKept, socketType_.size())));
      metaLeft_ -= skip;
      i += skip - 1;
      if (metaLeft_ == 0) meta_ = Meta::NameLength;
      break;
    }
    }
  }
  return true;
}

bool PeerFraming::frameDone(std::string &reason) {
  state_ = State::Header;
  if (command_) {
    if (!handshakeDone_) {
      // The mechanism's command (READY): the reply socket's to read.
      handshakeDone_ = true;
      if (side_ != Side::Answers) return true;
      if (handshakeName_ != "READY")
        return fail(Breach::Protocol, reason, "the peer does not complete the handshake (its command is not READY)");
      if (meta_ != Meta::NameLength) return fail(Breach::Protocol, reason, "the peer sends a malformed READY");
      if (!socketTypeNamed_ || !answersADealer(socketType_))
        return fail(Breach::Protocol, reason, "the peer's socket (\"" + socketType_ + "\") does not answer requests");
      return true;
    }
    if (passed_) return true;
    const size_t nameLength = commandHeadRead_ > 0 ? commandHead_[0] : 0;
    if (commandHeadRead_ == 0 || frameSize_ < 1 + nameLength)
      return fail(Breach::Protocol, reason, "the peer sends a malformed command");
    if (!commandChecked_ && !commandNamed(reason)) return false;
    if (named(commandHead_, "PING")) {
      if (frameSize_ < kPingHead) return fail(Breach::Protocol, reason, "the peer sends a malformed PING");
      const size_t context = std::min<size_t>(commandHeadRead_ - kPingHead, kMaxPongContext);
      pongContext_.assign(reinterpret_cast<const char *>(commandHead_ + kPingHead), context);
      pongWanted_ = true;
    }
    return true;
  }
  if (lastOfMessage_) {
    if (side_ == Side::Answers) {
      whole_.push_back(std::move(parts_));
      parts_.clear();
    }
    frames_ = 0;
    bytes_ = 0;
    envelope_ = false;
    correlated_ = false;
    requestId_.clear();
    ++messages_;
  }
  return true;
}

bool PeerFraming::take(unsigned char *data, size_t &size, std::string &reason) {
  if (breach_ != Breach::None) {
    size = 0;
    return fail(breach_, reason, "the connection has already failed");
  }
  size_t read = 0, kept = 0;
  // What may pass when the bytes fail: up to the end of the last whole message (or command)
  // before the failure.
  size_t keptWhole = 0;
  const auto failed = [&] {
    size = keptWhole;
    return false;
  };
  while (read < size) {
    if (state_ == State::Header && headerRead_ == 0 && frames_ == 0) keptWhole = kept;
    if (state_ == State::Greeting) {
      const unsigned char byte = data[read++];
      if (!takeGreetingByte(byte, reason)) return failed();
      data[kept++] = byte;
      continue;
    }
    if (state_ == State::Header) {
      const unsigned char byte = data[read++];
      if (headerRead_ == 0) {
        command_ = (byte & kCommand) != 0;
        // After the handshake a peer's commands stay here; the reply socket's all pass.
        passed_ = !(command_ && handshakeDone_ && side_ != Side::Server);
      }
      header_[headerRead_++] = byte;
      if (passed_) data[kept++] = byte;
      const size_t headerBytes = (header_[0] & kLong) ? 9 : 2;
      if (headerRead_ < headerBytes) continue;
      if (!headerDone(reason)) return failed();
      headerRead_ = 0;
      if (bodyLeft_ == 0 && !frameDone(reason)) return failed();
      continue;
    }
    const size_t step = static_cast<size_t>(std::min<uint64_t>(bodyLeft_, size - read));
    if (command_ && !handshakeDone_ && side_ != Side::Server && !scanHandshake(data + read, step, reason))
      return failed();
    if (passed_) {
      if (correlated_ && frames_ == 1) requestId_.append(reinterpret_cast<const char *>(data + read), step);
      if (!command_ && side_ == Side::Answers && frames_ > 1)
        parts_.back().append(reinterpret_cast<const char *>(data + read), step);
      std::memmove(data + kept, data + read, step);
      kept += step;
    } else {
      const size_t copy = std::min(step, sizeof commandHead_ - commandHeadRead_);
      std::memcpy(commandHead_ + commandHeadRead_, data + read, copy);
      commandHeadRead_ += copy;
      // A subscription is refused as soon as its name is read, not after its last byte.
      if (!commandChecked_ && commandHeadRead_ >= 1u + commandHead_[0] && !commandNamed(reason)) return failed();
    }
    read += step;
    bodyLeft_ -= step;
    if (bodyLeft_ == 0 && !frameDone(reason)) return failed();
  }
  size = kept;
  return true;
}

bool PeerFraming::inside() const {
  return (greetingRead_ > 0 && state_ == State::Greeting) || headerRead_ > 0 || state_ == State::Body || frames_ > 0;
}

bool PeerFraming::betweenMessages() const {
  return handshakeDone_ && state_ == State::Header && headerRead_ == 0 && frames_ == 0;
}

bool PeerFraming::takeMessage(std::vector<std::string> &parts) {
  if (whole_.empty()) return false;
  parts = std::move(whole_.front());
  whole_.pop_front();
  return true;
}

bool PeerFraming::takePongRequest(std::string &context) {
  if (!pongWanted_) return false;
  pongWanted_ = false;
  context = pongContext_;
  return true;
}

} // namespace KeloCef
