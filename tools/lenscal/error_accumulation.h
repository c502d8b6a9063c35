#pragma once

#include "utils/dvector2.h"

namespace KUtils {

// Sums up how far pairs of positions lie apart; the fitters minimise it.
class ErrorAccumulationFunction {
public:
  virtual ~ErrorAccumulationFunction() = default;
  virtual void reset() = 0;
  virtual void accumulate(const DVector2 &a, const DVector2 &b) = 0;
  virtual double value() = 0;
};

// The sum of squared distances.
class EAFSumSquaredDistances : public ErrorAccumulationFunction {
public:
  void reset() override { sum_ = 0.0; }
  void accumulate(const DVector2 &a, const DVector2 &b) override {
    const double dx = a.x - b.x, dy = a.y - b.y;
    sum_ += dx * dx + dy * dy;
  }
  double value() override { return sum_; }

private:
  double sum_ = 0.0;
};

} // namespace KUtils
