#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"

// Small services of the host: file tests on UTF-8 paths (names go to the system as
// they are), the conversion of an XML scene text to plugin JSON, the plugin descriptions
// as one text, two flags of a parameter description and a focal-length estimate.

KELOCEF_API bool KeloCef_utilsFileExists(const char *path) try {
  return path != nullptr && KeloCef::fileOpensForReading(path);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsFileExists");
}

KELOCEF_API bool KeloCef_utilsFileReadable(const char *path) try {
  return path != nullptr && access(path, R_OK) == 0;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsFileReadable");
}

KELOCEF_API bool KeloCef_utilsFileWritable(const char *path) try {
  if (path == nullptr || *path == '\0') return false;
  struct stat info;
  if (lstat(path, &info) != 0) {
    if (errno != ENOENT) return false;
    // Nothing is there: a new file may be made when its folder exists and takes new
    // names. The test makes nothing: a probe file made and removed again could remove
    // the file another process saved under the name meanwhile.
    const std::string name(path);
    const size_t slash = name.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    struct stat folderInfo;
    return stat(folder.c_str(), &folderInfo) == 0 && S_ISDIR(folderInfo.st_mode) &&
           faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }
  // Something is there: a regular file (behind any links) that opens for writing, never
  // one that this test creates (a dangling link's target stays absent); the open of a
  // pipe does not wait for a reader.
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  return regular;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsFileWritable");
}

KELOCEF_API bool KeloCef_utilsXmlToJSON(const char *xml, KeloCefString out) try {
  if (xml == nullptr || out == nullptr) return false;
  // A conversion scene of its own for each call, registered nowhere: two conversions
  // at once never see each other's plugins.
  KeloCef::Scene conversion("@@@@dummy_xml_converter@@@@");
  std::string name;
  if (!conversion.loadXml(xml, name, false)) name.clear();
  std::string json;
  const bool converted = !name.empty() && conversion.getPluginFullJSONString(name, json);
  out->text = converted ? json : std::string();
  return converted;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsXmlToJSON");
}

KELOCEF_API bool KeloCef_utilsGetPluginsJSON(KeloCefString out) try {
  return out != nullptr && KeloCef::pluginDescriptionsText(out->text);
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsGetPluginsJSON");
}

KELOCEF_API bool KeloCef_utilsGetLimitedMeta(const char *className, const char *paramName, bool *refersToPlugins,
                                             bool *isList) try {
  if (className == nullptr || paramName == nullptr || refersToPlugins == nullptr || isList == nullptr) return false;
  const KeloCef::ParamDescription *d = KeloCef::findParamDescription(className, paramName);
  if (d == nullptr) return false;
  *refersToPlugins = d->refersToPlugins;
  *isList = d->isList;
  return true;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsGetLimitedMeta");
}

KELOCEF_API double KeloCef_utilsEstimateFocalLength(double fieldOfView, double focusDistance, double unitScale) try {
  // Half the width of a 36 mm film in the caller's unit; a lens of focal length f
  // focused at d images at v = d f / (d - f) and sees 2 atan(w / v).
  const double w = 18.0 * unitScale;
  const double d = focusDistance;
  double lo = 0.0001, hi = 500.0, f = 250.00005;
  for (int halvings = 0;; ++halvings) {
    const double v = d * f / (d - f);
    const double fov = 2.0 * std::atan(w / v);
    if (std::fabs(fov - fieldOfView) <= 0.00001 || halvings == 24) break;
    // A wider view needs a shorter lens.
    if (fieldOfView > fov)
      hi = f;
    else
      lo = f;
    f = (lo + hi) / 2.0;
  }
  return f / unitScale;
} catch (...) {
  return KeloCef::failedAtBoundary("KeloCef_utilsEstimateFocalLength");
}
