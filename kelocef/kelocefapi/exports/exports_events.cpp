#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/zoui_event_handler.h"

KELOCEF_API void KeloCef_registerEvent(const char *eventName, zoui::EventHandler *handler) {
  if (eventName == nullptr || handler == nullptr) return;
  delete handler->eventName;
  handler->eventName = new KeloCefStringRecord{eventName};
  // The handler gets its arguments in a list of its own that lives for the call.
  KeloCef::registerEventHandler(eventName, [handler](const std::vector<std::string> &args, bool wait) {
    KeloCefStringList list = new KeloCefStringListRecord{args};
    handler->handle(&list, wait);
    delete list;
  });
  KeloCef::postBridgeAction(KeloCef::Message{"registerEvent", {eventName}});
}

KELOCEF_API void KeloCef_eventRespond(zoui::EventHandler *handler) {
  if (handler == nullptr) return;
  KeloCef::Message action{"queryRespond", {}};
  action.args.push_back(handler->eventName != nullptr ? handler->eventName->text : std::string());
  if (handler->responses != nullptr)
    action.args.insert(action.args.end(), handler->responses->items.begin(), handler->responses->items.end());
  KeloCef::postBridgeAction(action);
}

KELOCEF_API void KeloCef_handlerCall1(const char *eventName, const char *a1) {
  if (eventName != nullptr && a1 != nullptr) KeloCef::raiseEvent1(eventName, a1, false);
}

KELOCEF_API void KeloCef_handlerCall2(const char *eventName, const char *a1, const char *a2) {
  if (eventName != nullptr && a1 != nullptr && a2 != nullptr) KeloCef::raiseEvent2(eventName, a1, a2, false);
}

KELOCEF_API void KeloCef_handlerCall3(const char *eventName, const char *a1, const char *a2, const char *a3) {
  if (eventName != nullptr && a1 != nullptr && a2 != nullptr && a3 != nullptr)
    KeloCef::raiseEvent3(eventName, a1, a2, a3, false);
}
