#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/kelocef_api.h"

// The host starts and stops the library on its main thread; nothing is thrown to it.

KELOCEF_API bool KeloCef_init(const char *sdkFolder, const char *hostAppName, int /*flag*/) try {
  try {
    return KeloCef::startBridge(sdkFolder, hostAppName);
  } catch (const std::exception &e) {
    KeloCef::debugLine(e.what());
    return false;
  }
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_init");
}

KELOCEF_API void KeloCef_shutdown() try {
  try {
    KeloCef::shutdownBridge();
  } catch (const std::exception &e) {
    KeloCef::debugLine(e.what());
  }
} catch (...) {
  KeloCef::failedAtBoundary("KeloCef_shutdown");
}
