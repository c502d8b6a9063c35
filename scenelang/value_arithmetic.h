#pragma once

// The four operators of scene expressions over every pair of value kinds. Vectors,
// matrices and colours compute in single precision (a number operand is rounded to single
// where the other side is single); numbers, transform offsets and products applied to a
// transform's offset stay in double. A pair an operator does not take throws
// InvalidOpException ("Unable to sum." and so on).

#include "scenelang/value.h"

namespace KUtils {

Value addValues(const Value &left, const Value &right);
Value subtractValues(const Value &left, const Value &right);
Value multiplyValues(const Value &left, const Value &right);
Value divideValues(const Value &left, const Value &right);

// Negation in place: numbers, vectors (as singles), colours, acolors and transforms;
// every other kind, matrices included, stays as it is.
void negateValue(Value &value);

} // namespace KUtils
