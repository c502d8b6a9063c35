#pragma once

// The walk over a JSON geometry document that both the JSON and the binary-JSON readers
// perform on their own value trees. The document's top level is a key list:
// "pointcount", "vertexcount", "primitivecount", "topology" (the point of every vertex),
// "attributes" (point, vertex and primitive attributes), "primitives" (runs of polygons),
// "primitivegroups" (materials) and "pointgroups" (particles). Polygons are fanned with
// the first corner kept and the others reversed: (a, c, b), (a, d, c) for a quad.
// Positions, normals, velocities, UVs ("uv") and colours (other three-component
// attributes) take the faces of their owner: point, vertex or primitive.
//
// The counts a document states must match what it holds: the topology has a point for
// every vertex and names only points that exist, the runs hold as many polygons and
// vertices as stated, and polygons come with positions. A document that disagrees with
// itself is damaged and refused rather than converted with parts of it left out.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "meshimport/file_format_interface.h"
#include "meshimport/geo/ga_document.h"

namespace KUtils {

class GADocumentReader : public FileFormatInterface {
public:
  explicit GADocumentReader(std::string velocityName)
      : FileFormatInterface(nullptr), velocityAttrName(std::move(velocityName)) {}

protected:
  void readerHook() override {}

  // Attribute data may hold at most this many components: constant pages let a few bytes
  // stand for many elements, but not for more than a thousand per byte of input.
  int64_t componentLimit() { return (int64_t(1) << 20) + 1024 * stream.size(); }

  template <class Ops> void walkDocument(const typename Ops::Value &root);

  std::string velocityAttrName;
};

namespace gawalk {

inline int32_t checkedCount(int64_t value, const char *key) {
  if (value < 0 || value > INT32_MAX)
    throw FileFormatError("The %s %lld is not a count", key, static_cast<long long>(value));
  return int32_t(value);
}

inline void appendTriples(SequencePool<IndexTriple> &pool, const std::vector<IndexTriple> &triples) {
  for (const IndexTriple &t : triples) *pool.newItem() = t;
}

} // namespace gawalk

template <class Ops> void GADocumentReader::walkDocument(const typename Ops::Value &root) {
  using Value = typename Ops::Value;
  using Desc = GADataDesc<Ops>;
  using Group = GAGroupDesc<Ops>;

  int32_t pointCount = 0, vertexCount = 0, primitiveCount = 0;
  bool pointCountStated = false, vertexCountStated = false, primitiveCountStated = false;
  const Value *pointref = nullptr;
  std::vector<std::unique_ptr<Desc>> attributes;
  std::vector<const Value *> runs;
  std::vector<std::unique_ptr<Group>> primitiveGroups, pointGroups;
  int32_t nextMaterialID = 0;
  const int64_t limit = componentLimit();

  auto readAttributes = [&](const Value &list, const char *path, const char *ownerName, int32_t owner, bool counted,
                            int32_t count) {
    const Value *entries = findValuePath<Ops>(list, path);
    const int64_t entryCount = entries ? Ops::size(*entries) : 0;
    if (entryCount == 0) return;
    // Their values are read with the owner's count: ahead of it they would be dropped.
    if (!counted) throw FileFormatError("The %s attributes come before the %scount", ownerName, ownerName);
    if (count == 0) return;
    for (int64_t j = 0; j < entryCount; ++j) {
      const Value &entry = Ops::element(*entries, j);
      if (!Ops::isList(Ops::element(entry, 0)) || !Ops::isList(Ops::element(entry, 1)))
        throw FileFormatError("The %s attribute %lld is no [definition, values] pair", ownerName,
                              static_cast<long long>(j));
      auto desc = std::make_unique<Desc>(limit);
      if (desc->read(entry, owner, count))
        attributes.push_back(std::move(desc));
      else if (!strcmp(desc->name, "P"))
        throw FileFormatError("The positions (P) are of a type, storage or layout that is not read");
    }
  };
  auto readGroups = [&](const Value &list, int32_t owner, std::vector<std::unique_ptr<Group>> &table) {
    for (int64_t j = 0; j < Ops::size(list); ++j) {
      const Value &entry = Ops::element(list, j);
      const Value *orderedSelection = findValuePath<Ops>(entry, "#1>selection>ordered.");
      const Value *unorderedSelection = findValuePath<Ops>(entry, "#1>selection>unordered.");
      bool named = false;
      // Group names go into material records of 255 characters; more is not kept.
      const std::string_view name =
          textAtPath<Ops>(entry, "#0>name.", &named).substr(0, sizeof(ShaderRecord::name) - 1);
      if (!named) throw FileFormatError("Group entry %lld has no name", static_cast<long long>(j));
      // Passed over, the group's members would lose their material or their particles.
      if (!orderedSelection && !unorderedSelection)
        throw FileFormatError("Group %s has no ordered or unordered selection", quoted(name).c_str());
      auto group = std::make_unique<Group>();
      group->selection = orderedSelection ? orderedSelection : unorderedSelection;
      group->ordered = orderedSelection != nullptr;
      group->name = CharString(name.data(), int(name.size()));
      group->owner = owner;
      group->materialID = nextMaterialID++;
      ShaderRecord record;
      record.id = group->materialID;
      snprintf(record.name, sizeof(record.name), "%s", group->name.ptr() ? group->name.ptr() : "");
      shaders.append(record);
      table.push_back(std::move(group));
    }
  };

  // 1. The keys of the top-level list, each followed by its value. A document of another
  // kind (a number, an object, an empty list) holds no geometry: read, it would become an
  // empty mesh.
  if (!Ops::isList(root)) throw FileFormatError("The document is not a list of keys and values");
  bool geometryKey = false;
  const int64_t n = Ops::size(root);
  for (int64_t i = 0; i < n; ++i) {
    const Value &element = Ops::element(root, i);
    if (!Ops::isString(element)) continue;
    const std::string_view key = Ops::text(element);
    const bool known = key == "fileversion" || key == "info" || key == "pointcount" || key == "vertexcount" ||
                       key == "primitivecount" || key == "topology" || key == "attributes" || key == "primitives" ||
                       key == "pointgroups" || (key == "primitivegroups" && materialIDMode != MATERIAL_IDS_OFF);
    if (!known) continue;
    geometryKey = geometryKey || (key != "fileversion" && key != "info");
    if (i + 1 >= n) throw FileFormatError("The key %s ends the document without a value", quoted(key).c_str());
    const Value &value = Ops::element(root, ++i);
    if (key == "pointcount") {
      pointCount = gawalk::checkedCount(Ops::asInt64(value), "pointcount");
      pointCountStated = true;
    } else if (key == "vertexcount") {
      vertexCount = gawalk::checkedCount(Ops::asInt64(value), "vertexcount");
      vertexCountStated = true;
    } else if (key == "primitivecount") {
      primitiveCount = gawalk::checkedCount(Ops::asInt64(value), "primitivecount");
      primitiveCountStated = true;
    } else if (key == "topology") {
      pointref = findValuePath<Ops>(value, ">pointref>indices.");
    } else if (key == "attributes") {
      // Counts are those of keys met before.
      readAttributes(value, ">pointattributes.", "point", GA_POINT, pointCountStated, pointCount);
      readAttributes(value, ">vertexattributes.", "vertex", GA_VERTEX, vertexCountStated, vertexCount);
      readAttributes(value, ">primitiveattributes.", "primitive", GA_PRIMITIVE, primitiveCountStated, primitiveCount);
    } else if (key == "primitives") {
      for (int64_t j = 0; j < Ops::size(value); ++j) {
        const Value &entry = Ops::element(value, j);
        const Value &header = Ops::element(entry, 0);
        const std::string_view type = textAtPath<Ops>(header, ">type.");
        if (type != "run") throw FileFormatError("Unsupported prmitive type: '%s'!", quoted(type).c_str());
        const std::string_view runType = textAtPath<Ops>(header, ">runtype.");
        if (runType != "Poly") throw FileFormatError("Unsupported prmitive run type: '%s'!", quoted(runType).c_str());
        if (!Ops::isList(Ops::element(entry, 1)))
          throw FileFormatError("Primitive run %lld holds no list of polygons", static_cast<long long>(j));
        runs.push_back(&Ops::element(entry, 1));
      }
    } else if (key == "primitivegroups") {
      readGroups(value, GA_PRIMITIVE, primitiveGroups);
    } else if (key == "pointgroups") {
      readGroups(value, GA_POINT, pointGroups);
    }
  }
  if (!geometryKey)
    throw FileFormatError("The document holds none of the keys of geometry (pointcount, topology, attributes, "
                          "primitives)");

  // 2. Material IDs and the fans, with the faces of each owner.
  hasMaterialIDs = 1;
  const int32_t defaultID = nextMaterialID;
  bool defaultUsed = false;
  std::vector<IndexTriple> vertexFaces, pointFaces, primitiveFaces;
  int64_t vertexBase = 0;
  int32_t primitiveIndex = 0;
  const int64_t pointrefSize = pointref ? Ops::size(*pointref) : 0;
  if (pointref && vertexCountStated && pointrefSize != vertexCount)
    throw FileFormatError("The topology lists %lld vertices of the %d the document states",
                          static_cast<long long>(pointrefSize), vertexCount);
  // Read whole: a point of 2^32 + 2 is no point 2 (the corners below take them as checked here).
  for (int64_t v = 0; v < pointrefSize; ++v) {
    const int64_t point = Ops::elementInt64(*pointref, v);
    if (point < 0 || point >= pointCount)
      throw FileFormatError("Vertex %lld names the point %lld of %d", static_cast<long long>(v),
                            static_cast<long long>(point), pointCount);
  }
  int64_t polygonTotal = 0;
  for (const Value *run : runs) polygonTotal += Ops::size(*run);
  for (const auto &group : primitiveGroups) group->checkAgainst(polygonTotal);
  for (const auto &group : pointGroups) group->checkAgainst(pointCount);
  std::vector<int32_t> corners;
  for (const Value *run : runs) {
    const int64_t polygons = Ops::size(*run);
    for (int64_t k = 0; k < polygons; ++k) {
      int32_t id = defaultID;
      for (const auto &group : primitiveGroups)
        if (group->contains(primitiveIndex)) {
          id = group->materialID;
          break;
        }
      defaultUsed = defaultUsed || id == defaultID;
      const Value &polygon = Ops::element(*run, k);
      const Value &vertices = Ops::element(polygon, 0);
      if (!Ops::isList(polygon) || !Ops::isList(vertices))
        throw FileFormatError("Polygon %d has no list of vertices", primitiveIndex);
      const int64_t count = Ops::size(vertices);
      corners.clear();
      for (int64_t c = 0; c < count && count >= 3; ++c) {
        const int64_t vertex = Ops::elementInt64(vertices, c);
        if (vertex < 0 || vertex >= pointrefSize)
          throw FileFormatError("Polygon %d names the vertex %lld of %lld", primitiveIndex,
                                static_cast<long long>(vertex), static_cast<long long>(pointrefSize));
        corners.push_back(Ops::elementInt(*pointref, vertex));
      }
      if (vertexBase + count > INT32_MAX) throw FileFormatError("The polygons have more than %d vertices", INT32_MAX);
      const int32_t base = int32_t(vertexBase);
      for (int32_t t = 0; t + 2 < count; ++t) {
        *materialIDs.newItem() = id;
        pointFaces.push_back(IndexTriple{{corners[0], corners[size_t(t) + 2], corners[size_t(t) + 1]}});
        vertexFaces.push_back(IndexTriple{{base, base + t + 2, base + t + 1}});
        primitiveFaces.push_back(IndexTriple{{primitiveIndex, primitiveIndex, primitiveIndex}});
      }
      vertexBase += count;
      if (primitiveIndex == INT32_MAX) throw FileFormatError("The document has more than %d primitives", INT32_MAX);
      ++primitiveIndex;
    }
  }
  if (primitiveCountStated && primitiveIndex != primitiveCount)
    throw FileFormatError("The runs hold %d polygons of the %d primitives the document states", primitiveIndex,
                          primitiveCount);
  if (vertexCountStated && vertexBase != vertexCount)
    throw FileFormatError("The polygons use %lld vertices of the %d the document states",
                          static_cast<long long>(vertexBase), vertexCount);
  if (defaultUsed) {
    ShaderRecord record;
    record.id = defaultID;
    snprintf(record.name, sizeof(record.name), "%s", "kl_default_material");
    shaders.append(record);
  }
  auto facesOf = [&](int32_t owner) -> const std::vector<IndexTriple> & {
    return owner == GA_POINT ? pointFaces : owner == GA_VERTEX ? vertexFaces : primitiveFaces;
  };

  // 3. Attributes into the mesh tables.
  int32_t positionOwner = 0, uvOwner = 0, colorOwner = 0;
  for (const auto &desc : attributes) {
    const std::string name = desc->name;
    if (name == "P") {
      positionOwner = desc->owner;
      desc->appendVectors(points, nullptr, false, 1.0f);
      gawalk::appendTriples(faces, facesOf(desc->owner));
    } else if (name == "N") {
      hasNormals = normalsPerCorner = 1;
      desc->appendVectors(normals, nullptr, false, 1.0f);
      gawalk::appendTriples(normalFaces, facesOf(desc->owner));
    } else if (!velocityAttrName.empty() && name == velocityAttrName) {
      if (desc->owner != positionOwner)
        throw FileFormatError("%s (used as velocity) must use the same attribute type as 'P' (position) channel!",
                              name.c_str());
      hasVelocities = 1;
      desc->appendVectors(velocities, nullptr, true, 1.0f / fps);
    } else if (desc->tupleSize == 3) {
      const bool uv = name == "uv";
      int32_t &kindOwner = uv ? uvOwner : colorOwner;
      if (kindOwner != 0 && kindOwner != desc->owner) {
        printf("Mixed attribute types! Skipping Channel: %s\n", name.c_str());
        continue;
      }
      kindOwner = desc->owner;
      printf(uv ? "Found UVW Channel: %s\n" : "Found Color Channel: %s\n", name.c_str());
      auto channel = std::make_unique<AttributeChannel>();
      desc->appendVectors(channel->values, nullptr, false, 1.0f);
      channel->perCorner = 1;
      channel->name = CharString(name.c_str());
      SequencePool<IndexTriple> &kindFaces = uv ? uvwFaces : colorFaces;
      if (kindFaces.count() == 0) gawalk::appendTriples(kindFaces, facesOf(desc->owner));
      if (uv) {
        hasUVW = 1;
        uvwChannels.push_back(std::move(channel));
      } else {
        colorChannels.push_back(std::move(channel));
      }
    }
  }

  // Every geometry of this format has positions: points or polygons without them are a
  // document that lost its "P" (or everything after its point count).
  if (positionOwner == 0 && (!pointFaces.empty() || pointCount > 0))
    throw FileFormatError("The document has %d points and %zu triangles but no positions (P)", pointCount,
                          pointFaces.size());

  // 4. Each point group becomes particles with its material.
  for (const auto &group : pointGroups) {
    const int before = particles.positions.count();
    for (const auto &desc : attributes) {
      if (desc->owner != GA_POINT) continue;
      const std::string name = desc->name;
      if (name == "P")
        desc->appendVectors(particles.positions, group.get(), false, 1.0f);
      else if (name == "Cd")
        desc->appendVectors(particles.colors, group.get(), false, 1.0f);
      else if (!velocityAttrName.empty() && name == velocityAttrName)
        // Per frame, like the mesh's velocities: the box and the voxel take them so.
        desc->appendVectors(particles.velocities, group.get(), true, 1.0f / fps);
    }
    const int added = particles.positions.count() - before;
    for (int j = 0; j < added; ++j) {
      *particles.widths.newItem() = particleWidthMultiplier;
      *particles.materialIDs.newItem() = group->materialID;
    }
    if (!particles.isUsable()) throw FileFormatError("Unknown particle group data topology!");
  }
  fflush(stdout);
}

} // namespace KUtils
