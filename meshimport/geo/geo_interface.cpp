/*
 * Parses the text from top to bottom: readFile calls one method per section, with sizes from the
 * header counts. readLine moves bytes from a chunk into lineBuffer, and the word and number
 * readers advance lineCursor along it. An AttrDefinitionList holds a section's layout and the
 * values of the current element only, which are passed on to the mesh arrays or the channel
 * routing before the next one overwrites them. Points must come before polygons, whose indices are
 * checked against pointCount, and polygons before primitive groups, which have one bit per
 * polygon.
 */
#include "meshimport/geo/geo_interface.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KUtils {

namespace {

const char *const kContext = "KUtils::GeoInterface::readFile";

// An element line holds at most 4095 characters; more components than this cannot be
// meant, and each would cost time on every element.
constexpr int kMaxComponents = 4096;
constexpr size_t kChunkSize = 65536;

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

} // namespace

// --- attribute definitions ----------------------------------------------------------

void AttrDefinitionList::reset(int count) {
  entries.clear();
  // The count comes from the file and is only a hint: outside 1..999 nothing is reserved and the
  // list grows as definitions arrive.
  entries.reserve(size_t(count > 0 && count < 1000 ? count : 0));
  slots = 0;
}

void AttrDefinitionList::addDefinition(const char *name, int type, int components) {
  Entry e;
  snprintf(e.name, sizeof(e.name), "%s", name);
  e.type = type;
  e.components = components;
  e.perSlot = components * (type == COORDS ? 3 : 1);
  // Storage is sized for the slots known so far, which is none right after reset, so
  // reserveElements has to run before the first element is parsed.
  if (type == INTEGER)
    e.ints.assign(size_t(e.perSlot) * size_t(slots), 0);
  else
    e.floats.assign(size_t(e.perSlot) * size_t(slots), 0.0f);
  entries.push_back(std::move(e));
}

// Appends the definition on the next line and returns its index. The defaults after the type stay
// unread; the next readLine replaces them.
int AttrDefinitionList::parseDefinition(GeoInterface &reader) {
  char name[20], type[20];
  reader.readLine();
  reader.readWord(name, int(sizeof(name)));
  const int components = reader.readInt();
  reader.readWord(type, int(sizeof(type)));
  int code;
  if (!strcmp(type, "vector") || !strcmp(type, "float"))
    code = FLOAT;
  else if (!strcmp(type, "int") || !strcmp(type, "index"))
    code = INTEGER;
  else
    throw FileFormatError("Unknown attribute type");
  // Zero components are accepted: such an attribute takes no storage and no values from the
  // element lines.
  if (components < 0 || components > kMaxComponents)
    throw FileFormatError("Attribute %s has %i components", name, components);
  addDefinition(name, code, components);
  return count() - 1;
}

void AttrDefinitionList::reserveElements(int n) {
  // Slots never shrink between resets, so a triangle after a quad keeps four. Growing sets all
  // values back to zero, so it must happen before an element is parsed, not in the middle of one.
  if (n <= slots) return;
  slots = n;
  for (Entry &e : entries) {
    if (e.type == INTEGER)
      e.ints.assign(size_t(e.perSlot) * size_t(slots), 0);
    else
      e.floats.assign(size_t(e.perSlot) * size_t(slots), 0.0f);
  }
}

void AttrDefinitionList::parseValues(GeoInterface &reader, Entry &e, int slot) {
  // Slots lie one after another: with three values per slot, slot 2 starts at index 6.
  const size_t at = size_t(slot) * size_t(e.perSlot);
  for (int c = 0; c < e.components; ++c) {
    switch (e.type) {
    case COORDS: {
      // A position has four numbers in the text. The fourth must be read to move the cursor past
      // it, but only the first three are stored.
      float v[4];
      for (float &x : v) x = reader.readNumber();
      memcpy(&e.floats[at + size_t(3 * c)], v, 3 * sizeof(float));
      break;
    }
    case INTEGER: e.ints[at + size_t(c)] = reader.readInt(); break;
    default: e.floats[at + size_t(c)] = reader.readNumber(); break;
    }
  }
}

void AttrDefinitionList::parseElement(GeoInterface &reader, int slot, bool parentheses) {
  size_t first = 0;
  // Entry 0 (coordinates or point index) stands before the bracket and the rest inside it: in "0 0
  // 0 1 (1 0 0)" the coordinates take four numbers and a colour the other three. With entry 0
  // alone no bracket is expected. Detail values pass true, as all of theirs are inside.
  if (!parentheses) {
    parseValues(reader, entries[0], slot);
    if (entries.size() == 1) return;
    first = 1;
  }
  reader.skipBlanks();
  if (reader.peekChar() != '(') throw FileFormatError("Expected '('");
  reader.advance();
  for (size_t i = first; i < entries.size(); ++i) parseValues(reader, entries[i], slot);
  reader.skipBlanks();
  // A line with more values than the definitions declare is caught here, because the cursor then
  // stands on a number.
  if (reader.peekChar() != ')') throw FileFormatError("Expected ')'");
  reader.advance();
}

float AttrDefinitionList::getFloat(int attribute, int slot, int component) const {
  const Entry &e = entries[size_t(attribute)];
  return e.type == INTEGER ? float(e.ints[size_t(slot * e.perSlot + component)])
                           : e.floats[size_t(slot * e.perSlot + component)];
}

// A float value is cut toward zero, so 2.9 gives 2. The caller keeps the attribute, slot and
// component in range.
int AttrDefinitionList::getInt(int attribute, int slot, int component) const {
  const Entry &e = entries[size_t(attribute)];
  return e.type == INTEGER ? e.ints[size_t(slot * e.perSlot + component)]
                           : int(e.floats[size_t(slot * e.perSlot + component)]);
}

// The pointer leads into the entry's own storage: parsing the next element into that slot
// overwrites the values, and growing the slots may move them. INTEGER attributes keep nothing
// there, so callers check the type first.
const float *AttrDefinitionList::getFloats(int attribute, int slot) const {
  const Entry &e = entries[size_t(attribute)];
  return e.floats.data() + size_t(slot) * size_t(e.perSlot);
}

// A float attribute of exactly three components passes both this test and hasVectorValues; callers
// tell normals, velocities, UVs and colours apart by name.
bool AttrDefinitionList::isColorCapable(int attribute) const {
  const Entry &e = entries[size_t(attribute)];
  return e.type == FLOAT && e.components >= 1 && e.components <= 3;
}

bool AttrDefinitionList::hasVectorValues(int attribute) const {
  const Entry &e = entries[size_t(attribute)];
  return e.type == FLOAT && e.components >= 3;
}

// --- reader --------------------------------------------------------------------------

GeoInterface::GeoInterface(ProgressCallback *progressCallback, int packing, const char *velocityName)
    : FileFormatInterface(progressCallback), colorSetPacking(packing), velocityAttrName(velocityName) {}

bool GeoInterface::readByte(char &c) {
  if (chunkPos >= chunkFill) {
    if (chunk.empty()) chunk.resize(kChunkSize);
    int got = 0;
    // A failed read and the end of the data both give false, and the chunk positions stay as they
    // were.
    if (stream.read(chunk.data(), int(chunk.size()), &got) != 0 || got <= 0) return false;
    chunkPos = 0;
    chunkFill = size_t(got);
  }
  c = chunk[chunkPos++];
  return true;
}

// Both tests are needed: the stream can be used up while the chunk still holds unread lines.
bool GeoInterface::atEnd() { return chunkPos >= chunkFill && bytesLeft() == 0; }

void GeoInterface::readLine() {
  if (atEnd()) throw FileFormatError("Unexpected end of file");
  const int keep = int(sizeof(lineBuffer)) - 1;
  int n = 0;
  bool tooLong = false, cr = false;
  char c;
  while (readByte(c)) {
    if (c == '\r') {
      cr = true;
      break;
    }
    if (c == '\n') break;
    // Characters beyond the buffer are consumed but dropped, so the next call starts at the next
    // line and not in the rest of this one.
    if (n < keep)
      lineBuffer[n++] = c;
    else
      tooLong = true;
  }
  lineBuffer[n] = 0;
  // Only the line feed of a CR LF pair belongs to this line: a lone CR ends it, and the
  // next line keeps its first character.
  if (cr && !atEnd()) {
    // Stepping back is possible even if this byte came from a refill, since readByte has just
    // moved chunkPos to at least 1.
    if (readByte(c) && c != '\n') --chunkPos;
  }
  // Raised once the line is in the buffer, so messages about that line use lineNumber - 1, here
  // and in readFile.
  ++lineNumber;
  lineCursor = 0;
  if (tooLong && progress)
    progress->warning("Line %i too long, only %i characters read", lineNumber - 1, int(sizeof(lineBuffer)));
}

void GeoInterface::skipBlanks() {
  while (lineBuffer[lineCursor] == ' ' || lineBuffer[lineCursor] == '\t') ++lineCursor;
}

// Stops at the first character that is not a digit, so "4<" gives 4 and leaves the cursor on the
// bracket.
int GeoInterface::readInt() {
  skipBlanks();
  bool negative = false;
  if (lineBuffer[lineCursor] == '+' || lineBuffer[lineCursor] == '-') negative = lineBuffer[lineCursor++] == '-';
  // 64 bits leave room for the one step that passes INT_MAX: 99999999999 stops growing at
  // 9999999999 and is returned as INT_MAX. The remaining digits are still skipped.
  int64_t value = 0;
  const int start = lineCursor;
  while (lineBuffer[lineCursor] >= '0' && lineBuffer[lineCursor] <= '9') {
    // Saturates rather than wraps: an absurd number stays absurd.
    if (value <= INT_MAX) value = value * 10 + (lineBuffer[lineCursor] - '0');
    ++lineCursor;
  }
  // Text where a number belongs, or a line that ends early, would read as 0.
  if (lineCursor == start) throw FileFormatError("An integer is expected at \"%.40s\"", lineBuffer + start);
  if (negative) value = -value;
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : int(value);
}

float GeoInterface::readNumber() {
  skipBlanks();
  const int start = lineCursor;
  float value = 0.0f;
  // Text where a number belongs, a line that ends early or a number beyond any float would
  // otherwise read as 0 or as infinity.
  if (readFloat(&value) != 1 || !std::isfinite(value))
    throw FileFormatError("A number is expected at \"%.40s\"", lineBuffer + start);
  return value;
}

void GeoInterface::expectLine(const char *keyword, const char *message) {
  readLine();
  // The whole line must match, so even a trailing blank is refused.
  if (strcmp(lineBuffer, keyword) != 0) throw FileFormatError("%s", message);
}

void GeoInterface::readHeader(int counts[8]) {
  static const char *const kNames[8] = {"NPoints",      "NPrims",        "NPointGroups", "NPrimGroups",
                                        "NPointAttrib", "NVertexAttrib", "NPrimAttrib",  "NAttrib"};
  char version[64] = {};
  long long wide[8] = {};
  readLine();
  if (sscanf(lineBuffer, "PGEOMETRY %63s", version) != 1) throw FileFormatError("Magic number not found");
  readLine();
  // sscanf returns how many numbers it converted, so a wrong or missing keyword shows up as a
  // lower result.
  if (sscanf(lineBuffer, "NPoints %lld NPrims %lld", &wide[0], &wide[1]) != 2)
    throw FileFormatError("Expected NPoints/NPrims");
  readLine();
  if (sscanf(lineBuffer, "NPointGroups %lld NPrimGroups %lld", &wide[2], &wide[3]) != 2)
    throw FileFormatError("Expected NPointGroups/NPrimGroups");
  readLine();
  if (sscanf(lineBuffer, "NPointAttrib %lld NVertexAttrib %lld NPrimAttrib %lld NAttrib %lld", &wide[4], &wide[5],
             &wide[6], &wide[7]) != 4)
    throw FileFormatError("Expected NPointAttrib/NVertexAttrib/NPrimAttrib/NAttrib");
  // Decimal, as the format writes them (0x7 is no count, 010 is ten), read whole, then
  // held to what the reader counts in: NPoints 4294967300 is no 4 points.
  for (int i = 0; i < 8; ++i) {
    if (wide[i] < 0 || wide[i] > INT_MAX)
      throw FileFormatError("The header's %s count %lld is outside 0..%d", kNames[i], wide[i], INT_MAX);
    counts[i] = int(wide[i]);
  }
  if (progress) {
    progress->info("Geo file format version: %s", version);
    progress->info("Number of points: %i", counts[0]);
    progress->info("Number of primitives: %i", counts[1]);
    progress->info("Number of point groups: %i", counts[2]);
    progress->info("Number of primitive groups: %i", counts[3]);
    progress->info("Attributes info: point %i, vertex %i, primitive %i, global %i", counts[4], counts[5], counts[6],
                   counts[7]);
  }
}

void GeoInterface::readPoints(int count, int attributes) {
  AttrDefinitionList &list = pointAttributes;
  // One entry more than the file declares: the coordinates take index 0, and the file's own
  // attributes start at 1.
  list.reset(attributes + 1);
  list.addDefinition("coords", AttrDefinitionList::COORDS, 1);
  if (attributes > 0) {
    expectLine("PointAttrib", "Expected PointAttrib");
    for (int i = 0; i < attributes; ++i) {
      const int a = list.parseDefinition(*this);
      const char *name = list.getName(a);
      // This branch also ends the search for names such as "uv" with two components: they get no
      // UV channel and are not taken for a colour either.
      if (startsWith(name, "uv")) {
        if (list.hasVectorValues(a)) {
          hasUVW = 1;
          routing->addUV(name, a, 0);
        }
      } else if (strcmp(name, velocityAttrName.ptr() ? velocityAttrName.ptr() : "") != 0 && strcmp(name, "N") != 0 &&
                 list.isColorCapable(a)) {
        routing->addColor(name, a, list.getNumComponents(a), 0);
      }
    }
  }
  if (progress) progress->info("Reading %d points", count);
  // One slot is enough, since each point is passed on before the next line is parsed.
  list.reserveElements(1);
  const char *velocityName = velocityAttrName.ptr() ? velocityAttrName.ptr() : "";
  for (int i = 0; i < count; ++i) {
    readLine();
    list.parseElement(*this, 0, false);
    const float *p = list.getFloats(0, 0);
    *points.newItem() = Vector(p[0], p[1], p[2]);
    for (int a = 1; a < list.count(); ++a) {
      // Integer attributes had to be parsed to move the cursor past them; their values are not
      // used.
      if (list.getType(a) != AttrDefinitionList::FLOAT) continue;
      const float *v = list.getFloats(a, 0);
      const bool vector = list.hasVectorValues(a);
      // The velocity name is tested before "N", so an attribute that matches both goes to the
      // velocities.
      if (vector && !strcmp(list.getName(a), velocityName)) {
        hasVelocities = 1;
        *velocities.newItem() = Vector(v[0] / fps, v[1] / fps, v[2] / fps);
      } else if (vector && !strcmp(list.getName(a), "N")) {
        *normals.newItem() = Vector(v[0], v[1], v[2]);
      } else {
        // The index and the 0 for points are the same pair the channel was registered with above;
        // polygon vertices use 1.
        routing->writeValues(a, 0, v, list.getNumComponents(a));
      }
    }
    reportPointsRead(progress, i, points.bytes() + normals.bytes() + velocities.bytes());
  }
  pointCount = points.count();
  // Set before the vertex definitions are read, because they look at it to decide whether corner
  // normals are used.
  if (normals.count() > 0) hasNormals = 1;
}

void GeoInterface::readVertexAndPrimitiveDefinitions(int vertexCount, int primitiveCount) {
  AttrDefinitionList &list = vertexAttributes;
  // Again one entry more: the point index that opens each corner is entry 0.
  list.reset(vertexCount + 1);
  list.addDefinition("vertex_index", AttrDefinitionList::INTEGER, 1);
  if (vertexCount > 0) {
    expectLine("VertexAttrib", "Expected 'VertexAttrib'");
    const char *velocityName = velocityAttrName.ptr() ? velocityAttrName.ptr() : "";
    for (int i = 0; i < vertexCount; ++i) {
      const int a = list.parseDefinition(*this);
      const char *name = list.getName(a);
      if (startsWith(name, "uv")) {
        if (list.hasVectorValues(a)) {
          hasUVW = 1;
          routing->addUV(name, a, 1);
        }
      } else if (!strcmp(name, "N")) {
        if (!list.hasVectorValues(a)) continue;
        // Normals on points win. vertexNormalAttribute then stays -1, and readPolygon parses the
        // corner normals without adding them to the normals.
        if (!hasNormals) {
          vertexNormalAttribute = a;
          hasNormals = normalsPerCorner = 1;
        } else if (progress) {
          progress->warning("%s", kNormalsOnPointsAndVertices);
        }
      } else if (strcmp(name, velocityName) != 0 && list.isColorCapable(a)) {
        routing->addColor(name, a, list.getNumComponents(a), 1);
      }
    }
  }
  // These definitions are read to get past their lines and to report colours that are left out.
  // The values themselves, after the last corner of a polygon line, are not parsed.
  primitiveAttributes.reset(primitiveCount);
  if (primitiveCount > 0) {
    expectLine("PrimitiveAttrib", "Expected 'PrimitiveAttrib'");
    for (int i = 0; i < primitiveCount; ++i) primitiveAttributes.parseDefinition(*this);
    for (int a = 0; a < primitiveAttributes.count(); ++a)
      if (primitiveAttributes.isColorCapable(a))
        warnAttributeLeftOut(progress, "primitive", primitiveAttributes.getName(a));
  }
}

void GeoInterface::readPolygon() {
  AttrDefinitionList &list = vertexAttributes;
  const int count = readInt();
  if (count != 3 && count != 4) throw FileFormatError("Unsupported number of polygon vertices");
  skipBlanks();
  if (peekChar() != '<' && peekChar() != ':') throw FileFormatError("Expected '<' or ':'");
  advance();
  // All corners are held at once, one slot each, because the loops below go over them again after
  // parsing.
  list.reserveElements(count);
  int index[4];
  for (int v = 0; v < count; ++v) {
    list.parseElement(*this, v, false);
    index[v] = list.getInt(0, v, 0);
    // With 4 points the valid indices are 0 to 3.
    if (index[v] < 0 || index[v] >= pointCount)
      throw FileFormatError("Point index %i is outside the %i points", index[v], pointCount);
  }
  int normalBase = 0;
  if (vertexNormalAttribute >= 0) {
    // Taken before the new normals are added: after two quads it is 8, and the next quad fills 8
    // to 11.
    normalBase = normals.count();
    for (int v = 0; v < count; ++v) {
      const float *n = list.getFloats(vertexNormalAttribute, v);
      *normals.newItem() = Vector(n[0], n[1], n[2]);
    }
  }
  // Like normalBase, both bases are taken before this polygon's values are handed over.
  const int uvBase = routing->vertexUVBase();
  const int colorBase = routing->vertexColorBase();
  if (routing->hasVertexUV() || routing->hasVertexColors())
    for (int v = 0; v < count; ++v)
      for (int a = 1; a < list.count(); ++a)
        if (list.getType(a) == AttrDefinitionList::FLOAT && a != vertexNormalAttribute)
          routing->writeValues(a, 1, list.getFloats(a, v), list.getNumComponents(a));
  const int vertexNormalBase = vertexNormalAttribute >= 0 ? normalBase : -1;
  appendPolygonFan(index, count, vertexCornerBases(*routing, vertexNormalBase, uvBase, colorBase), faces, normalFaces,
                   uvwFaces, colorFaces);
  // Called once per polygon in file order, since group bits count polygons, while a quad becomes
  // two triangles.
  groups.addPolygon(count == 4);
}

void GeoInterface::readPrimitives(int count) {
  int64_t remaining = count, start = 0;
  while (remaining > 0) {
    readLine();
    long long wide = 0;
    // Only the number counts: the word after it is not looked at. Read whole, a run of
    // 2^32 + 1 is refused rather than taken as a run of one.
    if (sscanf(lineBuffer, "Run %lld", &wide) != 1 || wide < 0 || wide > INT_MAX)
      throw FileFormatError("Expected poly run");
    const int n = int(wide);
    checkRunFits(start, n, count);
    if (progress) progress->info("Reading run %i to %i", int(start), int(start + n));
    for (int i = 0; i < n; ++i) {
      readLine();
      readPolygon();
    }
    // A run of 0 changes neither number, but its line has been consumed, so the loop cannot go on
    // past the end of the file, where readLine throws.
    remaining -= n;
    start += n;
  }
}

void GeoInterface::readDetailAttributes(int count) {
  if (count <= 0) return;
  expectLine("DetailAttrib", "Expected DetailAttrib");
  // The values are parsed only to bring the reader to the groups, and are dropped together with
  // this local list.
  AttrDefinitionList detail;
  detail.reset(count);
  for (int i = 0; i < count; ++i) detail.parseDefinition(*this);
  for (int a = 0; a < detail.count(); ++a)
    if (detail.isColorCapable(a)) warnAttributeLeftOut(progress, "detail", detail.getName(a));
  readLine();
  detail.reserveElements(1);
  detail.parseElement(*this, 0, true);
}

void GeoInterface::readGroup(int group, bool primitiveGroup) {
  char name[256], type[20];
  readLine();
  readWord(name, int(sizeof(name)));
  readWord(type, int(sizeof(type)));
  if (!strcmp(type, "ordered")) throw FileFormatError("Ordered groups are currently not supported in group %s.", name);
  if (strcmp(type, "unordered") != 0) throw FileFormatError("Unknown group type %s for group", type);
  if (group >= 0) {
    // Begun at the first group that is recorded; readGroups calls finish only if that happened.
    if (!groups.begun()) groups.begin();
    hasMaterialIDs = 1;
    appendShader(shaders, group, name);
    if (progress) progress->info("Converting group %s", name);
  }
  readLine();
  const int count = readInt();
  // The bits are held against the polygons of the file, not the triangles made from them: a single
  // quad has one bit.
  checkGroupBits(name, count, primitiveGroup ? groups.polygonCount() : pointCount, primitiveGroup);
  for (int e = 0; e < count; ++e) {
    skipBlanks();
    // Bits may continue over several lines, and a loop is needed because some of those may be
    // blank. A file that ends too early makes readLine throw.
    while (!peekChar()) {
      readLine();
      skipBlanks();
    }
    const char c = peekChar();
    // Each bit is a single character, so "11" and "1 1" read the same.
    advance();
    if (c == '1') {
      if (group >= 0) groups.assign(e, group);
    } else if (c != '0') {
      throw FileFormatError("Unknown group set bit %c for element %i of group %s", c, e, name);
    }
  }
}

void GeoInterface::readGroups(int pointGroups, int primitiveGroups) {
  for (int i = 0; i < pointGroups; ++i) readGroup(-1, false);
  // With material IDs off the groups are still parsed and checked, but -1 keeps them from being
  // recorded.
  for (int g = 0; g < primitiveGroups; ++g) readGroup(materialIDMode != MATERIAL_IDS_OFF ? g : -1, true);
  if (groups.begun()) groups.finish(shaders, materialIDs, progress);
}

ErrorChain GeoInterface::readFile() {
  if (progress) {
    progress->setTask("Reading .geo file");
    // Counting in steps of 10000 bytes keeps the total small enough for an int: 25000000 bytes
    // make 2500 steps.
    progress->setTotal(int(stream.size() / 10000));
    progress->beginProgress();
  }
  // Must exist before readPoints, which registers its channels here without testing the pointer.
  routing = std::make_unique<GeoChannelRouting>(uvwChannels, colorChannels, colorSetPacking, progress);
  ErrorChain result;
  try {
    int counts[8] = {};
    readHeader(counts);
    readPoints(counts[0], counts[4]);
    readVertexAndPrimitiveDefinitions(counts[5], counts[6]);
    readPrimitives(counts[1]);
    readDetailAttributes(counts[7]);
    readGroups(counts[2], counts[3]);
  } catch (const FileFormatError &e) {
    // The error is kept rather than returned at once, so that the progress is ended and the
    // cleanup below runs in this case too.
    result = ErrorChain(kContext, 2, "Error reading .geo file at line %i: %s", lineNumber - 1, e.what());
  }
  if (progress) progress->endProgress();
  // What only reading needed.
  pointAttributes.reset(0);
  vertexAttributes.reset(0);
  primitiveAttributes.reset(0);
  routing.reset();
  groups = GeoMaterialGroups();
  // Assigning a new vector gives the memory back, which clear() would not do.
  chunk = std::vector<char>();
  return result;
}

} // namespace KUtils
