/*
 * Turns float attributes and group membership into channels, triangles and material IDs while a
 * reader goes through its elements. Attributes are registered first, which fixes the channel, or
 * the set and offset, that each record writes to; an element's values then go through those
 * records. For a polygon the corner bases are taken before its corner values are written, and the
 * fan is built from them. All quad flags must be in before the material groups begin, since
 * triangle numbers are derived from them once. The colour table and its fill counts grow in step,
 * and one is indexed by the other's positions.
 */
#include "meshimport/geo/classic_geo_channels.h"

#include <cstring>

namespace KUtils {

const char *const kNormalsOnPointsAndVertices =
    "This file has normal attributes for both the points and the primitives. Ignoring the primitive normals "
    "attributes!";

// Corner values of a polygon lie one after another in their lists, so a base plus the corner
// number is the index. Four corners with a normal base of 8 give the normal triangles (8, 9, 10)
// and (8, 10, 11); fewer than three corners give nothing.
void appendPolygonFan(const int *points, int count, const PolygonCornerBases &bases, SequencePool<IndexTriple> &faces,
                      SequencePool<IndexTriple> &normalFaces, SequencePool<IndexTriple> &uvwFaces,
                      SequencePool<IndexTriple> &colorFaces) {
  auto fan = [](int base, int q) { return IndexTriple{{base, base + q + 1, base + q + 2}}; };
  for (int q = 0; q + 2 < count; ++q) {
    *faces.newItem() = IndexTriple{{points[0], points[q + 1], points[q + 2]}};
    if (bases.normal >= 0) *normalFaces.newItem() = fan(bases.normal, q);
    if (bases.uv >= 0) *uvwFaces.newItem() = fan(bases.uv, q);
    if (bases.color >= 0) *colorFaces.newItem() = fan(bases.color, q);
  }
}

PolygonCornerBases vertexCornerBases(const GeoChannelRouting &routing, int normalBase, int uvBase, int colorBase) {
  PolygonCornerBases bases;
  bases.normal = normalBase;
  // The routing's base is 0 when no vertex attribute exists, which would pass for a real one;
  // leaving the default of -1 makes the fan skip that kind.
  if (routing.hasVertexUV()) bases.uv = uvBase;
  if (routing.hasVertexColors()) bases.color = colorBase;
  return bases;
}

void checkRunFits(int64_t read, int64_t polygons, int count) {
  if (read + polygons > count)
    throw FileFormatError("A run of %lld polygons after %lld passes the %d primitives of the header",
                          static_cast<long long>(polygons), static_cast<long long>(read), count);
}

void checkGroupBits(const char *name, int64_t bits, int ownerElements, bool primitives) {
  if (bits != ownerElements)
    throw FileFormatError("Group %s has %lld membership bits for %d %s", name ? name : "", static_cast<long long>(bits),
                          ownerElements, primitives ? "primitives" : "points");
}

void reportPointsRead(ProgressCallback *progress, int index, int64_t bytes) {
  if (progress && index > 0 && index % 1000000 == 0)
    progress->info("Read %d points (mem: %lf MB)", index, double(bytes) / 1048576.0);
}

void appendShader(Table<ShaderRecord> &shaders, int id, const char *name) {
  ShaderRecord record;
  record.id = id;
  snprintf(record.name, sizeof(record.name), "%s", name ? name : "");
  shaders.appendGrowing(record);
}

void addUVChannel(ChannelTable &uvTable, std::vector<GeoUVRecord> &records, const char *name, int attribute,
                  int perVertex) {
  // The table's size before the push is the index the new channel gets.
  records.push_back(GeoUVRecord{attribute, int(uvTable.size())});
  auto channel = std::make_unique<AttributeChannel>();
  channel->perCorner = perVertex;
  channel->name = CharString(name);
  uvTable.push_back(std::move(channel));
}

// With packing, "a" of two components opens a set and fills 2; "b" of one component fits (2 + 1 <=
// 3), gets offset 2, and the set becomes "a_b". Another attribute of two components then opens a
// new set.
void addColorChannel(ChannelTable &colorTable, std::vector<GeoColorRecord> &records, std::vector<int> &fillCounts,
                     int components, const char *name, int attribute, int packing, int perVertex,
                     ProgressCallback *progress) {
  auto newSet = [&](int fill) {
    auto channel = std::make_unique<AttributeChannel>();
    channel->perCorner = perVertex;
    channel->name = CharString(name);
    colorTable.push_back(std::move(channel));
    fillCounts.push_back(fill);
    return int(colorTable.size()) - 1;
  };
  if (components == 3) {
    if (progress) progress->info("Found vertex color attribute: %s", name);
    // A fill of 3 marks the set as full, so no later attribute is packed into it.
    records.push_back(GeoColorRecord{attribute, newSet(3), 0});
    return;
  }
  if (progress) progress->info("Found vertex color attribute: %s (float%i)", name, components);
  int chosen = -1;
  if (packing) {
    // A set of the other kind has another number of values: sharing it would mix the two.
    for (size_t i = 0; i < colorTable.size() && chosen < 0; ++i)
      if (colorTable[i]->perCorner == perVertex && fillCounts[i] + components <= 3) chosen = int(i);
  }
  if (chosen >= 0) {
    CharString joined = colorTable[size_t(chosen)]->name;
    joined += "_";
    joined += name;
    colorTable[size_t(chosen)]->name = joined;
  } else {
    chosen = newSet(0);
  }
  records.push_back(GeoColorRecord{attribute, chosen, fillCounts[size_t(chosen)]});
  fillCounts[size_t(chosen)] += components;
}

void warnAttributeLeftOut(ProgressCallback *progress, const char *kind, const char *name) {
  if (progress)
    progress->warning("The %s attribute \"%s\" is left out: only point and vertex attributes are converted\n", kind,
                      name);
}

void GeoChannelRouting::addUV(const char *name, int attribute, int perVertex) {
  addUVChannel(uvTable, perVertex ? vertexUV : pointUV, name, attribute, perVertex);
}

void GeoChannelRouting::addColor(const char *name, int attribute, int components, int perVertex) {
  addColorChannel(colorTable, perVertex ? vertexColors : pointColors, fillCounts, components, name, attribute, packing,
                  perVertex, progress);
  // Sets just added start with a null pointer; writeValues indexes this list by set number, so it
  // must cover the whole table.
  lastValue.resize(colorTable.size(), nullptr);
}

void GeoChannelRouting::writeValues(int attribute, int perVertex, const float *values, int count) {
  for (const GeoUVRecord &r : perVertex ? vertexUV : pointUV)
    if (r.attribute == attribute)
      *uvTable[size_t(r.channel)]->values.newItem() = Vector(values[0], values[1], values[2]);
  for (const GeoColorRecord &r : perVertex ? vertexColors : pointColors) {
    if (r.attribute != attribute) continue;
    Vector *&last = lastValue[size_t(r.set)];
    // The attribute at offset 0 opens the element's value, so those packed behind it must be
    // written after it for the same element.
    if (r.offset == 0 || !last) {
      last = colorTable[size_t(r.set)]->values.newItem();
      *last = Vector(0.0f, 0.0f, 0.0f);
    }
    float *out = &last->x;
    for (int c = 0; c < count && r.offset + c < 3; ++c) out[r.offset + c] = values[c];
  }
}

int GeoChannelRouting::vertexUVBase() const {
  // The first channel's count stands for all, which holds while every vertex UV channel gets one
  // value per corner.
  return vertexUV.empty() ? 0 : uvTable[size_t(vertexUV.front().channel)]->values.count();
}

int GeoChannelRouting::vertexColorBase() const {
  return vertexColors.empty() ? 0 : colorTable[size_t(vertexColors.front().set)]->values.count();
}

// Flags 0, 1, 0 (triangle, quad, triangle) give the first triangles 0, 1, 3 and four IDs of -1.
void GeoMaterialGroups::begin() {
  started = true;
  firstTriangle.resize(quadFlags.size());
  int32_t t = 0;
  for (size_t p = 0; p < quadFlags.size(); ++p) {
    firstTriangle[p] = t;
    t += quadFlags[p] ? 2 : 1;
  }
  ids.assign(size_t(t), -1);
}

void GeoMaterialGroups::assign(int polygon, int group) {
  // Elements past the polygons read name nothing.
  if (polygon < 0 || size_t(polygon) >= quadFlags.size()) return;
  // Where groups overlap, the one assigned last wins. A negative group would count as unassigned
  // in finish.
  const size_t t = size_t(firstTriangle[size_t(polygon)]);
  ids[t] = group;
  if (quadFlags[size_t(polygon)]) ids[t + 1] = group;
}

void GeoMaterialGroups::finish(Table<ShaderRecord> &shaders, LockedSequencePool<int32_t> &materialIDs,
                               ProgressCallback *progress) {
  // Counting assignments would miss triangles that overlapping groups left out, so the
  // IDs themselves are looked at.
  bool unassigned = false;
  for (int32_t id : ids) unassigned = unassigned || id < 0;
  if (unassigned) {
    if (progress) progress->info("Adding default group");
    const int id = shaders.count();
    appendShader(shaders, id, "unassigned_shader");
    for (int32_t &v : ids)
      if (v < 0) v = id;
  }
  materialIDs.clear();
  for (int32_t id : ids) *materialIDs.newItem() = id;
}

} // namespace KUtils
