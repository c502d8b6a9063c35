#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sdk/plugin.h"
#include "sdk/value_types.h"

namespace Kelo {

class KeloRenderer;

// A tagged value of any property type. The tags are the type codes of the
// library's word arrays, so a value is written and read without a mapping.
class Value {
public:
  enum Type : int32_t {
    TypeEmpty = -1,
    TypeInt = 0,
    TypeFloat = 1,
    TypeBool = 3,
    TypeVector = 4,
    TypeColor = 5,
    TypeAColor = 6,
    TypeMatrix = 7,
    TypeTransform = 8,
    TypeString = 9,
    TypePlugin = 10,
    // Plugin references that feed an input of another kind (a texture, or a float,
    // integer, vector or matrix a texture may give); written as a plain reference is.
    TypeTexture = 11,
    TypeTextureFloat = 13,
    TypeTextureInt = 14,
    TypeTextureVector = 16,
    TypeTextureMatrix = 17,
    TypeList = 12,
    TypeIntList = 100,
    TypeFloatList = 101,
    TypeVectorList = 104,
    TypeColorList = 105,
  };

  Value() = default;
  Value(int32_t v) : data_(v) {}
  Value(float v) : data_(v) {}
  Value(bool v) : data_(v) {}
  Value(const Vector &v) : data_(v) {}
  Value(const Color &v) : data_(v) {}
  Value(const AColor &v) : data_(v) {}
  Value(const Matrix &v) : data_(v) {}
  Value(const Transform &v) : data_(v) {}
  Value(std::string v) : data_(std::move(v)) {}
  Value(const char *v) : data_(std::string(v != nullptr ? v : "")) {}
  Value(const Plugin &plugin) : data_(PluginPayload{plugin.id, plugin.renderer}) {}
  Value(std::vector<Value> v) : data_(std::move(v)) {}
  Value(std::vector<int32_t> v) : data_(std::move(v)) {}
  Value(std::vector<float> v) : data_(std::move(v)) {}
  Value(std::vector<Vector> v) : data_(std::move(v)) {}
  Value(std::vector<Color> v) : data_(std::move(v)) {}

  // A plugin value: the id first, then the renderer it lives in.
  static Value makePlugin(int64_t id, KeloRenderer *renderer) { return Value(Plugin(renderer, id)); }
  // A plugin reference of one of the reference kinds (TypePlugin, TypeTexture, ...).
  static Value makePluginReference(Type kind, int64_t id, KeloRenderer *renderer);
  // A value that carries only a type code and no payload, such as a code that no value
  // kind here has (the writer refuses it after its type-code word).
  static Value makeUntyped(int32_t typeCode);

  static bool isPluginReference(int32_t typeCode);

  Type type() const;
  bool isEmpty() const { return data_.index() == 0; }
  bool isUntyped() const { return std::holds_alternative<UntypedPayload>(data_); }

  // Typed reads. A read of another kind gives that kind's zero or empty value;
  // a plugin read of a value that is no plugin gives id -1.
  int32_t getInt() const;
  float getFloat() const;
  bool getBool() const;
  Vector getVector() const;
  Color getColor() const;
  AColor getAColor() const;
  Matrix getMatrix() const;
  Transform getTransform() const;
  const std::string &getString() const;
  int64_t getPluginId() const;
  Plugin getPlugin() const;
  const std::vector<Value> &getList() const;
  const std::vector<int32_t> &getIntList() const;
  const std::vector<float> &getFloatList() const;
  const std::vector<Vector> &getVectorList() const;
  const std::vector<Color> &getColorList() const;

  bool operator==(const Value &other) const;

private:
  struct PluginPayload {
    int64_t id;
    KeloRenderer *renderer;
    int32_t kind = TypePlugin;
    bool operator==(const PluginPayload &) const = default;
  };
  struct UntypedPayload {
    int32_t typeCode;
    bool operator==(const UntypedPayload &) const = default;
  };

  // The alternatives in the order of Type, so that index and tag map 1:1 (a plugin
  // payload and an untyped one carry their own code).
  std::variant<std::monostate, int32_t, float, bool, Vector, Color, AColor, Matrix, Transform, std::string,
               PluginPayload, std::vector<Value>, std::vector<int32_t>, std::vector<float>, std::vector<Vector>,
               std::vector<Color>, UntypedPayload>
      data_;
};

// Appends one map channel to a mesh's channel list: a list of the integer
// channel index, the vertex list and the face index list.
void appendMapChannel(std::vector<Value> &channels, const std::vector<Vector> &vertices,
                      const std::vector<int32_t> &faces, int channelIndex);

} // namespace Kelo
