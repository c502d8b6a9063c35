/*
 * Keeps the distributed-rendering hosts and a mode in memory, backed by one entry of the cache
 * file. Readers load that entry on first use and then answer from memory. Every change goes
 * through changeLocked, which reads the entry again, applies the caller's step and writes hosts
 * and mode back together. One mutex guards the hosts, the mode and the flags loaded_ and unsaved_,
 * and a method whose name ends in Locked relies on its caller holding it. A notice goes out only
 * for a change that reached the file.
 */
#include "kelocef/kelocefapi/dr_manager.h"

#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/zoui_cache.h"

namespace KeloCef {

namespace {

const char kStateKey[] = "drManagerState";

// The flag is stored as the text "1" or "0"; getEnabledHosts compares with that text, so a JSON
// true or number 1 does not count as enabled.
picojson::value hostValue(const std::string &name, const std::string &address, bool enabled) {
  picojson::object host;
  host["name"] = picojson::value(name);
  host["ip"] = picojson::value(address);
  host["enabled"] = picojson::value(enabled ? "1" : "0");
  return picojson::value(host);
}

// A member as text: a text as it stands, "null" when missing, other values as JSON.
std::string memberText(const picojson::object &object, const char *member) {
  auto it = object.find(member);
  if (it == object.end()) return "null";
  return it->second.is<std::string>() ? it->second.get<std::string>() : it->second.serialize();
}

} // namespace

// An event is raised once the lock is left: a handler may read the hosts again.
struct DRManager::Event {
  std::string name;
  std::vector<std::string> args;
};

DRManager &DRManager::instance() {
  // Never destroyed: a request of the interface application may still be answered on the
  // bridge's own thread while the host process runs its exit handlers.
  static DRManager *manager = new DRManager;
  return *manager;
}

DRManager::DRManager(std::string cacheFile) : cacheFile_(std::move(cacheFile)) {}

// Without a file of its own the path is asked for on each use: start-up makes the instance before
// it calls ZouiCache::setPath.
std::string DRManager::cacheFile() const { return cacheFile_.empty() ? ZouiCache::path() : cacheFile_; }

// Replaces hosts and mode together: a part that is missing or of another JSON type becomes no
// hosts or mode 0, never the earlier value.
void DRManager::takeStored(const picojson::value &state) {
  hosts_.clear();
  mode_ = 0;
  if (state.is<picojson::object>()) {
    const picojson::object &members = state.get<picojson::object>();
    auto hosts = members.find("hosts");
    if (hosts != members.end() && hosts->second.is<picojson::object>()) hosts_ = hosts->second.get<picojson::object>();
    auto mode = members.find("mode");
    if (mode != members.end() && mode->second.is<double>()) {
      // Truncated like a C cast, but a value beyond the int range stops at its ends.
      const double number = mode->second.get<double>();
      // 1.9 gives 1 and 1e12 gives 2147483647; the ends are tested first because casting a double
      // outside the int range is undefined.
      mode_ = number >= 2147483647.0 ? 2147483647 : number <= -2147483648.0 ? INT32_MIN : int32_t(number);
    }
  }
}

// A failed read leaves loaded_ false, so the next call tries again.
bool DRManager::loadLocked() {
  if (loaded_) return true;
  ZouiCache cache(cacheFile());
  picojson::value state;
  if (!cache.get(kStateKey, state)) return false;
  takeStored(state);
  loaded_ = true;
  return true;
}

// True only when the change is in the file. The step must leave the members alone when it returns
// false, since nothing is written or undone then.
template <typename Change> bool DRManager::changeLocked(Change change) {
  ZouiCache cache(cacheFile());
  std::string reason;
  // Taken before the read, so that the read, the change and the write all come after it.
  const bool held = cache.hold(reason);
  // What another host wrote since this one last read is the base of the change, unless
  // this one holds a change it could not write.
  if (!unsaved_) {
    picojson::value state;
    if (!cache.get(kStateKey, state)) return false;
    takeStored(state);
    loaded_ = true;
  }
  if (!change()) return false;
  picojson::object state;
  state["hosts"] = picojson::value(hosts_);
  state["mode"] = picojson::value(static_cast<double>(mode_));
  if (!held) debugLine("The distributed-rendering hosts are not written: " + reason);
  // Without the hold the write is skipped and the change stays in memory. The next change then
  // builds on memory: if adding A was not written, adding B writes both.
  unsaved_ = !held || !cache.set(kStateKey, picojson::value(state));
  return !unsaved_;
}

// Takes the lowest free number: with Host0 and Host2 present it gives Host1, so the id of a
// removed host is used again.
std::string DRManager::newHostIdLocked() const {
  for (uint64_t n = 0;; ++n) {
    std::string id = "Host" + std::to_string(n);
    if (hosts_.find(id) == hosts_.end()) return id;
  }
}

bool DRManager::getAllHostsJSON(std::string &json) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loadLocked()) return false;
  json = picojson::value(hosts_).serialize();
  return true;
}

bool DRManager::addHost(const std::string &name, const std::string &address, bool enabled, std::string &id) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A change that is not written stays in memory but is reported, without an event.
    const bool written = changeLocked([&] {
      // The caller's id is set here, even if the write then fails and addHost returns false.
      id = newHostIdLocked();
      hosts_[id] = hostValue(name, address, enabled);
      return true;
    });
    if (!written) return false;
  }
  raiseNotice("drHostAdded", {name, address, enabled ? "1" : "0"});
  return true;
}

bool DRManager::updateHost(const std::string &id, const std::string &name, const std::string &address, bool enabled) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool written = changeLocked([&] {
      if (hosts_.find(id) == hosts_.end()) return false;
      // The whole entry is replaced, so other members it held are lost.
      hosts_[id] = hostValue(name, address, enabled);
      return true;
    });
    if (!written) return false;
  }
  raiseNotice("drHostUpdated", {name, address, enabled ? "1" : "0"});
  return true;
}

bool DRManager::removeHost(const std::string &id) {
  std::vector<std::string> removed;
  bool announce = false, absent = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool written = changeLocked([&] {
      auto it = hosts_.find(id);
      if (it == hosts_.end()) {
        absent = true; // nothing to write
        return false;
      }
      if (it->second.is<picojson::object>()) {
        const picojson::object &host = it->second.get<picojson::object>();
        // Copied as texts before the erase, which ends the life of the entry.
        removed = {memberText(host, "name"), memberText(host, "ip"), memberText(host, "enabled")};
        announce = true;
      }
      hosts_.erase(it);
      return true;
    });
    // Removing an unknown id succeeds without a notice.
    if (absent) return loaded_;
    if (!written) return false;
  }
  if (announce) raiseNotice("drHostRemoved", {removed[0], removed[1], removed[2]});
  return true;
}

bool DRManager::getEnabledHosts(std::string &hosts) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!loadLocked()) return false;
  std::string joined;
  // The map is ordered by id as text, so Host10 comes before Host2.
  for (const auto &[id, value] : hosts_) {
    if (!value.is<picojson::object>()) continue;
    const picojson::object &host = value.get<picojson::object>();
    auto enabled = host.find("enabled");
    if (enabled == host.end() || !enabled->second.is<std::string>() || enabled->second.get<std::string>() != "1")
      continue;
    auto ip = host.find("ip");
    if (ip == host.end()) continue;
    const std::string address = ip->second.is<std::string>() ? ip->second.get<std::string>() : ip->second.to_str();
    if (address.empty()) continue;
    if (!joined.empty()) joined += ';';
    joined += address;
  }
  hosts = joined;
  return true;
}

int32_t DRManager::getMode() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A failed load also answers 0, so callers cannot tell it from a stored 0.
  return loadLocked() ? mode_ : 0;
}

bool DRManager::setMode(uint32_t mode) {
  // The parameter is unsigned, so a passed -1 arrives as 4294967295 and is refused too.
  if (mode > 2) return false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool written = changeLocked([&] {
      mode_ = static_cast<int32_t>(mode);
      return true;
    });
    if (!written) return false;
  }
  raiseNotice("drModeUpdated", {std::to_string(mode)});
  return true;
}

} // namespace KeloCef
