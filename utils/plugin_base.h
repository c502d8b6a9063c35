#pragma once

#include <cstdint>

// Objects that hand out optional capabilities as interfaces asked for by a
// numeric id. In the tools an interface is normally a base class of the
// object that owns it, so a lookup allocates nothing and the interface lives
// exactly as long as its owner; the registered list below is for the rest.

class PluginBase;
class PluginDesc;

class PluginInterface {
public:
  virtual ~PluginInterface() {}
  // Every interface kind returns its own constant id.
  virtual int64_t getInterfaceID() = 0;
  // The object that owns this interface.
  virtual PluginBase *getPlugin() = 0;
  virtual const char *getInterfaceName() { return nullptr; }
  // Gives the interface back to its owner (a no-op unless the owner cares).
  virtual void release();
};

class PluginBase {
public:
  struct InterfaceNode {
    PluginInterface *iface;
    int releaseOnDestroy;
    InterfaceNode *next; // the node registered before this one
  };

  PluginBase() : interfaces(nullptr) {}
  virtual ~PluginBase();
  PluginBase(const PluginBase &) = delete;
  PluginBase &operator=(const PluginBase &) = delete;

  // The newest registered interface whose id equals id, or null.
  virtual PluginInterface *getInterface(int64_t id);
  virtual void releaseInterface(PluginInterface *iface);
  // 1 when registered, 0 when no node could be allocated.
  virtual int addInterface(PluginInterface *iface, int releaseOnDestroy);
  // Takes out the newest registration of exactly this pointer without
  // releasing it; 0 when it is not registered.
  virtual int removeInterface(PluginInterface *iface);

protected:
  InterfaceNode *interfaces; // newest first
};

// A PluginBase made by a plug-in descriptor for the plug-in manager.
class Plugin : public PluginBase {
public:
  Plugin() : handle(0), name(nullptr) {}
  ~Plugin() override;

  virtual PluginDesc *getPluginDesc() { return nullptr; }
  // text must not be null.
  virtual void setName(const char *text);

  const char *getName() const { return name; }
  int64_t getPluginID();
  const char *getDescName();
  // Asks the descriptor that made this plug-in to destroy it.
  void deleteThis();

  // The key under which the plug-in manager keeps this plug-in; only the
  // manager sets it.
  int64_t handle;

protected:
  char *name;
};
