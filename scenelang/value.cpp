/*
 * Stores and returns the typed payloads of a value. A setter writes its payload and then the type
 * code; the getters test that code first, so payloads left from an earlier kind stay hidden. A
 * generic list lives in one of five holders (numbers, vectors, texts, packed or made values), and
 * its setters empty the other four. getList() turns a compact form into values and keeps them,
 * while getListSize() and getListItem() read whichever holder is filled. The path getters join
 * texts to the source folder, which is set separately.
 */
#include "scenelang/value.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "scenelang/packed_list.h"
#include "utils/path_utils.h"
#include "utils/program_options.h"

namespace KUtils {

namespace {

// KELO_USE_RELATIVE_PATHS as an unsigned number, read at the first path reading of the
// process; a text that is not wholly such a number ("1abc", "-1") counts as 0.
unsigned relativePathsSwitch() {
  // Written only inside call_once, so concurrent first calls agree on one result and later changes
  // of the environment have no effect.
  static unsigned value = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    long long parsed = 0;
    if (KUtils::readIntegerValue(std::getenv("KELO_USE_RELATIVE_PATHS"), 0, UINT_MAX, &parsed) ==
        KUtils::ValueReading::Taken)
      value = unsigned(parsed);
  });
  return value;
}

// Hides a list whose kind is no longer current: after setIntList() and then setNumber(), intList_
// still has its elements but getIntList() returns an empty array. When the kind matches, the
// caller gets a handle to the shared elements, not a copy of them.
template <typename T> RefArray<T> listIf(bool holds, const RefArray<T> &list) { return holds ? list : RefArray<T>(); }

} // namespace

Value::Value() = default;
Value::Value(double number) { setNumber(number); }
Value::Value(const DVector &vector) { setVector(vector); }
Value::Value(const Matrix &matrix) { setMatrix(matrix); }
Value::Value(const Color &color) { setColor(color); }
Value::Value(const AColor &acolor) { setAColor(acolor); }
Value::Value(const Transform &transform) { setTransform(transform); }
Value::Value(const CharString &string) { setString(string); }
Value::Value(const RefArray<Value> &list) { setList(list); }
Value::Value(Object *object) { setObject(object); }
// A null pointer still gives type ObjectID, with ID 0; getObjectID() returns 0 for other kinds
// too, so only getType() tells them apart.
Value::Value(const uint64_t *objectID) { setObjectID(objectID ? *objectID : 0); }
Value::Value(const RuntimeReference &reference) { setRuntimeReference(reference); }

// Members are listed by hand here and in operator=, so a new one must be added to both or copies
// lose it. Payloads hidden by the type code are copied too. The list handles are separate per
// copy: getList() on one turns only that one into values.
Value::Value(const Value &other)
    : type_(other.type_), inline_(other.inline_), string_(other.string_), runtimeReference_(other.runtimeReference_),
      object_(other.object_), objectID_(other.objectID_), list_(other.list_), numberList_(other.numberList_),
      vectorItems_(other.vectorItems_), stringItems_(other.stringItems_), packed_(other.packed_),
      packedList_(other.packedList_), intList_(other.intList_), floatList_(other.floatList_),
      vectorList_(other.vectorList_), colorList_(other.colorList_), stringList_(other.stringList_),
      sourceDirectory_(other.sourceDirectory_) {}

Value &Value::operator=(const Value &other) {
  if (this == &other) return *this;
  type_ = other.type_;
  inline_ = other.inline_;
  string_ = other.string_;
  runtimeReference_ = other.runtimeReference_;
  object_ = other.object_;
  objectID_ = other.objectID_;
  list_ = other.list_;
  numberList_ = other.numberList_;
  vectorItems_ = other.vectorItems_;
  stringItems_ = other.stringItems_;
  packed_ = other.packed_;
  packedList_ = other.packedList_;
  intList_ = other.intList_;
  floatList_ = other.floatList_;
  vectorList_ = other.vectorList_;
  colorList_ = other.colorList_;
  stringList_ = other.stringList_;
  sourceDirectory_ = other.sourceDirectory_;
  return *this;
}

void Value::setNumber(double number) {
  inline_.number = number;
  type_ = Number;
}

// The other holders must be emptied because the readers look at list_ last: with numbers (1, 2)
// left behind, getListSize() would report 2 for a new list of three values.
void Value::setList(const RefArray<Value> &list) {
  list_ = list;
  numberList_ = RefArray<double>();
  vectorItems_ = RefArray<DVector>();
  stringItems_ = RefArray<CharString>();
  packed_.reset();
  type_ = List;
}

void Value::setNumberList(const RefArray<double> &numbers) {
  numberList_ = numbers;
  list_ = RefArray<Value>();
  vectorItems_ = RefArray<DVector>();
  stringItems_ = RefArray<CharString>();
  packed_.reset();
  type_ = List;
}

void Value::setVectorItems(const RefArray<DVector> &vectors) {
  vectorItems_ = vectors;
  list_ = RefArray<Value>();
  numberList_ = RefArray<double>();
  stringItems_ = RefArray<CharString>();
  packed_.reset();
  type_ = List;
}

// The items share the list's source folder, which resolves them as paths.
void Value::setStringItems(const RefArray<CharString> &strings) {
  // The folder is read when an item is made, so setSourceDirectory() may follow this call, but
  // values already made by getList() keep the folder they got.
  stringItems_ = strings;
  list_ = RefArray<Value>();
  numberList_ = RefArray<double>();
  vectorItems_ = RefArray<DVector>();
  packed_.reset();
  type_ = List;
}

// Keeps a share of the whole packed structure alive to refer to one list in it; packedList_ has a
// meaning only while packed_ is set.
void Value::setPackedList(const std::shared_ptr<const PackedList> &packed, int list) {
  list_ = RefArray<Value>();
  numberList_ = RefArray<double>();
  vectorItems_ = RefArray<DVector>();
  stringItems_ = RefArray<CharString>();
  packed_ = packed;
  packedList_ = list;
  type_ = List;
}

void Value::setVector(const DVector &vector) {
  inline_.vector = vector;
  type_ = VectorType;
}

void Value::setVector(double x, double y, double z) { setVector(DVector(x, y, z)); }

void Value::setMatrix(const Matrix &matrix) {
  inline_.matrix = matrix;
  type_ = MatrixType;
}

void Value::setColor(const Color &color) {
  inline_.color = color;
  type_ = ColorType;
}

void Value::setAColor(const AColor &acolor) {
  inline_.acolor = acolor;
  type_ = AColorType;
}

void Value::setTransform(const Transform &transform) {
  inline_.transform = transform;
  type_ = TransformType;
}

void Value::setVectorList(const RefArray<Vector> &list) {
  vectorList_ = list;
  type_ = ListVector;
}

void Value::setIntList(const RefArray<int32_t> &list) {
  intList_ = list;
  type_ = ListInt;
}

void Value::setColorList(const RefArray<Color> &list) {
  colorList_ = list;
  type_ = ListColor;
}

void Value::setFloatList(const RefArray<float> &list) {
  floatList_ = list;
  type_ = ListFloat;
}

void Value::setString(const CharString &string) {
  string_ = string;
  type_ = String;
}

// The pointer is kept without ownership: nothing here deletes the object, so it must outlive the
// use of this value.
void Value::setObject(Object *object) {
  object_ = object;
  type_ = ObjectType;
}

void Value::setObjectID(uint64_t objectID) {
  objectID_ = objectID;
  type_ = ObjectID;
}

void Value::setRuntimeReference(const RuntimeReference &reference) {
  runtimeReference_ = reference;
  type_ = RuntimeReferenceType;
}

void Value::setStringList(const RefArray<CharString> &list) {
  stringList_ = list;
  type_ = ListString;
}

// The type test also guards the shared storage, where another kind's bytes would otherwise be read
// as a number.
double Value::getNumber() const { return type_ == Number ? inline_.number : 0.0; }

Vector Value::getVector() const { return getDVector().toVector(); }

DVector Value::getDVector() const { return type_ == VectorType ? inline_.vector : DVector(); }

Matrix Value::getMatrix() const { return type_ == MatrixType ? inline_.matrix : Matrix(); }

Color Value::getColor() const { return type_ == ColorType ? inline_.color : Color(); }

AColor Value::getAColor() const { return type_ == AColorType ? inline_.acolor : AColor(); }

Transform Value::getTransform() const { return type_ == TransformType ? inline_.transform : Transform(); }

CharString Value::getString() const { return type_ == String ? string_ : CharString(); }

CharString Value::getPath() const {
  // An empty text returns here, so it never turns into the bare source folder.
  if (type_ != String || string_.isEmpty()) return getString();
  if (relativePathsSwitch() == 0) return string_;
  CharString path;
  makeAbsolutePath(path, sourceDirectory_.ptr(), string_.ptr());
  return path;
}

// Changes the mutable holders although it is const, so even this read counts as a write when
// threads share the value. Once a number list is converted, getNumberList() returns an empty array
// for it, so a caller that wants the plain numbers must ask for them first.
RefArray<Value> Value::getList() const {
  if (type_ != List) return RefArray<Value>();
  if (numberList_.data) {
    // The values are made once; the numbers go then, so the list is not held twice.
    RefArray<Value> values;
    values.allocate(numberList_.size);
    for (int i = 0; i < numberList_.size; ++i) values[i].setNumber(numberList_[i]);
    list_ = values;
    numberList_ = RefArray<double>();
  }
  if (vectorItems_.data) {
    RefArray<Value> values;
    values.allocate(vectorItems_.size);
    for (int i = 0; i < vectorItems_.size; ++i) values[i].setVector(vectorItems_[i]);
    list_ = values;
    vectorItems_ = RefArray<DVector>();
  }
  if (stringItems_.data) {
    RefArray<Value> values;
    values.allocate(stringItems_.size);
    for (int i = 0; i < stringItems_.size; ++i) {
      values[i].setString(stringItems_[i]);
      // The item carries the folder itself, since getPath() on it no longer sees the list.
      values[i].setSourceDirectory(sourceDirectory_);
    }
    list_ = values;
    stringItems_ = RefArray<CharString>();
  }
  if (packed_) {
    // One level is made: the lists inside stay packed.
    RefArray<Value> values;
    values.allocate(packed_->count(packedList_));
    for (int i = 0; i < values.size; ++i) values[i] = PackedList::value(packed_, packedList_, i);
    list_ = values;
    // Released only after the loop, which reads the items through packed_.
    packed_.reset();
  }
  return list_;
}

int Value::getListSize() const {
  if (type_ != List) return 0;
  return numberList_.data    ? numberList_.size
         : vectorItems_.data ? vectorItems_.size
         : stringItems_.data ? stringItems_.size
         : packed_           ? packed_->count(packedList_)
                             : list_.size;
}

Value Value::getListItem(int index) const {
  Value item;
  // getListSize() is 0 for kinds other than List, so this test also rejects those and the branches
  // below need no type check.
  if (index < 0 || index >= getListSize()) return item;
  if (numberList_.data)
    item.setNumber(numberList_[index]);
  else if (vectorItems_.data)
    item.setVector(vectorItems_[index]);
  else if (stringItems_.data) {
    item.setString(stringItems_[index]);
    item.setSourceDirectory(sourceDirectory_);
  } else if (packed_)
    item = PackedList::value(packed_, packedList_, index);
  else
    item = list_[index];
  return item;
}

RefArray<double> Value::getNumberList() const { return listIf(type_ == List, numberList_); }
RefArray<Vector> Value::getVectorList() const { return listIf(type_ == ListVector, vectorList_); }
RefArray<int32_t> Value::getIntList() const { return listIf(type_ == ListInt, intList_); }
RefArray<Color> Value::getColorList() const { return listIf(type_ == ListColor, colorList_); }
RefArray<float> Value::getFloatList() const { return listIf(type_ == ListFloat, floatList_); }
RefArray<CharString> Value::getStringList() const { return listIf(type_ == ListString, stringList_); }

// Builds a separate array, as writing into stringList_ would change the values that share it.
// Positions match the stored list: path i belongs to text i, and an empty text stays empty instead
// of becoming the folder.
RefArray<CharString> Value::getPathList() const {
  RefArray<CharString> paths;
  if (type_ != ListString || stringList_.size <= 0) return paths;
  paths.allocate(stringList_.size);
  for (int i = 0; i < stringList_.size; ++i) {
    const CharString &element = stringList_[i];
    if (element.isEmpty())
      paths[i] = element;
    else
      makeAbsolutePath(paths[i], sourceDirectory_.ptr(), element.ptr());
  }
  return paths;
}

Object *Value::getObject() const { return type_ == ObjectType ? object_ : nullptr; }

uint64_t Value::getObjectID() const { return type_ == ObjectID ? objectID_ : 0; }

RuntimeReference Value::getRuntimeReference() const {
  return type_ == RuntimeReferenceType ? runtimeReference_ : RuntimeReference();
}

} // namespace KUtils
