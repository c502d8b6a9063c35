#include "utils/plugin_manager.h"

#include <cstring>
#include <new>

#include "utils/stream.h"

namespace {

// Finds the descriptor that offers an id, passing over one of them.
class FindPluginDescCb : public EnumPluginDescCallback {
public:
  FindPluginDescCb(PluginDesc *excluded, int64_t wanted) : exclude(excluded), id(wanted) {}
  int visit(PluginDesc *desc) override {
    if (desc == exclude || desc->getPluginID() != id) return 1;
    found = desc;
    return 0;
  }
  PluginDesc *found = nullptr;
  PluginDesc *exclude;
  int64_t id;
};

// Counts the descriptors of one library for the manager's enumeration and
// remembers whether the caller's callback stopped the walk.
class EnumDescs : public EnumPluginDescCallback {
public:
  explicit EnumDescs(EnumPluginDescCallback *cb) : callback(cb) {}
  int visit(PluginDesc *desc) override {
    ++count;
    if (callback && callback->visit(desc) == 0) {
      stopped = 1;
      return 0;
    }
    return 1;
  }
  int count = 0;
  int stopped = 0;
  EnumPluginDescCallback *callback;
};

} // namespace

int SystemLibDesc::enumPluginDescs(EnumPluginDescCallback *cb) {
  int n = descs.count();
  if (!cb) return n;
  for (int i = 0; i < n; ++i) {
    if (cb->visit(descs[i]) == 0) return i;
  }
  return n;
}

Plugin *PluginManager::newPluginByName(const char *name, void *host, int64_t handle) {
  PluginDesc *desc = findPluginDesc(name);
  if (!desc) return nullptr;
  return newPlugin(desc->getPluginID(), host, handle);
}

DefaultPluginManager::DefaultPluginManager() : systemLib(this), libraries(100) {
  PluginLibRecord system;
  system.name[0] = 0;
  system.libDesc = &systemLib;
  system.module = nullptr;
  libraries.append(system);
}

DefaultPluginManager::~DefaultPluginManager() {
  unloadAllLibraries(nullptr);
  unregisterAllPluginDescs(nullptr);
  // Plug-ins still alive belong to their makers; only the entries go.
}

void DefaultPluginManager::deleteThis() { delete this; }

void DefaultPluginManager::removeName(PluginDesc *desc) { descNames.erase(desc->getName()); }

void DefaultPluginManager::dropSystemDesc(PluginDesc *desc, void *host) {
  for (int i = systemLib.descs.count() - 1; i >= 0; --i) {
    if (systemLib.descs[i] != desc) continue;
    removeName(desc);
    systemLib.descs[i] = systemLib.descs[systemLib.descs.count() - 1];
    systemLib.descs.setCount(systemLib.descs.count() - 1);
    desc->detach(host);
    break;
  }
}

int DefaultPluginManager::registerPluginDesc(PluginDesc *desc, void *host) {
  if (!desc) return 0;
  dropSystemDesc(desc, host); // one registered again is detached and goes to the end
  systemLib.descs.append(desc);
  descNames.insert(desc->getName(), desc);
  desc->attach(host);
  return 1;
}

int DefaultPluginManager::unregisterPluginDesc(PluginDesc *desc, void *host) {
  dropSystemDesc(desc, host);
  return 1;
}

int DefaultPluginManager::unregisterAllPluginDescs(void *host) {
  for (int i = systemLib.descs.count() - 1; i >= 0; --i) {
    PluginDesc *desc = systemLib.descs[i];
    removeName(desc);
    desc->detach(host);
  }
  systemLib.descs.freeMem();
  return 1;
}

int DefaultPluginManager::enumLibraries(EnumLibDescCallback *cb) {
  int n = libraries.count();
  if (!cb) return n;
  for (int i = n - 1; i >= 0; --i) {
    if (cb->visit(libraries[i].libDesc) == 0) break;
  }
  return n;
}

int DefaultPluginManager::enumPluginDescs(EnumPluginDescCallback *cb) {
  int total = 0;
  for (int i = libraries.count() - 1; i >= 0; --i) {
    EnumDescs counter(cb);
    libraries[i].libDesc->enumPluginDescs(&counter);
    total += counter.count;
    if (counter.stopped) break;
  }
  return total;
}

PluginDesc *DefaultPluginManager::findPluginDesc(const char *name) {
  if (!name) return nullptr;
  auto it = descNames.find(name);
  return it == descNames.end() ? nullptr : it.value();
}

PluginDesc *DefaultPluginManager::findPluginDescByID(int64_t id) {
  for (int i = 0; i < libraries.count(); ++i) {
    FindPluginDescCb find(nullptr, id);
    libraries[i].libDesc->enumPluginDescs(&find);
    if (find.found) return find.found;
  }
  return nullptr;
}

Plugin *DefaultPluginManager::newPlugin(int64_t id, void *host, int64_t handle) {
  if (handle != 0) {
    if (findPlugin(handle)) return nullptr;
    if (handle > lastHandle) lastHandle = handle;
  } else {
    do {
      ++lastHandle;
    } while (plugins.count(static_cast<uint64_t>(lastHandle)) != 0);
    handle = lastHandle;
  }
  PluginDesc *desc = findPluginDescByID(id);
  if (!desc) return nullptr;
  Plugin *plugin = desc->newPlugin(host);
  if (!plugin) return nullptr;
  plugin->handle = handle;
  plugins[static_cast<uint64_t>(handle)] = plugin;
  return plugin;
}

void DefaultPluginManager::deletePlugin(Plugin *plugin) {
  if (!plugin) return;
  plugins.erase(static_cast<uint64_t>(plugin->handle));
  if (PluginDesc *desc = plugin->getPluginDesc()) desc->deletePlugin(plugin);
}

void DefaultPluginManager::deleteAllPlugins() {
  // Take the map first: a descriptor's deletePlugin may call back into the
  // manager.
  std::map<uint64_t, Plugin *> all;
  all.swap(plugins);
  for (auto &entry : all) {
    if (PluginDesc *desc = entry.second->getPluginDesc()) desc->deletePlugin(entry.second);
  }
  lastHandle = 0;
}

int DefaultPluginManager::enumPlugins(EnumPluginCallback *cb) {
  int n = static_cast<int>(plugins.size());
  if (!cb) return n;
  for (auto &entry : plugins) {
    if (cb->visit(entry.second) == 0) break;
  }
  return n;
}

Plugin *DefaultPluginManager::findPlugin(int64_t handle) {
  auto it = plugins.find(static_cast<uint64_t>(handle));
  return it == plugins.end() ? nullptr : it->second;
}

void DefaultPluginManager::setPluginHandle(Plugin *plugin, int64_t handle) {
  if (!plugin) return;
  plugins.erase(static_cast<uint64_t>(plugin->handle));
  plugin->handle = handle;
  plugins[static_cast<uint64_t>(handle)] = plugin;
}

// The state is a little-endian record whatever the machine: int32 tag, int64
// last handle. A failed or short write is reported (0), so that a full disk is
// never taken for a saved state.
int DefaultPluginManager::saveState(PStream *stream) {
  if (!stream) return 0;
  unsigned char record[12];
  uint32_t tag = static_cast<uint32_t>(kStateTag);
  uint64_t handle = static_cast<uint64_t>(lastHandle);
  for (int i = 0; i < 4; ++i) record[i] = static_cast<unsigned char>(tag >> (8 * i));
  for (int i = 0; i < 8; ++i) record[4 + i] = static_cast<unsigned char>(handle >> (8 * i));
  int written = 0;
  if (stream->write(record, 4, &written) != 0 || written != 4) return 0;
  if (stream->write(record + 4, 8, &written) != 0 || written != 8) return 0;
  return 1;
}

// A record cut short is refused like a wrong tag: lastHandle keeps its value
// rather than taking a handle made of partial bytes.
int DefaultPluginManager::loadState(PStream *stream) {
  if (!stream) return 0;
  unsigned char record[12];
  int got = 0;
  if (stream->read(record, 4, &got) != 0 || got != 4) return 0;
  uint32_t tag = 0;
  for (int i = 0; i < 4; ++i) tag |= static_cast<uint32_t>(record[i]) << (8 * i);
  if (tag != static_cast<uint32_t>(kStateTag)) return 0;
  if (stream->read(record + 4, 8, &got) != 0 || got != 8) return 0;
  uint64_t handle = 0;
  for (int i = 0; i < 8; ++i) handle |= static_cast<uint64_t>(record[4 + i]) << (8 * i);
  lastHandle = static_cast<int64_t>(handle);
  return 1;
}

DefaultPluginManager *newDefaultPluginManager() {
  // The manager's tables take memory in its constructor too; running out there
  // is answered like running out for the object itself.
  try {
    return new DefaultPluginManager;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void deleteDefaultPluginManager(DefaultPluginManager *mgr) {
  if (mgr) mgr->deleteThis();
}
