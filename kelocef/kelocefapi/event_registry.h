#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Named events of the bridge library and the handlers registered for them. Handlers of
// one name run in registration order, on the thread that raises, without any lock of
// the registry held (a handler may register further handlers or raise events itself).
// Registrations last for the life of the process.

namespace KeloCef {

using EventHandlerFunction = std::function<void(const std::vector<std::string> &args, bool wait)>;

void registerEventHandler(const std::string &eventName, EventHandlerFunction handler);

// Calls every handler registered under the name; returns how many were called. When a
// handler throws, the others are still called, and then the first exception goes on to the
// caller.
size_t raiseEvent(const std::string &eventName, const std::vector<std::string> &args, bool wait);

void raiseEvent1(const std::string &eventName, const std::string &a1, bool wait);
void raiseEvent2(const std::string &eventName, const std::string &a1, const std::string &a2, bool wait);
void raiseEvent3(const std::string &eventName, const std::string &a1, const std::string &a2, const std::string &a3,
                 bool wait);
void raiseEventList(const std::string &eventName, const std::vector<std::string> &args, bool wait);
// An event that tells of a change already made (a plugin updated, deleted or renamed, the
// render hosts changed): what a handler throws is written to the debug output and goes no
// further, so that the call that made the change reports what it did.
void raiseNotice(const std::string &eventName, const std::vector<std::string> &args) noexcept;

} // namespace KeloCef
