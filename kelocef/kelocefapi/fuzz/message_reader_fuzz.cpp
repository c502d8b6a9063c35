// The bridge's message reader on any bytes, also as several ZeroMQ parts: the first
// byte tells where to cut, the parts travel over an in-process socket pair and are
// gathered as the reply server gathers them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static zmq::context_t context(1);
  static zmq::socket_t sender(context, zmq::socket_type::pair);
  static zmq::socket_t receiver(context, zmq::socket_type::pair);
  static bool connected = false;
  if (!connected) {
    receiver.bind("inproc://messages");
    sender.connect("inproc://messages");
    connected = true;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  const size_t parts = size > 0 ? data[0] % 4 + 1 : 1;
  const size_t step = size / parts + 1;
  for (size_t start = 0, i = 0; i < parts; ++i, start += step) {
    const std::string part = start < size ? text.substr(start, step) : std::string();
    sender.send(zmq::buffer(part), i + 1 < parts ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  std::string gathered;
  if (!KeloCef::receiveWholeMessage(receiver, true, gathered) || gathered != text) __builtin_trap();
  const KeloCef::Message message = KeloCef::readMessage(gathered);
  // What is read writes and reads back the same.
  const KeloCef::Message again = KeloCef::readMessage(KeloCef::writeMessage(message));
  if (again.name != message.name || again.args != message.args) __builtin_trap();
  return 0;
}
