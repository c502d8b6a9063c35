#pragma once

#include "kelocef/kelocefapi/kelocef_api.h"

// The handler object that the host implements and registers with
// KeloCef_registerEvent. Its layout crosses between the host and the library, so both
// compile this one declaration.
namespace zoui {

class EventHandler {
public:
  virtual ~EventHandler() {}
  // Called for each event; *eventArgs holds the arguments and lives only until the
  // call returns. With wait the handler returns only once the host has acted.
  virtual void handle(KeloCefStringList *eventArgs, bool wait) = 0;
  // Sends the responses of a query (the host calls KeloCef_eventRespond(this)).
  virtual void respond() = 0;

  // The name it was last registered under; KeloCef_registerEvent replaces it.
  KeloCefString eventName = nullptr;
  // The answers to a query, filled by the host.
  KeloCefStringList responses = nullptr;
};

} // namespace zoui
