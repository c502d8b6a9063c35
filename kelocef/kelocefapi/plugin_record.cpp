/*
 * Gives typed access to plugin entries that are stored as plain text. A typed read or write first
 * looks up the entry's description by the record's class and checks that its kind fits; only then
 * does it touch the parameter or user data map. Reads convert the stored text on each call and
 * fill the caller's output only after the whole conversion succeeded. Writes format the value
 * first and then meet in storeTyped, where parameters and user data follow different rules. No
 * lock is taken here, so callers must keep other threads off the record meanwhile.
 */
#include "kelocef/kelocefapi/plugin_record.h"

#include <initializer_list>

#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/tex_frame_handlers.h"
#include "kelocef/kelocefapi/value_text.h"

namespace KeloCef {

namespace {

// A null description matches no kind, so an entry that its class does not describe is refused by
// the typed calls even when its text is stored.
bool typeIn(const ParamDescription *d, std::initializer_list<const char *> kinds) {
  if (d == nullptr) return false;
  for (const char *kind : kinds)
    if (d->type == kind) return true;
  return false;
}

// Besides "string", any type that isValueType rejects counts as text, so such entries are read and
// written through getString and setString.
bool holdsStrings(const ParamDescription *d) { return d != nullptr && (d->type == "string" || !isValueType(d->type)); }

bool holdsStringList(const ParamDescription *d) {
  return d != nullptr && d->isList && (d->listType == "string" || !isValueType(d->listType));
}

// The stored text of an entry whose description is of one of the kinds.
const std::string *typedText(const PluginRecord &record, const std::string &entry, bool fromUserData, bool fits) {
  // The result points into the record's own map: it is null for a kind that does not fit or an
  // absent entry, and it must not be used after that entry is erased.
  if (!fits) return nullptr;
  const ValueMap &map = record.values(fromUserData);
  const auto it = map.find(entry);
  return it == map.end() ? nullptr : &it->second;
}

template <size_t N> bool readInto(const std::string *text, bool (*reader)(const std::string &, float *), float *out) {
  // The reader fills a local array, so a text that fails halfway leaves the caller's array as it
  // was.
  float values[N];
  if (text == nullptr || !reader(*text, values)) return false;
  for (size_t i = 0; i < N; ++i) out[i] = values[i];
  return true;
}

} // namespace

const ParamDescription *PluginRecord::description(const std::string &entry) const {
  return findParamDescription(className, entry);
}

bool PluginRecord::getBool(const std::string &entry, bool &out, bool fromUserData) const {
  const std::string *text = typedText(*this, entry, fromUserData, typeIn(description(entry), {"bool", "integer"}));
  return text != nullptr && readBool(*text, out);
}

bool PluginRecord::getInt(const std::string &entry, int32_t &out, bool fromUserData) const {
  const std::string *text = typedText(*this, entry, fromUserData, typeIn(description(entry), {"bool", "integer"}));
  return text != nullptr && readInt(*text, out);
}

bool PluginRecord::getFloat(const std::string &entry, float &out, bool fromUserData) const {
  const std::string *text = typedText(*this, entry, fromUserData, typeIn(description(entry), {"float", "double"}));
  return text != nullptr && readFloat(*text, out);
}

bool PluginRecord::getColor(const std::string &entry, float out[3], bool fromUserData) const {
  return readInto<3>(typedText(*this, entry, fromUserData, typeIn(description(entry), {"color", "acolor"})), readColor,
                     out);
}

bool PluginRecord::getVector(const std::string &entry, float out[3], bool fromUserData) const {
  return readInto<3>(typedText(*this, entry, fromUserData, typeIn(description(entry), {"vector"})), readVector, out);
}

bool PluginRecord::getMatrix(const std::string &entry, float out[9], bool fromUserData) const {
  return readInto<9>(typedText(*this, entry, fromUserData, typeIn(description(entry), {"matrix"})), readMatrix, out);
}

bool PluginRecord::getTransform(const std::string &entry, float out[12], bool fromUserData) const {
  return readInto<12>(typedText(*this, entry, fromUserData, typeIn(description(entry), {"transform"})), readTransform,
                      out);
}

bool PluginRecord::getString(const std::string &entry, std::string &out, bool fromUserData) const {
  const std::string *text = typedText(*this, entry, fromUserData, holdsStrings(description(entry)));
  if (text == nullptr) return false;
  out = *text;
  return true;
}

bool PluginRecord::getList(const std::string &entry, std::vector<std::string> &out, bool fromUserData) const {
  const std::string *text = typedText(*this, entry, fromUserData, holdsStringList(description(entry)));
  // Parsed into a local list for the same reason: out is replaced as a whole or not at all.
  std::vector<std::string> items;
  if (text == nullptr || !readList(*text, items)) return false;
  out = std::move(items);
  return true;
}

bool PluginRecord::getValueText(const std::string &entry, std::string &out, bool fromUserData) const {
  // Passing true for the kind check lets entries without a description through.
  const std::string *text = typedText(*this, entry, fromUserData, true);
  if (text == nullptr) return false;
  out = *text;
  return true;
}

// User data wins whenever it reads as a bool, even as false: with false there and true among the
// parameters the result is false. Absent or unreadable user data falls through to the parameters.
bool PluginRecord::getLinearWorkflow() const {
  bool on = false;
  if (getBool("linear_workflow", on, true)) return on;
  if (getBool("linear_workflow", on, false)) return on;
  return false;
}

bool PluginRecord::storeTyped(const std::string &entry, std::string text, bool fromUserData) {
  if (fromUserData) {
    userData[entry] = std::move(text);
    // The text is already stored when the handlers run, so false here does not mean that the value
    // was rejected. A record without an owner has no container to pass them and succeeds at once.
    return owner == nullptr || applyFrameHandlers(*owner, name);
  }
  const auto it = params.find(entry);
  if (it == params.end()) return false;
  it->second = std::move(text);
  return true;
}

bool PluginRecord::setBool(const std::string &entry, bool value, bool fromUserData) {
  if (!typeIn(description(entry), {"bool", "integer"})) return false;
  return storeTyped(entry, formatBool(value), fromUserData);
}

bool PluginRecord::setInt(const std::string &entry, int32_t value, bool fromUserData) {
  std::string text;
  // Integers are also accepted for float and double entries, while getInt refuses those kinds:
  // after setInt stores 3 in a float entry, the value has to be read with getFloat.
  if (!typeIn(description(entry), {"bool", "integer", "float", "double"}) || !writeInt(value, text)) return false;
  return storeTyped(entry, std::move(text), fromUserData);
}

bool PluginRecord::setFloat(const std::string &entry, float value, bool fromUserData) {
  if (!typeIn(description(entry), {"float", "double"})) return false;
  return storeTyped(entry, formatFloat(value), fromUserData);
}

bool PluginRecord::setColor(const std::string &entry, const float rgb[3], bool fromUserData) {
  if (!typeIn(description(entry), {"color", "acolor"})) return false;
  return storeTyped(entry, formatColor(rgb), fromUserData);
}

bool PluginRecord::setVector(const std::string &entry, const float xyz[3], bool fromUserData) {
  if (!typeIn(description(entry), {"vector"})) return false;
  return storeTyped(entry, formatVector(xyz), fromUserData);
}

bool PluginRecord::setMatrix(const std::string &entry, const float m[9], bool fromUserData) {
  if (!typeIn(description(entry), {"matrix"})) return false;
  return storeTyped(entry, formatMatrix(m), fromUserData);
}

bool PluginRecord::setTransform(const std::string &entry, const float t[12], bool fromUserData) {
  if (!typeIn(description(entry), {"transform"})) return false;
  return storeTyped(entry, formatTransform(t), fromUserData);
}

bool PluginRecord::setString(const std::string &entry, const std::string &value, bool fromUserData) {
  if (!holdsStrings(description(entry))) return false;
  return storeTyped(entry, value, fromUserData);
}

bool PluginRecord::setList(const std::string &entry, const std::vector<std::string> &items, bool fromUserData) {
  if (!holdsStringList(description(entry))) return false;
  return storeTyped(entry, formatList(items), fromUserData);
}

// The new record starts with a count of zero and the returned reference raises it to one. Both
// maps are copied, so later changes to either record do not reach the other, and with a null owner
// user data writes on the copy skip the frame handlers.
PluginRef copyRecord(const PluginRecord &record) {
  PluginRef copy(new PluginRecord(record.className, record.name, record.type, record.noExport, nullptr));
  copy->params = record.params;
  copy->userData = record.userData;
  return copy;
}

} // namespace KeloCef
