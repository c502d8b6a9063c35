#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/kelocef_api.h"

// The build's number and source revision come from the build (see CMakeLists.txt); date
// and time are those of compiling this file, "Mar  7 2017" and "18:51:53".

KELOCEF_API const char *KeloCef_buildNumber() try { return KELOCEF_BUILD_NUMBER; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_buildNumber");
}

KELOCEF_API const char *KeloCef_buildHash() try { return KELOCEF_BUILD_REVISION; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_buildHash");
}

KELOCEF_API const char *KeloCef_buildDate() try { return __DATE__; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_buildDate");
}

KELOCEF_API const char *KeloCef_buildTime() try { return __TIME__; } catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_buildTime");
}
