#pragma once

#include <cstdint>
#include <map>

#include "utils/hash_map.h"
#include "utils/plugin_base.h"
#include "utils/table.h"

// The registry of the plug-in system: the plug-in libraries loaded into the
// process, the descriptors that they and the program offer, an index of the
// descriptors by name, and the live plug-ins under 64-bit handles.

class PStream;
namespace KUtils {
class ProgressCallback;
}

class PluginLibDesc;
class DefaultPluginManager;

// One kind of plug-in, offered by a plug-in library or by the program.
class PluginDesc : public PluginBase {
public:
  virtual int64_t getPluginID() = 0;
  // A new plug-in; null when it cannot make one.
  virtual Plugin *newPlugin(void *host) = 0;
  // Destroys a plug-in that this descriptor made.
  virtual void deletePlugin(Plugin *plugin) = 0;
  // Never null, and valid while the descriptor is registered: the name index
  // keeps this very pointer.
  virtual const char *getName() = 0;
  // Called once when the manager accepts the descriptor, and when it leaves.
  virtual void attach(void *) {}
  virtual void detach(void *) {}
};

// Callbacks of the enumerations: visit returns 0 to stop the walk.
class EnumPluginDescCallback {
public:
  virtual int visit(PluginDesc *desc) = 0;
};

class EnumLibDescCallback {
public:
  virtual int visit(PluginLibDesc *lib) = 0;
};

class EnumPluginCallback {
public:
  virtual int visit(Plugin *plugin) = 0;
};

// Describes one library of descriptors.
class PluginLibDesc : public PluginBase {
public:
  virtual const char *getName() = 0;
  virtual const char *getDescription() = 0;
  // Visits the descriptors in the library's order and stops at the first
  // visit that returns 0. With a null callback: the number of descriptors;
  // otherwise the number visited before the one that stopped, or all.
  virtual int enumPluginDescs(EnumPluginDescCallback *cb) = 0;
};

// The descriptors that the program registers itself.
class SystemLibDesc : public PluginLibDesc {
public:
  explicit SystemLibDesc(DefaultPluginManager *manager) : descs(100), owner(manager) {}
  const char *getName() override { return "SystemLib"; }
  const char *getDescription() override { return "System plugins"; }
  int enumPluginDescs(EnumPluginDescCallback *cb) override;

  KUtils::Table<PluginDesc *> descs;
  DefaultPluginManager *owner;
};

struct PluginLibRecord {
  static constexpr int kNameSize = 512;
  char name[kNameSize]; // the library's full path; empty for the system record
  PluginLibDesc *libDesc;
  void *module; // null for the system record
};

class PluginManager : public PluginBase {
public:
  // Loads every file that matches the mask; the description of the last
  // library loaded, or null.
  virtual PluginLibDesc *loadLibraries(const char *fileMask, void *host, KUtils::ProgressCallback *log) = 0;
  virtual bool unloadLibrary(PluginLibDesc *lib, void *host) = 0;
  virtual bool unloadAllLibraries(void *host) = 0;
  virtual int registerPluginDesc(PluginDesc *desc, void *host) = 0;
  virtual int unregisterPluginDesc(PluginDesc *desc, void *host) = 0;
  virtual int unregisterAllPluginDescs(void *host) = 0;
  virtual int enumLibraries(EnumLibDescCallback *cb) = 0;
  virtual int enumPluginDescs(EnumPluginDescCallback *cb) = 0;
  virtual PluginDesc *findPluginDesc(const char *name) = 0;
  virtual PluginDesc *findPluginDescByID(int64_t id) = 0;
  virtual Plugin *newPluginByName(const char *name, void *host, int64_t handle);
  // handle 0 asks for a new handle; a handle in use gives null.
  virtual Plugin *newPlugin(int64_t id, void *host, int64_t handle) = 0;
  virtual void deletePlugin(Plugin *plugin) = 0;
  virtual void deleteAllPlugins() = 0;
  virtual int enumPlugins(EnumPluginCallback *cb) = 0;
  virtual Plugin *findPlugin(int64_t handle) = 0;
  virtual int saveState(PStream *stream) = 0;
  virtual int loadState(PStream *stream) = 0;
  virtual void setPluginHandle(Plugin *plugin, int64_t handle) = 0;
  virtual bool getPluginFileName(Plugin *plugin, char *buf, int size) = 0;
  virtual void setLastHandle(int64_t handle) = 0;
  virtual void *getLibraryProc(const char *libFileName, const char *procName) = 0;
};

class DefaultPluginManager : public PluginManager {
public:
  // Tag of the saved state record: int32 256, then the int64 last handle.
  static constexpr int32_t kStateTag = 256;

  DefaultPluginManager();
  ~DefaultPluginManager() override;

  PluginLibDesc *loadLibraries(const char *fileMask, void *host, KUtils::ProgressCallback *log) override;
  bool unloadLibrary(PluginLibDesc *lib, void *host) override;
  bool unloadAllLibraries(void *host) override;
  int registerPluginDesc(PluginDesc *desc, void *host) override;
  int unregisterPluginDesc(PluginDesc *desc, void *host) override;
  int unregisterAllPluginDescs(void *host) override;
  int enumLibraries(EnumLibDescCallback *cb) override;
  int enumPluginDescs(EnumPluginDescCallback *cb) override;
  PluginDesc *findPluginDesc(const char *name) override;
  PluginDesc *findPluginDescByID(int64_t id) override;
  Plugin *newPlugin(int64_t id, void *host, int64_t handle) override;
  void deletePlugin(Plugin *plugin) override;
  void deleteAllPlugins() override;
  int enumPlugins(EnumPluginCallback *cb) override;
  Plugin *findPlugin(int64_t handle) override;
  int saveState(PStream *stream) override;
  int loadState(PStream *stream) override;
  void setPluginHandle(Plugin *plugin, int64_t handle) override;
  bool getPluginFileName(Plugin *plugin, char *buf, int size) override;
  void setLastHandle(int64_t handle) override { lastHandle = handle; }
  void *getLibraryProc(const char *libFileName, const char *procName) override;
  virtual void deleteThis();

  // Loads one plug-in library; its description, or null.
  PluginLibDesc *loadLibrary(const char *path, void *host, KUtils::ProgressCallback *log);

  int64_t getLastHandle() const { return lastHandle; }
  int libraryCount() const { return libraries.count(); }
  const PluginLibRecord &libraryRecord(int i) const { return libraries[i]; }

private:
  friend class AttachDescCb;
  friend class DetachDescCb;

  void detachAndFree(int recordIndex, void *host, bool *freed);
  void removeName(PluginDesc *desc);
  // Takes a registered description out of the list and the names and detaches it from
  // host; one not registered is left alone.
  void dropSystemDesc(PluginDesc *desc, void *host);

  SystemLibDesc systemLib;
  KUtils::Table<PluginLibRecord> libraries;
  std::map<uint64_t, Plugin *> plugins;
  int64_t lastHandle = 0;
  KUtils::HashMap<const char *, PluginDesc *, KUtils::BorrowedTextKey> descNames;
};

DefaultPluginManager *newDefaultPluginManager();
void deleteDefaultPluginManager(DefaultPluginManager *mgr);
