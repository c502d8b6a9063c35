#pragma once

// The parse tree of a scene: a program holds objects, an object holds properties, and a
// property holds one expression, a tree of nodes. The fourteen most frequent node kinds
// come from the parser's pools (TreePools) and go back there when released; the others
// are allocated one by one. A node is released only through its parent, from the
// program down. Every expression kind calls one operation of a Visitor, so an evaluation
// or a pass over the tree is a visitor with one operation per kind.
//
// Long string literals and the encoded (Hex) lists and transforms stay in the scene file:
// their nodes keep where the text lies and read it when asked.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scenelang/color.h"
#include "scenelang/object_pool.h"
#include "scenelang/packed_list.h"
#include "scenelang/source_location.h"
#include "scenelang/transform.h"
#include "scenelang/value.h"
#include "scenelang/vector.h"
#include "utils/char_string.h"
#include "utils/hash_map.h"
#include "utils/ref_array.h"

namespace KUtils {

class Visitor;
class TreePools;
class PropertyImpl;
class ObjectAST;
class PropertyAST;

class AST {
public:
  AST() = default;
  AST(const AST &) = delete;
  AST &operator=(const AST &) = delete;
  virtual ~AST() = default;
  virtual void release() = 0;

  TreePools *owner = nullptr;
};

class ExpressionAST : public AST {
public:
  virtual void accept(Visitor &visitor) = 0;
  // The sub-expression at an index; NotIndexableException for a kind without
  // sub-expressions and for an index outside the node's range.
  virtual ExpressionAST *child(int index) = 0;
  virtual int isInterpolation() const { return 0; }
};

class NumberExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  double value = 0.0;
};

class StringExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  // The text of a deferred literal read from the file (kept from then on);
  // InvalidOpException when the file cannot give all of it.
  const CharString &getText();

  CharString sourceDirectory; // folder of the file the literal was written in
  CharString text;
  SourceLocation location;
  int64_t length = 0;  // deferred: the bytes the file holds between the quotes
  int32_t loaded = 1;  // 1 when `text` holds the literal
  int32_t escaped = 0; // deferred: 1 when a backslash in those bytes takes the next one as it is
};

class BinaryExpressionAST : public ExpressionAST {
public:
  BinaryExpressionAST(ExpressionAST *l, ExpressionAST *r, int32_t o) : left(l), right(r), op(o) {}
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  ExpressionAST *left;
  ExpressionAST *right;
  int32_t op; // token kind: 13 "+", 14 "-", 15 "/", 16 "*"
};

class NegatedExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override; // the operand's child, not negated
  ExpressionAST *operand = nullptr;
};

class BuiltinFunctionAST : public ExpressionAST {
public:
  explicit BuiltinFunctionAST(int32_t id);
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  void addArgument(ExpressionAST *argument);

  int32_t argCount = 0;
  ExpressionAST *args[4] = {nullptr, nullptr, nullptr, nullptr};
  int32_t builtinId;
  float randomValue = 0.0f; // drawn at construction for "random" and "uniform"
};

class VectorExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  ExpressionAST *x = nullptr, *y = nullptr, *z = nullptr;
  int32_t resultType = Value::VectorType; // or Value::ColorType
};

class AColorExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  ExpressionAST *r = nullptr, *g = nullptr, *b = nullptr, *a = nullptr;
};

class MatrixExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  ExpressionAST *columns[3] = {nullptr, nullptr, nullptr};
};

class TransformExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override; // 0 matrix, 1 offset, 2 none
  ExpressionAST *matrix = nullptr;
  ExpressionAST *offset = nullptr;
};

class TransformHexExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  // The identity without a payload; otherwise the decoded text's first 64 bytes.
  // InvalidOpException when the text cannot be read or decoded, or is too short.
  Transform getTransform() const;

  int32_t hasPayload = 0;
  SourceLocation location;
  int64_t byteCount = 0;
};

// A generic list. One of plain numbers only is held as the numbers (no element nodes, no
// links): a list of millions of them takes 8 bytes an element, as a typed list does. One of
// vectors of plain numbers only ("Vector(1, 2, 3)") is held as their three numbers each, one
// of string literals of one file only as their texts. One of literals of several kinds, typed
// lists and lists of those is held packed (PackedList), its nodes made when asked for.
class ListExpressionAST : public ExpressionAST {
public:
  ListExpressionAST() = default;
  ~ListExpressionAST() override;
  void release() override;
  void accept(Visitor &visitor) override;
  // A list of numbers makes the node of an element when it is asked for it.
  ExpressionAST *child(int index) override;
  void append(ExpressionAST *element);
  // Makes an empty list the list of these numbers.
  void setNumbers(const RefArray<double> &values);
  bool holdsNumbers() const { return numbers.data != nullptr; }
  // Makes an empty list the list of these vectors.
  void setVectors(const RefArray<DVector> &values);
  bool holdsVectors() const { return vectors.data != nullptr; }
  // Makes an empty list the list of these strings, written in the folder's file.
  void setStrings(const RefArray<CharString> &values, const CharString &folder);
  bool holdsStrings() const { return strings.data != nullptr; }
  // Makes an empty list list `list` of a packed list.
  void setPacked(const std::shared_ptr<const PackedList> &list, int index);
  bool holdsPacked() const { return packed != nullptr; }
  // The node of item `index` of list `list` of a packed list.
  static ExpressionAST *packedItemNode(const std::shared_ptr<const PackedList> &packed, int list, int index);

  RefArray<double> numbers;
  RefArray<DVector> vectors;
  RefArray<CharString> strings;
  CharString stringFolder;
  std::shared_ptr<const PackedList> packed;
  int32_t packedList = 0;

  struct Link {
    ExpressionAST *expression;
    Link *next;
  };
  Link *first = nullptr;
  Link *last = nullptr;
  int32_t count = 0;
  int32_t cachedCount = 0;
  std::vector<ExpressionAST *> cache;

private:
  void freeLinks();
};

template <typename T> class ListTypeExpressionAST : public ExpressionAST {
public:
  // Inline: the values written in the file.
  explicit ListTypeExpressionAST(const RefArray<T> &values) : isInline(1), list(values) {}
  // Deferred: the encoded text at `where`, `bytes` characters long.
  ListTypeExpressionAST(const SourceLocation &where, int64_t bytes) : location(where), byteCount(bytes) {}
  void release() override { delete this; }
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  // Inline lists are shared; deferred ones are read and decoded anew at every request.
  RefArray<T> getList() const;

  SourceLocation location;
  int64_t byteCount = 0;
  int32_t isInline = 0;
  RefArray<T> list;
  CharString sourceDirectory; // string lists
};

using VectorListAST = ListTypeExpressionAST<Vector>;
using IntListAST = ListTypeExpressionAST<int32_t>;
using StringListAST = ListTypeExpressionAST<CharString>;
using FloatListAST = ListTypeExpressionAST<float>;
using ColorListAST = ListTypeExpressionAST<Color>;

class PropertyReferenceAST : public ExpressionAST {
public:
  PropertyReferenceAST(const CharString &object, const CharString &property)
      : objectName(object), propertyName(property) {}
  void release() override { delete this; }
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override; // the target's child
  CharString objectName;
  CharString propertyName;
  PropertyAST *target = nullptr; // set by reference resolution, not owned
  uint32_t parseRun = 0;         // the grammar run that wrote it (naming pass)
};

class ArrayExpressionAST : public ExpressionAST {
public:
  ~ArrayExpressionAST() override;
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  std::vector<ExpressionAST *> indexes;
  ExpressionAST *base = nullptr;
};

class RuntimeValueAST : public ExpressionAST {
public:
  RuntimeValueAST(const CharString &object, const CharString &member) : objectName(object), memberName(member) {}
  void release() override { delete this; }
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  CharString objectName;
  CharString memberName;
  void *finder = nullptr; // set by reference resolution, not owned
  uint32_t parseRun = 0;
};

class ObjectReferenceAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  CharString objectName;
  void *finder = nullptr;
  uint32_t parseRun = 0;
};

class ObjectIDExpressionAST : public ExpressionAST {
public:
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  uint64_t id = 0;
};

// One animation key and the link to the next.
class KeyList : public AST {
public:
  ~KeyList() override;
  void release() override; // releases the whole chain from this key on
  ExpressionAST *time = nullptr;
  ExpressionAST *value = nullptr;
  KeyList *next = nullptr;
};

class InterpolateExpressionAST : public ExpressionAST {
public:
  ~InterpolateExpressionAST() override;
  void release() override;
  void accept(Visitor &visitor) override;
  ExpressionAST *child(int index) override;
  int isInterpolation() const override { return 1; }
  void addKey(ExpressionAST *time, ExpressionAST *value);
  // Orders the keys by the times that `timeOf` gives (the evaluator's number of each
  // key's time expression).
  void sortKeys(const std::function<double(ExpressionAST &)> &timeOf);

  KeyList *keys = nullptr;
  KeyList *lastKey = nullptr;
  int32_t keyCount = 0;
};

class ValueVisitor;

class PropertyAST : public AST {
public:
  ~PropertyAST() override;
  void release() override;
  // The value of the expression through the evaluator (type 0 without an expression).
  void evaluate(Value &out, ValueVisitor &visitor) const;
  // Replaces the expression by constant nodes of the value; 0 for a type without a
  // constant form (the property is then left without an expression).
  int setValue(const Value &value);
  // Puts a later definition of this property into it, with the time directive's
  // previous and current values.
  void merge(PropertyAST &newer, double previousTime, double currentTime);

  struct Referrer {
    ObjectAST *object;
    PropertyAST *property;
    Referrer *next;
  };

  CharString name;
  ExpressionAST *expression = nullptr;
  CharString fileName;
  int32_t line = 0;
  PropertyAST *next = nullptr;
  PropertyImpl *property = nullptr; // public wrapper bound by the parse driver
  Referrer *referrers = nullptr;

private:
  void releaseChildren();
};

class ObjectAST : public AST {
public:
  enum Flags : int32_t { Rejected = 1, Offered = 2 };

  ~ObjectAST() override;
  void release() override;
  void addProperty(PropertyAST *newer, double previousTime, double currentTime);
  void mergeProperties(ObjectAST &other, double previousTime, double currentTime);
  PropertyAST *findProperty(const CharString &name) const;

  // Read only: properties change through addProperty and mergeProperties, which keep the
  // index by name in step.
  PropertyAST *properties = nullptr;
  CharString type;
  CharString name;
  ObjectAST *next = nullptr;
  Object *object = nullptr; // public wrapper bound by the parse driver (not owned)
  int32_t flags = 0;

private:
  void releaseChildren();

  // An object of many properties finds them by name in constant time: a scene that
  // defines or refers to thousands of properties of one object would otherwise take time
  // in the square of its size. Small objects are searched along the list.
  static constexpr int kIndexFrom = 16;
  int32_t propertyCount_ = 0;
  std::unordered_map<std::string, PropertyAST *> byName_;
};

// The objects of a parse, indexed by type and name (a definition that repeats both is
// merged into the first) and by name (the first object added under a name keeps it).
class ProgramAST : public AST {
public:
  ProgramAST();
  ~ProgramAST() override;
  void release() override;

  void addObject(ObjectAST *object, double previousTime, double currentTime, std::vector<ObjectAST *> *changed);
  void mergeFrom(ProgramAST &other, double previousTime, double currentTime, std::vector<ObjectAST *> *changed);
  ObjectAST *findObject(const char *name) const;
  // The object of that type and name (the one a definition of both merges into).
  ObjectAST *findObject(const CharString &type, const CharString &name) const;
  void renameObject(const CharString &oldName, const CharString &newName);
  // "type<TAB>name", a null type or name counting as empty.
  static std::string objectKey(const ObjectAST &object);

  int typeNameBuckets() const { return byTypeAndName_.bucketCount(); }
  int nameBuckets() const { return byName_.bucketCount(); }

  ObjectAST *objects = nullptr; // most recently added first
  int32_t objectCount = 0;

private:
  void emptyMaps();

  HashMap<const char *, ObjectAST *> byTypeAndName_;
  HashMap<const char *, ObjectAST *> byName_;
};

class Visitor {
public:
  virtual ~Visitor() = default;
  virtual void visitBinary(BinaryExpressionAST &node) = 0;
  virtual void visitNumber(NumberExpressionAST &node) = 0;
  virtual void visitBuiltinFunction(BuiltinFunctionAST &node) = 0;
  virtual void visitList(ListExpressionAST &node) = 0;
  virtual void visitPropertyReference(PropertyReferenceAST &node) = 0;
  virtual void visitArray(ArrayExpressionAST &node) = 0;
  virtual void visitInterpolate(InterpolateExpressionAST &node) = 0;
  virtual void visitNegated(NegatedExpressionAST &node) = 0;
  virtual void visitVector(VectorExpressionAST &node) = 0;
  virtual void visitMatrix(MatrixExpressionAST &node) = 0;
  virtual void visitAColor(AColorExpressionAST &node) = 0;
  virtual void visitTransform(TransformExpressionAST &node) = 0;
  virtual void visitTransformHex(TransformHexExpressionAST &node) = 0;
  virtual void visitString(StringExpressionAST &node) = 0;
  virtual void visitObjectReference(ObjectReferenceAST &node) = 0;
  virtual void visitVectorList(VectorListAST &node) = 0;
  virtual void visitIntList(IntListAST &node) = 0;
  virtual void visitColorList(ColorListAST &node) = 0;
  virtual void visitFloatList(FloatListAST &node) = 0;
  virtual void visitStringList(StringListAST &node) = 0;
  virtual void visitRuntimeValue(RuntimeValueAST &node) = 0;
  virtual void visitObjectID(ObjectIDExpressionAST &node) = 0;
};

// A visitor that leaves a value behind: the evaluator. PropertyAST::evaluate copies it.
class ValueVisitor : public Visitor {
public:
  virtual Value result() const = 0;
};

// The parser's pools of the fourteen frequent kinds and their factories.
class TreePools {
public:
  NumberExpressionAST *newNumber(double value);
  StringExpressionAST *newString(const CharString &text, const CharString &folder);
  // `length` bytes of the file at `where`; `escaped` when they hold backslash escapes to undo.
  StringExpressionAST *newDeferredString(const SourceLocation &where, int64_t length, bool escaped,
                                         const CharString &folder);
  NegatedExpressionAST *newNegated(ExpressionAST *operand);
  VectorExpressionAST *newVector(int32_t resultType, ExpressionAST *x, ExpressionAST *y, ExpressionAST *z);
  AColorExpressionAST *newAColor(ExpressionAST *r, ExpressionAST *g, ExpressionAST *b, ExpressionAST *a);
  MatrixExpressionAST *newMatrix(ExpressionAST *c0, ExpressionAST *c1, ExpressionAST *c2);
  TransformExpressionAST *newTransform(ExpressionAST *matrix, ExpressionAST *offset);
  TransformHexExpressionAST *newTransformHex(const SourceLocation &where, int64_t length);
  ObjectIDExpressionAST *newObjectID(uint64_t id);
  ObjectReferenceAST *newObjectReference(const CharString &objectName);
  InterpolateExpressionAST *newInterpolate();
  KeyList *newKey();
  PropertyAST *newProperty(const CharString &name, ExpressionAST *expression, const CharString &fileName, int line);
  ObjectAST *newObject();

  // Nodes handed out and not released, over all kinds.
  int inUse() const;
  // Gives every block of every pool back (nodes still out become invalid).
  void destroy();

  ObjectPool<StringExpressionAST> strings;
  ObjectPool<NumberExpressionAST> numbers;
  ObjectPool<AColorExpressionAST> acolors;
  ObjectPool<VectorExpressionAST> vectors;
  ObjectPool<MatrixExpressionAST> matrices;
  ObjectPool<NegatedExpressionAST> negations;
  ObjectPool<ObjectIDExpressionAST> objectIDs;
  ObjectPool<ObjectReferenceAST> objectReferences;
  ObjectPool<TransformExpressionAST> transforms;
  ObjectPool<TransformHexExpressionAST> transformHexes;
  ObjectPool<InterpolateExpressionAST> interpolations;
  ObjectPool<KeyList> keys;
  ObjectPool<PropertyAST> properties;
  ObjectPool<ObjectAST> objects;
};

// Built-in functions: the id of a name (0 for a null or unknown name, letter case
// counts) and, when asked, its argument count.
int32_t findBuiltin(const char *name, int32_t *argCount = nullptr);

// The two texts joined; the null string when either is null or empty.
CharString concatTexts(const char *a, const char *b);

// The parse-time generator of "random" and "uniform": one process-wide sequence.
struct ParseRandom {
  static float next();
  static void reset(); // back to the state at program start (tests)
};

} // namespace KUtils
