#include "kelocef/kelocefapi/kelocef_api.h"

// The build's number and source revision come from the build (see CMakeLists.txt); date
// and time are those of compiling this file, "Mar  7 2017" and "18:51:53".

KELOCEF_API const char *KeloCef_buildNumber() { return KELOCEF_BUILD_NUMBER; }

KELOCEF_API const char *KeloCef_buildHash() { return KELOCEF_BUILD_REVISION; }

KELOCEF_API const char *KeloCef_buildDate() { return __DATE__; }

KELOCEF_API const char *KeloCef_buildTime() { return __TIME__; }
