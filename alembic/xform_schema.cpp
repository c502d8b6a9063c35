/*
 * Reads an object's stored transform and turns a chosen sample into one 4 x 4 matrix. Opening
 * finds the operation, value and inheritance properties and settles the sample count, time
 * sampling and constancy once; reading a sample then uses those readers without changing the
 * schema. Operation codes are decoded in step with a running position in the flat value list, and
 * the finished stack is composed last. Opening has to succeed on a transform object before its
 * timing or properties are asked for, because those accessors dereference pointers set there.
 */
#include "alembic/xform_schema.h"

#include <Imath/ImathMatrix.h>
#include <Imath/ImathVec.h>

#include <cmath>
#include <cstring>

#include "alembic/geom_param.h"
#include "alembic/schemas.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char *kContext = "Alembic transform";

double radians(double degrees) { return degrees * M_PI / 180.0; }

void toArray(const Imath::M44d &m, double out[4][4]) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = m[r][c];
}

Imath::M44d fromArray(const double in[4][4]) {
  Imath::M44d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = in[r][c];
  return m;
}

// An absent property counts as constant because its default holds at every index, and so does one
// with at most one sample, whatever its header says.
bool constantProperty(const std::shared_ptr<const SampledPropertyReader> &p) {
  return !p || p->numSamples() <= 1 || p->header().isConstant();
}

// Every value of a sample of a fixed-size type as doubles.
ErrorChain readAll(const SampledPropertyReader &property, uint64_t index, std::vector<double> &out) {
  out.clear();
  std::shared_ptr<const Sample> sample;
  // The index is clamped to this property's own sample count, so a property stored once can be
  // read beside others that change.
  ErrorChain error = property.getSample(clampSampleIndex(index, property.numSamples()), sample);
  // A null sample without an error, like string data below, leaves out empty and counts as
  // success, so callers must allow for an empty result.
  if (error.isError() || !sample) return error;
  if (isStringPod(sample->dataType.pod)) return {};
  out.resize(sample->numValues());
  for (uint64_t v = 0; v < out.size(); ++v) out[v] = sample->valueAsDouble(v);
  return {};
}

} // namespace

const char *xformOpName(XformOpType type) {
  switch (type) {
  case XformOpType::Scale: return "scale";
  case XformOpType::Translate: return "translate";
  case XformOpType::Rotate: return "rotate";
  case XformOpType::Matrix: return "matrix";
  case XformOpType::RotateX: return "rotateX";
  case XformOpType::RotateY: return "rotateY";
  default: return "rotateZ";
  }
}

int xformOpChannels(XformOpType type) {
  switch (type) {
  case XformOpType::Scale:
  case XformOpType::Translate: return 3;
  case XformOpType::Rotate: return 4;
  case XformOpType::Matrix: return 16;
  default: return 1;
  }
}

// Expects at least xformOpChannels(op.type) values and does not check; getSample sizes them so,
// and other callers must do the same.
void xformOpMatrix(const XformOp &op, double out[4][4]) {
  const std::vector<double> &v = op.values;
  Imath::M44d m;
  switch (op.type) {
  case XformOpType::Scale: m.setScale(Imath::V3d(v[0], v[1], v[2])); break;
  case XformOpType::Translate: m.setTranslation(Imath::V3d(v[0], v[1], v[2])); break;
  case XformOpType::Rotate: m.setAxisAngle(Imath::V3d(v[0], v[1], v[2]), radians(v[3])); break;
  case XformOpType::RotateX: m.setAxisAngle(Imath::V3d(1, 0, 0), radians(v[0])); break;
  case XformOpType::RotateY: m.setAxisAngle(Imath::V3d(0, 1, 0), radians(v[0])); break;
  case XformOpType::RotateZ: m.setAxisAngle(Imath::V3d(0, 0, 1), radians(v[0])); break;
  case XformOpType::Matrix:
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r][c] = v[size_t(r * 4 + c)];
    break;
  }
  toArray(m, out);
}

// Each matrix is multiplied on the left, and an empty stack gives the identity. For translate x by
// 1 followed by scale by 2, the result is S T: the point x = 1 is scaled to 2, then moved to 3.
void composeXformOps(const std::vector<XformOp> &ops, double out[4][4]) {
  Imath::M44d result;
  double m[4][4];
  for (const XformOp &op : ops) {
    xformOpMatrix(op, m);
    result = fromArray(m) * result;
  }
  toArray(result, out);
}

ErrorChain XformSchema::open(const ObjectReader &object, XformSchema &out) {
  out = XformSchema();
  if (!matchesSchema(object.header(), SchemaKind::Xform)) return {};
  std::shared_ptr<const CompoundPropertyReader> top;
  ErrorChain error = object.getProperties(top);
  if (error.isError()) return error;
  std::shared_ptr<const CompoundPropertyReader> compound;
  error = getCompoundProperty(*top, ".xform", compound);
  if (error.isError()) return error;
  if (!compound)
    return ErrorChain(kContext, 2, "%s: a transform without its .xform compound", object.fullName().c_str());
  // The compound is stored in out only after all three lookups succeed, so an error here leaves
  // valid() false even if some readers are already set.
  if ((error = getSampledProperty(*compound, ".ops", out.ops)).isError() ||
      (error = getSampledProperty(*compound, ".vals", out.vals)).isError() ||
      (error = getSampledProperty(*compound, ".inherits", out.inherits)).isError())
    return error;
  out.objectName = object.fullName();
  out.compound = compound;
  // This default stays when no property carries a sampling, so timeSampling() has an object to
  // return.
  out.sampling = std::make_shared<TimeSampling>();
  for (const auto *p : {&out.inherits, &out.vals, &out.ops}) {
    if (!*p) continue;
    if ((*p)->numSamples() > out.samples) out.samples = (*p)->numSamples();
  }
  for (const auto *p : {&out.inherits, &out.vals, &out.ops}) {
    if (!*p || !(*p)->header().timeSampling) continue;
    out.samplingIndex = (*p)->header().timeSamplingIndex;
    out.sampling = (*p)->header().timeSampling;
    break;
  }
  out.constant = constantProperty(out.ops) && constantProperty(out.vals) && constantProperty(out.inherits);
  // A missing marker means identity only together with constancy; a changing transform is not
  // reported as identity.
  out.constantIdentity = out.constant && !compound->propertyHeader("isNotConstantIdentity");
  return {};
}

ErrorChain XformSchema::getSample(uint64_t index, XformSample &out) const {
  out = XformSample();
  std::vector<double> codes, values;
  ErrorChain error;
  if (inherits) {
    if ((error = readAll(*inherits, index, codes)).isError()) return error;
    if (!codes.empty()) out.inheritsXforms = codes[0] != 0.0;
  }
  if (ops && (error = readAll(*ops, index, codes)).isError()) return error;
  // codes still holds the ".inherits" value here. Left in place, a stored 1 would be decoded as a
  // scale with hint 1.
  if (!ops) codes.clear();
  if (vals && (error = readAll(*vals, index, values)).isError()) return error;
  size_t channel = 0;
  for (double code : codes) {
    // For example, code 18 (0x12) is kind 1, translate, with hint 2 and three channels. Codes from
    // 112 up have a kind above 6 and are refused.
    const unsigned byte = unsigned(code);
    XformOp op;
    if (byte >> 4 > unsigned(XformOpType::RotateZ))
      return ErrorChain(kContext, 2, "%s: unknown transform operation %u", objectName.c_str(), byte);
    op.type = XformOpType(byte >> 4);
    op.hint = uint8_t(byte & 15);
    const size_t n = size_t(xformOpChannels(op.type));
    if (vals) {
      if (channel + n > values.size())
        return ErrorChain(kContext, 2, "%s: %zu channel values for operations that need more", objectName.c_str(),
                          values.size());
      op.values.assign(values.begin() + long(channel), values.begin() + long(channel + n));
    } else {
      // Without stored values every operation holds its default: no move.
      op.values.assign(n, 0.0);
      // Zeros already mean no move for translate and the single-axis rotations; scale needs ones,
      // and the matrix needs ones at 0, 5, 10 and 15, its diagonal.
      if (op.type == XformOpType::Scale) op.values.assign(3, 1.0);
      if (op.type == XformOpType::Rotate) op.values = {0, 0, 1, 0};
      if (op.type == XformOpType::Matrix)
        for (size_t i = 0; i < 16; i += 5) op.values[i] = 1.0;
    }
    channel += n;
    out.ops.push_back(std::move(op));
  }
  // Leftover values are refused too: a translate and a rotateX use 4, so 5 stored values fail.
  if (vals && channel != values.size())
    return ErrorChain(kContext, 2, "%s: %zu channel values for operations that need %zu", objectName.c_str(),
                      values.size(), channel);
  composeXformOps(out.ops, out.matrix);
  return {};
}

} // namespace KAlembic
