/*
 * Decodes a classic big-endian binary geometry stream in one forward pass and fills the reader
 * base's arrays of points, normals, velocities, UVs, colours, faces and material groups. readFile
 * checks the header and runs the section readers in file order; nothing seeks back, so each must
 * consume exactly the bytes of its section, even for data it discards, or later reads lose their
 * place. Attribute definitions come before the values and decide, through stored indices and
 * GeoChannelRouting, where each value goes. A FileFormatError thrown at any depth ends up in
 * readFile, which turns it into an ErrorChain and drops the per-file state.
 */
#include "meshimport/geo/bgeo_interface.h"

#include <cstring>

#include "utils/byte_order.h"

namespace KUtils {

namespace {

const char *const kContext = "KUtils::BGeoInterface::readFile";
constexpr uint32_t kMagic = 0x4267656F; // "Bgeo"

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// An empty name can leave the CharString without a buffer; the strcmp calls on attribute names
// need a real pointer.
const char *nameOf(const CharString &s) { return s.ptr() ? s.ptr() : ""; }

// Three is the least that the Vector built from v[0] to v[2] needs; further components are read
// from the file but not used.
bool hasVectorValues(const AttrDefinition &def) { return def.type == AttrDefinition::FLOAT && def.components >= 3; }

bool isColorCapable(const AttrDefinition &def) {
  return def.type == AttrDefinition::FLOAT && def.components >= 1 && def.components <= 3;
}

} // namespace

BGeoInterface::BGeoInterface(ProgressCallback *progressCallback, int packing, const char *velocityName)
    : FileFormatInterface(progressCallback), colorSetPacking(packing), velocityAttrName(velocityName) {}

// --- primitive reads --------------------------------------------------------------------

void BGeoInterface::readBytes(void *data, int64_t length, const char *failure) {
  // Zero-length reads return here, so callers may pass the data() pointer of an empty vector.
  if (length <= 0) return;
  // A value cut off by the end of the file is reported as the end it is.
  if (bytesLeft() < length) throw FileFormatError("Unexpected end of file");
  if (!readExact(data, length)) throw FileFormatError("%s", failure);
}

int8_t BGeoInterface::readChar() {
  int8_t c = 0;
  readBytes(&c, 1, "Error reading char");
  return c;
}

// The unsigned pair is reinterpreted as signed: bytes FF FF read as 65535 and become -1, the
// escape value readLength looks for.
int16_t BGeoInterface::readInt16() { return int16_t(readUInt16()); }

uint16_t BGeoInterface::readUInt16() {
  unsigned char b[2];
  readBytes(b, 2, "Error reading uint16");
  return getBE16(b);
}

int32_t BGeoInterface::readInt32() {
  unsigned char b[4];
  readBytes(b, 4, "Error reading int32");
  return int32_t(getBE32(b));
}

uint32_t BGeoInterface::readUInt32() {
  unsigned char b[4];
  readBytes(b, 4, "Error reading uint32");
  return getBE32(b);
}

int32_t BGeoInterface::readLength() {
  // Lengths up to 32767 take two bytes; a 16-bit -1 announces a 32-bit length instead. FF FF 00 01
  // 00 00 therefore yields 65536, while any other negative value is refused.
  int32_t length = readInt16();
  if (length == -1) length = readInt32();
  if (length < 0) throw FileFormatError("Negative length %i", length);
  return length;
}

CharString BGeoInterface::readString() {
  const int32_t length = readLength();
  // The length is checked against the bytes left before the buffer is allocated, so a corrupt
  // length cannot ask for gigabytes.
  checkCount(length, 1, "string");
  CharString text;
  if (length > 0) {
    std::vector<char> bytes(static_cast<size_t>(length));
    readBytes(bytes.data(), length, "Error reading string");
    text.assign(bytes.data(), length);
  }
  return text;
}

void BGeoInterface::checkCount(int64_t count, int64_t itemBytes, const char *what) {
  if (count < 0) throw FileFormatError("Negative %s count %lli", what, static_cast<long long>(count));
  // Dividing the bytes left, rather than multiplying the count, cannot overflow. With 100 bytes
  // left and 4-byte items, 25 passes and 26 throws. itemBytes must not be zero.
  if (count > bytesLeft() / itemBytes)
    throw FileFormatError("%lli %s items do not fit in the %lli bytes left", static_cast<long long>(count), what,
                          static_cast<long long>(bytesLeft()));
}

// --- attributes ---------------------------------------------------------------------------

void BGeoInterface::readAttributeDef(AttrDefinition &def) {
  def.name = readString();
  def.components = readLength();
  // The upper 16 bits of the type word are ignored. A type outside the cases below has to throw,
  // because the size of its defaults and values would be unknown and the stream could not be
  // followed further.
  const uint32_t type = readUInt32() & 0xFFFF;
  std::vector<unsigned char> defaults;
  switch (type) {
  case 0:
  case 5:
    def.type = AttrDefinition::FLOAT;
    checkCount(def.components, 4, "default value");
    // The defaults are read just to step over them; what matters is that data gets one slot per
    // component here, since readAttributeData writes into it without resizing.
    defaults.resize(size_t(def.components) * 4);
    readBytes(defaults.data(), int64_t(defaults.size()), "Error reading float32");
    def.data.assign(size_t(def.components), 0.0f);
    break;
  case 1:
    def.type = AttrDefinition::INTEGER;
    checkCount(def.components, 4, "default value");
    defaults.resize(size_t(def.components) * 4);
    readBytes(defaults.data(), int64_t(defaults.size()), "Error reading int32");
    break;
  case 4: {
    def.type = AttrDefinition::INDEX;
    const int32_t n = readInt32();
    // Each string needs at least its two length bytes, hence the item size of 2.
    checkCount(n, 2, "index string");
    for (int32_t i = 0; i < n; ++i) readString();
    // For an index attribute, components ends up as the number of strings, not the number of
    // values: each element still stores a single int32, which readAttributeData skips.
    def.components = n;
    break;
  }
  default: throw FileFormatError("BGeoInterface::readAttributeDef unknown type");
  }
}

void BGeoInterface::readAttributeData(AttrDefinition &def) {
  unsigned char buffer[256];
  switch (def.type) {
  case AttrDefinition::FLOAT:
    for (int done = 0; done < def.components;) {
      // The buffer holds 64 four-byte values, so longer attributes are read in pieces: 100
      // components take one read of 64 and one of 36. With zero components nothing is read.
      const int n = def.components - done < 64 ? def.components - done : 64;
      readBytes(buffer, 4 * n, "Error reading float32");
      for (int i = 0; i < n; ++i) def.data[size_t(done + i)] = getBEFloat(buffer + 4 * i);
      done += n;
    }
    break;
  case AttrDefinition::INTEGER:
    // One int32 per component: reading a single one would lose the stream's place.
    for (int done = 0; done < def.components;) {
      const int n = def.components - done < 64 ? def.components - done : 64;
      readBytes(buffer, 4 * n, "Error reading int32");
      done += n;
    }
    break;
  case AttrDefinition::INDEX: readInt32(); break;
  default: throw FileFormatError("BGeoInterface::readAttributeData unknown type");
  }
}

// --- sections ------------------------------------------------------------------------------

void BGeoInterface::readPoints(int count, int attributes) {
  // The position is placed in slot 0 as a four-float attribute, so the same loop reads it along
  // with the rest. The file's own attributes therefore start at index 1, and these indices are
  // what the routing and normalAttribute refer to.
  pointAttributes.clear();
  pointAttributes.resize(1);
  pointAttributes[0].name = CharString("coord");
  pointAttributes[0].components = 4;
  pointAttributes[0].data.assign(4, 0.0f);
  const char *velocityName = nameOf(velocityAttrName);
  for (int i = 0; i < attributes; ++i) {
    pointAttributes.emplace_back();
    // This reference holds until the next emplace_back, which may move the vector's elements.
    AttrDefinition &def = pointAttributes.back();
    readAttributeDef(def);
    const int a = int(pointAttributes.size()) - 1;
    const char *name = nameOf(def.name);
    // Normals, velocities and UVs take three values: only float attributes that have them.
    if (!strcmp(name, "N")) {
      // An N attribute without three floats is not registered as normals, nor does it fall through
      // to the colour test, but its definition stays in the list so that its bytes are still
      // consumed for every point.
      if (hasVectorValues(def)) {
        normalAttribute = a;
        hasNormals = 1;
      }
    } else if (!strcmp(name, velocityName)) {
      if (hasVectorValues(def)) {
        velocityAttribute = a;
        hasVelocities = 1;
      }
    } else if (startsWith(name, "uv")) {
      if (hasVectorValues(def)) {
        hasUVW = 1;
        routing->addUV(name, a, 0);
      }
    } else if (isColorCapable(def)) {
      routing->addColor(name, a, def.components, 0);
    }
  }
  for (int i = 0; i < count; ++i) {
    for (AttrDefinition &def : pointAttributes) readAttributeData(def);
    // The first three values are multiplied by the fourth: (2, 4, 6) with 0.5 is stored as (1, 2,
    // 3).
    const float *p = pointAttributes[0].data.data();
    *points.newItem() = Vector(p[0] * p[3], p[1] * p[3], p[2] * p[3]);
    for (int a = 1; a < int(pointAttributes.size()); ++a) {
      const AttrDefinition &def = pointAttributes[size_t(a)];
      if (def.type != AttrDefinition::FLOAT) continue;
      const float *v = def.data.data();
      // Velocities are divided by fps on the way in, so 48 at 24 frames per second is stored as 2.
      if (a == velocityAttribute)
        *velocities.newItem() = Vector(v[0] / fps, v[1] / fps, v[2] / fps);
      else if (a == normalAttribute)
        *normals.newItem() = Vector(v[0], v[1], v[2]);
      else
        routing->writeValues(a, 0, v, def.components);
    }
    reportPointsRead(progress, i, points.bytes() + normals.bytes() + velocities.bytes());
  }
  // readPolygon checks indices against this count, so the points have to be complete before any
  // primitive is read.
  pointCount = points.count();
}

void BGeoInterface::readVertexAndPrimitiveDefinitions(int vertexCount, int primitiveCount) {
  vertexAttributes.clear();
  for (int i = 0; i < vertexCount; ++i) {
    vertexAttributes.emplace_back();
    AttrDefinition &def = vertexAttributes.back();
    readAttributeDef(def);
    const int a = int(vertexAttributes.size()) - 1;
    const char *name = nameOf(def.name);
    if (startsWith(name, "uv")) {
      if (hasVectorValues(def)) {
        hasUVW = 1;
        routing->addUV(name, a, 1);
      }
    } else if (!strcmp(name, "N")) {
      if (!hasVectorValues(def)) continue;
      // Point normals take precedence, which is why readPoints must have run first. If they exist,
      // vertexNormalAttribute stays -1 and readPolygon does not append this attribute to normals.
      if (!hasNormals) {
        vertexNormalAttribute = a;
        hasNormals = normalsPerCorner = 1;
      } else if (progress) {
        progress->warning("%s", kNormalsOnPointsAndVertices);
      }
    } else if (isColorCapable(def)) {
      routing->addColor(name, a, def.components, 1);
    }
  }
  primitiveAttributes.clear();
  for (int i = 0; i < primitiveCount; ++i) {
    primitiveAttributes.emplace_back();
    // Primitive attributes are not imported, but their definitions are kept because readPolygon
    // must step over their values after every polygon.
    readAttributeDef(primitiveAttributes.back());
    if (isColorCapable(primitiveAttributes.back()))
      warnAttributeLeftOut(progress, "primitive", primitiveAttributes.back().name.ptr());
  }
}

void BGeoInterface::readPolygon() {
  const int32_t count = readInt32();
  // This check also protects index below, which has room for four corners.
  if (count != 3 && count != 4) throw FileFormatError("Unsupported number of vertices in a polygon");
  readChar();
  // The bases are taken before any corner is appended, so corner k of this polygon lies at base +
  // k: with 12 normals already stored, a quad's corners use 12 to 15.
  const int normalBase = normals.count();
  const int uvBase = routing->vertexUVBase();
  const int colorBase = routing->vertexColorBase();
  int index[4];
  for (int v = 0; v < count; ++v) {
    const uint32_t point = wideIndices ? readUInt32() : readUInt16();
    // The comparison is unsigned, so a 32-bit index above INT_MAX is refused as well, before it is
    // cast to int.
    if (point >= uint32_t(pointCount))
      throw FileFormatError("Point index %u is outside the %i points", point, pointCount);
    index[v] = int(point);
    for (int a = 0; a < int(vertexAttributes.size()); ++a) {
      AttrDefinition &def = vertexAttributes[size_t(a)];
      readAttributeData(def);
      if (def.type != AttrDefinition::FLOAT) continue;
      if (a == vertexNormalAttribute)
        *normals.newItem() = Vector(def.data[0], def.data[1], def.data[2]);
      else
        routing->writeValues(a, 1, def.data.data(), def.components);
    }
  }
  for (AttrDefinition &def : primitiveAttributes) readAttributeData(def);
  // A base of -1 tells vertexCornerBases that the corners carry no normals of their own.
  const int vertexNormalBase = vertexNormalAttribute >= 0 ? normalBase : -1;
  appendPolygonFan(index, count, vertexCornerBases(*routing, vertexNormalBase, uvBase, colorBase), faces, normalFaces,
                   uvwFaces, colorFaces);
  // Group membership bits are numbered by polygon, so each polygon has to be registered in file
  // order, along with whether it is a quad.
  groups.addPolygon(count == 4);
}

void BGeoInterface::readPrimitives(int count) {
  // A run's count is 16 bits wide, so 100000 polygons need at least two runs. An empty run adds
  // nothing to read but still consumes its ten header bytes, so the loop ends at the end of the
  // file at the latest.
  for (int64_t read = 0; read < count;) {
    if (readInt32() != -1) throw FileFormatError("Unsupported Primitive format");
    const uint16_t n = readUInt16();
    if (readInt32() != 1) throw FileFormatError("Unsupported Run Primitive Type");
    checkRunFits(read, n, count);
    for (int i = 0; i < n; ++i) readPolygon();
    read += n;
  }
}

void BGeoInterface::readDetailAttributes(int count) {
  if (count <= 0) return;
  std::vector<AttrDefinition> detail(static_cast<size_t>(count));
  // All definitions come before the first value, so two passes are needed. The values are thrown
  // away; reading them brings the stream to the groups.
  for (AttrDefinition &def : detail) {
    readAttributeDef(def);
    if (isColorCapable(def)) warnAttributeLeftOut(progress, "detail", def.name.ptr());
  }
  for (AttrDefinition &def : detail) readAttributeData(def);
}

void BGeoInterface::readGroup(int group, int ownerElements) {
  const uint8_t t = uint8_t(readChar());
  CharString name;
  if (t == 1) {
    name = readString();
  } else {
    int32_t length = readChar();
    if (t >= 128) --length;
    if (length == -1) length = readInt32();
    if (length < 0) throw FileFormatError("Negative length %i", length);
    checkCount(length, 1, "group name");
    // The extra zero byte keeps the buffer non-empty and terminated even when the length is 0.
    std::vector<char> bytes(size_t(length) + 1, 0);
    readBytes(bytes.data(), length, "Error reading string");
    name.assign(bytes.data(), length);
  }
  const int32_t elements = readInt32();
  checkGroupBits(nameOf(name), elements, ownerElements, group >= 0);
  // Membership is stored in whole words: 40 elements round up to 2 words, or 8 bytes.
  checkCount((int64_t(elements) + 31) / 32, 4, "membership word");
  if (group >= 0) appendShader(shaders, group, nameOf(name));
  uint32_t word = 0;
  // Bits run from the lowest up, so element 37 is bit 5 of the second word. The words are consumed
  // for passed-over groups too, because the next group starts right behind them.
  for (int32_t j = 0; j < elements; ++j) {
    if (j % 32 == 0) word = readUInt32();
    if (group >= 0 && (word >> (j % 32)) & 1) groups.assign(j, group);
  }
}

void BGeoInterface::readGroups(int pointGroups, int primitiveGroups) {
  // Returning with groups unread is harmless to the parse, since this is the last section.
  if (primitiveGroups <= 0 || materialIDMode == MATERIAL_IDS_OFF) return;
  // The point groups come first in the file.
  for (int i = 0; i < pointGroups; ++i) readGroup(-1, pointCount);
  hasMaterialIDs = 1;
  groups.begin();
  // polygonCount is final only after readPrimitives, so the groups cannot be read before it.
  for (int g = 0; g < primitiveGroups; ++g) readGroup(g, groups.polygonCount());
  groups.finish(shaders, materialIDs, progress);
}

ErrorChain BGeoInterface::readFile() {
  if (progress) {
    progress->setTask("Reading .bgeo file");
    progress->setTotal(int(stream.size() / 10000));
    progress->beginProgress();
  }
  // The routing must exist before readPoints, which registers the first UV and colour channels
  // with it.
  routing = std::make_unique<GeoChannelRouting>(uvwChannels, colorChannels, colorSetPacking, progress);
  ErrorChain result;
  // The version is merely reported; the layout read below does not depend on it. It stays 0 when
  // the header is refused earlier.
  int32_t version = 0;
  try {
    if (readUInt32() != kMagic) throw FileFormatError("Magic number not found");
    if (readChar() != 'V') throw FileFormatError("Missing version specifier");
    version = readInt32();
    int32_t counts[8];
    for (int32_t &c : counts) c = readInt32();
    if (progress)
      progress->info("File info - points: %d, primitives: %d, point groups: %d, primitive groups: %d, point attr: "
                     "%d, vertex attr: %d, primitive attr: %d, attr: %d\n",
                     counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], counts[6], counts[7]);
    static const char *const what[8] = {
        "point",           "primitive",        "point group",         "primitive group",
        "point attribute", "vertex attribute", "primitive attribute", "detail attribute"};
    // One byte per item is a loose lower bound, enough to refuse negative counts and counts larger
    // than the rest of the file before any loop or allocation uses them.
    for (int i = 0; i < 8; ++i) checkCount(counts[i], 1, what[i]);
    // The index width follows from the header count alone: 65535 points use 16-bit indices, 65536
    // use 32-bit ones.
    wideIndices = counts[0] >= 65536;
    readPoints(counts[0], counts[4]);
    readVertexAndPrimitiveDefinitions(counts[5], counts[6]);
    readPrimitives(counts[1]);
    readDetailAttributes(counts[7]);
    readGroups(counts[2], counts[3]);
  } catch (const FileFormatError &e) {
    result = ErrorChain(kContext, 2, "Error reading .bgeo file: %s", e.what());
  }
  if (progress) {
    progress->endProgress();
    progress->info("  Format version: %d\n", version);
  }
  // This runs after success and after a format error alike, so no definitions, routing or groups
  // of this file remain in the reader.
  pointAttributes.clear();
  vertexAttributes.clear();
  primitiveAttributes.clear();
  routing.reset();
  groups = GeoMaterialGroups();
  return result;
}

} // namespace KUtils
