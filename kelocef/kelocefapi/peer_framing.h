#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// What a peer of the reply server sends, read only as far as bounding and sifting it needs:
// ZeroMQ keeps the frames of a message it has not seen whole where the library can neither
// see nor drain them, and its own limits count whole messages or single frames. The relay in
// front of the reply socket reads both directions of a connection with one reader each.
//
// On the peer's side the greeting must be that of ZMTP 3 or later with the NULL mechanism,
// one message may hold only so many frames and bytes, and every frame counts, commands too.
// Every message must be a request of one part: the empty frame a request socket puts before its
// request (behind the 4-byte request id of one that correlates its requests), then the request
// (the reply socket drops a message without that frame, and ZeroMQ
// then drops the reply to the next request of another peer when the sender has gone or reads no
// replies; and it reads the parts of a longer request one call at a time, where a connection of
// another peer that ends in between makes it take the rest from that peer's request).
// The greeting, the handshake's command (READY) and the data frames pass to the reply socket;
// a READY that names a routing identity of the peer's own (a non-empty "Identity") ends the connection
// (ZeroMQ would take it over another peer's, and one that repeats an identity it assigns
// itself makes it abort the process);
// the commands after the handshake do not: a reply socket's peer has no use for SUBSCRIBE or
// CANCEL (ZeroMQ would hand them to the socket as parts of a message, where no bound applies),
// and the heartbeats are the relay's to answer (ZeroMQ answers a PING by writing at once, also
// on a connection whose end it has already seen, which it takes for a broken invariant and
// aborts the process). A PING asks the relay for a PONG; other commands are dropped.
//
// On the reply socket's side everything passes; the reader only counts the replies and tells
// where the relay's own frames (PONG, PING, an error answer) may go: between two messages.
//
// The action client speaks to the interface application's reply socket itself and reads its
// answers with a reader of its own (the Answers side): the greeting as on the peer's side, a
// handshake that must be READY from a socket that answers a dealer's requests, every message a
// reply (the empty frame its request began with, then its parts) within the bounds, and the
// commands after the handshake kept back as on the peer's side (a PING asks for a PONG). The
// reader keeps the data frames of each whole message for the client to take.
namespace KeloCef {

// The frames the tree writes on a ZMTP connection of its own: a data frame (its flags: more to
// come, a long size; its size; its bytes), the answer to a PING (its context back), the NULL
// mechanism's greeting (ZMTP 3.1) and its READY command.
std::string dataFrame(const std::string &bytes, bool more);
std::string pongFrame(const std::string &context);
std::string nullGreeting();
std::string readyCommand(const std::string &socketType);

class PeerFraming {
public:
  struct Limits {
    uint32_t maxFrames;     // data frames of one message
    uint64_t maxFrameBytes; // the size one frame may announce
    uint64_t maxBytes;      // one message's frames, headers included
  };
  // The bounds of one bridge message between the two sides: the parts of a whole message of
  // the largest size, each with a long header.
  static Limits messageLimits();
  enum class Side { Peer, Server, Answers };
  explicit PeerFraming(const Limits &limits, Side side = Side::Peer) : limits_(limits), side_(side) {}

  // Reads the next size bytes at data. The bytes to pass on are moved to the front of data
  // and size is set to their count. False, with the reason, once the bytes break the
  // greeting, a bound or the protocol; the reader is then spent (the connection is to end),
  // and size counts the bytes before the message that broke it (the whole messages before it
  // in these bytes, which pass all the same).
  bool take(unsigned char *data, size_t &size, std::string &reason);

  // Whether the stream stands inside the greeting, a frame or a message (a frame with the
  // more bit was read and its last one has not come yet).
  bool inside() const;
  // The data messages read whole so far (commands not counted).
  uint64_t messages() const { return messages_; }
  // Whether nothing has been read yet (a peer of ZeroMQ greets as soon as it connects).
  bool untouched() const { return greetingRead_ == 0; }
  // The greeting and the handshake's command have been read.
  bool handshakeDone() const { return handshakeDone_; }
  // After the handshake, between two messages: a frame of the relay's own may go here.
  bool betweenMessages() const;
  // Whether a data frame of a message not yet whole has been read (a command does not count).
  bool insideMessage() const { return frames_ > 0; }

  // The Answers side: the next whole message read, the parts after its empty frame; false when
  // none waits.
  bool takeMessage(std::vector<std::string> &parts);

  // Whether a PING has asked for an answer since the last call, with the context its PONG
  // carries back (at most 16 bytes, as ZeroMQ keeps).
  bool takePongRequest(std::string &context);
  // After a failed take: whether the message that failed was a request (it began with the
  // empty frame that a request socket puts before its request) past a bound of its parts or
  // bytes, which can still be answered.
  bool requestPastBound() const { return breach_ == Breach::Request && envelope_; }
  // The request id that began that request when its socket correlates its requests (empty
  // otherwise): an answer of the relay's own must carry it back, or the socket drops it.
  const std::string &requestId() const { return requestId_; }

private:
  enum class State { Greeting, Header, Body };
  enum class Breach { None, Protocol, Request };

  bool takeGreetingByte(unsigned char byte, std::string &reason);
  bool headerDone(std::string &reason);
  bool frameDone(std::string &reason);
  // A command that is not passed on, once its name has been read.
  bool commandNamed(std::string &reason);
  // The next bytes of the peer's handshake command (READY and its properties).
  bool scanHandshake(const unsigned char *data, size_t size, std::string &reason);
  bool fail(Breach breach, std::string &reason, std::string text);

  Limits limits_;
  Side side_;
  State state_ = State::Greeting;
  size_t greetingRead_ = 0;
  unsigned char header_[9] = {};
  size_t headerRead_ = 0;
  uint64_t frameSize_ = 0;
  uint64_t bodyLeft_ = 0;
  bool command_ = false; // the frame being read is a command
  bool passed_ = true;   // the frame being read goes on to the other side
  // The first bytes of a command that is not passed on: its name and what a PING carries.
  unsigned char commandHead_[32] = {};
  size_t commandHeadRead_ = 0;
  bool commandChecked_ = false;
  bool handshakeDone_ = false;
  // Where the scan of the handshake command's properties stands.
  enum class Meta { CommandNameLength, CommandName, NameLength, Name, ValueLength, Value };
  Meta meta_ = Meta::CommandNameLength;
  size_t metaLeft_ = 0;
  std::string metaName_;
  uint32_t metaValueLength_ = 0;
  // The Answers side: the handshake command's name and the Socket-Type it names (as far as
  // a name of a socket type goes), and the parts of the messages read.
  std::string handshakeName_, socketType_;
  bool socketTypeNamed_ = false;
  std::vector<std::string> parts_;
  std::deque<std::vector<std::string>> whole_;
  bool lastOfMessage_ = true; // the data frame being read ends its message
  uint32_t frames_ = 0;       // data frames of the message being read
  uint64_t bytes_ = 0;        // its bytes, and those of the commands between its frames
  bool envelope_ = false;     // its envelope ends in an empty frame with the more bit
  bool correlated_ = false;   // it begins with a request socket's request id
  static constexpr uint64_t kRequestIdBytes = 4;
  std::string requestId_; // the id of the message being read, when correlated_
  uint64_t messages_ = 0;
  bool pongWanted_ = false;
  std::string pongContext_;
  Breach breach_ = Breach::None;
};

} // namespace KeloCef
