#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <picojson.h>

// The user's render hosts for distributed rendering and the distributed-rendering mode,
// kept for the whole process in the member "drManagerState" of the interface's cache file
// (which the interface application reads and writes too, and so do the other hosts running
// at once). Every change is made to what the file holds at that moment, written back at once
// (the file's folder held from the read to the write, so that changes of hosts running at
// once take turns and none is lost) and announced to the host's handlers.
namespace KeloCef {

class DRManager {
public:
  // The process's manager, on the cache file recorded at start-up.
  static DRManager &instance();
  // A manager on a cache file of its own (tests, tools); empty: the process's cache file.
  explicit DRManager(std::string cacheFile = std::string());

  // host id -> {"enabled", "ip", "name"} as one compact JSON object.
  bool getAllHostsJSON(std::string &json);
  bool addHost(const std::string &name, const std::string &address, bool enabled, std::string &id);
  bool updateHost(const std::string &id, const std::string &name, const std::string &address, bool enabled);
  bool removeHost(const std::string &id);
  // The addresses of the enabled hosts in id order, joined by ";".
  bool getEnabledHosts(std::string &hosts);
  int32_t getMode();
  bool setMode(uint32_t mode);

private:
  struct Event;
  bool loadLocked();
  // Makes a change to the stored state as it stands now, and writes it: the file is held
  // and read again, the change applied (change may decline it: nothing is written), and
  // the state written back. False when the file cannot be read, the change is declined, or
  // the state cannot be written (the change then stays in memory, and the next change is
  // made to it).
  template <typename Change> bool changeLocked(Change change);
  // The stored member into hosts_ and mode_.
  void takeStored(const picojson::value &state);
  std::string newHostIdLocked() const;
  std::string cacheFile() const;

  // One lock over the state and the file: the host's thread reads while requests change.
  std::mutex mutex_;
  std::string cacheFile_;
  picojson::object hosts_;
  int32_t mode_ = 0;
  bool loaded_ = false;
  bool unsaved_ = false; // the state in memory holds a change not written
};

} // namespace KeloCef
