#pragma once

// Transforms: an object of the Xform schema keeps its local transform as a stack of
// operations (".ops", one byte each: the kind in the high four bits, a hint for
// applications in the low four), their channel values (".vals", doubles) and whether the
// parent's transform applies (".inherits", true when absent). The stack composes into a
// 4 x 4 double matrix in the row-vector convention (p' = p M, translation in the last
// row): M = M(op n) ... M(op 2) M(op 1), so the last operation moves a point first.

#include <memory>
#include <vector>

#include "alembic/archive_reader.h"

namespace KAlembic {

// Numbered as stored. Channels: scale and translate x, y, z; rotate the axis x, y, z and
// the angle in degrees; matrix 16 values row by row; rotateX/Y/Z the angle in degrees.
enum class XformOpType : uint8_t { Scale = 0, Translate, Rotate, Matrix, RotateX, RotateY, RotateZ };

const char *xformOpName(XformOpType type); // "scale", "translate", "rotate", "matrix", "rotateX" ...
int xformOpChannels(XformOpType type);

struct XformOp {
  XformOpType type = XformOpType::Translate;
  uint8_t hint = 0;
  std::vector<double> values;
};

struct XformSample {
  bool inheritsXforms = true;
  std::vector<XformOp> ops;
  double matrix[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
};

class XformSchema {
public:
  // Opens the ".xform" compound of an object whose schema title is the transform's;
  // otherwise out stays invalid and no error.
  static KUtils::ErrorChain open(const ObjectReader &object, XformSchema &out);

  bool valid() const { return compound != nullptr; }
  // The most samples of ".inherits", ".vals" and ".ops"; their sampling is that of
  // ".inherits", else ".vals", else ".ops" (the default sampling without any).
  uint64_t numSamples() const { return samples; }
  uint32_t timeSamplingIndex() const { return samplingIndex; }
  const TimeSampling &timeSampling() const { return *sampling; }
  // No property of the transform changes over time.
  bool isConstant() const { return constant; }
  // The transform is the identity at every sample (the writer marks every other one
  // with "isNotConstantIdentity").
  bool isConstantIdentity() const { return constantIdentity; }
  const CompoundPropertyReader &properties() const { return *compound; }

  // Sample index (each property read at its last sample when it has fewer), its
  // operations and their composed matrix. Unknown operation kinds and channel counts
  // that do not fit the operations are errors.
  KUtils::ErrorChain getSample(uint64_t index, XformSample &out) const;

private:
  std::string objectName;
  std::shared_ptr<const CompoundPropertyReader> compound;
  std::shared_ptr<const SampledPropertyReader> ops, vals, inherits;
  uint64_t samples = 0;
  uint32_t samplingIndex = 0;
  std::shared_ptr<const TimeSampling> sampling;
  bool constant = true;
  bool constantIdentity = true;
};

// The matrix of one operation, and the composition of a stack of them.
void xformOpMatrix(const XformOp &op, double out[4][4]);
void composeXformOps(const std::vector<XformOp> &ops, double out[4][4]);

} // namespace KAlembic
