#include "kelocef/kelocefapi/plugin_names.h"

#include <cstdint>
#include <sstream>
#include <vector>

#include "sdk/wide_text.h"

namespace KeloCef {

namespace {

bool allowedInName(char16_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  switch (cp) {
  case '"':
  case '\'':
  case ',':
  case ':':
  case ';':
  case '@':
  case '\\': return false;
  default: return true;
  }
}

} // namespace

bool normalizePluginName(const std::string &name, std::string &out) {
  // Every code point that is not allowed lies in the 16-bit range, so the check runs
  // on UTF-16 units; the halves of a surrogate pair never match and pass unchanged.
  std::u16string wide;
  if (!utf8ToWideStrict(name, wide)) return false;
  for (char16_t &unit : wide)
    if (!allowedInName(unit)) unit = u'_';
  out = wideToUtf8(wide);
  return true;
}

bool isValidPluginName(const std::string &normalised) { return normalised.size() > 1 && normalised[0] == '/'; }

std::string splitNameNumber(const std::string &name, int &number) {
  // Digits are single bytes in UTF-8, so scanning bytes scans code points here.
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  if (end == 0) return std::string();
  if (end < name.size()) {
    std::istringstream in(name.substr(end));
    int value = 0;
    if (in >> value) number = value;
  }
  if (name[end - 1] == '#') return name.substr(0, end - 1);
  return name.substr(0, end);
}

std::string rootName(const std::string &name) {
  if (name.size() <= 1) return std::string();
  const size_t slash = name.find('/', 1);
  return slash == std::string::npos ? name : name.substr(0, slash);
}

bool renameReference(std::string &value, const std::string &oldName, const std::string &newName) {
  if (value.empty() || value == newName || oldName.empty()) return false;
  if (value == oldName) {
    value = newName;
    return true;
  }
  if (value.size() > oldName.size() && value.compare(0, oldName.size(), oldName) == 0 && value[oldName.size()] == '/') {
    value = newName + value.substr(oldName.size());
    return true;
  }
  return false;
}

bool isChildName(const std::string &child, const std::string &parent) {
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
}

} // namespace KeloCef
