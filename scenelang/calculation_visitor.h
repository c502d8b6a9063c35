#pragma once

// Evaluates an expression tree at a time: every visited node pushes one value onto a
// stack, operators pop their operands and push the result. Errors throw
// InvalidOpException with the text the user sees after the property's name.
//
// Property references are followed into the referenced property's expression; a property
// met again on the way (a reference cycle) or a chain of references nested deeper than
// kMaxReferenceDepth is an error, not an endless recursion. Within one evaluation each
// referenced property is evaluated once (the time and flags are those of the evaluation,
// and nothing else changes its value): properties that each refer twice to the one before
// would otherwise cost twice as much per step, 2^100 along a chain of 100.

#include <deque>
#include <unordered_map>
#include <vector>

#include "scenelang/ast.h"

namespace KUtils {

class Parser;

class CalculationVisitor : public ValueVisitor {
public:
  static constexpr int kMaxReferenceDepth = 100;
  // Nodes with operands nested in one evaluation, references included: the stack a
  // single evaluation may use stays bounded whatever the scene holds.
  static constexpr int kMaxDepth = 3000;
  // Elements of the lists that sums join in one evaluation, beyond a small allowance, at
  // most so many times the elements of the lists the evaluation met in the file: a property
  // that adds the one before to itself doubles a list at each step, for four bytes of text.
  static constexpr int64_t kJoinedElementsAllowed = int64_t(1) << 16;
  static constexpr int64_t kJoinedPerListed = 16;

  void setTime(double time) { time_ = time; }
  void setFlags(int32_t flags) { flags_ = flags; }
  Value getResult() const { return stack_.empty() ? Value() : stack_.back(); }
  Value result() const override { return getResult(); }

  // 13 "+", 14 "-", 15 "/", 16 "*"; other codes give the empty value.
  static Value applyOperator(int32_t op, const Value &left, const Value &right);

  void visitBinary(BinaryExpressionAST &node) override;
  void visitNumber(NumberExpressionAST &node) override;
  void visitBuiltinFunction(BuiltinFunctionAST &node) override;
  void visitList(ListExpressionAST &node) override;
  void visitPropertyReference(PropertyReferenceAST &node) override;
  void visitArray(ArrayExpressionAST &node) override;
  void visitInterpolate(InterpolateExpressionAST &node) override;
  void visitNegated(NegatedExpressionAST &node) override;
  void visitVector(VectorExpressionAST &node) override;
  void visitMatrix(MatrixExpressionAST &node) override;
  void visitAColor(AColorExpressionAST &node) override;
  void visitTransform(TransformExpressionAST &node) override;
  void visitTransformHex(TransformHexExpressionAST &node) override;
  void visitString(StringExpressionAST &node) override;
  void visitObjectReference(ObjectReferenceAST &node) override;
  void visitVectorList(VectorListAST &node) override;
  void visitIntList(IntListAST &node) override;
  void visitColorList(ColorListAST &node) override;
  void visitFloatList(FloatListAST &node) override;
  void visitStringList(StringListAST &node) override;
  void visitRuntimeValue(RuntimeValueAST &node) override;
  void visitObjectID(ObjectIDExpressionAST &node) override;

private:
  struct Deeper;
  Value pop();
  // The typed list of a literal or of an encoded text in the file, as a value.
  template <typename T> void pushList(const ListTypeExpressionAST<T> &node, void (Value::*set)(const RefArray<T> &));
  Value evaluate(ExpressionAST *node);
  double number(ExpressionAST *node, const char *message);
  Value blend(const Value &a, const Value &b, double u) const;

  double time_ = 0.0;
  int32_t flags_ = 0;
  std::deque<Value> stack_;
  std::vector<const PropertyAST *> following_;                // the properties being evaluated through references
  std::unordered_map<const PropertyAST *, Value> referenced_; // their values once evaluated
  int depth_ = 0;
  int64_t listed_ = 0; // elements of the lists of the file met in this evaluation
  int64_t joined_ = 0; // and of the lists joined by sums
};

} // namespace KUtils
