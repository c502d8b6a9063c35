#include "kelocef/kelocefapi/message_part.h"

#include <cstring>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"

namespace KeloCef {

void sendMessagePart(zmq::socket_t &socket, const void *data, size_t size) {
  try {
    zmq::message_t message(size);
    if (size > 0) std::memcpy(message.data(), data, size);
    // An empty result means the socket would block, which is not reported.
    (void)socket.send(message, zmq::send_flags::none);
  } catch (const zmq::error_t &e) {
    debugLine(e.what());
  } catch (const std::exception &e) {
    debugLine(e.what());
  }
}

} // namespace KeloCef
