#include "alembic/schemas.h"

#include <cstring>

namespace KAlembic {

using KUtils::ErrorChain;

namespace {

const char *schemaCompoundName(SchemaKind kind) {
  switch (kind) {
  case SchemaKind::Xform: return ".xform";
  case SchemaKind::FaceSet: return ".faceset";
  case SchemaKind::None: return "";
  default: return ".geom";
  }
}

// A missing property never changes.
bool isConstant(const CompoundPropertyReader &compound, const char *name) {
  const PropertyHeader *header = compound.propertyHeader(name);
  return !header || header->isCompound() || header->isConstant();
}

} // namespace

const char *schemaTitle(SchemaKind kind) {
  switch (kind) {
  case SchemaKind::Xform: return "AbcGeom_Xform_v3";
  case SchemaKind::PolyMesh: return "AbcGeom_PolyMesh_v1";
  case SchemaKind::SubD: return "AbcGeom_SubD_v1";
  case SchemaKind::Curves: return "AbcGeom_Curve_v2";
  case SchemaKind::Points: return "AbcGeom_Points_v1";
  case SchemaKind::FaceSet: return "AbcGeom_FaceSet_v1";
  default: return "";
  }
}

SchemaKind schemaKindOf(const MetaData &metaData) {
  const std::string schema = metaData.get("schema");
  for (SchemaKind kind : {SchemaKind::Xform, SchemaKind::PolyMesh, SchemaKind::SubD, SchemaKind::Curves,
                          SchemaKind::Points, SchemaKind::FaceSet})
    if (schema == schemaTitle(kind)) return kind;
  return SchemaKind::None;
}

bool matchesSchema(const ObjectHeader &header, SchemaKind kind, Matching matching) {
  if (matching == Matching::Relaxed) return true;
  return kind != SchemaKind::None && header.metaData.get("schema") == schemaTitle(kind);
}

const char *topologyVarianceName(TopologyVariance variance) {
  switch (variance) {
  case TopologyVariance::Constant: return "constant";
  case TopologyVariance::Homogeneous: return "homogeneous";
  default: return "heterogeneous";
  }
}

ErrorChain GeomSchema::open(const ObjectReader &object, SchemaKind kind, GeomSchema &out) {
  out = GeomSchema();
  if (kind == SchemaKind::Xform || !matchesSchema(object.header(), kind)) return {};
  std::shared_ptr<const CompoundPropertyReader> top;
  ErrorChain error = object.getProperties(top);
  if (error.isError()) return error;
  std::shared_ptr<const CompoundPropertyReader> compound;
  error = getCompoundProperty(*top, schemaCompoundName(kind), compound);
  if (error.isError()) return error;
  if (!compound)
    return ErrorChain("Alembic schema", 2, "%s: a %s object without its %s compound", object.fullName().c_str(),
                      schemaTitle(kind), schemaCompoundName(kind));
  out.schemaKind = kind;
  out.compound = compound;
  out.sampling = std::make_shared<TimeSampling>();
  const PropertyHeader *header =
      compound->propertyHeader(kind == SchemaKind::FaceSet ? GeomNames::kFaces : GeomNames::kPositions);
  if (header && !header->isCompound() && header->timeSampling) {
    out.samples = header->numSamples;
    out.samplingIndex = header->timeSamplingIndex;
    out.sampling = header->timeSampling;
  }
  return {};
}

TopologyVariance GeomSchema::topologyVariance() const {
  const CompoundPropertyReader &c = *compound;
  // What a change of each property means, as the Alembic library decides it: only face
  // counts and indices (vertex counts and the basis and type for curves) are topology.
  // Creases, corners, holes, the scheme and the boundary flags of a subdivision surface,
  // and the orders and knots of curves, may change while the points still correspond one
  // to one; a curve's position weights move with its points.
  bool topologyConstant = true, pointsConstant = isConstant(c, GeomNames::kPositions);
  switch (schemaKind) {
  case SchemaKind::PolyMesh:
  case SchemaKind::SubD:
    topologyConstant = isConstant(c, GeomNames::kFaceCounts) && isConstant(c, GeomNames::kFaceIndices);
    break;
  case SchemaKind::Curves:
    topologyConstant = isConstant(c, GeomNames::kNumVertices) && isConstant(c, GeomNames::kCurveBasisAndType);
    pointsConstant = pointsConstant && isConstant(c, GeomNames::kPositionWeights);
    break;
  case SchemaKind::FaceSet: topologyConstant = isConstant(c, GeomNames::kFaces); break;
  default: break;
  }
  if (!topologyConstant) return TopologyVariance::Heterogeneous;
  return pointsConstant ? TopologyVariance::Constant : TopologyVariance::Homogeneous;
}

ErrorChain GeomSchema::getSelfBounds(uint64_t index, Box3d &out) const {
  out = Box3d();
  std::shared_ptr<const SampledPropertyReader> property;
  ErrorChain error = getProperty(GeomNames::kSelfBounds, property);
  if (error.isError() || !property || property->numSamples() == 0) return error;
  if (!(property->header().dataType == DataType{PodType::Float64, 6})) return {};
  std::shared_ptr<const Sample> sample;
  error = property->getSample(clampSampleIndex(index, property->numSamples()), sample);
  if (error.isError() || !sample || sample->numValues() < 6) return error;
  out.empty = false;
  for (int i = 0; i < 3; ++i) {
    out.min[i] = sample->value<double>(uint64_t(i));
    out.max[i] = sample->value<double>(uint64_t(i + 3));
    // An empty box is stored with its minimum above its maximum.
    if (!(out.min[i] <= out.max[i])) out.empty = true;
  }
  return {};
}

std::vector<std::string> faceSetNames(const ObjectReader &mesh) {
  std::vector<std::string> names;
  for (size_t i = 0; i < mesh.numChildren(); ++i)
    if (matchesSchema(mesh.childHeader(i), SchemaKind::FaceSet)) names.push_back(mesh.childHeader(i).name);
  return names;
}

std::vector<std::string> uvSetNames(const CompoundPropertyReader &schema) {
  std::vector<std::string> names;
  for (size_t i = 0; i < schema.numProperties(); ++i)
    if (schema.propertyHeader(i).name.compare(0, 2, "uv") == 0) names.push_back(schema.propertyHeader(i).name);
  return names;
}

bool isUVSetParam(const PropertyHeader &header) {
  if (!matchesGeomParam(header, TypeKind{PodType::Float32, 2, "vector"}, Matching::Strict)) return false;
  if (header.metaData.get("notUV") == "1") return false;
  // Several pairs an element would be read one pair an element: the counts go wrong.
  if (geomParamArrayExtent(header) > 1) return false;
  // Every scope maps onto the corners; a pair without one is no UV set.
  return geomScope(header.metaData) != GeomScope::Unknown;
}

} // namespace KAlembic
