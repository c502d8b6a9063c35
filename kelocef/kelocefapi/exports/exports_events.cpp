/*
 * Connects handlers supplied by the caller to the event registry and sends their answers on as
 * bridge actions. Registering stores the event name on the handler, and KeloCef_eventRespond later
 * labels the answer with it. The handlerCall functions raise events directly, on the calling
 * thread and with wait false.
 */
#include <memory>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/zoui_event_handler.h"

// The registered function captures the bare pointer and registrations are not undone, so the
// handler must stay alive as long as the event can be raised.
KELOCEF_API void KeloCef_registerEvent(const char *eventName, zoui::EventHandler *handler) try {
  if (eventName == nullptr || handler == nullptr) return;
  // The handler owns its name record, so the old one is freed first. Registered under "a" and then
  // "b", it is called for both, but its answers carry "b".
  delete handler->eventName;
  handler->eventName = new KeloCefStringRecord{eventName};
  // The handler gets its arguments in a list of its own that lives for the call.
  KeloCef::registerEventHandler(eventName, [handler](const std::vector<std::string> &args, bool wait) {
    // The unique_ptr frees the list even when handle throws.
    std::unique_ptr<KeloCefStringListRecord> record(new KeloCefStringListRecord{args});
    KeloCefStringList list = record.get();
    handler->handle(&list, wait);
  });
  KeloCef::postBridgeAction(KeloCef::Message{"registerEvent", {eventName}});
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_registerEvent");
}

KELOCEF_API void KeloCef_eventRespond(zoui::EventHandler *handler) try {
  if (handler == nullptr) return;
  KeloCef::Message action{"queryRespond", {}};
  // The name takes the first place even when empty, so the responses start at index 1.
  action.args.push_back(handler->eventName != nullptr ? handler->eventName->text : std::string());
  if (handler->responses != nullptr)
    action.args.insert(action.args.end(), handler->responses->items.begin(), handler->responses->items.end());
  KeloCef::postBridgeAction(action);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_eventRespond");
}

KELOCEF_API void KeloCef_handlerCall1(const char *eventName, const char *a1) try {
  if (eventName != nullptr && a1 != nullptr) KeloCef::raiseEvent1(eventName, a1, false);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_handlerCall1");
}

KELOCEF_API void KeloCef_handlerCall2(const char *eventName, const char *a1, const char *a2) try {
  if (eventName != nullptr && a1 != nullptr && a2 != nullptr) KeloCef::raiseEvent2(eventName, a1, a2, false);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_handlerCall2");
}

KELOCEF_API void KeloCef_handlerCall3(const char *eventName, const char *a1, const char *a2, const char *a3) try {
  if (eventName != nullptr && a1 != nullptr && a2 != nullptr && a3 != nullptr)
    KeloCef::raiseEvent3(eventName, a1, a2, a3, false);
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_handlerCall3");
}
