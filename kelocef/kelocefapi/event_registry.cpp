#include "kelocef/kelocefapi/event_registry.h"

#include "kelocef/kelocefapi/fork_locks.h"

#include "kelocef/kelocefapi/bridge_helpers.h"

#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace KeloCef {

namespace {

struct Registry {
  std::mutex mutex;
  // A multimap keeps the entries of one name in insertion order.
  std::multimap<std::string, std::shared_ptr<const EventHandlerFunction>> handlers;
};

Registry &registry() {
  // Never destroyed: events may still be raised while the process exits.
  static Registry *instance = [] {
    Registry *made = new Registry;
    holdAcrossFork(made->mutex); // a forked child raises events too
    return made;
  }();
  return *instance;
}

} // namespace

void registerEventHandler(const std::string &eventName, EventHandlerFunction handler) {
  if (!handler) return;
  Registry &r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.handlers.emplace(eventName, std::make_shared<const EventHandlerFunction>(std::move(handler)));
}

size_t raiseEvent(const std::string &eventName, const std::vector<std::string> &args, bool wait) {
  std::vector<std::shared_ptr<const EventHandlerFunction>> toCall;
  {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    const auto range = r.handlers.equal_range(eventName);
    for (auto it = range.first; it != range.second; ++it) toCall.push_back(it->second);
  }
  // A handler that throws keeps none of the others from their event; what it threw goes
  // on to the raiser once all have run.
  std::exception_ptr thrown;
  for (const auto &handler : toCall) {
    try {
      (*handler)(args, wait);
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  return toCall.size();
}

void raiseEvent1(const std::string &eventName, const std::string &a1, bool wait) { raiseEvent(eventName, {a1}, wait); }

void raiseEvent2(const std::string &eventName, const std::string &a1, const std::string &a2, bool wait) {
  raiseEvent(eventName, {a1, a2}, wait);
}

void raiseEvent3(const std::string &eventName, const std::string &a1, const std::string &a2, const std::string &a3,
                 bool wait) {
  raiseEvent(eventName, {a1, a2, a3}, wait);
}

void raiseEventList(const std::string &eventName, const std::vector<std::string> &args, bool wait) {
  raiseEvent(eventName, args, wait);
}

void raiseNotice(const std::string &eventName, const std::vector<std::string> &args) noexcept {
  try {
    raiseEventList(eventName, args, false);
  } catch (...) {
    try {
      reportCaught(("A handler of the event \"" + eventName + "\"").c_str());
    } catch (...) {
      reportCaught("A handler of an event");
    }
  }
}

} // namespace KeloCef
