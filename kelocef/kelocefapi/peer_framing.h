#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a peer of the reply server sends, read only as far as bounding it needs: ZeroMQ keeps
// the frames of a message it has not seen whole where the library can neither see nor drain
// them, and its own limits count whole messages or single frames. The relay in front of the
// reply socket passes the peer's bytes through unchanged and asks this reader, byte by byte,
// whether they may pass: the greeting must be that of ZMTP 3 or later with the NULL mechanism,
// and one message may hold only so many frames and bytes.
namespace KeloCef {

class PeerFraming {
public:
  struct Limits {
    uint32_t maxFrames;     // data frames of one message
    uint64_t maxFrameBytes; // the size one frame may announce
    uint64_t maxBytes;      // one message's frames, headers included
  };
  explicit PeerFraming(const Limits &limits) : limits_(limits) {}

  // Reads the next bytes of the stream. False, with the reason, once they break the greeting
  // or a bound; the reader is then spent (the connection is to be closed).
  bool take(const unsigned char *data, size_t size, std::string &reason);
  // Whether the stream stands inside the greeting, a frame or a message (a frame with the
  // more bit was read and its last one has not come yet).
  bool inside() const;
  // The data messages read whole so far (commands not counted).
  uint64_t messages() const { return messages_; }
  // Whether nothing has been read yet (a peer of ZeroMQ greets as soon as it connects).
  bool untouched() const { return greetingRead_ == 0; }

private:
  bool takeGreetingByte(unsigned char byte, std::string &reason);
  bool frameHeaderDone(std::string &reason);

  Limits limits_;
  size_t greetingRead_ = 0;
  unsigned char header_[9] = {};
  size_t headerRead_ = 0;
  uint64_t bodyLeft_ = 0;
  bool lastOfMessage_ = true; // the frame being read ends its message
  uint32_t frames_ = 0;       // data frames of the message being read
  uint64_t bytes_ = 0;
  uint64_t messages_ = 0;
};

} // namespace KeloCef
