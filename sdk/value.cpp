/*
 * Builds tagged values and reads them back from one variant, `data_`, whose active alternative
 * decides both the type code and which getter finds a payload. Plugin and untyped payloads carry
 * their own code, and the other alternatives get theirs from a table indexed by variant position.
 * A getter of the wrong kind falls back to a default instead of failing, so callers check the type
 * first when the difference matters.
 */
#include "sdk/value.h"

namespace Kelo {

namespace {

// Must follow the order of the alternatives in `data_`: index 12, the integer list, gives code
// 100. The plugin and untyped entries only fill their places, since type() answers for those
// before the lookup.
constexpr Value::Type kTypeOfIndex[] = {
    Value::TypeEmpty,     Value::TypeInt,    Value::TypeFloat,   Value::TypeBool,      Value::TypeVector,
    Value::TypeColor,     Value::TypeAColor, Value::TypeMatrix,  Value::TypeTransform, Value::TypeString,
    Value::TypePlugin,    Value::TypeList,   Value::TypeIntList, Value::TypeFloatList, Value::TypeVectorList,
    Value::TypeColorList, Value::TypeEmpty,
};

// One static object per type, so getters that return a reference have something that outlives the
// call.
template <typename T> const T &emptyOf() {
  static const T empty{};
  return empty;
}

} // namespace

Value Value::makePluginReference(Type kind, int64_t id, KeloRenderer *renderer) {
  Value value;
  // A kind that is no reference code is stored as TypePlugin: TypeInt becomes 10.
  value.data_ = PluginPayload{id, renderer, isPluginReference(kind) ? kind : TypePlugin};
  return value;
}

Value Value::makeUntyped(int32_t typeCode) {
  Value value;
  // The payload getters ignore this code: with 4, type() gives TypeVector but getVector() gives
  // the default vector.
  value.data_ = UntypedPayload{typeCode};
  return value;
}

bool Value::isPluginReference(int32_t typeCode) {
  switch (typeCode) {
  case TypePlugin:
  case TypeTexture:
  case TypeTextureFloat:
  case TypeTextureInt:
  case TypeTextureVector:
  case TypeTextureMatrix: return true;
  default: return false;
  }
}

Value::Type Value::type() const {
  if (const PluginPayload *p = std::get_if<PluginPayload>(&data_)) return static_cast<Type>(p->kind);
  if (const UntypedPayload *u = std::get_if<UntypedPayload>(&data_)) return static_cast<Type>(u->typeCode);
  return kTypeOfIndex[data_.index()];
}

// The match is exact, without conversion: getFloat() on the integer 5 gives 0.
#define KELO_VALUE_GET(ret, fn, T)                                                                                     \
  ret Value::fn() const {                                                                                              \
    if (const T *v = std::get_if<T>(&data_)) return *v;                                                                \
    return emptyOf<T>();                                                                                               \
  }

KELO_VALUE_GET(int32_t, getInt, int32_t)
KELO_VALUE_GET(float, getFloat, float)
KELO_VALUE_GET(bool, getBool, bool)
KELO_VALUE_GET(Vector, getVector, Vector)
KELO_VALUE_GET(Color, getColor, Color)
KELO_VALUE_GET(AColor, getAColor, AColor)
KELO_VALUE_GET(Matrix, getMatrix, Matrix)
KELO_VALUE_GET(Transform, getTransform, Transform)
KELO_VALUE_GET(const std::string &, getString, std::string)
KELO_VALUE_GET(const std::vector<Value> &, getList, std::vector<Value>)
KELO_VALUE_GET(const std::vector<int32_t> &, getIntList, std::vector<int32_t>)
KELO_VALUE_GET(const std::vector<float> &, getFloatList, std::vector<float>)
KELO_VALUE_GET(const std::vector<Vector> &, getVectorList, std::vector<Vector>)
KELO_VALUE_GET(const std::vector<Color> &, getColorList, std::vector<Color>)

#undef KELO_VALUE_GET

int64_t Value::getPluginId() const {
  if (const PluginPayload *p = std::get_if<PluginPayload>(&data_)) return p->id;
  return -1;
}

Plugin Value::getPlugin() const {
  if (const PluginPayload *p = std::get_if<PluginPayload>(&data_)) return Plugin(p->renderer, p->id);
  return Plugin();
}

// Kind and renderer count too, so a texture reference differs from a plain plugin with the same
// id.
bool Value::operator==(const Value &other) const { return data_ == other.data_; }

void appendMapChannel(std::vector<Value> &channels, const std::vector<Vector> &vertices,
                      const std::vector<int32_t> &faces, int channelIndex) {
  std::vector<Value> channel;
  channel.reserve(3);
  channel.emplace_back(static_cast<int32_t>(channelIndex));
  channel.emplace_back(vertices);
  channel.emplace_back(faces);
  // Appended as one nested list, so `channels` grows by one element, not three.
  channels.emplace_back(std::move(channel));
}

} // namespace Kelo
