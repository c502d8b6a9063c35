#pragma once

// The result of evaluating a property of a scene: a type code and the payload it names.
//
// The inline kinds (number, vector, matrix, colours, transform) share one storage, so
// writing one overwrites the others. The counted payloads (the text, the six lists and
// the folder) are shared handles: copying a value shares them, and a setter replaces only
// the payload of its own kind, so a list set earlier stays referenced until it is
// overwritten or the value goes. Reference counts are not atomic: values that share
// payloads belong to one thread at a time.
//
// Getters asked for another kind than the value holds return the empty form of what they
// return (0, a zero vector or matrix, an empty text or list, a null pointer).
//
// A generic list whose elements are all plain numbers (as a scene writes "List(1, 2, 3)")
// is held as the numbers alone, 8 bytes each, and one of vectors alone as their numbers, 24
// bytes each: getList() makes its values when it is first asked for them, getListSize() and
// getNumberList() need none. A list of literals of several kinds, or of lists, is held packed
// (scenelang/packed_list.h): getListItem() makes the one value asked for, and a list inside
// stays packed.

#include <cstdint>
#include <memory>

#include "scenelang/color.h"
#include "scenelang/dvector.h"
#include "scenelang/transform.h"
#include "utils/char_string.h"
#include "utils/ref_array.h"

namespace KUtils {

struct PackedList;
class Object; // an object of a parsed scene, owned by its parser

// A reference written as "name::member", bound to the object of that name when one exists.
struct RuntimeReference {
  Object *object = nullptr;
  CharString member;
};

class Value {
public:
  enum Type : int32_t {
    None = 0,
    Number = 1,
    List = 2,
    VectorType = 3,
    MatrixType = 4,
    ColorType = 5,
    AColorType = 6,
    TransformType = 7,
    ListVector = 8,
    ListInt = 9,
    ListColor = 10,
    ListFloat = 11,
    String = 12,
    ObjectType = 13,
    ObjectID = 14,
    RuntimeReferenceType = 15,
    ListString = 16,
  };

  Value();
  explicit Value(double number);
  explicit Value(const DVector &vector);
  explicit Value(const Matrix &matrix);
  explicit Value(const Color &color);
  explicit Value(const AColor &acolor);
  explicit Value(const Transform &transform);
  explicit Value(const CharString &string);
  explicit Value(const RefArray<Value> &list);
  explicit Value(Object *object);
  explicit Value(const uint64_t *objectID);
  explicit Value(const RuntimeReference &reference);
  Value(const Value &other);
  Value &operator=(const Value &other);
  ~Value() = default;

  void setNumber(double number);
  void setList(const RefArray<Value> &list);
  // A generic list of the numbers (type List).
  void setNumberList(const RefArray<double> &numbers);
  // A generic list of the vectors (type List).
  void setVectorItems(const RefArray<DVector> &vectors);
  void setStringItems(const RefArray<CharString> &strings);
  // A generic list of list `list` of a packed list (type List).
  void setPackedList(const std::shared_ptr<const PackedList> &packed, int list);
  void setVector(const DVector &vector);
  void setVector(double x, double y, double z);
  void setMatrix(const Matrix &matrix);
  void setColor(const Color &color);
  void setAColor(const AColor &acolor);
  void setTransform(const Transform &transform);
  void setVectorList(const RefArray<Vector> &list);
  void setIntList(const RefArray<int32_t> &list);
  void setColorList(const RefArray<Color> &list);
  void setFloatList(const RefArray<float> &list);
  void setString(const CharString &string);
  void setObject(Object *object);
  void setObjectID(uint64_t objectID);
  void setRuntimeReference(const RuntimeReference &reference);
  void setStringList(const RefArray<CharString> &list);
  // The folder of the scene file the text was written in; the type stays.
  void setSourceDirectory(const CharString &folder) { sourceDirectory_ = folder; }

  int32_t getType() const { return type_; }
  double getNumber() const;
  Vector getVector() const;
  DVector getDVector() const;
  Matrix getMatrix() const;
  Color getColor() const;
  AColor getAColor() const;
  Transform getTransform() const;
  CharString getString() const;
  // The text read as a path: when KELO_USE_RELATIVE_PATHS (read once per process, as an
  // unsigned number) is not 0, joined to the source folder; otherwise as it stands.
  CharString getPath() const;
  RefArray<Value> getList() const;
  // The elements of a generic list, without making its values.
  int getListSize() const;
  // Element index of a generic list, made on its own for a list held as numbers or
  // vectors (the others are not made); an empty value outside the list.
  Value getListItem(int index) const;
  // The numbers of a generic list held as numbers; empty for any other value.
  RefArray<double> getNumberList() const;
  RefArray<Vector> getVectorList() const;
  RefArray<int32_t> getIntList() const;
  RefArray<Color> getColorList() const;
  RefArray<float> getFloatList() const;
  RefArray<CharString> getStringList() const;
  // A new list: every non-empty element joined to the source folder (whatever the switch).
  RefArray<CharString> getPathList() const;
  Object *getObject() const;
  uint64_t getObjectID() const;
  RuntimeReference getRuntimeReference() const;
  const CharString &getSourceDirectory() const { return sourceDirectory_; }

private:
  union Inline {
    double number;
    DVector vector;
    Matrix matrix;
    Color color;
    AColor acolor;
    Transform transform;
    Inline() : transform() {}
  };

  int32_t type_ = None;
  Inline inline_;
  CharString string_;
  RuntimeReference runtimeReference_;
  Object *object_ = nullptr;
  uint64_t objectID_ = 0;
  // A generic list: its values, or its numbers or vectors until the values are asked for.
  mutable RefArray<Value> list_;
  mutable RefArray<double> numberList_;
  mutable RefArray<DVector> vectorItems_;
  mutable RefArray<CharString> stringItems_;
  mutable std::shared_ptr<const PackedList> packed_;
  mutable int32_t packedList_ = 0;
  RefArray<int32_t> intList_;
  RefArray<float> floatList_;
  RefArray<Vector> vectorList_;
  RefArray<Color> colorList_;
  RefArray<CharString> stringList_;
  CharString sourceDirectory_;
};

} // namespace KUtils
