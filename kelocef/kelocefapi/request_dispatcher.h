#pragma once

#include "kelocef/kelocefapi/bridge_message.h"

// The handling of the interface application's requests, on the poll thread: each
// request is checked, performed on the active scene or a service, raised to the
// host's handlers under its own name and answered with exactly one reply.
namespace KeloCef {

// Makes the answer the reply server sends back: whatever the handling throws is answered
// ":error" with its reason (every request is answered).
void dispatchRequest(Message &request, Message &reply);

// The same, with what the handling throws left to the caller (what the tests look at).
void handleRequest(Message &request, Message &reply);

} // namespace KeloCef
