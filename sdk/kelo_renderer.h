#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/plugin.h"
#include "sdk/renderer_options.h"
#include "sdk/sdk_abi.h"
#include "sdk/value.h"
#include "sdk/value_types.h"

namespace Kelo {

// One renderer instance of the library: its handle, the slots through which the
// library's notifications reach us, the error code of its creation and the
// auto-commit flag that every scene-changing call passes on. Always held by
// pointer; the plug-in and the bridge share this one layout.
class KeloRenderer {
public:
  // Notification functions. Registered with an object, a function receives the
  // object first and the renderer second; without one, the renderer first. What
  // a function returns goes back to the library through its forwarder.
  using NotifyFn = int32_t (*)(KeloRenderer *renderer, void *userData);
  using NotifyObjFn = int32_t (*)(void *object, KeloRenderer *renderer, void *userData);
  using ImageUpdatedFn = int32_t (*)(KeloRenderer *renderer, KeloImageHandle image, void *userData);
  using ImageUpdatedObjFn = int32_t (*)(void *object, KeloRenderer *renderer, KeloImageHandle image, void *userData);
  using DumpMessageFn = int32_t (*)(KeloRenderer *renderer, const char *message, int32_t level, void *userData);
  using DumpMessageObjFn = int32_t (*)(void *object, KeloRenderer *renderer, const char *message, int32_t level,
                                       void *userData);
  using ProgressFn = int32_t (*)(KeloRenderer *renderer, const char *message, int32_t progress, int32_t total,
                                 void *userData);
  using ProgressObjFn = int32_t (*)(void *object, KeloRenderer *renderer, const char *message, int32_t progress,
                                    int32_t total, void *userData);
  using RenderLastFn = int32_t (*)(KeloRenderer *renderer, bool isLast, void *userData);
  using RenderLastObjFn = int32_t (*)(void *object, KeloRenderer *renderer, bool isLast, void *userData);

  // The slots, by notification kind; 5, 8, 9, 10 and 12 are kept for the
  // bucket-init, bucket-ready, bucket-failed, render-view-changed and
  // frame-buffer-closed notifications, which the system never registers.
  enum Slot {
    SlotRenderStart = 0,
    SlotImageReady = 1,
    SlotRendererClose = 2,
    SlotSequenceStart = 3,
    SlotSequenceDone = 4,
    SlotBucketInit = 5,
    SlotImageUpdated = 6,
    SlotDumpMessage = 7,
    SlotBucketReady = 8,
    SlotBucketFailed = 9,
    SlotRenderViewChanged = 10,
    SlotProgress = 11,
    SlotKFBClosed = 12,
    SlotRenderLast = 13,
    SlotCount = 14
  };

  struct CallbackSlot {
    void *object = nullptr;
    void *function = nullptr; // null: empty
    void *userData = nullptr;
  };

  // Points the options' texts at their strings and creates the instance.
  // Throws InstantiationErr when the library makes none, KeloException when
  // the library is not bound.
  explicit KeloRenderer(RendererOptions &options);
  // Unsets the notifications and releases the instance.
  ~KeloRenderer();
  KeloRenderer(const KeloRenderer &) = delete;
  KeloRenderer &operator=(const KeloRenderer &) = delete;

  KeloRendererHandle getHandle() const { return handle; }
  int64_t getLastErrorCode() const { return lastErrorCode; }
  bool getAutoCommit() const { return (flags & 1u) != 0; }
  void setAutoCommit(bool on) { flags = on ? (flags | 1u) : (flags & ~1u); }
  // The flag as the library's calls take it.
  int32_t autoCommitArg() const { return getAutoCommit() ? 1 : 0; }

  // The library's current options; the copy's text pointers are not yet
  // pointed.
  RendererOptions getOptions() const;

  // Region reads: the values are copied out also on failure; true when the
  // library reported success.
  bool getRenderRegion(int &x, int &y, int &width, int &height) const;
  bool getCropRegion(int &sourceWidth, int &sourceHeight, float &x, float &y, float &width, float &height) const;

  // The library's host lists, whole; empty when it has none.
  std::string getAllHosts() const;
  std::string getActiveHosts() const;

  // Property reads by plugin id; ok is false when the library hands out
  // nothing (or, for the typed reads, something of another type).
  std::string getPropertyValueAsString(int64_t pluginId, const char *name, bool &ok) const;
  std::string getStringProperty(int64_t pluginId, const char *name, bool &ok) const;
  std::vector<Value> getValueList(int64_t pluginId, const char *name, bool &ok) const;
  Value getValue(int64_t pluginId, const char *name, bool &ok) const;

  // Makes a plugin of a class (the library names it when name is null); the
  // invalid plugin {null, -1} when the library refuses.
  Plugin newPlugin(const char *className, const char *name = nullptr);
  // The plugin with that id, or the invalid plugin when the library has none.
  Plugin getPlugin(int64_t id);
  bool deletePlugin(const Plugin &plugin);

  // Writes a proxy file of the meshes. transforms may be null; an empty vector
  // counts as null; one whose count differs from the meshes' gives false
  // without asking the library.
  bool createProxyFile(const std::vector<Plugin> &meshes, const std::vector<Transform> *transforms,
                       const KeloSDKProxyCreateParams *parameters) const;

  // The render-element plugins of a type, in the library's order.
  std::vector<Plugin> getRenderElementPlugins(int32_t type);

  // Notification registration. A null function empties the slot and removes
  // the notification from the library. Fill a slot only while the library
  // cannot call it (no render running).
  void setRenderStartCallback(NotifyFn fn, void *userData = nullptr);
  void setRenderStartCallback(void *object, NotifyObjFn fn, void *userData = nullptr);
  void setImageReadyCallback(NotifyFn fn, void *userData = nullptr);
  void setImageReadyCallback(void *object, NotifyObjFn fn, void *userData = nullptr);
  void setRendererCloseCallback(NotifyFn fn, void *userData = nullptr);
  void setRendererCloseCallback(void *object, NotifyObjFn fn, void *userData = nullptr);
  void setSequenceStartCallback(NotifyFn fn, void *userData = nullptr);
  void setSequenceStartCallback(void *object, NotifyObjFn fn, void *userData = nullptr);
  void setSequenceDoneCallback(NotifyFn fn, void *userData = nullptr);
  void setSequenceDoneCallback(void *object, NotifyObjFn fn, void *userData = nullptr);
  void setImageUpdatedCallback(ImageUpdatedFn fn, void *userData = nullptr);
  void setImageUpdatedCallback(void *object, ImageUpdatedObjFn fn, void *userData = nullptr);
  void setDumpMessageCallback(DumpMessageFn fn, void *userData = nullptr);
  void setDumpMessageCallback(void *object, DumpMessageObjFn fn, void *userData = nullptr);
  void setProgressCallback(ProgressFn fn, void *userData = nullptr);
  void setProgressCallback(void *object, ProgressObjFn fn, void *userData = nullptr);
  void setRenderLastCallback(RenderLastFn fn, void *userData = nullptr);
  void setRenderLastCallback(void *object, RenderLastObjFn fn, void *userData = nullptr);

  const CallbackSlot &slot(Slot which) const { return slots[which]; }

private:
  void createInstance(const RendererOptions &options);
  bool fillSlot(Slot which, void *object, void *function, void *userData);
  // The library's array for a property, with its size in words; null when none.
  const int32_t *fetchArray(int64_t pluginId, const char *name, int32_t &words) const;

  // The forwarders the library calls; the user data is the renderer.
  // Each returns what the slot's function returns, 0 for an empty slot.
  static int32_t forwardRenderStart(void *renderer);
  static int32_t forwardImageReady(void *renderer);
  static int32_t forwardRendererClose(void *renderer);
  static int32_t forwardSequenceStart(void *renderer);
  static int32_t forwardSequenceDone(void *renderer);
  static int32_t forwardImageUpdated(KeloRendererHandle, int64_t, KeloImageHandle image, void *renderer);
  static int32_t forwardDumpMessage(const char *message, int32_t level, void *renderer);
  static int32_t forwardProgress(const char *message, int32_t progress, int32_t total, void *renderer);
  static int32_t forwardRenderLast(int32_t isLast, void *renderer);
  static int32_t forwardNotify(void *renderer, Slot which);

  CallbackSlot slots[SlotCount];
  KeloRendererHandle handle = nullptr;
  int64_t lastErrorCode = 0;
  uint8_t flags = 0; // bit 0: autoCommit
};

} // namespace Kelo
