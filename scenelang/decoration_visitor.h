#pragma once

// Binds the references of a freshly parsed program: every "object.property" reference to
// the property it names (with the reverse link from that property back to its referrer),
// every object and runtime reference to the parser that looks the object up when the
// value is asked for; and puts the keys of every interpolation in order of time.
// References resolve within the program of the run only; a missing object or property
// throws BadRefException.

#include <vector>

#include "scenelang/ast.h"

namespace KUtils {

class Parser;

class DecorationVisitor : public Visitor {
public:
  void setProgram(ProgramAST *program) { program_ = program; }
  void setParser(Parser *parser) { parser_ = parser; }
  void setCurrentObject(ObjectAST *object) { object_ = object; }
  void setCurrentProperty(PropertyAST *property) { property_ = property; }

  // Every object, then every property of it, in list order.
  void resolveProgram();

  // What the walk bound, so that the driver can move them when a merge replaces the
  // nodes they point at.
  const std::vector<PropertyReferenceAST *> &references() const { return references_; }
  const std::vector<PropertyAST::Referrer *> &referrers() const { return referrers_; }

  void visitBinary(BinaryExpressionAST &node) override;
  void visitNumber(NumberExpressionAST &) override {}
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
  void visitTransformHex(TransformHexExpressionAST &) override {}
  void visitString(StringExpressionAST &) override {}
  void visitObjectReference(ObjectReferenceAST &node) override;
  void visitVectorList(VectorListAST &) override {}
  void visitIntList(IntListAST &) override {}
  void visitColorList(ColorListAST &) override {}
  void visitFloatList(FloatListAST &) override {}
  void visitStringList(StringListAST &) override {}
  void visitRuntimeValue(RuntimeValueAST &node) override;
  void visitObjectID(ObjectIDExpressionAST &) override {}

private:
  void visit(ExpressionAST *node) {
    if (node) node->accept(*this);
  }

  ProgramAST *program_ = nullptr;
  Parser *parser_ = nullptr;
  ObjectAST *object_ = nullptr;
  PropertyAST *property_ = nullptr;
  std::vector<PropertyReferenceAST *> references_;
  std::vector<PropertyAST::Referrer *> referrers_;
};

} // namespace KUtils
