#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/plugin_record.h"

// The locked, reference-counted container of named plugins. Its virtual operations are
// the whole editing vocabulary of a scene: every exported scene function and every
// scene request of the interface application ends in one of them.
//
// Each operation holds the container's recursive lock for its whole work and may call
// other operations while holding it. An operation that notifies leaves the lock before
// it raises its event, so a handler may call back into the container and sees the
// change completed.

namespace KeloCef {

using PluginList = std::vector<PluginRecord *>;
using PluginSet = std::set<PluginRecord *>;
using PluginRefMap = std::map<std::string, PluginRef>;

class PluginContainer {
public:
  PluginContainer();
  PluginContainer(const PluginContainer &) = delete;
  PluginContainer &operator=(const PluginContainer &) = delete;

  // The operations below keep this order; a scene overrides some and adds one.
  virtual ~PluginContainer();
  virtual void lock();
  virtual void unlock();
  virtual bool getParam(const std::string &plugin, const std::string &param, std::string &value);
  // Stores the text when the descriptions accept it (see setValueChecked).
  virtual bool setParam(const std::string &plugin, const std::string &param, const std::string &value);
  // Adds an empty record under the normalised name; null when the name is not
  // allowed or taken. No event.
  virtual PluginRecord *newPlugin(const std::string &className, const std::string &name, const std::string &type,
                                  bool noExport);
  virtual PluginRecord *getPlugin(const std::string &name);
  virtual bool getPluginJSON(const std::string &name, std::string &json);
  virtual bool setUserData(const std::string &plugin, const std::string &key, const std::string &value);
  virtual bool getUserData(const std::string &plugin, const std::string &key, std::string &value);
  virtual bool getNoExport(const std::string &plugin, bool &noExport);
  virtual bool setNoExport(const std::string &plugin, bool noExport);
  // Every plugin whose name begins with name + "/", in name order.
  virtual PluginList getChildren(const std::string &name);
  virtual bool deletePlugin(const std::string &name, bool notify, bool clearReferences, bool withChildren);
  // Clears every reference that names one of the removed plugins, or a name below one,
  // unless a plugin holds that name now.
  void clearReferencesInto(const std::vector<std::string> &removed);
  virtual bool purgeUnused(const std::set<std::string> &names, bool notify);
  virtual bool purgeUnusedPlugins(const PluginSet &candidates, bool notify);
  virtual bool deletePluginsOfType(const std::string &type, bool notify);
  virtual void clear();
  virtual bool hasPlugin(const std::string &name);
  virtual void getPluginsJSON(std::string &json);
  virtual void getPluginsJSONByType(const std::string &type, std::string &json);
  virtual void findPluginsByType(const std::string &type, PluginList &out);
  virtual void getPluginsJSONByClass(const std::string &className, std::string &json);
  virtual void findPluginsByClass(const std::string &className, PluginList &out);
  // Adds the plugin and, once each, every plugin its references reach.
  virtual void collectReferences(PluginRecord *plugin, PluginSet &visited);
  virtual void getReferenceClosureMap(const std::string &name, PluginRefMap &out);
  // The reference closure (the plugin included) appended to out, then out sorted
  // by name.
  virtual void getReferenceClosure(const std::string &name, PluginList &out);
  virtual void collectReferencesByName(const std::string &name, PluginSet &visited);
  virtual std::string createPluginName(const std::string &className, const std::string &name, bool noExport,
                                       bool notify, bool withoutChildren);
  // A plugin with the class's defaults (and companions unless withoutChildren),
  // its frame textures built; "pluginUpdated" with its final name when notify.
  virtual bool createPlugin(const std::string &className, const std::string &name, std::string &nameOut, bool noExport,
                            bool notify, bool withoutChildren);
  virtual bool loadJSON(const std::string &json, std::string &nameOrError, bool noExport, bool notify);
  virtual bool updateJSON(const std::string &json, std::string &nameOrError, bool createIfMissing, bool noExport,
                          bool notify);
  virtual bool loadXmlFromFile(const std::string &path, std::string &firstName, bool notify);
  virtual bool loadXml(const std::string &xml, bool notify);
  virtual bool loadXml(const std::string &xml, std::string &firstName, bool notify);
  virtual bool updateXmlFromFile(const std::string &path, std::string &firstName, bool notify);
  virtual bool updateXml(const std::string &xml, std::string &firstName, bool notify);
  // True, with path = fileName, when the file opens for reading.
  virtual bool findFile(const std::string &fileName, std::string &path, int depth);
  virtual bool saveKLmat(const std::string &pluginName, const std::string &path, const std::string &extra,
                         const std::string &mapsPrefix);
  virtual bool saveKLopt(const std::string &path);
  virtual bool loadKLopt(const std::string &path, bool notify);

  // loadKLopt with the reason of a failure: the whole document is read before the
  // option plugins are replaced, and a failed load changes nothing. A document without
  // any render option (a material file) fails.
  bool loadKLopt(const std::string &path, bool notify, std::string &reason);

  // The JSON prototype of a described class.
  static bool getPluginPrototype(const std::string &className, std::string &json);

  // JSON of the plugin and every plugin of its reference closure, by name.
  void getPluginFullJSON(const std::string &name, std::map<std::string, std::string> &out);
  // The same as one JSON array in descending name order; false when nothing is found.
  bool getPluginFullJSONString(const std::string &name, std::string &json);

  // Copies one plugin of the subtree oldRoot to its place below newRoot, with the
  // references inside the subtree pointing into the copy; plugins outside the
  // subtree are not copied (true). nameOut gets the new plugin's name.
  bool copyPluginRenamed(PluginRecord &source, const std::string &oldRoot, const std::string &newRoot,
                         std::string &nameOut);

  // Stores the record under its name, replacing (and releasing) what was there, and
  // makes this container its owner: how a merge moves plugins between containers.
  void adopt(const PluginRef &record);

  // The container's recursive lock, for code that holds it over several operations.
  std::recursive_mutex &lockObject() { return lock_; }

  // The plugin map, for readers that hold the lock.
  const PluginRefMap &plugins() const { return plugins_; }

  std::atomic<int32_t> refCount{0};

protected:
  // loadJSON and updateJSON: one read under the helper scene's guard and our lock.
  bool readJSON(const std::string &json, std::string &nameOrError, bool createIfMissing, bool noExport, bool notify,
                bool update);
  // The validation rule of setParam and setUserData; undescribedResult is what an
  // entry without a description gives.
  bool setValueChecked(const std::string &plugin, const std::string &entry, const std::string &value, bool fromUserData,
                       bool undescribedResult);
  void appendPluginsJSON(std::string &json, const PluginList &plugins);
  // Removes the map entry of a name; true when there was one.
  bool removeEntry(const std::string &name);
  // purgeUnusedPlugins under the lock its caller holds; the names it deleted, by type.
  using PurgedNames = std::map<std::string, std::vector<std::string>>;
  bool purgeLocked(const PluginSet &candidates, PurgedNames &namesByType);
  // Deletes every plugin of the type under the lock its caller holds, appending the names
  // that went to deleted; false (nothing appended) when there is none of the type.
  bool deleteOfTypeLocked(const std::string &type, std::vector<std::string> &deleted);
  PluginRefMap plugins_;
  std::recursive_mutex lock_;
};

// Rewrites every reference in the entries of the map (the plugin's params or user data)
// whose description refers to plugins: list values item by item (written back without
// the items that became empty), single values whole.
void renameReferences(PluginRecord &plugin, ValueMap &values, const std::string &oldName, const std::string &newName);
// The same for many renames at once (old name -> new name), with the result of the
// single renames applied one after the other in the map's order, in time that follows
// the references, not the renames.
void renameReferences(PluginRecord &plugin, ValueMap &values, const std::map<std::string, std::string> &renames);
// A plugin name (or a reference) as the renames of the map, applied one after the other
// in its order, leave it; false when none changes it.
bool renameInOrder(std::string &name, const std::map<std::string, std::string> &renames);

} // namespace KeloCef
