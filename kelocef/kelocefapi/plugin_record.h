#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One plugin of a scene: an instance of a renderer plugin class whose parameters and
// user data are stored as texts. Typed access converts on every call and goes through
// the plugin descriptions, which say what kind each entry holds.

namespace KeloCef {

class PluginContainer;
struct ParamDescription;

using ValueMap = std::map<std::string, std::string>;

class PluginRecord {
public:
  PluginRecord(std::string className, std::string name, std::string type, bool noExport, PluginContainer *owner)
      : className(std::move(className)), name(std::move(name)), type(std::move(type)), noExport(noExport),
        owner(owner) {}
  PluginRecord(const PluginRecord &) = delete;
  PluginRecord &operator=(const PluginRecord &) = delete;

  std::string className;
  std::string name; // unique in its container, begins with "/"
  std::string type; // category of the class, such as "settings" or "texture"
  bool noExport = false;
  ValueMap params;
  ValueMap userData;
  PluginContainer *owner = nullptr;
  std::atomic<int32_t> refCount{0};

  ValueMap &values(bool fromUserData) { return fromUserData ? userData : params; }
  const ValueMap &values(bool fromUserData) const { return fromUserData ? userData : params; }
  const ParamDescription *description(const std::string &entry) const;

  // Typed reads: false (out untouched) when the entry is not described as a fitting
  // kind, is absent, or its text does not read.
  bool getBool(const std::string &entry, bool &out, bool fromUserData = false) const;
  bool getInt(const std::string &entry, int32_t &out, bool fromUserData = false) const;
  bool getFloat(const std::string &entry, float &out, bool fromUserData = false) const;
  bool getColor(const std::string &entry, float out[3], bool fromUserData = false) const;
  bool getVector(const std::string &entry, float out[3], bool fromUserData = false) const;
  bool getMatrix(const std::string &entry, float out[9], bool fromUserData = false) const;
  bool getTransform(const std::string &entry, float out[12], bool fromUserData = false) const;
  bool getString(const std::string &entry, std::string &out, bool fromUserData = false) const;
  bool getList(const std::string &entry, std::vector<std::string> &out, bool fromUserData = false) const;
  // The stored text, described or not.
  bool getValueText(const std::string &entry, std::string &out, bool fromUserData = false) const;

  // "linear_workflow" read as a bool from the user data, else from the parameters.
  bool getLinearWorkflow() const;

  // Typed writes in the written form of each kind. False when the entry is not
  // described as a kind that takes the value. In the user data the entry is created
  // when absent and the frame textures of the plugin are rebuilt (their result is
  // returned); among the parameters only an existing entry is replaced. They take no
  // lock: a caller that shares the scene holds its lock.
  bool setBool(const std::string &entry, bool value, bool fromUserData = false);
  bool setInt(const std::string &entry, int32_t value, bool fromUserData = false);
  bool setFloat(const std::string &entry, float value, bool fromUserData = false);
  bool setColor(const std::string &entry, const float rgb[3], bool fromUserData = false);
  bool setVector(const std::string &entry, const float xyz[3], bool fromUserData = false);
  bool setMatrix(const std::string &entry, const float m[9], bool fromUserData = false);
  bool setTransform(const std::string &entry, const float t[12], bool fromUserData = false);
  bool setString(const std::string &entry, const std::string &value, bool fromUserData = false);
  bool setList(const std::string &entry, const std::vector<std::string> &items, bool fromUserData = false);

private:
  bool storeTyped(const std::string &entry, std::string text, bool fromUserData);
};

// A counted reference to a plugin record; the record goes when the last one does.
class PluginRef {
public:
  PluginRef() = default;
  explicit PluginRef(PluginRecord *record) : record_(record) { acquire(); }
  PluginRef(const PluginRef &other) : record_(other.record_) { acquire(); }
  PluginRef(PluginRef &&other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  PluginRef &operator=(PluginRef other) noexcept {
    std::swap(record_, other.record_);
    return *this;
  }
  ~PluginRef() { release(); }

  PluginRecord *get() const { return record_; }
  PluginRecord *operator->() const { return record_; }
  PluginRecord &operator*() const { return *record_; }
  explicit operator bool() const { return record_ != nullptr; }

private:
  void acquire() {
    if (record_) record_->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (record_ && record_->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record_;
    record_ = nullptr;
  }

  PluginRecord *record_ = nullptr;
};

// A record of its own with the plugin's class, name, type, flag and entries, owned by no
// container yet: what a reader on another thread keeps once the plugin's lock is left.
PluginRef copyRecord(const PluginRecord &record);

} // namespace KeloCef
