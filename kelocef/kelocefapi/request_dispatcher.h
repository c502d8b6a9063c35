#pragma once

#include "kelocef/kelocefapi/bridge_message.h"

// The handling of the interface application's requests, on the poll thread: each
// request is checked, performed on the active scene or a service, raised to the
// host's handlers under its own name and answered with exactly one reply.
namespace KeloCef {

// Answers through the bridge's reply socket.
void dispatchRequest(Message &request);

// The same, answering into reply instead of sending (what the tests look at).
void handleRequest(Message &request, Message &reply);

} // namespace KeloCef
