/*
 * Loads the JSON descriptions of plugin classes from the module's folder and answers which type an
 * entry of a class has. The shared instance is made once through fromFile, fromText and build,
 * which keeps the parsed document and fills a flat table keyed by class and entry name. Type
 * checks use that table, while prototypes and the info getters read the kept document. Nothing
 * changes after the build, so readers need no lock. A file that cannot be read or parsed gives an
 * object without descriptions, not a null pointer.
 */
#include "kelocef/kelocefapi/plugin_descriptions.h"

#include "kelocef/kelocefapi/fork_locks.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "sdk/module_dir.h"

namespace KeloCef {

namespace {

const char *const kDescriptionsFileName = "KeloPlugins.json";

// Returns a pointer into the given object, valid as long as that object is. A missing member and
// one of another type both give null, so callers need a single test.
const picojson::object *memberObject(const picojson::object &object, const char *name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->second.is<picojson::object>()) return nullptr;
  return &it->second.get<picojson::object>();
}

const std::string *memberString(const picojson::object &object, const char *name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->second.is<std::string>()) return nullptr;
  return &it->second.get<std::string>();
}

// A version is an integer, its fraction cut off; values beyond int stop at its ends.
int versionFromNumber(double number) {
  // The ends are tested before the cast, because casting a double outside the range of int is
  // undefined behaviour. So 3.7 gives 3, and 1e12 gives the largest int.
  if (number >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (number <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(number);
}

// An entry without "defaultValue" stays in the result with a null value, so its name is still
// visible. A null entries pointer gives an empty object.
picojson::value prototypeEntries(const picojson::object *entries) {
  picojson::object out;
  if (entries != nullptr) {
    for (const auto &[name, entry] : *entries) {
      // Entries that are not objects carry no default; they are left out.
      if (!entry.is<picojson::object>()) continue;
      const auto &fields = entry.get<picojson::object>();
      const auto it = fields.find("defaultValue");
      out[name] = it == fields.end() ? picojson::value() : it->second;
    }
  }
  return picojson::value(out);
}

} // namespace

// A type that is not in this list is taken by addEntries as the name of a plugin type, so a new
// plain type must be added here or its values will be treated as references. "list" is absent on
// purpose of use: callers pass the element type instead.
bool isValueType(const std::string &type) {
  static const char *const kValueTypes[] = {
      "",      "color",  "acolor",    "string", "vector",          "integer",           "bool",
      "float", "double", "transform", "matrix", "componentMatrix", "componentTransform"};
  for (const char *name : kValueTypes)
    if (type == name) return true;
  return false;
}

bool pluginDescriptionsText(std::string &out) {
  // Read once (while it reads as empty, again), then kept until the library goes.
  static std::mutex lock;
  // The static's initialiser runs holdAcrossFork once, before the lock is first taken below.
  static const bool held = (holdAcrossFork(lock), true); // a forked child makes plugins too
  (void)held;
  static std::string *kept = new std::string;
  std::lock_guard<std::mutex> guard(lock);
  if (kept->empty() && !readWholeFile(getModuleDir() + "/" + kDescriptionsFileName, *kept)) return false;
  out = *kept;
  return true;
}

// Accepts a whole number between blanks that is no higher than the version of the loaded
// descriptions. version is written only on success and reason only on failure.
bool readPluginVersion(const std::string &text, int32_t &version, std::string &reason) {
  const char *const blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // The length is last minus first plus one: in " 12\n" the digits stand at 1 and 2, so two
  // characters are taken. Text of blanks alone becomes empty and is refused below.
  const std::string digits =
      first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blanks) - first + 1);
  // Only digits pass, so "-1", "+3" and "2.0" are all refused.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    reason = "Invalid JSON version \"" + text + "\" -- expected a whole number of 0 or more\n";
    return false;
  }
  int64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
    // Stopping here keeps value from overflowing on long input. For "99999999999" the loop ends
    // after ten digits with 9999999999, which is above any int32_t and so fails the comparison
    // with newest.
    if (value > std::numeric_limits<int32_t>::max()) break; // newer than any descriptions
  }
  const int newest = PluginDescriptions::version();
  if (value > newest) {
    reason =
        "Invalid JSON version \"" + digits + "\" -- expected to be no higher than " + std::to_string(newest) + "\n";
    return false;
  }
  version = static_cast<int32_t>(value);
  return true;
}

// Made (or waited for) before every fork, from the library's load on: a child of a host
// whose thread was making it would wait for it for ever.
const bool descriptionsMadeBeforeFork = (makeBeforeFork([] { PluginDescriptions::instance(); }), true);

// The first call settles the result for the life of the process: if the file cannot be read then,
// the empty object stays, whereas pluginDescriptionsText tries again on its next call.
const PluginDescriptions &PluginDescriptions::instance() {
  // A function-local static: its initialisation runs once, and a thread that comes
  // while it runs waits for it. Never destroyed: a thread may still read it at exit.
  static const PluginDescriptions *descriptions = fromFile(getModuleDir() + "/" + kDescriptionsFileName).release();
  return *descriptions;
}

int PluginDescriptions::version() { return instance().getVersion(); }

std::unique_ptr<PluginDescriptions> PluginDescriptions::fromFile(const std::string &path) {
  std::string text;
  if (!readWholeFile(path, text)) {
    debugLine("!!!! FAILED TO FIND KeloPlugins.json !!!!");
    debugLine(path);
    return std::make_unique<PluginDescriptions>();
  }
  return fromText(text);
}

// The result is never null. After a parse error build does not run, so lookups find nothing.
std::unique_ptr<PluginDescriptions> PluginDescriptions::fromText(const std::string &text) {
  auto descriptions = std::make_unique<PluginDescriptions>();
  picojson::value root;
  std::string error;
  try {
    // Only the first JSON value counts.
    picojson::parse(root, text.begin(), text.end(), &error);
  } catch (const std::exception &e) {
    // picojson refuses numbers that overflow a double by throwing.
    error = e.what();
  }
  if (!error.empty()) {
    // A file cut or damaged before its first value ends describes none of its classes:
    // the classes read up to the error would pass for all there are.
    debugLine(error);
    debugLine("!!!! KeloPlugins.json is not a whole JSON document: no plugin is described !!!!");
    return descriptions;
  }
  descriptions->build(root);
  return descriptions;
}

void PluginDescriptions::build(const picojson::value &root) {
  // The document is copied before any pointer is taken, because plugins_ and the info lookups
  // point into it; the caller's root is gone once fromText returns.
  document_ = root;
  const picojson::object *rootObject = document_.is<picojson::object>() ? &document_.get<picojson::object>() : nullptr;
  const picojson::object *plugins = rootObject ? memberObject(*rootObject, "plugins") : nullptr;
  // With no root object this iterator is a mere placeholder: plugins is null as well then, and the
  // test below ends before comparing it.
  const auto versionIt = rootObject ? rootObject->find("version") : picojson::object::const_iterator();
  // Without a "plugins" object or a numeric "version" the file is as useless as one
  // that is not an object.
  if (plugins == nullptr || versionIt == rootObject->end() || !versionIt->second.is<double>()) {
    debugLine("!!!! Poorly formed KeloPlugins.json - it isn't an object? !!!!");
    return;
  }
  // Set only after both checks have passed, so a malformed document leaves no classes to find.
  plugins_ = plugins;
  version_ = versionFromNumber(versionIt->second.get<double>());
  for (const auto &[className, info] : *plugins) {
    if (!info.is<picojson::object>()) continue;
    const auto &classObject = info.get<picojson::object>();
    if (const picojson::object *params = memberObject(classObject, "params")) addEntries(className, *params, false);
    // User data comes second and shares the key space of params, so a name present in both ends up
    // described as user data.
    if (const picojson::object *userData = memberObject(classObject, "userData"))
      addEntries(className, *userData, true);
  }
}

// A bad entry is skipped and the rest are still read. A "list" without a string "listType" counts
// as bad, since the type of its items would be unknown.
void PluginDescriptions::addEntries(const std::string &className, const picojson::object &entries, bool userData) {
  for (const auto &[name, entry] : entries) {
    if (!entry.is<picojson::object>()) continue;
    const auto &fields = entry.get<picojson::object>();
    const std::string *type = memberString(fields, "type");
    const std::string *listType = nullptr;
    if (type != nullptr && *type == "list") listType = memberString(fields, "listType");
    if (type == nullptr || (*type == "list" && listType == nullptr)) {
      std::printf("%s::%s failed json parsing\n", className.c_str(), name.c_str());
      std::fflush(stdout);
      continue;
    }
    auto description = std::make_shared<ParamDescription>();
    description->name = name;
    description->type = *type;
    // listType is non-null only for lists, so it serves as the list flag from here on.
    description->isList = listType != nullptr;
    description->listType = listType ? *listType : "none";
    // For a list the items decide: a "list" of "float" holds plain values, while a "list" whose
    // listType is not a value type holds references.
    description->refersToPlugins = !isValueType(listType ? *listType : *type);
    const std::string *handler = memberString(fields, "handler");
    description->handler = handler ? *handler : "default";
    description->isUserData = userData;
    entries_[className + "::" + name] = std::move(description);
  }
}

// The key is built just as addEntries builds it, so entry "b" of class "A" is found under "A::b".
// The table owns the description that the pointer refers to.
const ParamDescription *PluginDescriptions::find(const std::string &className, const std::string &entry) const {
  const auto it = entries_.find(className + "::" + entry);
  return it == entries_.end() ? nullptr : it->second.get();
}

// Null stands for an unknown class as well as for a document that was not accepted. paramsInfo and
// userDataInfo start here and pass that null on.
const picojson::object *PluginDescriptions::pluginInfo(const std::string &className) const {
  return plugins_ ? memberObject(*plugins_, className.c_str()) : nullptr;
}

const picojson::object *PluginDescriptions::paramsInfo(const std::string &className) const {
  const picojson::object *info = pluginInfo(className);
  return info ? memberObject(*info, "params") : nullptr;
}

const picojson::object *PluginDescriptions::userDataInfo(const std::string &className) const {
  const picojson::object *info = pluginInfo(className);
  return info ? memberObject(*info, "userData") : nullptr;
}

// Hands out a copy that the caller may change without touching the shared document. out keeps its
// content when the class is unknown.
bool PluginDescriptions::getPluginInfo(const std::string &className, picojson::object &out) const {
  const picojson::object *info = pluginInfo(className);
  if (info) out = *info;
  return info != nullptr;
}

bool PluginDescriptions::getParamsInfo(const std::string &className, picojson::object &out) const {
  const picojson::object *info = paramsInfo(className);
  if (info) out = *info;
  return info != nullptr;
}

bool PluginDescriptions::getUserDataInfo(const std::string &className, picojson::object &out) const {
  const picojson::object *info = userDataInfo(className);
  if (info) out = *info;
  return info != nullptr;
}

// Builds the object from the defaults of each entry. A class "A" of type "T" with one param "x" of
// default 1 gives {"class":"A","params":{"x":1},"type":"T","userData":{}}. A class without a type
// gets null there, and out is written only on success.
bool PluginDescriptions::prototype(const std::string &className, std::string &out) const {
  picojson::object info;
  if (!getPluginInfo(className, info)) return false;
  picojson::object proto;
  proto["class"] = picojson::value(className);
  const auto typeIt = info.find("type");
  proto["type"] = typeIt == info.end() ? picojson::value() : typeIt->second;
  proto["params"] = prototypeEntries(memberObject(info, "params"));
  proto["userData"] = prototypeEntries(memberObject(info, "userData"));
  out = picojson::value(proto).serialize();
  return true;
}

// The first use may load the file. The pointer can be kept, since the instance is never destroyed.
const ParamDescription *findParamDescription(const std::string &className, const std::string &entry) {
  return PluginDescriptions::instance().find(className, entry);
}

} // namespace KeloCef
