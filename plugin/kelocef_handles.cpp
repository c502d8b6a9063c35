#include "plugin/kelocef_handles.h"

namespace KeloCef {

std::string StringHandle::toStdString() const {
  const char *text = keloCefApi().KeloCef_stringCStr(handle_);
  return text != nullptr ? std::string(text) : std::string();
}

void StringHandle::reset() {
  if (handle_ != nullptr) keloCefApi().KeloCef_stringDelete(handle_);
  handle_ = nullptr;
}

void StringListHandle::reset() {
  if (list_ != nullptr) keloCefApi().KeloCef_stringListDelete(list_);
  list_ = nullptr;
}

std::string pluginName(KeloCefPlugin plugin) {
  StringHandle name;
  keloCefApi().KeloCef_pluginGetName(plugin, name.get());
  return name.toStdString();
}

bool enabledDrHosts(std::string &out) {
  StringHandle hosts;
  if (!keloCefApi().KeloCef_drManagerGetEnabledHosts(hosts.get())) return false;
  out = hosts.toStdString();
  return true;
}

KeloCefScene sceneByName(const char *sceneId) { return keloCefApi().KeloCef_sceneGet(sceneId); }

} // namespace KeloCef
