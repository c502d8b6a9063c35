/*
 * Walks the expressions of a program once, after parsing and before evaluation, and fills in what
 * CalculationVisitor later reads from the nodes. Program and parser are set beforehand;
 * resolveProgram() then keeps the current object and property up to date, because a reference
 * records them as its referrer. The other visits mostly pass the walk on to their operands.
 */
#include "scenelang/decoration_visitor.h"

#include <cstring>

#include "scenelang/calculation_visitor.h"
#include "scenelang/scene_exceptions.h"

namespace KUtils {

namespace {

// The number a key's time expression gives; a time that is no number sorts as 0 (the
// evaluation reports it).
double keyTime(ExpressionAST &time) {
  try {
    // A fresh visitor evaluates at time 0 with no flags, so the order of keys does not depend on
    // the time asked for later.
    CalculationVisitor calculation;
    time.accept(calculation);
    return calculation.getResult().getNumber();
  } catch (const InvalidOpException &) {
  } catch (const NotIndexableException &) {
  }
  return 0.0;
}

} // namespace

void DecorationVisitor::resolveProgram() {
  for (ObjectAST *o = program_->objects; o; o = o->next) {
    setCurrentObject(o);
    for (PropertyAST *p = o->properties; p; p = p->next) {
      setCurrentProperty(p);
      visit(p->expression);
    }
  }
}

void DecorationVisitor::visitBinary(BinaryExpressionAST &node) {
  visit(node.left);
  visit(node.right);
}

void DecorationVisitor::visitBuiltinFunction(BuiltinFunctionAST &node) {
  for (int i = 0; i < node.argCount && i < 4; ++i) visit(node.args[i]);
}

void DecorationVisitor::visitList(ListExpressionAST &node) {
  // Lists held as numbers, vectors, strings or packed items consist of literals and have nothing
  // to bind, so walking the links is enough.
  for (ListExpressionAST::Link *l = node.first; l; l = l->next) visit(l->expression);
}

void DecorationVisitor::visitPropertyReference(PropertyReferenceAST &node) {
  ObjectAST *object = program_->findObject(node.objectName.ptr());
  if (!object) {
    CharString message = "Could not find ";
    message += node.objectName;
    message += " object.";
    throw BadRefException(message);
  }
  PropertyAST *found = object->findProperty(node.propertyName);
  // Stored before the test, so a failed lookup leaves the target null.
  node.target = found;
  if (!found) {
    CharString message = "Could not find ";
    message += node.propertyName;
    message += " property of object ";
    message += node.objectName;
    throw BadRefException(message);
  }
  // The new link becomes the head of the property's list. There is one per reference: an
  // expression naming the same property twice adds two.
  found->referrers = new PropertyAST::Referrer{object_, property_, found->referrers};
  // Both vectors grow together, so equal positions belong to the same reference.
  references_.push_back(&node);
  referrers_.push_back(found->referrers);
}

void DecorationVisitor::visitArray(ArrayExpressionAST &node) {
  // The whole base is walked, so a bad reference throws even in an element the indexes would not
  // select.
  visit(node.base);
  for (ExpressionAST *index : node.indexes) visit(index);
}

void DecorationVisitor::visitInterpolate(InterpolateExpressionAST &node) {
  for (KeyList *k = node.keys; k; k = k->next) {
    visit(k->time);
    visit(k->value);
  }
  // Sorting evaluates the times, so it has to follow the loop that binds the references in them.
  node.sortKeys(keyTime);
}

void DecorationVisitor::visitNegated(NegatedExpressionAST &node) { visit(node.operand); }

void DecorationVisitor::visitVector(VectorExpressionAST &node) {
  visit(node.x);
  visit(node.y);
  visit(node.z);
}

void DecorationVisitor::visitMatrix(MatrixExpressionAST &node) {
  for (ExpressionAST *c : node.columns) visit(c);
}

void DecorationVisitor::visitAColor(AColorExpressionAST &node) {
  visit(node.r);
  visit(node.g);
  visit(node.b);
  visit(node.a);
}

void DecorationVisitor::visitTransform(TransformExpressionAST &node) {
  visit(node.matrix);
  visit(node.offset);
}

void DecorationVisitor::visitObjectReference(ObjectReferenceAST &node) { node.finder = parser_; }

void DecorationVisitor::visitRuntimeValue(RuntimeValueAST &node) { node.finder = parser_; }

} // namespace KUtils
