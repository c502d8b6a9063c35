#pragma once

// The geometry layer over the reader: which schema an object holds (by the "schema" title
// of its metadata), and the schema's properties by their conventional names. Transforms
// live in xform_schema.h.
//
// A geometry object keeps its schema in one compound of its properties: ".geom" for
// polygon meshes, subdivision surfaces, curves and points, ".faceset" for face sets (child
// objects of a mesh) and ".xform" for transforms.

#include <memory>
#include <string>
#include <vector>

#include "alembic/archive_reader.h"
#include "alembic/geom_param.h"

namespace KAlembic {

enum class SchemaKind { None, Xform, PolyMesh, SubD, Curves, Points, FaceSet };

// "AbcGeom_Xform_v3", "AbcGeom_PolyMesh_v1", "AbcGeom_SubD_v1", "AbcGeom_Curve_v2",
// "AbcGeom_Points_v1", "AbcGeom_FaceSet_v1"; empty for None.
const char *schemaTitle(SchemaKind kind);
// The kind whose title the metadata's "schema" names exactly (None for any other).
SchemaKind schemaKindOf(const MetaData &metaData);
// Strict: the object's schema title is the kind's. Lenient: any object is taken.
bool matchesSchema(const ObjectHeader &header, SchemaKind kind, Matching matching = Matching::Strict);

// Property names of the geometry schemas.
namespace GeomNames {
inline constexpr const char *kPositions = "P";
inline constexpr const char *kVelocities = ".velocities";
inline constexpr const char *kSelfBounds = ".selfBnds";
inline constexpr const char *kFaceCounts = ".faceCounts";
inline constexpr const char *kFaceIndices = ".faceIndices";
inline constexpr const char *kNormals = "N";
inline constexpr const char *kMaterialIds = ".materialids";
inline constexpr const char *kArbGeomParams = ".arbGeomParams";
inline constexpr const char *kCreaseIndices = ".creaseIndices";
inline constexpr const char *kCreaseLengths = ".creaseLengths";
inline constexpr const char *kCreaseSharpnesses = ".creaseSharpnesses";
inline constexpr const char *kCornerIndices = ".cornerIndices";
inline constexpr const char *kCornerSharpnesses = ".cornerSharpnesses";
inline constexpr const char *kHoles = ".holes";
inline constexpr const char *kScheme = ".scheme";
inline constexpr const char *kInterpolateBoundary = ".interpolateBoundary";
inline constexpr const char *kFaceVaryingInterpolateBoundary = ".faceVaryingInterpolateBoundary";
inline constexpr const char *kFaceVaryingPropagateCorners = ".faceVaryingPropagateCorners";
inline constexpr const char *kNumVertices = "nVertices";
inline constexpr const char *kCurveBasisAndType = "curveBasisAndType";
inline constexpr const char *kCurveWidths = "width";
inline constexpr const char *kPositionWeights = "w";
inline constexpr const char *kOrders = ".orders";
inline constexpr const char *kKnots = ".knots";
inline constexpr const char *kPointIds = ".pointIds";
inline constexpr const char *kPointWidths = ".widths";
inline constexpr const char *kFaces = ".faces";
inline constexpr const char *kFacesExclusive = ".facesExclusive";
} // namespace GeomNames

enum class TopologyVariance { Constant, Homogeneous, Heterogeneous };
const char *topologyVarianceName(TopologyVariance variance); // "constant" ...

struct Box3d {
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
  bool empty = true;
};

// The schema compound of a geometry object (not of a transform).
class GeomSchema {
public:
  // Opens the schema of object when its title is the kind's (strict match); otherwise out
  // stays invalid and no error.
  static KUtils::ErrorChain open(const ObjectReader &object, SchemaKind kind, GeomSchema &out);

  bool valid() const { return compound != nullptr; }
  SchemaKind kind() const { return schemaKind; }
  const CompoundPropertyReader &properties() const { return *compound; }
  std::shared_ptr<const CompoundPropertyReader> propertiesPtr() const { return compound; }

  // Samples of the schema: those of its positions (of ".faces" for a face set); 0 and
  // the default sampling when that property is missing.
  uint64_t numSamples() const { return samples; }
  uint32_t timeSamplingIndex() const { return samplingIndex; }
  const TimeSampling &timeSampling() const { return *sampling; }

  // A scalar or array property of the schema; null (no error) when absent.
  KUtils::ErrorChain getProperty(const char *name, std::shared_ptr<const SampledPropertyReader> &out) const {
    return getSampledProperty(*compound, name, out);
  }
  // ".arbGeomParams"; null (no error) when absent.
  KUtils::ErrorChain getArbGeomParams(std::shared_ptr<const CompoundPropertyReader> &out) const {
    return getCompoundProperty(*compound, GeomNames::kArbGeomParams, out);
  }
  // Constant when positions and topology never change, homogeneous when only the
  // positions (and a curve's position weights) do, heterogeneous when the topology does:
  // face counts and indices, or curve vertex counts and basis and type. Subdivision tags,
  // curve orders and knots are not topology. Points have no topology.
  TopologyVariance topologyVariance() const;
  // The stored bounds at sample index (clamped to the property's samples); empty when
  // absent or stored as an empty box.
  KUtils::ErrorChain getSelfBounds(uint64_t index, Box3d &out) const;

private:
  SchemaKind schemaKind = SchemaKind::None;
  std::shared_ptr<const CompoundPropertyReader> compound;
  uint64_t samples = 0;
  uint32_t samplingIndex = 0;
  std::shared_ptr<const TimeSampling> sampling;
};

// The names of the face sets of a mesh: its children whose schema is a face set, in order.
std::vector<std::string> faceSetNames(const ObjectReader &mesh);

// Every property of the schema compound whose name begins with "uv", in stored order.
std::vector<std::string> uvSetNames(const CompoundPropertyReader &schema);
// Whether an arbitrary parameter is a further UV set, as the writers store one (Blender's
// second UV map) and the Alembic library's isUV reads it: two float32 of interpretation
// "vector" per element, given per vertex, varying or per face corner, and not marked "notUV"
// nor holding several pairs an element ("arrayExtent").
bool isUVSetParam(const PropertyHeader &header);

} // namespace KAlembic
