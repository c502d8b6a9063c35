/*
 * Writes the schema-level view of one object as JSON text. appendSchemaSamplesJson() gives the
 * sample count and times as bare members for an enclosing object, while appendGeometryJson() gives
 * one complete value, or null. Both choose the schema from the object's metadata and open it, and
 * the helpers then append straight to the shared output string. On an error that string is left
 * cut off in the middle, so the caller must not use it as JSON. Absent properties become null or a
 * default, and sample counts are checked before the loops that list them.
 */
#include "alembic/geometry_json.h"

#include <vector>

#include "alembic/geom_param.h"
#include "alembic/json_text.h"
#include "alembic/schemas.h"
#include "alembic/xform_schema.h"

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char *kContext = "Alembic geometry listing";
// A damaged header can claim billions of samples; listing them would not end.
constexpr uint64_t kMaxListedSamples = uint64_t(1) << 22;

using PropertyPtr = std::shared_ptr<const SampledPropertyReader>;

// The name goes out unescaped, so it must hold no quotes, backslashes or control characters.
// Separators are left to the caller.
void field(std::string &out, const char *name) {
  out += '"';
  out += name;
  out += "\": ";
}

// A count of exactly kMaxListedSamples, 4194304, still passes. Call this before a loop over
// samples, as the loops have no limit of their own.
ErrorChain checkCount(uint64_t n, const std::string &where) {
  if (n > kMaxListedSamples)
    return ErrorChain(kContext, 2, "%s claims %llu samples, too many to list", where.c_str(), (unsigned long long)n);
  return {};
}

// The elements of property's sample index (its last sample when it has fewer), or null.
ErrorChain appendValues(std::string &out, const PropertyPtr &property, uint64_t index) {
  // The comma form appends the text and then returns an empty ErrorChain, which means success; the
  // cast to void keeps the append's result out of the comma expression.
  if (!property || property->numSamples() == 0) return void(out += "null"), ErrorChain();
  // Tested before each list of values, since clamping can write the same stored array again for
  // sample after sample and the text may grow far beyond the archive.
  if (ErrorChain error = checkListingSize(out); error.isError()) return error;
  std::shared_ptr<const Sample> sample;
  // The index is that of the schema or parameter, which may have more samples than this property:
  // index 7 of a property with 3 samples reads sample 2.
  ErrorChain error = property->getSample(clampSampleIndex(index, property->numSamples()), sample);
  if (error.isError()) return error;
  appendElements(out, *sample);
  return {};
}

// The first value of a scalar property's sample, or fallback (JSON text) when absent.
ErrorChain appendScalar(std::string &out, const PropertyPtr &property, uint64_t index, const char *fallback) {
  // The fallback is copied as it stands, so a string default must bring its own quotes, as
  // "\"catmull-clark\"" does.
  if (!property || property->numSamples() == 0) return void(out += fallback), ErrorChain();
  std::shared_ptr<const Sample> sample;
  ErrorChain error = property->getSample(clampSampleIndex(index, property->numSamples()), sample);
  if (error.isError()) return error;
  // A sample can exist and yet hold no values; reading value 0 of it would go past its end.
  if (sample->numValues() == 0) return void(out += fallback), ErrorChain();
  appendValue(out, *sample, 0);
  return {};
}

ErrorChain appendNamedValues(std::string &out, const GeomSchema &schema, const char *name, uint64_t index) {
  PropertyPtr property;
  ErrorChain error = schema.getProperty(name, property);
  if (error.isError()) return error;
  // A property left null by the lookup is written as null here, so optional fields need no test by
  // the caller.
  return appendValues(out, property, index);
}

void appendBounds(std::string &out, const Box3d &box) {
  // An empty box has no meaningful corners, so it becomes null instead of a min and max.
  if (box.empty) return void(out += "null");
  out += "{\"min\": [";
  // The conditional puts a separator before every number but the first, giving "a, b, c"; other
  // lists here use the same form.
  for (int i = 0; i < 3; ++i) (i ? out += ", " : out), appendNumber(out, box.min[i]);
  out += "], \"max\": [";
  for (int i = 0; i < 3; ++i) (i ? out += ", " : out), appendNumber(out, box.max[i]);
  out += "]}";
}

ErrorChain appendSelfBounds(std::string &out, const GeomSchema &schema, uint64_t index) {
  Box3d box;
  ErrorChain error = schema.getSelfBounds(index, box);
  if (error.isError()) return error;
  appendBounds(out, box);
  return {};
}

// The parameter name of compound (any property: arrays, scalars, indexed compounds).
ErrorChain appendParam(std::string &out, const CompoundPropertyReader &compound, const std::string &name) {
  GeomParam param;
  ErrorChain error = openGeomParam(compound, name, param);
  if (error.isError()) return error;
  // openGeomParam() leaves a scalar's values null, so they are fetched separately; without this
  // step scalar parameters would be listed with no type and no samples.
  if (param.header.isScalar()) error = getSampledProperty(compound, name, param.values);
  if (error.isError()) return error;
  const PropertyHeader &header = param.header;
  // Type, extent and time sampling are taken from the property that holds the values, because for
  // an indexed parameter the parameter's own header is that of the compound. Null here leads to
  // "unknown", 0 and 0 below.
  const PropertyHeader *values = param.values ? &param.values->header() : nullptr;
  out += '{';
  field(out, "name"), appendString(out, name), out += ", ";
  field(out, "isGeomParam"), out += header.metaData.get("isGeomParam") == "true" ? "true, " : "false, ";
  field(out, "kind"), out += header.isCompound() ? "\"compound\", "
                             : header.isScalar() ? "\"scalar\", "
                                                 : "\"array\", ";
  field(out, "indexed"), out += param.indexed ? "true, " : "false, ";
  field(out, "pod"), appendString(out, podName(values ? values->dataType.pod : PodType::Unknown)), out += ", ";
  field(out, "extent"), appendNumber(out, unsigned(values ? values->dataType.extent : 0)), out += ", ";
  // Without a values property the parameter's own header is the one place left to find an
  // interpretation.
  field(out, "interpretation"), appendString(out, values ? values->interpretation() : header.interpretation());
  out += ", ";
  const char *scope = geomScopeName(param.scope());
  // Both branches of the conditional must have type void, hence the cast around the append.
  field(out, "scope"), scope ? appendString(out, scope) : void(out += "null"), out += ", ";
  field(out, "arrayExtent");
  // The metadata text is listed as a string, unparsed, so a value that geomParamArrayExtent()
  // would turn into 1 can still be seen.
  header.metaData.has("arrayExtent") ? appendString(out, header.metaData.get("arrayExtent")) : void(out += "null");
  out += ", ";
  field(out, "metadata"), appendMetaData(out, header.metaData), out += ", ";
  field(out, "timeSamplingIndex"), appendNumber(out, values ? values->timeSamplingIndex : 0u), out += ", ";
  // Without values the count is forced to 0, even if there are index samples, because the loop
  // below reads the times through param.values.
  const uint64_t n = param.values ? param.numSamples() : 0;
  field(out, "numSamples"), appendNumber(out, n), out += ", ";
  if (param.indexed) {
    field(out, "numIndexSamples"), appendNumber(out, param.indices ? param.indices->numSamples() : 0), out += ", ";
  }
  if ((error = checkCount(n, name)).isError()) return error;
  field(out, "samples"), out += '[';
  for (uint64_t i = 0; i < n; ++i) {
    out += i ? ", {" : "{";
    field(out, "index"), appendNumber(out, i), out += ", ";
    // The values' time sampling is used for every listed index, including those past the last
    // value sample when the indices have more.
    field(out, "time"), appendNumber(out, param.values->timeSampling().sampleTime(i)), out += ", ";
    field(out, "values");
    // Values and indices are clamped separately. With 1 value sample and 10 index samples, ten
    // entries are written, each repeating the same values beside its own indices.
    if ((error = appendValues(out, param.values, i)).isError()) return error;
    out += ", ";
    field(out, "indices");
    // A parameter that is not indexed has null indices, so this writes null.
    if ((error = appendValues(out, param.indices, i)).isError()) return error;
    out += '}';
  }
  out += "]}";
  return {};
}

// A parameter of the schema, or null when absent.
ErrorChain appendOptionalParam(std::string &out, const CompoundPropertyReader &compound, const char *name) {
  // The test is needed because openGeomParam() reports no error for a missing name, and
  // appendParam() would then describe a parameter that does not exist.
  if (!compound.propertyHeader(name)) return void(out += "null"), ErrorChain();
  return appendParam(out, compound, name);
}

ErrorChain appendUVSets(std::string &out, const CompoundPropertyReader &compound) {
  out += '[';
  bool first = true;
  // A schema with no UV sets gives an empty list, not null.
  for (const std::string &name : uvSetNames(compound)) {
    if (!first) out += ", ";
    first = false;
    ErrorChain error = appendParam(out, compound, name);
    if (error.isError()) return error;
  }
  out += ']';
  return {};
}

ErrorChain appendArbGeomParams(std::string &out, const CompoundPropertyReader &schema) {
  std::shared_ptr<const CompoundPropertyReader> params;
  ErrorChain error = getCompoundProperty(schema, GeomNames::kArbGeomParams, params);
  if (error.isError()) return error;
  // Null means there is no such compound, while an empty compound gives an empty list.
  if (!params) return void(out += "null"), ErrorChain();
  out += '[';
  for (size_t i = 0; i < params->numProperties(); ++i) {
    if (i) out += ", ";
    if ((error = appendParam(out, *params, params->propertyHeader(i).name)).isError()) return error;
  }
  out += ']';
  return {};
}

ErrorChain appendExclusivity(std::string &out, const GeomSchema &faceSet) {
  PropertyPtr exclusive;
  ErrorChain error = faceSet.getProperty(GeomNames::kFacesExclusive, exclusive);
  if (error.isError()) return error;
  bool isExclusive = false;
  // Just the first sample is read, as exclusivity is written once for a whole face set and not for
  // each sample.
  if (exclusive && exclusive->numSamples() > 0) {
    std::shared_ptr<const Sample> sample;
    if ((error = exclusive->getSample(0, sample)).isError()) return error;
    // Strings are ruled out before the value is read as a number. An absent property, an empty
    // sample or any value but 1 counts as not exclusive.
    isExclusive = sample->numValues() > 0 && !isStringPod(sample->dataType.pod) && sample->valueAsUint64(0) == 1;
  }
  out += isExclusive ? "\"exclusive\"" : "\"nonExclusive\"";
  return {};
}

ErrorChain appendFaceSets(std::string &out, const ObjectReader &mesh) {
  out += '[';
  bool first = true;
  for (const std::string &name : faceSetNames(mesh)) {
    std::shared_ptr<const ObjectReader> child;
    ErrorChain error = mesh.getChild(name, child);
    if (error.isError()) return error;
    GeomSchema faceSet;
    if ((error = GeomSchema::open(*child, SchemaKind::FaceSet, faceSet)).isError()) return error;
    // A child that does not open as a valid face set is skipped, so the separator depends on a
    // flag and not on the position in the name list.
    if (!faceSet.valid()) continue;
    if (!first) out += ", ";
    first = false;
    out += '{';
    field(out, "name"), appendString(out, name), out += ", ";
    field(out, "exclusivity");
    if ((error = appendExclusivity(out, faceSet)).isError()) return error;
    out += ", ";
    field(out, "numSamples"), appendNumber(out, faceSet.numSamples()), out += ", ";
    // Each face set has its own sample count, so the check on the mesh's count does not cover this
    // loop.
    if ((error = checkCount(faceSet.numSamples(), child->fullName())).isError()) return error;
    field(out, "samples"), out += '[';
    for (uint64_t i = 0; i < faceSet.numSamples(); ++i) {
      out += i ? ", {" : "{";
      field(out, "index"), appendNumber(out, i), out += ", ";
      field(out, "time"), appendNumber(out, faceSet.timeSampling().sampleTime(i)), out += ", ";
      field(out, "faces");
      if ((error = appendNamedValues(out, faceSet, GeomNames::kFaces, i)).isError()) return error;
      out += '}';
    }
    out += "]}";
  }
  out += ']';
  return {};
}

ErrorChain appendMaterialIds(std::string &out, const GeomSchema &schema) {
  PropertyPtr ids;
  ErrorChain error = schema.getProperty(GeomNames::kMaterialIds, ids);
  if (error.isError()) return error;
  if (!ids) return void(out += "null"), ErrorChain();
  const PropertyHeader &h = ids->header();
  out += '{';
  field(out, "pod"), appendString(out, podName(h.dataType.pod)), out += ", ";
  field(out, "extent"), appendNumber(out, unsigned(h.dataType.extent)), out += ", ";
  field(out, "numSamples"), appendNumber(out, h.numSamples), out += ", ";
  // The count and times are those of the id property itself, which need not agree with the
  // schema's.
  if ((error = checkCount(h.numSamples, h.name)).isError()) return error;
  field(out, "samples"), out += '[';
  for (uint64_t i = 0; i < h.numSamples; ++i) {
    out += i ? ", {" : "{";
    field(out, "index"), appendNumber(out, i), out += ", ";
    field(out, "time"), appendNumber(out, ids->timeSampling().sampleTime(i)), out += ", ";
    field(out, "values");
    if ((error = appendValues(out, ids, i)).isError()) return error;
    out += '}';
  }
  out += "]}";
  return {};
}

// "name": values, for each property name, at sample index.
ErrorChain appendSampleFields(std::string &out, const GeomSchema &schema, uint64_t index,
                              const std::vector<std::pair<const char *, const char *>> &fields) {
  // Each pair is the JSON key and the stored property's name. Every field starts with a separator,
  // so the caller must have written a member before and must not end it with a comma.
  for (const auto &[key, name] : fields) {
    out += ", ";
    field(out, key);
    ErrorChain error = appendNamedValues(out, schema, name, index);
    if (error.isError()) return error;
  }
  return {};
}

const char *curveTypeName(unsigned v) {
  static const char *names[] = {"cubic", "linear", "variableOrder"};
  // Numbers outside the table get the name of entry 0, so an unknown type reads as cubic; the
  // basis names below work the same way with "none".
  return v < 3 ? names[v] : "cubic";
}
const char *curveWrapName(unsigned v) { return v == 1 ? "periodic" : "nonperiodic"; }
const char *curveBasisName(unsigned v) {
  static const char *names[] = {"none", "bezier", "bspline", "catmullrom", "hermite", "power"};
  return v < 6 ? names[v] : "none";
}

ErrorChain appendCurveBasis(std::string &out, const GeomSchema &schema, uint64_t index) {
  PropertyPtr basis;
  ErrorChain error = schema.getProperty(GeomNames::kCurveBasisAndType, basis);
  if (error.isError()) return error;
  // Type, wrap and basis, in that order. The zeros stand when the property is absent, of another
  // type or too short, and read as cubic, nonperiodic and none.
  unsigned values[3] = {0, 0, 0};
  // The loop below takes one byte for each value, which holds for uint8 alone.
  if (basis && basis->numSamples() > 0 && basis->header().dataType.pod == PodType::Uint8) {
    std::shared_ptr<const Sample> sample;
    if ((error = basis->getSample(clampSampleIndex(index, basis->numSamples()), sample)).isError()) return error;
    // Bytes 1, 1, 2 give linear, periodic and bspline; a sample with a single byte changes just
    // the type.
    for (uint64_t i = 0; i < 3 && i < sample->numValues(); ++i) values[i] = sample->bytes[i];
  }
  out += ", \"curveType\": ";
  appendString(out, curveTypeName(values[0]));
  out += ", \"wrap\": ";
  appendString(out, curveWrapName(values[1]));
  out += ", \"basis\": ";
  appendString(out, curveBasisName(values[2]));
  PropertyPtr counts;
  if ((error = schema.getProperty(GeomNames::kNumVertices, counts)).isError()) return error;
  uint64_t numCurves = 0;
  if (counts && counts->numSamples() > 0) {
    std::shared_ptr<const Sample> sample;
    if ((error = counts->getSample(clampSampleIndex(index, counts->numSamples()), sample)).isError()) return error;
    // The array has one vertex count for each curve, so its length is the number of curves; the
    // counts are not added up.
    numCurves = sample->numElements;
  }
  out += ", \"numCurves\": ";
  appendNumber(out, numCurves);
  return {};
}

ErrorChain appendSubDTags(std::string &out, const GeomSchema &schema, uint64_t index) {
  PropertyPtr property;
  ErrorChain error = schema.getProperty(GeomNames::kScheme, property);
  if (error.isError()) return error;
  out += ", \"subdivisionScheme\": ";
  // A scheme stored as anything but a string, wide strings included, is passed over for the
  // default, so the field stays a string from a known type.
  if (property && property->header().dataType.pod == PodType::String) {
    if ((error = appendScalar(out, property, index, "\"catmull-clark\"")).isError()) return error;
  } else {
    out += "\"catmull-clark\"";
  }
  for (const char *name : {GeomNames::kInterpolateBoundary, GeomNames::kFaceVaryingInterpolateBoundary,
                           GeomNames::kFaceVaryingPropagateCorners}) {
    out += ", ";
    // The JSON key is the property name without its first character.
    field(out, name + 1);
    if ((error = schema.getProperty(name, property)).isError()) return error;
    // These tags are listed as numbers, so a string property is treated as absent and gives 0.
    if (property && isStringPod(property->header().dataType.pod)) property.reset();
    if ((error = appendScalar(out, property, index, "0")).isError()) return error;
  }
  return {};
}

// The samples of a geometry schema, each with the fields of its kind.
ErrorChain appendGeomSamples(std::string &out, const GeomSchema &schema, const std::string &where) {
  // Done once for all kinds, before the loop that writes an entry for each schema sample.
  ErrorChain error = checkCount(schema.numSamples(), where);
  if (error.isError()) return error;
  using Fields = std::vector<std::pair<const char *, const char *>>;
  out += "\"samples\": [";
  for (uint64_t i = 0; i < schema.numSamples(); ++i) {
    out += i ? ", {" : "{";
    field(out, "index"), appendNumber(out, i), out += ", ";
    // No comma follows the time, because the field helpers and selfBounds below each begin with
    // their own.
    field(out, "time"), appendNumber(out, schema.timeSampling().sampleTime(i));
    switch (schema.kind()) {
    case SchemaKind::PolyMesh:
      error = appendSampleFields(out, schema, i,
                                 Fields{{"faceCounts", GeomNames::kFaceCounts},
                                        {"faceIndices", GeomNames::kFaceIndices},
                                        {"positions", GeomNames::kPositions},
                                        {"velocities", GeomNames::kVelocities}});
      break;
    case SchemaKind::SubD:
      error = appendSubDTags(out, schema, i);
      // The plain fields are added just when the tags succeeded; otherwise their result would
      // overwrite the first error.
      if (!error.isError())
        error = appendSampleFields(out, schema, i,
                                   Fields{{"faceCounts", GeomNames::kFaceCounts},
                                          {"faceIndices", GeomNames::kFaceIndices},
                                          {"positions", GeomNames::kPositions},
                                          {"velocities", GeomNames::kVelocities},
                                          {"creaseIndices", GeomNames::kCreaseIndices},
                                          {"creaseLengths", GeomNames::kCreaseLengths},
                                          {"creaseSharpnesses", GeomNames::kCreaseSharpnesses},
                                          {"cornerIndices", GeomNames::kCornerIndices},
                                          {"cornerSharpnesses", GeomNames::kCornerSharpnesses},
                                          {"holes", GeomNames::kHoles}});
      break;
    case SchemaKind::Curves:
      error = appendCurveBasis(out, schema, i);
      if (!error.isError())
        error = appendSampleFields(out, schema, i,
                                   Fields{{"nVertices", GeomNames::kNumVertices},
                                          {"positions", GeomNames::kPositions},
                                          {"velocities", GeomNames::kVelocities},
                                          {"positionWeights", GeomNames::kPositionWeights},
                                          {"orders", GeomNames::kOrders},
                                          {"knots", GeomNames::kKnots}});
      break;
    case SchemaKind::Points:
      error = appendSampleFields(out, schema, i,
                                 Fields{{"ids", GeomNames::kPointIds},
                                        {"positions", GeomNames::kPositions},
                                        {"velocities", GeomNames::kVelocities}});
      break;
    case SchemaKind::FaceSet: error = appendSampleFields(out, schema, i, Fields{{"faces", GeomNames::kFaces}}); break;
    default: break;
    }
    // One test serves all the cases above, so a new case must leave its result in error and not
    // return a separate one.
    if (error.isError()) return error;
    out += ", \"selfBounds\": ";
    if ((error = appendSelfBounds(out, schema, i)).isError()) return error;
    out += '}';
  }
  out += ']';
  return {};
}

ErrorChain appendXform(std::string &out, const ObjectReader &object, const XformSchema &xform) {
  out += "{\"type\": \"xform\", ";
  field(out, "isConstant"), out += xform.isConstant() ? "true, " : "false, ";
  field(out, "isConstantIdentity"), out += xform.isConstantIdentity() ? "true, " : "false, ";
  ErrorChain error = checkCount(xform.numSamples(), object.fullName());
  if (error.isError()) return error;
  field(out, "samples"), out += '[';
  for (uint64_t i = 0; i < xform.numSamples(); ++i) {
    XformSample sample;
    // The sample is read before its entry is opened. Operations and matrix come from the same
    // sample and so describe the same time.
    if ((error = xform.getSample(i, sample)).isError()) return error;
    out += i ? ", {" : "{";
    field(out, "index"), appendNumber(out, i), out += ", ";
    field(out, "time"), appendNumber(out, xform.timeSampling().sampleTime(i)), out += ", ";
    field(out, "inheritsXforms"), out += sample.inheritsXforms ? "true, " : "false, ";
    field(out, "matrix"), out += '[';
    // Written as four lists of four, the first index of the matrix choosing the list.
    for (int r = 0; r < 4; ++r) {
      out += r ? ", [" : "[";
      for (int c = 0; c < 4; ++c) (c ? out += ", " : out), appendNumber(out, sample.matrix[r][c]);
      out += ']';
    }
    out += "], ";
    field(out, "ops"), out += '[';
    for (size_t k = 0; k < sample.ops.size(); ++k) {
      const XformOp &op = sample.ops[k];
      out += k ? ", {" : "{";
      field(out, "type"), appendString(out, xformOpName(op.type)), out += ", ";
      field(out, "hint"), appendNumber(out, unsigned(op.hint)), out += ", ";
      field(out, "values"), out += '[';
      for (size_t v = 0; v < op.values.size(); ++v) (v ? out += ", " : out), appendNumber(out, op.values[v]);
      out += "]}";
    }
    out += "]}";
  }
  out += "], ";
  field(out, "arbGeomParams");
  // Parameters are listed once for the whole transform, after the samples, as each brings its own
  // samples and times.
  if ((error = appendArbGeomParams(out, xform.properties())).isError()) return error;
  out += '}';
  return {};
}

ErrorChain appendGeom(std::string &out, const ObjectReader &object, const GeomSchema &schema) {
  // Indexed by the number of the SchemaKind, so the entries must keep the order of that enum, and
  // a new kind needs a name here at its own position.
  static const char *types[] = {"", "xform", "polymesh", "subd", "curves", "points", "faceset"};
  const CompoundPropertyReader &c = schema.properties();
  out += "{\"type\": \"";
  out += types[int(schema.kind())];
  out += "\", ";
  ErrorChain error;
  // A face set ends here with its exclusivity and samples; none of the members below are written
  // for it.
  if (schema.kind() == SchemaKind::FaceSet) {
    field(out, "exclusivity");
    if ((error = appendExclusivity(out, schema)).isError()) return error;
    out += ", ";
    if ((error = appendGeomSamples(out, schema, object.fullName())).isError()) return error;
    out += '}';
    return {};
  }
  // Points get neither this member nor the UV sets below.
  if (schema.kind() != SchemaKind::Points) {
    field(out, "topologyVariance"), appendString(out, topologyVarianceName(schema.topologyVariance()));
    out += ", ";
  }
  if ((error = appendGeomSamples(out, schema, object.fullName())).isError()) return error;
  if (schema.kind() == SchemaKind::Curves || schema.kind() == SchemaKind::Points) {
    out += ", \"widths\": ";
    // Curves and points keep their widths under different property names, though the JSON key is
    // the same.
    const char *name = schema.kind() == SchemaKind::Curves ? GeomNames::kCurveWidths : GeomNames::kPointWidths;
    if ((error = appendOptionalParam(out, c, name)).isError()) return error;
  }
  if (schema.kind() != SchemaKind::Points) {
    out += ", \"uvSets\": ";
    if ((error = appendUVSets(out, c)).isError()) return error;
  }
  // Subdivision meshes and points have no normals member at all, whereas a mesh or curves without
  // normals gets null.
  if (schema.kind() == SchemaKind::PolyMesh || schema.kind() == SchemaKind::Curves) {
    out += ", \"normals\": ";
    if ((error = appendOptionalParam(out, c, GeomNames::kNormals)).isError()) return error;
  }
  if (schema.kind() == SchemaKind::PolyMesh || schema.kind() == SchemaKind::SubD) {
    out += ", \"faceSets\": ";
    // Face sets are child objects of the mesh, so this needs the object, while material ids are a
    // property of the schema.
    if ((error = appendFaceSets(out, object)).isError()) return error;
    out += ", \"materialIds\": ";
    if ((error = appendMaterialIds(out, schema)).isError()) return error;
  }
  out += ", \"arbGeomParams\": ";
  if ((error = appendArbGeomParams(out, c)).isError()) return error;
  out += '}';
  return {};
}

} // namespace

ErrorChain appendSchemaSamplesJson(std::string &out, const ObjectReader &object) {
  const SchemaKind kind = schemaKindOf(object.header().metaData);
  uint64_t n = 0;
  uint32_t index = 0;
  // Doubles as the sign that a valid schema was found. It points into xform or geom, which is why
  // both are declared outside the branches: they must live until the times are written.
  const TimeSampling *sampling = nullptr;
  XformSchema xform;
  GeomSchema geom;
  ErrorChain error;
  if (kind == SchemaKind::Xform) {
    if ((error = XformSchema::open(object, xform)).isError()) return error;
    if (xform.valid()) n = xform.numSamples(), index = xform.timeSamplingIndex(), sampling = &xform.timeSampling();
  } else if (kind != SchemaKind::None) {
    if ((error = GeomSchema::open(object, kind, geom)).isError()) return error;
    if (geom.valid()) n = geom.numSamples(), index = geom.timeSamplingIndex(), sampling = &geom.timeSampling();
  }
  // Reached without an error, since failed opens have returned above: an object with no schema, or
  // one that is not valid, lists its three members as null and succeeds.
  if (!sampling) return void(out += "\"numSamples\": null, \"timeSamplingIndex\": null, \"sampleTimes\": null"), error;
  if ((error = checkCount(n, object.fullName())).isError()) return error;
  out += "\"numSamples\": ";
  appendNumber(out, n);
  out += ", \"timeSamplingIndex\": ";
  appendNumber(out, index);
  out += ", \"sampleTimes\": [";
  // The schema's own sampling gives the times, one for each of its n samples, so an empty schema
  // gives an empty list.
  for (uint64_t i = 0; i < n; ++i) (i ? out += ", " : out), appendNumber(out, sampling->sampleTime(i));
  out += ']';
  return {};
}

ErrorChain appendGeometryJson(std::string &out, const ObjectReader &object) {
  const SchemaKind kind = schemaKindOf(object.header().metaData);
  ErrorChain error;
  if (kind == SchemaKind::Xform) {
    XformSchema xform;
    if ((error = XformSchema::open(object, xform)).isError()) return error;
    // A schema that opens without an error but is not valid falls through to the null below, like
    // an object with no schema.
    if (xform.valid()) return appendXform(out, object, xform);
  } else if (kind != SchemaKind::None) {
    GeomSchema geom;
    if ((error = GeomSchema::open(object, kind, geom)).isError()) return error;
    if (geom.valid()) return appendGeom(out, object, geom);
  }
  out += "null";
  return {};
}

} // namespace KAlembic
