/*
 * Streams a PLY mesh, ascii or binary of either byte order, into mesh voxels of a fixed number of
 * faces plus one last preview voxel. init opens the file and hands over to readStart, which parses
 * the header, checks the claimed counts, reads the vertices into memory and leaves the stream at
 * the first face. getVoxel then reads the faces block by block through readFaceBlock, so blocks
 * have to be asked for in rising order. Every value passes through one chunk buffer, whose
 * position (consumed, pushBack) is shared by the header, vertex and face code. The voxels borrow
 * the reader's vertex arrays, so the reader must outlive them. Failures end up in lastError, which
 * keeps the first cause.
 */
#include "meshimport/ply_interface.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "meshfile/mesh_channel.h"
#include "meshfile/mesh_sets_data.h"
#include "meshfile/face_info.h"
#include "meshimport/file_format_interface.h"
#include "utils/debug_output.h"
#include "utils/file_access.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

// The contexts reported with an error. valueContext holds one of the two, so that the shared value
// readers name the stage they are called from: the first until readStart is done, the second
// afterwards.
constexpr const char *kInitContext = "KUtils::PlyInterface::init";
constexpr const char *kFacesContext = "KUtils::PlyInterface::getVoxel";
constexpr int kChunkSize = 65536;
constexpr int kMaxHeaderLine = 65536;
// A value of the ascii form takes at least one character and one separator.
constexpr int64_t kAsciiBytesPerValue = 2;
// Every triangle of a voxel fits one channel of the format.
constexpr int64_t kMaxTrianglesPerVoxel = kMaxChannelBytes / 12;

// Line ends count as blanks, so the values of an ascii record may be spread over several lines.
// The end marker -1 of nextChar is no blank, which ends the loops that skip blanks.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The words of a header line, split at blanks.
int splitWords(const char *line, CharString *words, int maxWords) {
  // Words past maxWords are dropped, and entries past the returned count keep what an earlier line
  // left there. Callers therefore test the count before they look at a word.
  int n = 0;
  const char *p = line;
  while (*p && n < maxWords) {
    while (*p && isBlank(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && !isBlank(static_cast<unsigned char>(*p))) ++p;
    words[n++] = CharString(start, int(p - start));
  }
  return n;
}

// The whole of [begin, end) is a decimal number.
bool isNumberText(const char *begin, const char *end) {
  // from_chars stops at the first character that does not fit and still reports success, so "1.5x"
  // is refused only by comparing the stop position with the end.
  double v = 0.0;
  const auto r = std::from_chars(begin, end, v);
  return r.ec == std::errc() && r.ptr == end;
}

// Both range tests rely on the order of the type constants: integer types first, then float and
// double. A floating-point count passes here and is truncated by readInteger.
bool isCountType(int type) { return type >= PLY_CHAR && type <= PLY_DOUBLE; }
bool isIntegerType(int type) { return type >= PLY_CHAR && type <= PLY_UINT; }

} // namespace

// Maps both families of type names, such as "uchar" and "uint8", to one constant. The comparison
// is exact, and a null or unlisted name gives PLY_UNKNOWN, a type that readNumber takes as zero
// without reading a byte.
int plyTypeOfName(const char *name) {
  static const struct {
    const char *name;
    int type;
  } kTypes[] = {{"char", PLY_CHAR},   {"int8", PLY_CHAR},     {"uchar", PLY_UCHAR},   {"uint8", PLY_UCHAR},
                {"short", PLY_SHORT}, {"int16", PLY_SHORT},   {"ushort", PLY_USHORT}, {"uint16", PLY_USHORT},
                {"int", PLY_INT},     {"int32", PLY_INT},     {"uint", PLY_UINT},     {"uint32", PLY_UINT},
                {"float", PLY_FLOAT}, {"float32", PLY_FLOAT}, {"double", PLY_DOUBLE}, {"float64", PLY_DOUBLE}};
  if (!name) return PLY_UNKNOWN;
  for (const auto &t : kTypes)
    if (strcmp(name, t.name) == 0) return t.type;
  return PLY_UNKNOWN;
}

// Bytes of one binary value. The table is indexed by the type constant, so its order must follow
// theirs; an unknown type takes 0 bytes.
int plyTypeSize(int type) {
  static const int kSizes[] = {0, 1, 1, 2, 2, 4, 4, 4, 8};
  return type >= 0 && type <= PLY_DOUBLE ? kSizes[type] : 0;
}

PlyInterface::PlyInterface(ProgressCallback *progressCallback) : progress(progressCallback) {}

PlyInterface::~PlyInterface() {
  // Channels without CHANNEL_OWNED point into this reader's vectors, which free themselves. Their
  // pointers are cleared first so that freeMem does not get hold of memory that a vector owns.
  for (size_t i = 0; i < voxels.size(); ++i) {
    MeshVoxel &v = voxels[i];
    for (int c = 0; c < v.numChannels; ++c)
      if (!(v.channels[c].flags & CHANNEL_OWNED)) v.channels[c].data = nullptr;
    v.freeMem();
  }
  // The buffered stream is attached to the file stream, so it is closed before the file under it.
  stream.close();
  fileStream.close();
}

// Records a format error, unless one is already there. Outer methods can thus report a general
// failure without losing the exact one: the message about a zero byte in readHeaderLine survives
// the "ends inside the header" that readHeader adds on the same return.
void PlyInterface::fail(const char *context, const char *format, ...) {
  if (lastError.isError()) return; // the first cause is the one worth reporting
  va_list args;
  va_start(args, format);
  lastError.addV(context, PLY_BAD_FORMAT, format, args);
  va_end(args);
}

// --- bytes ---------------------------------------------------------------------------

int PlyInterface::nextChar() {
  // One character can be handed back, and it is served before the chunk. It counts as consumed
  // when it is handed out, so consumed stays the offset of the next unread byte.
  if (pushBack >= 0) {
    const int c = pushBack;
    pushBack = -1;
    ++consumed;
    return c;
  }
  // The chunk is used up: refill it. A read error and the end of the data both give -1, and the
  // callers treat them alike.
  if (chunkPos >= chunkFill) {
    int got = 0;
    if (input->read(chunk.data(), int(chunk.size()), &got) != 0 || got <= 0) return -1;
    chunkPos = 0;
    chunkFill = got;
  }
  ++consumed;
  return chunk[size_t(chunkPos++)];
}

// Copies n bytes, chunk by chunk: with 3 bytes left in the chunk and n = 8 it takes 3, refills and
// takes 5. False means the data ended early; no error is recorded here, so the caller has to do
// it.
bool PlyInterface::readBytes(void *out, int n) {
  unsigned char *dst = static_cast<unsigned char *>(out);
  // A header line that ends in a lone carriage return leaves the byte after it in pushBack. After
  // the last header line that is the first byte of the data, which must not be lost.
  if (pushBack >= 0 && n > 0) {
    *dst++ = static_cast<unsigned char>(nextChar());
    --n;
  }
  while (n > 0) {
    if (chunkPos >= chunkFill) {
      int got = 0;
      if (input->read(chunk.data(), int(chunk.size()), &got) != 0 || got <= 0) return false;
      chunkPos = 0;
      chunkFill = got;
    }
    const int take = std::min(n, chunkFill - chunkPos);
    memcpy(dst, &chunk[size_t(chunkPos)], size_t(take));
    chunkPos += take;
    consumed += take;
    dst += take;
    n -= take;
  }
  return true;
}

// --- header --------------------------------------------------------------------------

bool PlyInterface::readHeaderLine(CharString &line) {
  // Reads up to a line feed, a carriage return or the pair of both. An empty line succeeds with
  // empty text; false means that nothing was left to read or that an error was recorded.
  std::vector<char> text;
  for (;;) {
    const int c = nextChar();
    // A last line without a line end still counts as a line.
    if (c < 0) {
      if (text.empty()) return false;
      break;
    }
    if (c == '\n') break;
    if (c == '\r') {
      // A carriage return ends the line; the line feed of a CR LF pair goes with it.
      const int d = nextChar();
      if (d >= 0 && d != '\n') putBack(d);
      break;
    }
    // The line is later split as zero-terminated text, where a zero byte would silently cut off
    // the rest.
    if (c == 0) {
      fail(kInitContext, "The header holds a zero byte");
      return false;
    }
    // Bounds the memory taken by input that has no line ends at all.
    if (int(text.size()) >= kMaxHeaderLine) {
      fail(kInitContext, "A header line is longer than %i characters", kMaxHeaderLine);
      return false;
    }
    text.push_back(char(c));
  }
  line = CharString(text.data(), int(text.size()));
  return true;
}

// Fills dataFormat, elements and properties. The properties of all elements lie in one flat table
// and each element names its range there: a vertex with x, y, z followed by a face with one list
// gives the ranges 0..3 and 3..4, ends excluded. On success the stream stands behind the
// "end_header" line.
bool PlyInterface::readHeader() {
  CharString line;
  CharString words[6];
  // The first line must be the single word "ply". The test on ptr() lets a line without text split
  // into no words.
  if (!readHeaderLine(line) || splitWords(line.ptr() ? line.ptr() : "", words, 6) != 1 || !(words[0] == "ply")) {
    fail(kInitContext, "The file does not start with \"ply\"");
    return false;
  }
  if (!readHeaderLine(line) || splitWords(line.ptr() ? line.ptr() : "", words, 6) < 3 || !(words[0] == "format")) {
    fail(kInitContext, "The second line is not a \"format\" line");
    return false;
  }
  if (words[1] == "ascii")
    dataFormat = PLY_ASCII;
  else if (words[1] == "binary_big_endian")
    dataFormat = PLY_BINARY_BIG_ENDIAN;
  else if (words[1] == "binary_little_endian")
    dataFormat = PLY_BINARY_LITTLE_ENDIAN;
  else {
    fail(kInitContext, "Unknown data format \"%s\"", words[1].ptr());
    return false;
  }
  {
    // Written like any number of the data: a sign may stand in front.
    double version = 0.0;
    // from_chars accepts a minus but no plus, so a leading plus is stepped over. The version is
    // compared as a number: "1.0", "1" and "+1.0" all pass.
    const char *v = words[2].ptr();
    const char *digits = *v == '+' ? v + 1 : v;
    const auto r = std::from_chars(digits, v + words[2].length(), version);
    if (r.ec != std::errc() || r.ptr != v + words[2].length() || version != 1.0) {
      fail(kInitContext, "Unsupported format version \"%s\"", v);
      return false;
    }
  }

  for (;;) {
    if (!readHeaderLine(line)) {
      fail(kInitContext, "The file ends inside the header");
      return false;
    }
    const int n = splitWords(line.ptr() ? line.ptr() : "", words, 6);
    if (n == 0) continue;
    if (words[0] == "end_header") break;
    if (words[0] == "element") {
      PlyElement e;
      char *end = nullptr;
      // A line of fewer than three words leaves end null and the count at -1, so the next test
      // refuses it without touching a stale word.
      const long long count = n >= 3 ? strtoll(words[2].ptr(), &end, 10) : -1;
      // The test on *end refuses trailing text such as "12abc". strtoll returns its largest value
      // on overflow, which the INT_MAX limit catches; that limit also makes the later casts of the
      // counts to int exact.
      if (n < 3 || !end || *end != 0 || count < 0 || count > INT_MAX) {
        fail(kInitContext, "Bad element line \"%s\"", line.ptr());
        return false;
      }
      e.name = words[1];
      e.count = count;
      // The range starts empty at the end of the table. Property lines extend the newest element
      // only, so the ranges stay contiguous and in file order.
      e.firstProperty = e.endProperty = properties.count();
      elements.appendGrowing(e);
      continue;
    }
    if (words[0] == "property") {
      // A property line before the first element belongs to nothing: it is passed over
      // like any other line that says nothing about the data.
      if (elements.count() == 0) continue;
      PlyProperty p;
      if (n >= 2 && words[1] == "list") {
        // A list needs five words, as in "property list uchar int vertex_indices": count type,
        // item type and name follow the keyword.
        if (n < 5) {
          fail(kInitContext, "Bad list property line \"%s\"", line.ptr());
          return false;
        }
        p.isList = 1;
        p.countType = plyTypeOfName(words[2].ptr());
        p.type = plyTypeOfName(words[3].ptr());
        p.name = words[4];
        // Items of an unknown type read nothing, as unknown scalars do; a count needs a type.
        if (!isCountType(p.countType)) {
          fail(kInitContext, "Unknown type in the list property \"%s\"", p.name.ptr());
          return false;
        }
      } else {
        if (n < 3) {
          fail(kInitContext, "Bad property line \"%s\"", line.ptr());
          return false;
        }
        // An unknown scalar type is kept rather than refused. The property holds its place in the
        // record but reads nothing.
        p.type = plyTypeOfName(words[1].ptr());
        p.name = words[2];
      }
      properties.appendGrowing(p);
      elements[elements.count() - 1].endProperty = properties.count();
      continue;
    }
    // "comment", "obj_info" and any other line of the header say nothing about the data.
  }
  return true;
}

// The smallest number of bytes that the records of every element up to the faces and the
// vertices can take; a count that the rest of the file cannot hold is refused before allocating.
bool PlyInterface::checkCounts() {
  // Example in ascii: 1000 vertices of x, y, z need at least 1000 * 3 * 2 = 6000 bytes. A binary
  // face with a uchar count and int indices needs 1 + 3 * 4 = 13. Elements behind both the
  // vertices and the faces are not read and so not counted.
  const int64_t left = bytesLeft();
  int64_t need = 0;
  for (int i = 0; i <= std::max(faceElement, vertexElement) && i < elements.count(); ++i) {
    const PlyElement &e = elements[i];
    int64_t perRecord = 0;
    for (int p = e.firstProperty; p < e.endProperty; ++p) {
      const PlyProperty &prop = properties[p];
      // Only the vertex index list has a known minimum, because readFace refuses a face of fewer
      // than 3 corners. Other lists may be empty and count with their item count alone.
      const int64_t items = (i == faceElement && p == faceIndexProperty) ? 3 : 0;
      if (dataFormat == PLY_ASCII)
        perRecord += prop.isList ? kAsciiBytesPerValue * (1 + items) : (prop.type ? kAsciiBytesPerValue : 0);
      else
        perRecord +=
            prop.isList ? plyTypeSize(prop.countType) + items * plyTypeSize(prop.type) : plyTypeSize(prop.type);
    }
    // Records of no bytes (an element without properties, or only of types that read
    // nothing) are not backed by the file whatever their count: vertices without data would
    // still take memory, other elements are passed over without reading.
    if (perRecord == 0 && i == vertexElement && e.count > 0) {
      fail(kInitContext, "The element \"vertex\" claims %lld records but its records hold no data",
           static_cast<long long>(e.count));
      return false;
    }
    need += e.count * perRecord;
    // One byte of slack: the last ascii value may end with the file instead of a separator. "1 2
    // 3" is 5 bytes for three values counted as 6.
    if (need > left + 1) {
      fail(kInitContext, "The element \"%s\" claims %lld records, more than the %lld bytes of data can hold",
           e.name.ptr(), static_cast<long long>(e.count), static_cast<long long>(left));
      return false;
    }
  }
  return true;
}

// --- values --------------------------------------------------------------------------

bool PlyInterface::readAsciiToken(char *token, int size) {
  int c = nextChar();
  for (;;) {
    while (c >= 0 && isBlank(c)) c = nextChar();
    if (c != '/') break;
    // Comments of both forms may stand between values.
    const int d = nextChar();
    if (d == '/') {
      while (c >= 0 && c != '\n' && c != '\r') c = nextChar();
    } else if (d == '*') {
      int prev = 0;
      c = nextChar();
      while (c >= 0 && !(prev == '*' && c == '/')) {
        prev = c;
        c = nextChar();
      }
      if (c >= 0) c = nextChar();
    } else {
      fail(valueContext, "Unexpected character '/' in the data");
      return false;
    }
  }
  if (c < 0) {
    fail(valueContext, "Unexpected end of data");
    return false;
  }
  int n = 0;
  while (c >= 0 && !isBlank(c) && c != '/') {
    // The last place in the buffer is kept for the terminating zero.
    if (n >= size - 1) {
      fail(valueContext, "A value of the data is too long");
      return false;
    }
    token[n++] = char(c);
    c = nextChar();
  }
  // The delimiter goes back, so consumed points directly behind the token, and a slash is seen
  // again by the next call.
  if (c >= 0) putBack(c);
  token[n] = 0;
  return true;
}

// Reads one value of either data form as a double, which holds each integer type of the format
// exactly. False comes with an error recorded under valueContext.
bool PlyInterface::readNumber(int type, double &out) {
  if (type == PLY_UNKNOWN) {
    out = 0.0;
    return true;
  }
  if (dataFormat == PLY_ASCII) {
    char token[128];
    if (!readAsciiToken(token, sizeof(token))) return false;
    size_t length = strlen(token);
    // Blanks may stand between the exponent marker and the exponent ("1.5e 3").
    if (length > 1 && (token[length - 1] == 'e' || token[length - 1] == 'E') &&
        isNumberText(token[0] == '+' ? token + 1 : token, token + length - 1)) {
      // The second token is appended in place: "1.5e" and "3" become "1.5e3". The part before the
      // marker had to be a number, so a word that merely ends in "e" does not swallow the value
      // after it.
      if (!readAsciiToken(token + length, int(sizeof(token) - length))) return false;
      length = strlen(token);
    }
    const char *s = token[0] == '+' ? token + 1 : token;
    const char *end = token + length;
    std::from_chars_result r{};
    // Parsed as a float directly, so the text is rounded once and a value beyond the range of
    // float, such as 1e300, is refused.
    if (type == PLY_FLOAT) {
      float f = 0.0f;
      r = std::from_chars(s, end, f);
      out = f;
    } else if (type == PLY_DOUBLE) {
      r = std::from_chars(s, end, out);
    } else {
      long long v = 0;
      r = std::from_chars(s, end, v, 10);
      out = double(v);
      // The integer parse of "2e2" succeeds with 2 and stops at the "e". The second parse takes
      // the whole token as a double and gives 200; "-3.7" gives -3.
      if (r.ec == std::errc() && r.ptr != end) {
        // Integers written with a fraction or an exponent ("3.0") count by their whole
        // part.
        double d = 0.0;
        r = std::from_chars(s, end, d);
        out = std::trunc(d);
      }
    }
    // Trailing text such as "12abc" leaves r.ptr short of the end and is refused here.
    if (r.ec != std::errc() || r.ptr != end || (type != PLY_FLOAT && type != PLY_DOUBLE && !std::isfinite(out))) {
      fail(valueContext, "\"%s\" is not a number of the declared type", token);
      return false;
    }
    return true;
  }
  unsigned char b[8];
  const int size = plyTypeSize(type);
  if (!readBytes(b, size)) {
    fail(valueContext, "Unexpected end of data");
    return false;
  }
  // The bytes are brought into little-endian order, which the copies below take as the machine's
  // own. Example: the big-endian int 00 00 01 00 turns into 00 01 00 00 and reads as 256. One-byte
  // types need no swap.
  if (dataFormat == PLY_BINARY_BIG_ENDIAN)
    for (int i = 0; i < size / 2; ++i) std::swap(b[i], b[size - 1 - i]);
  switch (type) {
  case PLY_CHAR: out = int8_t(b[0]); break;
  case PLY_UCHAR: out = b[0]; break;
  // memcpy rather than a pointer cast, since b has no alignment promised for wider types.
  case PLY_SHORT: {
    int16_t v;
    memcpy(&v, b, 2);
    out = v;
    break;
  }
  case PLY_USHORT: {
    uint16_t v;
    memcpy(&v, b, 2);
    out = v;
    break;
  }
  case PLY_INT: {
    int32_t v;
    memcpy(&v, b, 4);
    out = v;
    break;
  }
  case PLY_UINT: {
    uint32_t v;
    memcpy(&v, b, 4);
    out = v;
    break;
  }
  case PLY_FLOAT: {
    float v;
    memcpy(&v, b, 4);
    out = v;
    break;
  }
  // Only PLY_DOUBLE arrives here; an unknown type has returned at the top.
  default: {
    double v;
    memcpy(&v, b, 8);
    out = v;
    break;
  }
  }
  return true;
}

bool PlyInterface::readInteger(int type, int64_t &out) {
  double v = 0.0;
  if (!readNumber(type, v)) return false;
  // Counts and indices of a floating-point type are truncated toward zero; values far
  // outside any count are clamped so that the range checks of the callers refuse them.
  if (!(v > -9.0e18 && v < 9.0e18)) {
    out = v < 0 ? INT64_MIN / 2 : INT64_MAX / 2;
    return true;
  }
  out = int64_t(v);
  return true;
}

// Reads the item count of a list and refuses a negative one or one that the remaining bytes cannot
// hold. With 100 bytes left and 4-byte items the largest accepted count is 100 / 4 + 1 = 26. This
// is an estimate that bounds loops and memory; a list that is still too long fails when its items
// are read.
bool PlyInterface::readListCount(const PlyProperty &p, int64_t itemBytesAtLeast, int64_t &count) {
  if (!readInteger(p.countType, count)) return false;
  if (count < 0) {
    fail(valueContext, "Negative item count %lld in the list \"%s\"", static_cast<long long>(count), p.name.ptr());
    return false;
  }
  // An item size of 0, for items of an unknown type, is raised to 1 to avoid dividing by zero.
  if (count > bytesLeft() / std::max<int64_t>(1, itemBytesAtLeast) + 1) {
    fail(valueContext, "The list \"%s\" claims %lld items, more than the rest of the file holds", p.name.ptr(),
         static_cast<long long>(count));
    return false;
  }
  return true;
}

// Reads past one property so that the next one starts at the right place. Ascii values vary in
// width and have to be parsed one by one, so a malformed value fails even when nobody wants it.
bool PlyInterface::skipProperty(const PlyProperty &p) {
  double v = 0.0;
  if (!p.isList) return readNumber(p.type, v);
  int64_t count = 0;
  const int itemBytes = dataFormat == PLY_ASCII ? int(kAsciiBytesPerValue) : plyTypeSize(p.type);
  if (!readListCount(p, itemBytes, count)) return false;
  if (p.type == PLY_UNKNOWN) return true; // items of an unknown type read nothing
  if (dataFormat != PLY_ASCII) {
    unsigned char scratch[256];
    // The product cannot overflow, because readListCount has bounded the count by the bytes that
    // are left.
    int64_t left = count * itemBytes;
    while (left > 0) {
      const int n = int(std::min<int64_t>(left, sizeof(scratch)));
      if (!readBytes(scratch, n)) {
        fail(valueContext, "Unexpected end of data");
        return false;
      }
      left -= n;
    }
    return true;
  }
  for (int64_t i = 0; i < count; ++i)
    if (!readNumber(p.type, v)) return false;
  return true;
}

bool PlyInterface::skipElement(const PlyElement &e) {
  // Records that read nothing are passed over at once, whatever their count.
  bool readsNothing = true;
  for (int p = e.firstProperty; p < e.endProperty; ++p)
    readsNothing = readsNothing && !properties[p].isList && properties[p].type == PLY_UNKNOWN;
  if (readsNothing) return true;
  // From here on a record reads at least one value, so a count larger than the data runs into the
  // end of the data and fails instead of looping on.
  for (int64_t r = 0; r < e.count; ++r)
    for (int p = e.firstProperty; p < e.endProperty; ++p)
      if (!skipProperty(properties[p])) return false;
  return true;
}

// --- init ----------------------------------------------------------------------------

int PlyInterface::init(const char *fileName, float scaleFactor, int previewFaces, int flip) {
  lastError.clear();
  memoryFailed = false;
  // A missing file name is treated like a file that does not exist.
  const int opened = fileName ? fileStream.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) : ENOENT;
  if (opened != 0) {
    lastError.add(kInitContext, PLY_CANNOT_OPEN, "Cannot open file \"%s\": %s", fileName ? fileName : "",
                  KUtils::fileOpenErrorText(opened).c_str());
    return PLY_CANNOT_OPEN;
  }
  if (stream.attach(PBufferedStream::READ_AHEAD, &fileStream, kStreamBufferSize) != 0) {
    lastError.add(kInitContext, PLY_BAD_FORMAT, "Out of memory for the read buffer of \"%s\"", fileName);
    memoryFailed = true;
    fileStream.close();
    return PLY_BAD_FORMAT;
  }
  const int result = initFromStream(&stream, fileStream.size(), scaleFactor, previewFaces, flip);
  // Both streams are closed on failure only. After success they stay open, since getVoxel reads
  // the faces from them later.
  if (result != PLY_OK) {
    stream.close();
    fileStream.close();
    return result;
  }
  if (previewAtInit) samplePreview(fileName, scaleFactor, previewFaces, flip);
  return result;
}

// Runs a second reader over the whole file and keeps just its preview. This costs another read of
// the file but makes the preview available before the first block has been asked for.
void PlyInterface::samplePreview(const char *fileName, float scaleFactor, int previewFaces, int flip) {
  // The same selection of faces as while the blocks are read; a body that cannot be read
  // leaves no preview here and fails when this reader's blocks are read.
  PlyInterface pass(nullptr);
  pass.setFacesPerVoxel(facesPerVoxel);
  pass.setMapChannel(mapChannel);
  if (pass.init(fileName, scaleFactor, previewFaces, flip) != PLY_OK) return;
  // The last voxel is the preview itself and is left out. Releasing each block at once keeps the
  // memory for triangles down to one block.
  for (int i = 0; i + 1 < pass.getNumVoxels(); ++i) {
    MeshVoxel *voxel = pass.getVoxel(i, nullptr);
    // Leaving here keeps previewSampled unset, so readFaceBlock goes on collecting the preview
    // triangles itself.
    if (!voxel) return;
    pass.releaseVoxel(voxel, nullptr);
  }
  // The arrays are taken over without copying. previewSampled then stops readFaceBlock from adding
  // the same triangles a second time.
  previewVertices.swap(pass.previewVertices);
  previewFaceIndices.swap(pass.previewFaceIndices);
  previewFaceCount = pass.previewFaceCount;
  previewSampled = true;
}

int PlyInterface::initFromStream(PStream *source, int64_t size, float scaleFactor, int previewFaces, int flip) {
  try {
    return readStart(source, size, scaleFactor, previewFaces, flip);
  } catch (const std::bad_alloc &) {
    // fail keeps an error that is already recorded, so the slate is cleared to let the lack of
    // memory be the reported cause. memoryFailed tells it apart from a damaged file, as the result
    // code is the same.
    lastError.clear();
    fail(kInitContext, "Out of memory while reading the vertices");
    memoryFailed = true;
    return PLY_BAD_FORMAT;
  }
}

// Everything up to the first face, in an order that matters: the header gives the layout,
// checkCounts bounds the counts before memory is taken, and the vertices must be known before a
// face can be checked. The element tables and indices are not reset here, so a reader serves one
// input.
int PlyInterface::readStart(PStream *source, int64_t size, float scaleFactor, int previewFaces, int flip) {
  lastError.clear();
  memoryFailed = false;
  if (!source) {
    lastError.add(kInitContext, PLY_CANNOT_OPEN, "No input stream");
    return PLY_CANNOT_OPEN;
  }
  input = source;
  // A small input needs no large chunk (the reader of a fuzzer's inputs makes one per input).
  chunk.assign(size_t(std::clamp<int64_t>(size + 1, 1, kChunkSize)), 0);
  fileSize = size;
  scale = scaleFactor;
  axisFlip = flip;
  previewFaceLimit = previewFaces > 0 ? previewFaces : 0;
  vertexCount = faceCount = 0;

  auto bad = []() { return int(PLY_BAD_FORMAT); };
  valueContext = kInitContext;
  if (!readHeader()) return bad();
  dataStart = consumed;

  // A second "vertex" or "face" element, or a coordinate given twice or not at all, leaves
  // the reader to pick one or to fill in zeros: the file is refused instead.
  for (int i = 0; i < elements.count(); ++i) {
    for (const char *name : {"vertex", "face"}) {
      if (elements[i].name != name) continue;
      // An index of -1 stands for an element not met so far, which is how a second one is noticed.
      int &index = name[0] == 'v' ? vertexElement : faceElement;
      if (index >= 0) {
        fail(kInitContext, "The file has two \"%s\" elements", name);
        return bad();
      }
      index = i;
    }
  }
  if (vertexElement < 0) {
    fail(kInitContext, "The file has no \"vertex\" element");
    return bad();
  }
  if (faceElement < 0) {
    fail(kInitContext, "The file has no \"face\" element: only meshes are converted, not point clouds");
    return bad();
  }
  // MeshLab and CGAL write a point cloud as a mesh of no faces: no mesh either.
  if (elements[faceElement].count == 0) {
    fail(kInitContext, "The file has no faces (\"element face 0\"): only meshes are converted, not point clouds");
    return bad();
  }
  const PlyElement &faces = elements[faceElement];
  for (int p = faces.firstProperty; p < faces.endProperty && faceIndexProperty < 0; ++p)
    if (properties[p].isList && (properties[p].name == "vertex_indices" || properties[p].name == "vertex_index"))
      faceIndexProperty = p;
  if (faceIndexProperty < 0) {
    fail(kInitContext, "The \"face\" element has no \"vertex_indices\" list");
    return bad();
  }
  // Unlike an item count, a vertex index must have an integer type.
  if (!isIntegerType(properties[faceIndexProperty].type)) {
    fail(kInitContext, "The \"vertex_indices\" list does not hold integers");
    return bad();
  }
  // Texture coordinates per face corner: (u, v) for each corner, in the corners' order.
  for (int p = faces.firstProperty; p < faces.endProperty && faceTexcoordProperty < 0; ++p)
    if (properties[p].isList && properties[p].type != PLY_UNKNOWN && properties[p].name == "texcoord")
      faceTexcoordProperty = p;
  // Needs faceIndexProperty, found above, and has to run before readVertices allocates by
  // vertexCount.
  if (!checkCounts()) return bad();
  const PlyElement &vertexRecords = elements[vertexElement];
  for (const char *axis : {"x", "y", "z"}) {
    int found = 0;
    // Lists and properties of unknown type do not count as a coordinate. The search in
    // readVertices skips the same ones, so x, y and z are sure to be found there.
    for (int p = vertexRecords.firstProperty; p < vertexRecords.endProperty; ++p)
      if (!properties[p].isList && properties[p].type != PLY_UNKNOWN && properties[p].name == axis) ++found;
    if (found == 0) {
      fail(kInitContext, "The \"vertex\" element has no \"%s\" property", axis);
      return bad();
    }
    if (found > 1) {
      fail(kInitContext, "The \"vertex\" element has %d \"%s\" properties", found, axis);
      return bad();
    }
  }

  vertexCount = elements[vertexElement].count;
  faceCount = faces.count;
  debugPrintf("Ply vertices: %i\n", int(vertexCount));
  debugPrintf("Ply faces: %i\n", int(faceCount));

  // Elements in front of the vertices, and between the vertices and the faces, are read
  // over so that the stream stands at the first face afterwards. Elements may come in any
  // order: faces stored before the vertices are passed over and read again from their start.
  int64_t facesAt = -1;
  for (int i = 0; i < vertexElement; ++i) {
    // Remembers the offset of the first face before it is passed over. The offset counts from
    // where reading began, so the source has to start at its position 0 for the seek below.
    if (i == faceElement) facesAt = consumed;
    if (!skipElement(elements[i])) return bad();
  }
  if (!readVertices()) return bad();
  if (facesAt >= 0) {
    if (input->seek(facesAt) != 0) {
      fail(kInitContext, "Cannot return to the faces stored before the vertices");
      return bad();
    }
    consumed = facesAt;
    // The buffered bytes and the character handed back belong to the old position and would
    // otherwise be read as the first face.
    chunkPos = chunkFill = 0;
    pushBack = -1;
  }
  // Does nothing when the faces came first, because faceElement is then smaller than
  // vertexElement.
  for (int i = vertexElement + 1; i < faceElement; ++i)
    if (!skipElement(elements[i])) return bad();

  colourChannel = 0;
  // Colours travel as a map channel and need a number beside the one for texture coordinates. A
  // negative result means that there is none to use.
  if (!vertexColors.empty()) {
    colourChannel = vertexColourMapChannel(hasUVs(), mapChannel);
    if (colourChannel < 0) {
      if (progress) progress->warning("The vertex colours are left out: no map channel follows %d\n", mapChannel);
      // Swapping with an empty vector gives the memory back, which clear would not do. An empty
      // vertexColors means "no colours" in the code below.
      std::vector<Vector>().swap(vertexColors);
    }
  }
  valueContext = kFacesContext;
  // One voxel per full block, one for the rest and one for the preview: 25 faces at 10 per voxel
  // give 2 + 2 = 4 voxels with 10, 10 and 5 faces and the preview. With 20 faces the third block
  // is empty. The vector is not resized afterwards, so pointers from getVoxel stay valid.
  voxels.resize(size_t(faceCount / facesPerVoxel) + 2);
  // The vertices are already flipped and scaled, so the box is in output units.
  meshBox.init();
  for (const Vector &v : vertices) meshBox += v;
  previewFaceCount = 0;
  // Room for one triangle per selected face; polygons can add more, up to previewFaceLimit.
  const int64_t previewCapacity = std::min<int64_t>(previewFaceLimit, faceCount);
  previewVertices.reserve(size_t(previewCapacity) * 3);
  previewFaceIndices.reserve(size_t(previewCapacity) * 3);
  return PLY_OK;
}

// Reads each vertex record whole into a row of doubles and then picks the wanted columns. The
// order of the properties in the file thus does not matter, and unknown ones are read past.
bool PlyInterface::readVertices() {
  const PlyElement &e = elements[vertexElement];
  // The index in a record of the first scalar property of that name, or -1.
  auto find = [&](const char *name) {
    for (int p = e.firstProperty; p < e.endProperty; ++p)
      if (!properties[p].isList && properties[p].type != PLY_UNKNOWN && properties[p].name == name)
        return p - e.firstProperty;
    return -1;
  };
  const int ix = find("x"), iy = find("y"), iz = find("z");
  int colour[2][3];
  static const char *const kColourNames[2][3] = {{"red", "green", "blue"},
                                                 {"diffuse_red", "diffuse_green", "diffuse_blue"}};
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < 3; ++k) colour[s][k] = find(kColourNames[s][k]);
  // The red component decides whether a set of colours counts as present. Either set is enough.
  const bool hasColours = colour[0][0] >= 0 || colour[1][0] >= 0;
  // Normals need all three components; texture coordinates come in one of the pairs the
  // exporters write (the first pair the record holds whole), unless the faces carry them.
  const int normal[3] = {find("nx"), find("ny"), find("nz")};
  const bool hasNormals = normal[0] >= 0 && normal[1] >= 0 && normal[2] >= 0;
  int uv[2] = {-1, -1};
  static const char *const kUVNames[4][2] = {
      {"u", "v"}, {"s", "t"}, {"texture_u", "texture_v"}, {"texture_s", "texture_t"}};
  // The first pair in table order wins, as uv[0] is no longer negative afterwards. A face list of
  // texture coordinates rules out the vertex pairs, since both would fill the same map channel.
  for (const auto &pair : kUVNames)
    if (uv[0] < 0 && faceTexcoordProperty < 0 && find(pair[0]) >= 0 && find(pair[1]) >= 0) {
      uv[0] = find(pair[0]);
      uv[1] = find(pair[1]);
    }
  // Colours of an integer type are scaled to 0..1 by their type's range; floating-point
  // colours are taken as they are.
  auto colourScale = [&](int local) {
    // A uchar of 255 becomes 1.0 and one of 51 becomes 0.2. Only the two-byte types divide by
    // 65535; the other integer types, int and uint included, divide by 255.
    const int type = properties[e.firstProperty + local].type;
    if (type == PLY_FLOAT || type == PLY_DOUBLE) return 1.0;
    if (type == PLY_SHORT || type == PLY_USHORT) return 1.0 / 65535.0;
    return 1.0 / 255.0;
  };

  vertices.assign(size_t(vertexCount), Vector());
  if (hasColours) vertexColors.assign(size_t(vertexCount), Vector());
  if (hasNormals) vertexNormals.assign(size_t(vertexCount), Vector());
  if (uv[0] >= 0) vertexUVs.assign(size_t(vertexCount), Vector());
  if (progress) {
    progress->setTask("Reading ply vertices");
    progress->setTotal(int(vertexCount));
    progress->beginProgress();
  }
  const int n = e.endProperty - e.firstProperty;
  std::vector<double> values(size_t(n > 0 ? n : 1), 0.0);
  for (int64_t i = 0; i < vertexCount; ++i) {
    for (int p = 0; p < n; ++p) {
      const PlyProperty &prop = properties[e.firstProperty + p];
      // The slot of a list in values stays unused, which keeps a column's number equal to the
      // property's offset in the record.
      if (prop.isList) {
        if (!skipProperty(prop)) return false;
      } else if (!readNumber(prop.type, values[size_t(p)])) {
        return false;
      }
    }
    auto value = [&](int local) { return local >= 0 ? float(values[size_t(local)]) : 0.0f; };
    vertices[size_t(i)] = flipAxes(Vector(value(ix), value(iy), value(iz)), axisFlip) * scale;
    // Normals turn with the axes but are not scaled, as they are directions.
    if (hasNormals)
      vertexNormals[size_t(i)] = flipAxes(Vector(value(normal[0]), value(normal[1]), value(normal[2])), axisFlip);
    if (uv[0] >= 0) vertexUVs[size_t(i)] = Vector(value(uv[0]), value(uv[1]), 0.0f);
    if (hasColours) {
      Vector c;
      // Where a record has both colour sets, the diffuse one is written second and replaces the
      // plain one component by component.
      for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k)
          if (colour[s][k] >= 0) c[k] = float(values[size_t(colour[s][k])] * colourScale(colour[s][k]));
      vertexColors[size_t(i)] = c;
    }
    if (progress) progress->setProgress(int(i));
  }
  if (progress) progress->endProgress();
  return true;
}

// --- voxels --------------------------------------------------------------------------

uint32_t PlyInterface::getVoxelFlags(int index) { return index == int(voxels.size()) - 1 ? VOXEL_PREVIEW : VOXEL_MESH; }

// Copies the three corners instead of sharing vertices, so the preview does not depend on the full
// vertex array. The third triangle, for example, gets the vertices and indices 6, 7 and 8. The
// indices must already be checked against vertexCount.
void PlyInterface::addPreviewTriangle(int a, int b, int c) {
  const int base = int(previewVertices.size());
  previewVertices.push_back(vertices[size_t(a)]);
  previewVertices.push_back(vertices[size_t(b)]);
  previewVertices.push_back(vertices[size_t(c)]);
  previewFaceIndices.push_back(base);
  previewFaceIndices.push_back(base + 1);
  previewFaceIndices.push_back(base + 2);
  ++previewFaceCount;
}

// Reads one face record into corners and, if there is such a list, texcoords. Both lists are
// picked out by address while the properties are walked in file order, so either may come first.
// The vectors are reused between faces and hold this face only.
bool PlyInterface::readFace(const PlyProperty *indexList, const PlyProperty *texcoordList,
                            std::vector<int64_t> &corners, std::vector<double> &texcoords) {
  const PlyElement &e = elements[faceElement];
  corners.clear();
  texcoords.clear();
  for (int p = e.firstProperty; p < e.endProperty; ++p) {
    const PlyProperty &prop = properties[p];
    if (&prop == texcoordList) {
      int64_t count = 0;
      const int itemBytes = dataFormat == PLY_ASCII ? int(kAsciiBytesPerValue) : plyTypeSize(prop.type);
      if (!readListCount(prop, itemBytes, count)) return false;
      for (int64_t k = 0; k < count; ++k) {
        double v = 0.0;
        if (!readNumber(prop.type, v)) return false;
        texcoords.push_back(v);
      }
      continue;
    }
    if (&prop != indexList) {
      if (!skipProperty(prop)) return false;
      continue;
    }
    int64_t count = 0;
    const int itemBytes = dataFormat == PLY_ASCII ? int(kAsciiBytesPerValue) : plyTypeSize(prop.type);
    if (!readListCount(prop, itemBytes, count)) return false;
    if (count < 3) {
      fail(kFacesContext, "Face %lld has %lld corners; a face needs at least 3", static_cast<long long>(facesRead),
           static_cast<long long>(count));
      return false;
    }
    for (int64_t k = 0; k < count; ++k) {
      int64_t index = 0;
      if (!readInteger(prop.type, index)) return false;
      // This check is what allows the indices to be cast to int32_t and used on the vertex arrays
      // without a further test.
      if (index < 0 || index >= vertexCount) {
        fail(kFacesContext, "Face %lld uses vertex %lld; the file has %lld vertices", static_cast<long long>(facesRead),
             static_cast<long long>(index), static_cast<long long>(vertexCount));
        return false;
      }
      corners.push_back(index);
    }
  }
  // Each corner has its (u, v): a list of another length belongs to no corners.
  if (texcoordList && texcoords.size() != 2 * corners.size()) {
    fail(kFacesContext, "Face %lld has %zu corners but %zu texture coordinates", static_cast<long long>(facesRead),
         corners.size(), texcoords.size());
    return false;
  }
  return true;
}

// Reads the next block of faces from wherever the stream stands and turns it into channels of the
// voxel. The block number only gives the face numbers and the count, so blocks must be read in
// order. Returns false with an error recorded for bad data, and throws bad_alloc when memory runs
// out.
bool PlyInterface::readFaceBlock(int block, MeshVoxel *voxel) {
  const int64_t first = int64_t(block) * facesPerVoxel;
  // The last block may be short: with 25 faces and 10 per block, block 2 gets min(25, 30) - 20 =
  // 5. If the faces divide evenly it gets 0 and becomes an empty mesh.
  const int64_t count = std::max<int64_t>(0, std::min<int64_t>(faceCount, first + facesPerVoxel) - first);
  const PlyProperty *indexList = &properties[faceIndexProperty];
  const PlyProperty *texcoordList = faceTexcoordProperty >= 0 ? &properties[faceTexcoordProperty] : nullptr;
  // The face corners' texture coordinates, and their triples beside the triangles.
  std::vector<Vector> cornerUVs;
  std::vector<int32_t> uvTriples;

  // Triangles go straight into the channel's own buffer, which grows only when polygons
  // give more triangles than the block has faces.
  int64_t capacity = std::max<int64_t>(count, 1);
  // Allocated with malloc so that it can grow with realloc and then pass to the voxel. A triangle
  // takes 12 bytes, three 32-bit indices.
  int32_t *tris = static_cast<int32_t *>(malloc(size_t(capacity) * 12));
  FaceInfo *info = nullptr;
  int64_t triangles = 0;
  // Out of memory is the run's failure with that reason (the driver catches it), not a
  // damaged file.
  if (!tris) throw std::bad_alloc();
  if (progress) {
    progress->setTask("Reading ply faces");
    progress->setTotal(int(count));
    progress->beginProgress();
  }
  std::vector<int64_t> corners;
  std::vector<double> texcoords;
  bool ok = true;
  for (int64_t f = 0; f < count && ok; ++f) {
    ok = readFace(indexList, texcoordList, corners, texcoords);
    if (!ok) break;
    const int64_t n = int64_t(corners.size());
    const int64_t firstUV = int64_t(cornerUVs.size());
    if (texcoordList) {
      // The triples store corner numbers as 32-bit integers, so the number of corners in a block
      // has to fit one.
      if (firstUV + n > INT32_MAX) {
        fail(kFacesContext, "The polygons of one block have more than %d corners", INT32_MAX);
        ok = false;
        break;
      }
      for (int64_t k = 0; k < n; ++k)
        cornerUVs.emplace_back(float(texcoords[size_t(2 * k)]), float(texcoords[size_t(2 * k + 1)]), 0.0f);
    }
    // A polygon of n corners gives n - 2 triangles. Testing before growing guarantees that the
    // capped size below is still large enough.
    if (triangles + n - 2 > kMaxTrianglesPerVoxel) {
      fail(kFacesContext, "The polygons of one block give more than %lld triangles",
           static_cast<long long>(kMaxTrianglesPerVoxel));
      ok = false;
      break;
    }
    if (triangles + n - 2 > capacity) {
      // Doubling keeps the number of copies low, while the exact need covers one very large
      // polygon. With room for 100, 99 triangles and a polygon of 6 corners, 103 are needed and
      // the buffer grows to 200.
      const int64_t grown = std::min(std::max(capacity * 2, triangles + n - 2), kMaxTrianglesPerVoxel);
      int32_t *t = static_cast<int32_t *>(realloc(tris, size_t(grown) * 12));
      FaceInfo *fi = info ? static_cast<FaceInfo *>(realloc(info, size_t(grown) * 12)) : nullptr;
      // A successful realloc has already freed the old block, so the new pointer is adopted before
      // the failure test. That way the cleanup frees the live block whichever of the two calls
      // failed.
      if (fi) info = fi;
      if (!t || (info && !fi)) {
        free(t ? t : tris);
        free(info);
        if (progress) progress->endProgress();
        throw std::bad_alloc();
      }
      tris = t;
      capacity = grown;
    }
    if (n > 3 && !info) {
      // The first polygon: from here on every triangle carries its edge visibility.
      info = static_cast<FaceInfo *>(malloc(size_t(capacity) * 12));
      if (!info) {
        free(tris);
        if (progress) progress->endProgress();
        throw std::bad_alloc();
      }
      // The triangles so far came from faces of three corners; they get the default face info.
      for (int64_t t = 0; t < triangles; ++t) info[t] = FaceInfo();
    }
    // Selected by the face's number in the whole file, not in the block, so the choice is spread
    // over the mesh and does not depend on the block size.
    const bool preview = isEvenlySelected(first + f, previewFaceLimit, faceCount);
    // A fan around the first corner; only the polygon's own edges stay visible.
    for (int64_t k = 1; k + 1 < n; ++k) {
      int32_t *t = tris + 3 * triangles;
      t[0] = int32_t(corners[0]);
      t[1] = int32_t(corners[size_t(k)]);
      t[2] = int32_t(corners[size_t(k + 1)]);
      if (info) {
        FaceInfo fi;
        // For a quad, k = 1 gives corners 0, 1, 2 with edges 01 and 12 visible, and k = 2 gives 0,
        // 2, 3 with 12 and 20 visible; the diagonal is hidden in both. In a longer polygon the
        // middle triangles show edge 12 alone.
        fi.edgeVisibility = EDGE_12 | (k == 1 ? EDGE_01 : 0) | (k + 2 == n ? EDGE_20 : 0);
        info[triangles] = fi;
      }
      if (texcoordList)
        uvTriples.insert(uvTriples.end(), {int32_t(firstUV), int32_t(firstUV + k), int32_t(firstUV + k + 1)});
      // All triangles of a selected polygon are added until the limit is reached, which may cut
      // the last polygon short.
      if (preview && !previewSampled && previewFaceCount < previewFaceLimit) addPreviewTriangle(t[0], t[1], t[2]);
      ++triangles;
    }
    ++facesRead;
    if (progress) progress->setProgress(int(f));
  }
  if (progress) progress->endProgress();
  if (!ok) {
    // No channel holds the buffers yet, so they have to be freed here.
    free(tris);
    free(info);
    return false;
  }

  MeshChannel *c = voxel->addChannel();
  c->init(12, uint32_t(vertexCount), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
  // Lent, not copied: the blocks share one vertex array, and the missing CHANNEL_OWNED flag marks
  // it as the reader's.
  c->data = vertices.data();
  c = voxel->addChannel();
  c->init(12, uint32_t(triangles), CH_FACES, 0, CHANNEL_INDEX, false);
  c->data = tris;
  // The flag hands the malloc block over to the voxel, which frees it on release.
  c->flags |= CHANNEL_OWNED;
  // Adds a channel with one value per vertex that borrows the reader's array. It is indexed by the
  // mesh triangles themselves, so it needs no index channel of its own.
  auto lend = [&](uint16_t id, const std::vector<Vector> &values) {
    MeshChannel *lent = voxel->addChannel();
    lent->init(12, uint32_t(vertexCount), id, CH_FACES, CHANNEL_PER_VERTEX, false);
    lent->data = const_cast<Vector *>(values.data());
  };
  if (!vertexColors.empty()) lend(uint16_t(CH_MAP_CHANNEL + colourChannel), vertexColors);
  if (!vertexNormals.empty()) lend(CH_NORMALS, vertexNormals);
  if (!vertexUVs.empty()) lend(uint16_t(CH_MAP_CHANNEL + mapChannel), vertexUVs);
  if (texcoordList) {
    // The corners' own coordinates, indexed by triples of their own.
    MeshChannel *values = voxel->addChannel();
    if (!values || !values->init(12, uint32_t(cornerUVs.size()), uint16_t(CH_MAP_CHANNEL + mapChannel),
                                 uint16_t(CH_MAP_FACES + mapChannel), CHANNEL_PER_VERTEX, true))
      throw std::bad_alloc();
    // Copied, because cornerUVs is local to this call and the channel has to outlive it.
    memcpy(values->data, cornerUVs.data(), cornerUVs.size() * 12);
    MeshChannel *triples = voxel->addChannel();
    if (!triples ||
        !triples->init(12, uint32_t(triangles), uint16_t(CH_MAP_FACES + mapChannel), 0, CHANNEL_INDEX, true))
      throw std::bad_alloc();
    memcpy(triples->data, uvTriples.data(), uvTriples.size() * 4);
  }
  if (info) {
    c = voxel->addChannel();
    c->init(12, uint32_t(triangles), CH_FACE_INFO, 0, CHANNEL_FACE_INFO, false);
    c->data = info;
    c->flags |= CHANNEL_OWNED;
  }
  return true;
}

// Builds a voxel on request. Null means an index out of range, a preview without triangles, or an
// error; only the last leaves something in lastError. A mesh block can be had once, and asking for
// a later block gives up those before it.
MeshVoxel *PlyInterface::getVoxel(int index, uint64_t *) {
  const int n = int(voxels.size());
  if (index < 0 || index >= n) return nullptr;
  MeshVoxel *voxel = &voxels[size_t(index)];
  voxel->freeMem();
  voxel->init();
  voxel->voxelIndex = index;

  if (index == n - 1) {
    // Unless the preview was sampled at init, it holds the triangles of the blocks read so far, so
    // it is asked for after the last block.
    if (previewFaceCount == 0) return nullptr;
    MeshChannel *c = voxel->addChannel();
    c->init(12, uint32_t(previewVertices.size()), CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX, false);
    c->data = previewVertices.data();
    c = voxel->addChannel();
    c->init(12, uint32_t(previewFaceCount), CH_FACES, 0, CHANNEL_INDEX, false);
    c->data = previewFaceIndices.data();
    DefaultMeshSetsData sets;
    sets.addDefaultShaderSet();
    if (hasUVs()) sets.addUVSet("uvmap1");
    if (!vertexColors.empty()) sets.addColorSet(kVertexColourSetName);
    int size = 0;
    // The first call, without a buffer, yields the size; the second writes into the channel
    // allocated with it.
    sets.writeToBuffer(nullptr, &size);
    c = voxel->addChannel();
    if (c->init(uint32_t(size), 1, CH_MESH_SETS, 0, CHANNEL_MESH_SETS, true))
      sets.writeToBuffer(static_cast<char *>(c->data), &size);
    if (!exporterInfo.isEmpty()) voxel->addChannel()->initString(CH_CONVERTER_TEXT, exporterInfo.ptr());
    return voxel;
  }

  // After a failure the position in the stream is unknown, so no further block is tried.
  if (lastError.isError()) return nullptr;
  if (index < nextFaceBlock) {
    // The faces stream past once; a block cannot be read a second time.
    fail(kFacesContext, "The faces of voxel %i were already read", index);
    return nullptr;
  }
  bool read = false;
  try {
    // Blocks that nobody asked for are still read, so that the stream and the preview
    // stay in step with the file.
    while (nextFaceBlock < index) {
      MeshVoxel skipped;
      // The block number moves on before the read, so a block that fails is not tried again.
      const bool ok = readFaceBlock(nextFaceBlock++, &skipped);
      // As in the destructor, borrowed pointers are cleared so that freeing the skipped voxel
      // leaves the shared vertex arrays alone.
      for (int c = 0; c < skipped.numChannels; ++c)
        if (!(skipped.channels[c].flags & CHANNEL_OWNED)) skipped.channels[c].data = nullptr;
      skipped.freeMem();
      if (!ok) return nullptr;
    }
    ++nextFaceBlock;
    read = readFaceBlock(index, voxel);
  } catch (const std::bad_alloc &) {
    fail(kFacesContext, "Out of memory while reading the faces of voxel %i", index);
    memoryFailed = true;
  }
  // Also reached after bad_alloc, where read is still false: the caller gets either a complete
  // voxel or none.
  if (!read) {
    voxel->freeMem();
    return nullptr;
  }
  return voxel;
}

// Frees what the voxel owns, such as its triangles and face info. The block cannot be read again
// afterwards, so the caller must be done with it.
void PlyInterface::releaseVoxel(MeshVoxel *voxel, uint64_t *) {
  if (!voxel) return;
  // Vertices, colours and the preview arrays belong to the reader.
  voxel->freeOwnedMem();
}

} // namespace KUtils
