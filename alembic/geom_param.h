#pragma once

// Geometry parameters: named values of a geometry schema (UVs, normals, widths, colours and
// the arbitrary parameters of ".arbGeomParams"), stored either as one array property or,
// when indexed, as a compound holding the distinct values (".vals") and one index per
// element (".indices", uint32). The compound carries the values' type in its metadata
// ("podName", "podExtent"), with the scope ("geoScope") and "interpretation".

#include <memory>
#include <string>
#include <string_view>

#include "alembic/archive_reader.h"

namespace KAlembic {

// A value type to match properties against: plain type, extent and interpretation (empty
// for the plain number kinds).
struct TypeKind {
  PodType pod = PodType::Unknown;
  uint8_t extent = 1;
  const char *interpretation = "";

  bool hasInterpretation() const { return interpretation[0] != 0; }
};

enum class Matching {
  // Type, extent and interpretation must all agree.
  Strict,
  // The interpretation is not compared, and the extent only for kinds that have an
  // interpretation: any float32 parameter is of the float32 number kind.
  Relaxed,
};

// Whether a property header is a geometry parameter of the kind: an array property of its
// type, or a compound (an indexed parameter) whose metadata names its type.
bool matchesGeomParam(const PropertyHeader &header, const TypeKind &kind, Matching matching);

// The values per element of a geometry parameter: its array's extent, or the "podExtent" of
// an indexed one; 0 when the header says none.
int geomParamExtent(const PropertyHeader &header);

// Values a geometry parameter gives each element ("arrayExtent"): 1 when the metadata says
// none or nothing readable.
int geomParamArrayExtent(const PropertyHeader &header);

// The values' type as a reader would name it: "float32 x 2 (point)", "string"; with
// "[N]" after it for N values an element.
std::string geomParamTypeName(const PropertyHeader &header);

enum class GeomScope { Unknown, Constant, Uniform, Varying, Vertex, FaceVarying };
// From the "geoScope" metadata ("con", "uni", "var", "vtx", "fvr"); Unknown when absent.
GeomScope geomScope(const MetaData &metaData);
// "constant", "uniform", "varying", "vertex", "facevarying"; null for Unknown.
const char *geomScopeName(GeomScope scope);

// One opened geometry parameter.
struct GeomParam {
  PropertyHeader header; // the parameter's own header (the compound's when indexed)
  bool indexed = false;
  // The values: the array itself, or ".vals". Null when the parameter has no values
  // property (a compound without ".vals", or a scalar property).
  std::shared_ptr<const SampledPropertyReader> values;
  // ".indices" of an indexed parameter, else null.
  std::shared_ptr<const SampledPropertyReader> indices;

  bool valid() const { return values != nullptr; }
  GeomScope scope() const { return geomScope(header.metaData); }
  // The larger of the value and index sample counts.
  uint64_t numSamples() const;
};

// Opens the parameter of that name in parent. No property of that name: out stays invalid
// and no error.
KUtils::ErrorChain openGeomParam(const CompoundPropertyReader &parent, std::string_view name, GeomParam &out);

// The scalar or array property of that name in parent; null (no error) when absent or a
// compound.
KUtils::ErrorChain getSampledProperty(const CompoundPropertyReader &parent, std::string_view name,
                                      std::shared_ptr<const SampledPropertyReader> &out);
// The compound property of that name in parent; null (no error) when absent or not a compound.
KUtils::ErrorChain getCompoundProperty(const CompoundPropertyReader &parent, std::string_view name,
                                       std::shared_ptr<const CompoundPropertyReader> &out);

// Sample index of a property with numSamples samples that a schema sample index reads: the
// index itself, or the last sample when the property has fewer.
inline uint64_t clampSampleIndex(uint64_t index, uint64_t numSamples) {
  return numSamples == 0 ? 0 : (index < numSamples ? index : numSamples - 1);
}

} // namespace KAlembic
