#pragma once

#include <map>
#include <memory>
#include <string>

#include <picojson.h>

// The plugin descriptions: which plugin classes exist, their type, and the type,
// handler and default value of each parameter and user-data entry. They come from
// "KeloPlugins.json" in the library's own folder, read once per process on first use
// and only read afterwards (so lookups take no lock).

namespace KeloCef {

// One described parameter or user-data entry; never changed after it is built.
struct ParamDescription {
  std::string name;
  std::string type;     // the value kind, "list", or another name: a plugin reference
  std::string listType; // element kind of a list, else "none"
  std::string handler;  // editor kind, "default" when the file names none
  bool isList = false;
  bool refersToPlugins = false; // the element kind is not a value kind
  bool isUserData = false;      // read from "userData" rather than "params"
};

// The text of the descriptions file in the library's folder as it stands, read on
// the first call that finds it and kept afterwards; false (out untouched) while the
// file cannot be read.
bool pluginDescriptionsText(std::string &out);

// True for the plain value kinds ("color", "acolor", "string", "vector", "integer",
// "bool", "float", "double", "transform", "matrix", "componentMatrix",
// "componentTransform") and the empty name; every other name refers to plugins.
bool isValueType(const std::string &type);

class PluginDescriptions {
public:
  PluginDescriptions() = default;
  // The lookups point into the parsed document: not copied.
  PluginDescriptions(const PluginDescriptions &) = delete;
  PluginDescriptions &operator=(const PluginDescriptions &) = delete;

  // The process's descriptions, loaded from the library's folder on the first call
  // (a second thread making its first call at the same time waits for it).
  static const PluginDescriptions &instance();
  // The version of the process's descriptions; -1 when the file was missing or
  // not well formed.
  static int version();

  // Descriptions built from the text of a descriptions file, with the messages the
  // loader writes (malformed file to the debugger output, each bad entry as a line
  // on the standard output).
  static std::unique_ptr<PluginDescriptions> fromText(const std::string &text);
  // The same from a file; a file that does not open gives empty descriptions.
  static std::unique_ptr<PluginDescriptions> fromFile(const std::string &path);

  int getVersion() const { return version_; }
  const ParamDescription *find(const std::string &className, const std::string &entry) const;

  // The class's object, its "params" and its "userData" objects; null when the class
  // (or that member) is not described as an object.
  const picojson::object *pluginInfo(const std::string &className) const;
  const picojson::object *paramsInfo(const std::string &className) const;
  const picojson::object *userDataInfo(const std::string &className) const;

  // Copies of the same objects.
  bool getPluginInfo(const std::string &className, picojson::object &out) const;
  bool getParamsInfo(const std::string &className, picojson::object &out) const;
  bool getUserDataInfo(const std::string &className, picojson::object &out) const;

  // The class's prototype as compact JSON: "class", "params" (each entry's
  // "defaultValue" as the file gives it, null when absent), "type" and "userData".
  bool prototype(const std::string &className, std::string &out) const;

private:
  void build(const picojson::value &root);
  void addEntries(const std::string &className, const picojson::object &entries, bool userData);

  picojson::value document_;
  const picojson::object *plugins_ = nullptr;
  int version_ = -1;
  std::map<std::string, std::shared_ptr<const ParamDescription>> entries_;
};

// The version of a plugin as a document gives it (an XML attribute, a JSON member's
// text): a plain decimal number of 0 or more, blanks around it allowed. False, with the
// reason, for any other text and for a version above the process's descriptions (a
// plugin newer than this library knows), however large.
bool readPluginVersion(const std::string &text, int32_t &version, std::string &reason);

// The description stored under className + "::" + entry in the process's descriptions.
const ParamDescription *findParamDescription(const std::string &className, const std::string &entry);

} // namespace KeloCef
