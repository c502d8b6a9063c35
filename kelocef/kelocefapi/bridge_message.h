#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zmq {
class socket_t;
}

// The one message form between the bridge and the interface application, in both
// directions: a compact JSON object {"msgArgs":[texts],"msgName":text} in one
// ZeroMQ part.
namespace KeloCef {

struct Message {
  std::string name;
  std::vector<std::string> args;
};

// The most bytes a message between the two sides may hold, its parts together. A socket of
// the bridge drops the connection of a peer that sends a longer part (before memory is
// taken for it), and the parts of a longer message are received but not kept.
constexpr size_t kMaxMessageBytes = size_t(64) << 20;

// The most memory a message's parsed form (its name and arguments as texts) may take: twice
// the longest message. A message of many short arguments costs far more than its bytes
// (an argument "0" of two bytes takes a text object of 32), so its cost is counted before
// anything is made.
constexpr size_t kMaxParsedBytes = 2 * kMaxMessageBytes;

// Reads either member order; arguments that are not strings read as their JSON text
// ("1", "0.5", "true", "null", "array", "object"), and "msgArgs" that is not an array gives
// no arguments. False, with the reason in reason and the empty message in out, for a text
// that is not one such object: empty, not JSON, cut short, followed by more text, another
// kind of JSON value, without "msgName" or "msgArgs", nested deeper than 100 levels, with a
// number beyond a double, or whose parsed form would take more than costLimit bytes.
bool readMessage(const char *data, size_t size, Message &out, std::string &reason, size_t costLimit = kMaxParsedBytes);
// The same, with the empty message for a text that is not one.
Message readMessage(const std::string &text);

// "msgArgs" first, no blanks, picojson's escaping.
std::string writeMessage(const Message &message);

// Writes the message and sends it as one part; failures go to the debugger output.
void sendMessage(zmq::socket_t &socket, const Message &message);

// Makes the socket refuse parts longer than kMaxMessageBytes.
void limitMessageSize(zmq::socket_t &socket);

// Receives one message and the parts that follow it, joined into one text. Returns
// false when blocking is false and nothing is waiting; other receive errors throw
// zmq::error_t. Parts that would take the text beyond limit bytes are received all the
// same (a reply socket answers only a whole request), but left out, and *tooLong is set.
bool receiveWholeMessage(zmq::socket_t &socket, bool blocking, std::string &text, size_t limit = SIZE_MAX,
                         bool *tooLong = nullptr);

} // namespace KeloCef
