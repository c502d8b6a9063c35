/*
 * Computes the value of an expression tree at the visitor's time. A node's operands go through
 * evaluate(), which runs the visit and takes the result off the stack again, so a finished visit
 * leaves the stack one value higher than it found it. Nodes with operands hold a Deeper, which
 * bounds the recursion, while list literals raise the allowance that sums of lists draw on.
 * Referenced properties are computed on first use and then answered from a cache. Cache and counts
 * are not reset here, so time and flags are set first and one visitor serves one evaluation.
 */
#include "scenelang/calculation_visitor.h"

#include <cmath>
#include <cstdio>

#include "scenelang/gradient_noise.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_parser.h"
#include "scenelang/transform_interpolation.h"
#include "scenelang/value_arithmetic.h"

namespace KUtils {

namespace {

[[noreturn]] void fail(const char *message) { throw InvalidOpException(message); }

// Anything that is not a list counts as 0, so sums of numbers or vectors use up none of the
// allowance in visitBinary.
int64_t listLength(const Value &v) {
  switch (v.getType()) {
  case Value::List: return v.getListSize();
  case Value::ListVector: return v.getVectorList().size;
  case Value::ListInt: return v.getIntList().size;
  case Value::ListColor: return v.getColorList().size;
  case Value::ListFloat: return v.getFloatList().size;
  case Value::ListString: return v.getStringList().size;
  default: return 0;
  }
}

// A null detail means a true cycle; a chain that is merely too long passes its own wording to be
// appended.
CharString cycleMessage(const PropertyReferenceAST &node, const char *detail) {
  CharString text = "Reference cycle in property ";
  text += node.objectName;
  text += ".";
  text += node.propertyName;
  if (detail) text += detail;
  return text;
}

} // namespace

// Counts one level of nesting for the lifetime of a visit.
struct CalculationVisitor::Deeper {
  explicit Deeper(CalculationVisitor &v) : visitor(v) {
    if (++visitor.depth_ > kMaxDepth) {
      // A constructor that throws gets no destructor call, so the level is given back by hand.
      --visitor.depth_;
      throw InvalidOpException("Reference cycle in property: expressions and references nest too deeply");
    }
  }
  ~Deeper() { --visitor.depth_; }
  CalculationVisitor &visitor;
};

// The member pointer picks the list type of the value, and the length is added to listed_, which
// raises the limit for later sums.
template <typename T>
void CalculationVisitor::pushList(const ListTypeExpressionAST<T> &node, void (Value::*set)(const RefArray<T> &)) {
  Value v;
  const RefArray<T> list = node.getList();
  listed_ += list.size;
  (v.*set)(list);
  stack_.push_back(v);
}

// The stack must not be empty. The value is copied out first because pop_back ends the life of the
// element that back() refers to.
Value CalculationVisitor::pop() {
  Value v = stack_.back();
  stack_.pop_back();
  return v;
}

// A null node gives the empty value and leaves the stack alone, so the pop has to stay paired with
// accept.
Value CalculationVisitor::evaluate(ExpressionAST *node) {
  if (!node) return Value();
  node->accept(*this);
  return pop();
}

double CalculationVisitor::number(ExpressionAST *node, const char *message) {
  const Value v = evaluate(node);
  if (v.getType() != Value::Number) fail(message);
  return v.getNumber();
}

// Applies no limit on joined lists; visitBinary checks that before it calls this.
Value CalculationVisitor::applyOperator(int32_t op, const Value &left, const Value &right) {
  switch (op) {
  case 13: return addValues(left, right);
  case 14: return subtractValues(left, right);
  case 15: return divideValues(left, right);
  case 16: return multiplyValues(left, right);
  default: return Value();
  }
}

void CalculationVisitor::visitBinary(BinaryExpressionAST &node) {
  Deeper level(*this);
  // The left operand goes first, so its error is the one reported when both sides fail.
  const Value left = evaluate(node.left);
  const Value right = evaluate(node.right);
  // A sum joins lists into a new one as long as both: counted before it is made.
  if (node.op == 13) {
    // The count adds up over the whole evaluation. Take a list of 1000 elements doubled again and
    // again through references: the limit is 65536 + 16 * 1000 = 81536, five doublings join 2000 +
    // 4000 + 8000 + 16000 + 32000 = 62000 elements, and the sixth brings the total to 126000 and
    // fails.
    joined_ += listLength(left) + listLength(right);
    const int64_t limit = kJoinedElementsAllowed + kJoinedPerListed * listed_;
    if (joined_ > limit) {
      char text[128];
      snprintf(text, sizeof text, "Sums would join lists of more than %lld elements from lists of %lld.",
               static_cast<long long>(limit), static_cast<long long>(listed_));
      fail(text);
    }
  }
  stack_.push_back(applyOperator(node.op, left, right));
}

void CalculationVisitor::visitNumber(NumberExpressionAST &node) { stack_.emplace_back(node.value); }

void CalculationVisitor::visitBuiltinFunction(BuiltinFunctionAST &node) {
  Deeper level(*this);
  Value args[4];
  // Arguments are evaluated before the function is looked at, so an error inside one comes ahead
  // of any complaint about its kind.
  for (int i = 0; i < node.argCount && i < 4; ++i) args[i] = evaluate(node.args[i]);
  // The test against argCount makes a missing argument fail with the same message as one of the
  // wrong kind.
  auto isNumber = [&](int i) { return i < node.argCount && args[i].getType() == Value::Number; };
  auto isVector = [&](int i) { return i < node.argCount && args[i].getType() == Value::VectorType; };
  auto oneNumber = [&](const char *message) {
    if (!isNumber(0)) fail(message);
    return args[0].getNumber();
  };
  // The second argument is tested first, so its message is the one shown when both are wrong.
  auto twoNumbers = [&](const char *second, const char *first) {
    if (!isNumber(1)) fail(second);
    if (!isNumber(0)) fail(first);
  };
  switch (node.builtinId) {
  case 1: stack_.emplace_back(time_); return;
  // The number is stored in the node rather than drawn here, so evaluating at another time does
  // not by itself change it.
  case 2: stack_.emplace_back(double(node.randomValue)); return;
  // Pi is rounded to single precision before it is widened, giving about 3.14159274 rather than
  // the closest double.
  case 3: stack_.emplace_back(double(float(M_PI))); return;
  case 4: {
    const double x = oneNumber("Function argument for sqr() expected to evaluate to a number.");
    stack_.emplace_back(x * x);
    return;
  }
  case 5:
    // A negative argument is not an error here: the result is not-a-number, and it travels on as a
    // Number.
    stack_.emplace_back(std::sqrt(oneNumber("Function argument for sqrt() expected to evaluate to a number.")));
    return;
  case 6:
    stack_.emplace_back(std::sin(oneNumber("Function argument for sin() expected to evaluate to a number.")));
    return;
  case 7:
    stack_.emplace_back(std::cos(oneNumber("Function argument for cos() expected to evaluate to a number.")));
    return;
  case 8: {
    if (!isVector(0)) fail("Function argument for length() expected to evaluate to a vector.");
    const Vector v = args[0].getVector();
    stack_.emplace_back(double(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z)));
    return;
  }
  case 9:
    if (!isVector(0)) fail("Function argument for noise() expected to evaluate to a vector.");
    stack_.emplace_back(double(gradientNoise(args[0].getVector())));
    return;
  case 10:
    twoNumbers("Second function argument for pow() expected to evaluate to a number.",
               "First function argument for pow() expected to evaluate to a number.");
    stack_.emplace_back(std::pow(args[0].getNumber(), args[1].getNumber()));
    return;
  case 11: {
    if (!isVector(1)) fail("Second function argument for cross() expected to evaluate to a vector.");
    if (!isVector(0)) fail("First function argument for cross() expected to evaluate to a vector.");
    const Vector a = args[0].getVector(), b = args[1].getVector();
    // The casts make the products and differences in double, and each component is rounded once at
    // the end. For (1, 0, 0) and (0, 1, 0) the result is (0, 0, 1).
    stack_.emplace_back(DVector(roundToSingle(double(a.y) * b.z - double(a.z) * b.y),
                                roundToSingle(double(a.z) * b.x - double(a.x) * b.z),
                                roundToSingle(double(a.x) * b.y - double(a.y) * b.x)));
    return;
  }
  case 12: {
    twoNumbers("Second function argument for uniform() expected to evaluate to a number.",
               "First function argument for uniform() expected to evaluate to a number.");
    // The stored random number weighs the two ends: with 0.25, uniform(2, 6) gives 0.75 * 2 + 0.25
    // * 6 = 3. The ends may come in either order.
    const double r = node.randomValue;
    stack_.emplace_back((1.0 - r) * args[0].getNumber() + r * args[1].getNumber());
    return;
  }
  // An unknown function still pushes the empty value, because evaluate() pops one value after
  // every visit.
  default: stack_.emplace_back();
  }
}

void CalculationVisitor::visitList(ListExpressionAST &node) {
  Deeper level(*this);
  if (node.holdsNumbers()) {
    // Numbers evaluate to themselves: the value shares them.
    listed_ += node.numbers.size;
    Value v;
    v.setNumberList(node.numbers);
    stack_.push_back(v);
    return;
  }
  if (node.holdsVectors()) {
    listed_ += node.vectors.size;
    Value v;
    v.setVectorItems(node.vectors);
    stack_.push_back(v);
    return;
  }
  if (node.holdsStrings()) {
    listed_ += node.strings.size;
    Value v;
    v.setStringItems(node.strings);
    v.setSourceDirectory(node.stringFolder);
    stack_.push_back(v);
    return;
  }
  if (node.holdsPacked()) {
    // Literals too: the value shares them, and makes an element's value when asked.
    listed_ += node.count;
    Value v;
    v.setPackedList(node.packed, node.packedList);
    stack_.push_back(v);
    return;
  }
  RefArray<Value> list;
  list.allocate(node.count);
  // Counted before the elements are evaluated, so sums inside the list already have the larger
  // allowance.
  listed_ += list.size;
  int i = 0;
  // The array has its size before the links are walked, so the index check keeps a longer chain
  // from writing past its end. A link without an expression stores the empty value.
  for (ListExpressionAST::Link *l = node.first; l && i < node.count; l = l->next) list[i++] = evaluate(l->expression);
  stack_.emplace_back(list);
}

void CalculationVisitor::visitPropertyReference(PropertyReferenceAST &node) {
  Deeper level(*this);
  const PropertyAST *target = node.target;
  // A reference that DecorationVisitor has not bound, or a property with no expression, has the
  // empty value.
  if (!target || !target->expression) {
    stack_.emplace_back();
    return;
  }
  // A property enters the cache after its expression is finished, so one still being evaluated is
  // not found here and reaches the cycle test below.
  const auto known = referenced_.find(target);
  if (known != referenced_.end()) {
    stack_.push_back(known->second);
    return;
  }
  // The property the evaluation started from is not in this list, as it was not reached through a
  // reference. If a refers to b and b to a, evaluating a follows b, then a, and stops when b comes
  // up the second time.
  for (const PropertyAST *p : following_)
    if (p == target) throw InvalidOpException(cycleMessage(node, nullptr));
  if (int(following_.size()) >= kMaxReferenceDepth)
    throw InvalidOpException(cycleMessage(node, ": references nest too deeply"));
  // The entry has to be in place while the expression runs, and gone afterwards so that a sibling
  // may refer to the same property.
  following_.push_back(target);
  target->expression->accept(*this);
  following_.pop_back();
  // The value stays on the stack as the result of this visit, and a copy goes to the cache.
  referenced_.emplace(target, stack_.back());
}

void CalculationVisitor::visitArray(ArrayExpressionAST &node) {
  Deeper level(*this);
  // The base is not evaluated as a whole: the indexes walk down the tree and the node they end at
  // is evaluated alone. For a list of lists, [1][0] takes the second list and then its first
  // element.
  ExpressionAST *current = node.base;
  for (ExpressionAST *indexNode : node.indexes) {
    const double index = number(indexNode, "Array indexer expected to evaluate to a number.");
    char text[64];
    // Written before the checks because both failures below use it.
    snprintf(text, sizeof text, "Array index %.15g is out of range.", index);
    // Only a finite index inside the node's range selects anything.
    if (!std::isfinite(index) || index <= -2147483649.0 || index >= 2147483648.0 || !current) fail(text);
    try {
      // The conversion drops the fraction, so 1.9 selects child 1 and -0.5 child 0. The range test
      // comes first because converting a double that does not fit an int is undefined.
      current = current->child(int(index));
    } catch (const NotIndexableException &) {
      fail(text);
    }
  }
  // A last step that selects a null child gives the empty value; a null with indexes still to
  // follow fails in the loop.
  if (!current) {
    stack_.emplace_back();
    return;
  }
  current->accept(*this);
}

// The kind of the earlier key decides the method: vector lists element by element, transforms
// through interpolateTransform, other kinds as a weighted sum.
Value CalculationVisitor::blend(const Value &a, const Value &b, double u) const {
  if (a.getType() == Value::ListVector) {
    if (b.getType() != Value::ListVector) fail("ListVector expression expected to do interpolation.");
    const RefArray<Vector> x = a.getVectorList(), y = b.getVectorList();
    // Lists of different lengths cannot be paired, so the earlier key holds until the next one.
    if (x.size != y.size) return a;
    const float wa = float(1.0 - u), wb = float(u);
    RefArray<Vector> out;
    out.allocate(x.size);
    for (int j = 0; j < x.size; ++j) out[j] = x[j] * wa + y[j] * wb;
    Value v;
    v.setVectorList(out);
    return v;
  }
  if (a.getType() == Value::TransformType) {
    if (b.getType() != Value::TransformType) fail("Transform expression expected to do interpolation.");
    const FloatTransform t =
        interpolateTransform(a.getTransform().toFloatTransform(), b.getTransform().toFloatTransform(), u);
    return Value(Transform(t.m, t.offset.x, t.offset.y, t.offset.z));
  }
  Value p, q;
  try {
    // With a = 10, b = 20 and u = 0.25 the parts are 7.5 and 5, and the sum is 12.5.
    p = multiplyValues(Value(1.0 - u), a);
    q = multiplyValues(Value(u), b);
  } catch (const InvalidOpException &) {
    return a; // kinds that do not scale step from key to key
  }
  // The sum stands outside the try, so an error from it reaches the user instead of turning into a
  // step.
  return addValues(q, p);
}

// All key times are evaluated, but values are computed just for the one or two keys that matter.
// The search expects ascending times, an order DecorationVisitor sets up.
void CalculationVisitor::visitInterpolate(InterpolateExpressionAST &node) {
  Deeper level(*this);
  std::vector<double> times;
  std::vector<KeyList *> keys;
  for (KeyList *k = node.keys; k; k = k->next) {
    times.push_back(number(k->time, "Keys in interpolate expression must be numbers."));
    keys.push_back(k);
  }
  if (keys.empty()) fail("Interpolate expression has no keys.");
  const size_t n = keys.size();
  // Before the first key its value holds, as the last one's does after the end; nothing is
  // extrapolated.
  if (n == 1 || times[0] >= time_) {
    stack_.push_back(evaluate(keys[0]->value));
    return;
  }
  if (time_ >= times[n - 1]) {
    stack_.push_back(evaluate(keys[n - 1]->value));
    return;
  }
  // An interval includes its start but not its end. With times 0, 10, 10, 20 and time 10, the
  // first two intervals fail and the third matches, so the later of two equal keys wins.
  size_t i = 0;
  while (i + 1 < n && !(times[i] <= time_ && time_ < times[i + 1])) ++i;
  if (i + 1 >= n) { // only with times out of order or not-a-number; take the last key
    stack_.push_back(evaluate(keys[n - 1]->value));
    return;
  }
  // Any nonzero flags turn blending off: the earlier key's value holds across the interval.
  if (flags_ != 0) {
    stack_.push_back(evaluate(keys[i]->value));
    return;
  }
  // The search has shown times[i] to be below times[i + 1], so the divisor is not zero. Between
  // keys at 10 and 20, time 12.5 gives u = 0.25.
  const double u = (time_ - times[i]) / (times[i + 1] - times[i]);
  const Value a = evaluate(keys[i]->value);
  const Value b = evaluate(keys[i + 1]->value);
  stack_.push_back(blend(a, b, u));
}

void CalculationVisitor::visitNegated(NegatedExpressionAST &node) {
  Deeper level(*this);
  Value v = evaluate(node.operand);
  negateValue(v);
  stack_.push_back(v);
}

void CalculationVisitor::visitVector(VectorExpressionAST &node) {
  Deeper level(*this);
  // One node type serves both kinds; a colour's channels are narrowed to float, while a vector is
  // built from the doubles.
  const bool color = node.resultType == Value::ColorType;
  const char *message = color ? "Color expected to contain numbers only" : "Vector expected to contain numbers only";
  const double x = number(node.x, message);
  const double y = number(node.y, message);
  const double z = number(node.z, message);
  if (color)
    stack_.emplace_back(Color(float(x), float(y), float(z)));
  else
    stack_.emplace_back(DVector(x, y, z));
}

void CalculationVisitor::visitMatrix(MatrixExpressionAST &node) {
  Deeper level(*this);
  Matrix m;
  for (int c = 0; c < 3; ++c) {
    const Value v = evaluate(node.columns[c]);
    if (v.getType() != Value::VectorType) fail("Matrix expected to contain vectors only");
    m.c[c] = v.getVector();
  }
  stack_.emplace_back(m);
}

void CalculationVisitor::visitAColor(AColorExpressionAST &node) {
  Deeper level(*this);
  const char *message = "AColor expected to contain numbers only";
  const double r = number(node.r, message);
  const double g = number(node.g, message);
  const double b = number(node.b, message);
  const double a = number(node.a, message);
  stack_.emplace_back(AColor(float(r), float(g), float(b), float(a)));
}

void CalculationVisitor::visitTransform(TransformExpressionAST &node) {
  Deeper level(*this);
  const Value m = evaluate(node.matrix);
  // Checked before the offset is evaluated, so a wrong matrix is reported first.
  if (m.getType() != Value::MatrixType) fail("First element of transformation expected to be Matrix");
  const Value o = evaluate(node.offset);
  if (o.getType() != Value::VectorType) fail("Transformation's offset expected to be Vector");
  const DVector d = o.getDVector();
  stack_.emplace_back(Transform(m.getMatrix(), d.x, d.y, d.z));
}

// A node without operands cannot nest further, so it takes no Deeper.
void CalculationVisitor::visitTransformHex(TransformHexExpressionAST &node) {
  stack_.emplace_back(node.getTransform());
}

void CalculationVisitor::visitString(StringExpressionAST &node) {
  Value v(node.getText());
  v.setSourceDirectory(node.sourceDirectory);
  stack_.push_back(v);
}

void CalculationVisitor::visitObjectReference(ObjectReferenceAST &node) {
  // The finder is held untyped and must be the Parser that DecorationVisitor stored. The lookup
  // happens at evaluation, and without a finder the value is a null object.
  Parser *parser = static_cast<Parser *>(node.finder);
  stack_.emplace_back(parser ? parser->findObject(node.objectName.ptr()) : static_cast<Object *>(nullptr));
}

void CalculationVisitor::visitVectorList(VectorListAST &node) { pushList(node, &Value::setVectorList); }
void CalculationVisitor::visitIntList(IntListAST &node) { pushList(node, &Value::setIntList); }
void CalculationVisitor::visitColorList(ColorListAST &node) { pushList(node, &Value::setColorList); }
void CalculationVisitor::visitFloatList(FloatListAST &node) { pushList(node, &Value::setFloatList); }

void CalculationVisitor::visitStringList(StringListAST &node) {
  pushList(node, &Value::setStringList);
  // pushList has left the new value on top, so the folder can be set on it in place.
  stack_.back().setSourceDirectory(node.sourceDirectory);
}

void CalculationVisitor::visitRuntimeValue(RuntimeValueAST &node) {
  Parser *parser = static_cast<Parser *>(node.finder);
  // The member is not read here: the value carries the object found and the member's name.
  RuntimeReference reference;
  reference.object = parser ? parser->findObject(node.objectName.ptr()) : nullptr;
  reference.member = node.memberName;
  stack_.emplace_back(reference);
}

void CalculationVisitor::visitObjectID(ObjectIDExpressionAST &node) {
  // The id is handed over by address, which tells it apart from a plain number.
  const uint64_t id = node.id;
  stack_.emplace_back(&id);
}

} // namespace KUtils
