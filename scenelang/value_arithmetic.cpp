/*
 * Evaluates the operators by comparing the type codes of both operands, reading the payloads
 * through the getters and building a new value; a pair that meets no branch ends in a throw. The
 * helpers ahead of the operators do the element work and fix where rounding to single happens.
 * Lists are joined by addition, where a generic list on the left takes a right operand of any
 * kind. Negation alone writes its result into its argument.
 */
#include "scenelang/value_arithmetic.h"

#include <cstdint>

#include "scenelang/scene_exceptions.h"

namespace KUtils {

namespace {

using T = Value::Type;

Value vectorValue(const Vector &v) { return Value(DVector(v.x, v.y, v.z)); }

// The first index is the column and k the row in it, as applyWide() shows; f gets the element
// first and s second, which matters for over().
Matrix mapMatrix(const Matrix &m, float (*f)(float, float), float s) {
  Matrix out;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) out.c[c][k] = f(m.c[c][k], s);
  return out;
}
float times(float a, float b) { return a * b; }
float over(float a, float b) { return a / b; }

// Only the test sign > 0 counts, not the size of sign: 2 would add once, just as 1 does.
Matrix combine(const Matrix &a, const Matrix &b, float sign) {
  Matrix out;
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k) out.c[c][k] = sign > 0 ? a.c[c][k] + b.c[c][k] : a.c[c][k] - b.c[c][k];
  return out;
}

// The matrix applied to a vector in double precision (elements widened).
void applyWide(const Matrix &m, const double v[3], double out[3]) {
  // A sum of columns weighted by v: v = (1, 0, 0) gives column c[0].
  for (int k = 0; k < 3; ++k) out[k] = double(m.c[0][k]) * v[0] + double(m.c[1][k]) * v[1] + double(m.c[2][k]) * v[2];
}

Transform scaleTransform(const Transform &t, double n) {
  // Matrix and offset share the factor rounded to single, so 0.1 acts as about 0.1000000015 and an
  // offset of 10 becomes about 1.000000015.
  const float s = float(n);
  Transform out(mapMatrix(t.m, times, s), 0, 0, 0);
  for (int k = 0; k < 3; ++k) out.offset[k] = t.offset[k] * double(s);
  return out;
}

// Sum or difference of two transforms: matrices element by element, offsets rounded to
// single and combined in single.
Transform combineTransforms(const Transform &a, const Transform &b, float sign) {
  Transform out(combine(a.m, b.m, sign), 0, 0, 0);
  for (int k = 0; k < 3; ++k) {
    const float x = float(a.offset[k]), y = float(b.offset[k]);
    // The result is a single stored in a double: 16777216 + 1 gives 16777216, as a single has 24
    // significant bits.
    out.offset[k] = sign > 0 ? x + y : x - y;
  }
  return out;
}

template <typename E> RefArray<E> concatenate(const RefArray<E> &a, const RefArray<E> &b) {
  // Added in 64 bits, because an int sum could overflow before the comparison; the size and
  // indexes below are ints.
  if (int64_t(a.size) + b.size > INT32_MAX) throw InvalidOpException("The joined list would be too long.");
  RefArray<E> out;
  out.allocate(a.size + b.size);
  for (int i = 0; i < a.size; ++i) out[i] = a[i];
  for (int i = 0; i < b.size; ++i) out[a.size + i] = b[i];
  return out;
}

Color colorTimes(const Color &c, float s) { return Color(c.r * s, c.g * s, c.b * s); }

} // namespace

Value multiplyValues(const Value &l, const Value &r) {
  const int a = l.getType(), b = r.getType();
  if (a == T::Number && b == T::Number) return Value(l.getNumber() * r.getNumber());
  if ((a == T::Number && b == T::VectorType) || (a == T::VectorType && b == T::Number)) {
    const Value &v = a == T::VectorType ? l : r;
    const float s = float((a == T::Number ? l : r).getNumber());
    return vectorValue(v.getVector() * s);
  }
  if (a == T::VectorType && b == T::VectorType) {
    const Vector x = l.getVector(), y = r.getVector();
    // The dot product, with singles multiplied and summed in double: (1, 2, 3) and (4, 5, 6) give
    // 4 + 10 + 18 = 32.
    return Value(double(x.x) * y.x + double(x.y) * y.y + double(x.z) * y.z);
  }
  if (a == T::MatrixType && b == T::MatrixType) return Value(l.getMatrix() * r.getMatrix());
  if (a == T::VectorType && b == T::MatrixType) {
    const Vector v = l.getVector();
    const Matrix m = r.getMatrix();
    // Treats v as a row: each result component is v against one column, so (1, 0, 0) picks the
    // first row of the matrix.
    return vectorValue(Vector(dot(v, m.c[0]), dot(v, m.c[1]), dot(v, m.c[2])));
  }
  if ((a == T::MatrixType && b == T::Number) || (a == T::Number && b == T::MatrixType)) {
    const float s = float((a == T::Number ? l : r).getNumber());
    return Value(mapMatrix((a == T::MatrixType ? l : r).getMatrix(), times, s));
  }
  if ((a == T::ColorType && b == T::Number) || (a == T::Number && b == T::ColorType)) {
    const float s = float((a == T::Number ? l : r).getNumber());
    return Value(colorTimes((a == T::ColorType ? l : r).getColor(), s));
  }
  if (a == T::ColorType && b == T::ColorType) {
    const Color x = l.getColor(), y = r.getColor();
    return Value(Color(x.r * y.r, x.g * y.g, x.b * y.b));
  }
  if (a == T::AColorType && b == T::AColorType) {
    const AColor x = l.getAColor(), y = r.getAColor();
    return Value(AColor(x.color.r * y.color.r, x.color.g * y.color.g, x.color.b * y.color.b, x.alpha * y.alpha));
  }
  if ((a == T::TransformType && b == T::Number) || (a == T::Number && b == T::TransformType))
    return Value(scaleTransform((a == T::TransformType ? l : r).getTransform(), (a == T::Number ? l : r).getNumber()));
  if (a == T::TransformType && b == T::TransformType) {
    // Applying the product equals applying the right transform first, then the left.
    const Transform t1 = l.getTransform(), t2 = r.getTransform();
    // The left matrix also acts on the right offset: with t1 scaling by 2 and moving by 1 along x,
    // and t2 moving by 3, the offset is 2 * 3 + 1 = 7.
    double o[3];
    applyWide(t1.m, t2.offset, o);
    return Value(Transform(t1.m * t2.m, o[0] + t1.offset[0], o[1] + t1.offset[1], o[2] + t1.offset[2]));
  }
  if (a == T::TransformType && b == T::VectorType) {
    const Transform t = l.getTransform();
    const DVector v = r.getDVector();
    const double in[3] = {v.x, v.y, v.z};
    double o[3];
    applyWide(t.m, in, o);
    return Value(DVector(o[0] + t.offset[0], o[1] + t.offset[1], o[2] + t.offset[2]));
  }
  if (a == T::VectorType && b == T::TransformType) {
    const DVector v = l.getDVector();
    const Transform t = r.getTransform();
    // Here the offset is added before the matrix is applied: scale 2 and offset 2 take x = 1 to (1
    // + 2) * 2 = 6, while the transform on the left gives 1 * 2 + 2 = 4. The sum is formed in
    // double and rounded once.
    const Vector w(float(v.x + t.offset[0]), float(v.y + t.offset[1]), float(v.z + t.offset[2]));
    return vectorValue(Vector(dot(w, t.m.c[0]), dot(w, t.m.c[1]), dot(w, t.m.c[2])));
  }
  throw InvalidOpException("Unable to multiply.");
}

Value addValues(const Value &l, const Value &r) {
  const int a = l.getType(), b = r.getType();
  if (a == T::Number && b == T::Number) return Value(l.getNumber() + r.getNumber());
  // The compact form survives only if both sides are plain numbers; an empty list on the right
  // joins as no numbers. A left list that getList() has already converted takes the general path
  // below, with the same elements in the result.
  if (a == T::List && l.getNumberList().data &&
      ((b == T::List && (r.getNumberList().data || r.getListSize() == 0)) || b == T::Number)) {
    // Numbers joined to numbers stay numbers.
    RefArray<double> right = r.getNumberList();
    if (b == T::Number) {
      // The array is empty here, since r is no list, so this allocation belongs to the new handle
      // and leaves r alone.
      right.allocate(1);
      right[0] = r.getNumber();
    }
    Value out;
    out.setNumberList(concatenate(l.getNumberList(), right));
    return out;
  }
  if (a == T::List) {
    const RefArray<Value> left = l.getList();
    if (b == T::List) return Value(concatenate(left, r.getList()));
    // A right operand that is not a generic list becomes one new last element, a typed list such
    // as ListInt included: it is not spread.
    RefArray<Value> one;
    one.allocate(1);
    one[0] = r;
    return Value(concatenate(left, one));
  }
  if (a != b) throw InvalidOpException("Unable to sum.");
  switch (a) {
  case T::MatrixType: return Value(combine(l.getMatrix(), r.getMatrix(), 1.0f));
  case T::VectorType: return vectorValue(l.getVector() + r.getVector());
  case T::TransformType: return Value(combineTransforms(l.getTransform(), r.getTransform(), 1.0f));
  case T::ColorType: {
    const Color x = l.getColor(), y = r.getColor();
    return Value(Color(x.r + y.r, x.g + y.g, x.b + y.b));
  }
  case T::AColorType: {
    const AColor x = l.getAColor(), y = r.getAColor();
    return Value(AColor(x.color.r + y.color.r, x.color.g + y.color.g, x.color.b + y.color.b, x.alpha + y.alpha));
  }
  case T::ListFloat: {
    Value out;
    out.setFloatList(concatenate(l.getFloatList(), r.getFloatList()));
    return out;
  }
  case T::ListInt: {
    Value out;
    out.setIntList(concatenate(l.getIntList(), r.getIntList()));
    return out;
  }
  case T::ListVector: {
    Value out;
    out.setVectorList(concatenate(l.getVectorList(), r.getVectorList()));
    return out;
  }
  case T::ListColor: {
    Value out;
    out.setColorList(concatenate(l.getColorList(), r.getColorList()));
    return out;
  }
  default: throw InvalidOpException("Unable to sum.");
  }
}

Value subtractValues(const Value &l, const Value &r) {
  const int a = l.getType(), b = r.getType();
  if (a == b) {
    switch (a) {
    case T::Number: return Value(l.getNumber() - r.getNumber());
    case T::MatrixType: return Value(combine(l.getMatrix(), r.getMatrix(), -1.0f));
    case T::VectorType: return vectorValue(l.getVector() - r.getVector());
    case T::TransformType: return Value(combineTransforms(l.getTransform(), r.getTransform(), -1.0f));
    default: break;
    }
  }
  throw InvalidOpException("Unable to subtract.");
}

Value divideValues(const Value &l, const Value &r) {
  if (r.getType() == T::Number) {
    // A zero divisor is not tested: with IEEE arithmetic 1 / 0 gives infinity and 0 / 0 NaN.
    const double n = r.getNumber();
    const float s = float(n);
    switch (l.getType()) {
    case T::Number: return Value(l.getNumber() / n);
    case T::MatrixType: return Value(mapMatrix(l.getMatrix(), over, s));
    // Multiplies by a reciprocal taken in double and rounded once, so the last bit may differ from
    // dividing each component as the matrix and colour cases do.
    case T::VectorType: return vectorValue(l.getVector() * float(1.0 / n));
    case T::ColorType: {
      const Color c = l.getColor();
      return Value(Color(c.r / s, c.g / s, c.b / s));
    }
    case T::AColorType: {
      const AColor c = l.getAColor();
      return Value(AColor(c.color.r / s, c.color.g / s, c.color.b / s, c.alpha / s));
    }
    default: break;
    }
  }
  throw InvalidOpException("Unable to divide.");
}

void negateValue(Value &v) {
  switch (v.getType()) {
  case T::Number: v.setNumber(-v.getNumber()); break;
  case T::VectorType: {
    const Vector f = v.getVector();
    v.setVector(-double(f.x), -double(f.y), -double(f.z));
    break;
  }
  case T::ColorType: {
    const Color c = v.getColor();
    v.setColor(Color(-c.r, -c.g, -c.b));
    break;
  }
  case T::AColorType: {
    const AColor c = v.getAColor();
    v.setAColor(AColor(-c.color.r, -c.color.g, -c.color.b, -c.alpha));
    break;
  }
  case T::TransformType: {
    // getTransform() returns a copy, so the result must be set back; negating the offset directly
    // keeps its full double precision.
    Transform t = v.getTransform();
    t.m = mapMatrix(t.m, times, -1.0f);
    for (double &o : t.offset) o = -o;
    v.setTransform(t);
    break;
  }
  default: break;
  }
}

} // namespace KUtils
