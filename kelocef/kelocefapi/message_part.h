#pragma once

#include <cstddef>

namespace zmq {
class socket_t;
}

namespace KeloCef {

// Sends size bytes as one message part (blocking, the last part). A failure is
// written to the debugger output and not passed on; "would block" is not a failure.
void sendMessagePart(zmq::socket_t &socket, const void *data, size_t size);

} // namespace KeloCef
