#include "tools/lenscal/exif_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "utils/file_replacement.h"

namespace {

// Marks of a block position in the walk: a directory starts there, an entry was read there.
constexpr uint8_t kDirectoryRead = 1;
constexpr uint8_t kEntryRead = 2;
constexpr int kTagExifIfd = 0x8769;
constexpr int kTagFocalLength = 0x920A;
constexpr int kTagFocal35 = 0xA405;
constexpr int kTagPixelXDimension = 0xA002;
constexpr int kTagImageWidth = 0x0100;
constexpr int kTagFocalPlaneXResolution = 0xA20E;
constexpr int kTagFocalPlaneUnit = 0xA210;
constexpr int kTagFNumber = 0x829D;
constexpr int kTagApertureValue = 0x9202;

int32_t gcd(int32_t a, int32_t b) {
  long long x = std::llabs(a), y = std::llabs(b);
  while (y) {
    const long long t = x % y;
    x = y;
    y = t;
  }
  return static_cast<int32_t>(x);
}

int32_t le32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

uint16_t le16(const uint8_t *p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The first value of an entry as its type reads it: BYTE, SHORT and LONG are unsigned,
// SLONG signed (a SHORT of 65535 is 65535, not -1). Other types give their first byte;
// an entry without values gives 0.
long long firstInteger(const ExifEntry &e) {
  if (e.count == 0) return 0;
  const uint8_t *p = e.bytes();
  switch (e.type) {
  case 3: return le16(p);
  case 4: return static_cast<uint32_t>(le32(p));
  case 9: return le32(p);
  default: return p[0];
  }
}

// The first rational of an entry as a float: SRATIONAL signed, RATIONAL (and the bytes of
// any other type, zeros past the value) unsigned. A zero denominator gives 0.
float firstRational(const ExifEntry &e) {
  uint8_t raw[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // An inline value has its 8 bytes (zeros past the value); a buffer its byte size.
  const unsigned long long size = e.buffer ? e.byteSize() : 8;
  std::memcpy(raw, e.bytes(), static_cast<size_t>(size < 8 ? size : 8));
  if (e.type == 10) {
    const int32_t n = le32(raw), d = le32(raw + 4);
    return d ? static_cast<float>(n) / static_cast<float>(d) : 0.0f;
  }
  const uint32_t n = static_cast<uint32_t>(le32(raw)), d = static_cast<uint32_t>(le32(raw + 4));
  return d ? static_cast<float>(n) / static_cast<float>(d) : 0.0f;
}

// A rational as "n/d (quotient)", the quotient in single precision; "n/d"
// when d is 0.
template <class T>
void formatRational(char *out, size_t size, const char *withQuotient, const char *plain, const uint8_t *p) {
  const T n = static_cast<T>(le32(p)), d = static_cast<T>(le32(p + 4));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (d)
    std::snprintf(out, size, withQuotient, n, d, static_cast<double>(static_cast<float>(n) / d));
  else
    std::snprintf(out, size, plain, n, d);
#pragma GCC diagnostic pop
}

} // namespace

// --- ExifEntry -------------------------------------------------------------

unsigned ExifEntry::unitSize(int type) {
  switch (type) {
  case 3: return 2;
  case 4:
  case 9: return 4;
  case 5:
  case 10: return 8;
  default: return 1;
  }
}

ExifEntry::ExifEntry(const ExifEntry &other) { *this = other; }

ExifEntry &ExifEntry::operator=(const ExifEntry &other) {
  if (this == &other) return *this;
  delete[] buffer;
  buffer = nullptr;
  tag = other.tag;
  type = other.type;
  count = other.count;
  inlineValue = other.inlineValue;
  if (other.buffer) {
    const size_t n = static_cast<size_t>(other.byteSize());
    buffer = new uint8_t[n + 1];
    std::memcpy(buffer, other.buffer, n + 1);
  }
  return *this;
}

KUtils::CharString ExifEntry::text() const {
  if (count == 0) return KUtils::CharString("<cannot get value, count = 0>");
  std::string s;
  const uint8_t *b = bytes();
  char item[64];
  if (type == 2) {
    bool inQuote = false;
    bool first = true;
    for (unsigned i = 0; i < count; ++i) {
      const uint8_t c = b[i];
      if (c >= 32 && c <= 127) {
        if (!inQuote) {
          if (!first) s += ", ";
          s += '"';
          inQuote = true;
          first = false;
        }
        s += static_cast<char>(c);
      } else {
        if (inQuote) {
          s += '"';
          inQuote = false;
        }
        if (!first) s += ", ";
        std::snprintf(item, sizeof item, "0x%02x", c);
        s += item;
        first = false;
      }
    }
    if (inQuote) s += '"';
    return KUtils::CharString(s.c_str());
  }
  const unsigned unit = unitSize(type);
  const unsigned shown = count > 31 ? 31 : count;
  std::string list;
  for (unsigned i = 0; i < shown; ++i) {
    const uint8_t *p = b + static_cast<size_t>(i) * unit;
    switch (type) {
    case 1: std::snprintf(item, sizeof item, "%u", p[0]); break;
    case 3: std::snprintf(item, sizeof item, "%u", le16(p)); break;
    case 4: std::snprintf(item, sizeof item, "%u", static_cast<uint32_t>(le32(p))); break;
    case 5: formatRational<uint32_t>(item, sizeof item, "%u/%u (%.5f)", "%u/%u", p); break;
    case 7: std::snprintf(item, sizeof item, "0x%02x", p[0]); break;
    case 9: std::snprintf(item, sizeof item, "%d", le32(p)); break;
    case 10: formatRational<int32_t>(item, sizeof item, "%d/%d (%.5f)", "%d/%d", p); break;
    default: std::snprintf(item, sizeof item, "?");
    }
    if (i) list += ", ";
    list += item;
  }
  if (count > 31) list += ", ...";
  if (type == 7) {
    std::snprintf(item, sizeof item, "%u bytes: { ", count);
    s = item + list + " }";
  } else if (count > 1) {
    s = "{ " + list + " }";
  } else {
    s = list;
  }
  return KUtils::CharString(s.c_str());
}

// --- ExifRational ----------------------------------------------------------

ExifRational &ExifRational::reduce() {
  const int32_t g = gcd(num, den);
  if (g >= 2) {
    num /= g;
    den /= g;
  }
  return *this;
}

ExifRational ExifRational::operator*(int v) const {
  ExifRational r(num * v, den);
  return r.reduce();
}

ExifRational ExifRational::operator/(int v) const {
  ExifRational r(num, den * v);
  return r.reduce();
}

ExifRational ExifRational::operator+(const ExifRational &o) const {
  ExifRational r(num * o.den + o.num * den, den * o.den);
  return r.reduce();
}

bool ExifRational::operator==(const ExifRational &o) const {
  return static_cast<long long>(num) * o.den == static_cast<long long>(o.num) * den;
}

bool ExifRational::operator<(const ExifRational &o) const {
  return static_cast<long long>(num) * o.den < static_cast<long long>(o.num) * den;
}

int ExifRational::toInt() const { return den ? static_cast<int>((static_cast<long long>(den) / 2 + num) / den) : 0; }

float ExifRational::toFloat() const { return den ? static_cast<float>(num) / den : 0.0f; }

// --- ExifReader ------------------------------------------------------------

int ExifReader::readInt(const uint8_t *bytes, int n) const {
  uint32_t v = 0;
  for (int i = 0; i < n && i < 4; ++i)
    v = bigEndian ? (v << 8) | bytes[i] : v | (static_cast<uint32_t>(bytes[i]) << (8 * i));
  return static_cast<int>(v);
}

bool ExifReader::open(const char *path) {
  entries.setCount(0);
  // A pipe would hold the open until a writer came and a device would be read without
  // end: only a regular file is read.
  int fd = -1;
  if (KUtils::openRegularInput(path, fd) != 0) return false;
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    ::close(fd);
    return false;
  }
  const int r = readStream(f);
  std::fclose(f);
  return r != 0;
}

namespace {

class MemoryTiffBytes : public ExifReader::TiffBytes {
public:
  MemoryTiffBytes(const uint8_t *block, uint64_t size) : block_(block), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, uint8_t *dst, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    if (n) std::memcpy(dst, block_ + offset, n);
    return true;
  }

private:
  const uint8_t *block_;
  uint64_t size_;
};

// A TIFF file read where its offsets point: its directories may lie anywhere (libtiff
// writes them after the picture, some converters put the Exif directory after it).
class FileTiffBytes : public ExifReader::TiffBytes {
public:
  FileTiffBytes(FILE *f, uint64_t size) : file_(f), size_(size) {}
  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, uint8_t *dst, size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    if (n == 0) return true;
    return ::pread(fileno(file_), dst, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }

private:
  FILE *file_;
  uint64_t size_;
};

} // namespace

int ExifReader::readStream(FILE *f) {
  uint8_t head[4];
  if (std::fread(head, 1, 4, f) != 4) return 0;
  std::rewind(f);
  const bool tiff = (head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) ||
                    (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A);
  if (!tiff) return scanJpeg(f);
  // The whole file is the TIFF data: every directory and value is read where it lies,
  // bounded by the file's size.
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) return 1;
  walkTiff(FileTiffBytes(f, static_cast<uint64_t>(st.st_size)));
  return 1;
}

void ExifReader::walkTiff(const TiffBytes &data) {
  uint8_t head[8];
  if (!data.read(0, head, 8)) return;
  if (head[0] == 'I' && head[1] == 'I')
    bigEndian = 0;
  else if (head[0] == 'M' && head[1] == 'M')
    bigEndian = 1;
  else
    return;
  if (readInt(head + 2, 2) != 42) return;
  // Real files store each value once and its data inside the file; four times its size
  // leaves room for any of them.
  valueBudget = 4ULL * data.size();
  const uint64_t offset = static_cast<uint32_t>(readInt(head + 4, 4));
  WalkMarks marks;
  bool stop = false;
  if (offset > 0 && offset < data.size()) walkIfd(data, offset, true, marks, stop);
}

void ExifReader::parseTiff(const uint8_t *block, unsigned size) {
  if (size < 8) return;
  walkTiff(MemoryTiffBytes(block, size));
}

void ExifReader::parseApp1(const uint8_t *block, int size) {
  if (size < 14 || std::memcmp(block, "Exif\0\0", 6) != 0) return;
  parseTiff(block + 6, static_cast<unsigned>(size - 6));
}

int ExifReader::scanJpeg(FILE *f) {
  // The segments before the picture data are read; the EXIF is among them. A file that
  // reaches its picture (start of scan) or its end marker was read whole as far as
  // EXIF goes; one that ends before is cut inside its headers.
  bool started = false;
  for (;;) {
    int c;
    while ((c = std::fgetc(f)) != EOF && c != 0xFF) {
    }
    if (c == EOF) return 0;
    int marker;
    while ((marker = std::fgetc(f)) == 0xFF) {
    }
    if (marker == EOF) return 0;
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD8) {
      started = true;
      continue;
    }
    if (marker == 0xD9) return 1;
    if (!started) continue;
    if (marker == 0xDA) return 1;
    const int hi = std::fgetc(f), lo = std::fgetc(f);
    if (hi == EOF || lo == EOF) return 0;
    const int length = (hi << 8) | lo;
    if (length - 2 < 0) return 0;
    if (marker == 0xE1 && length > 2) {
      std::vector<uint8_t> payload(static_cast<size_t>(length - 2));
      if (std::fread(payload.data(), 1, payload.size(), f) != payload.size()) return 0;
      // The TIFF block runs from byte 6 of the payload, L - 8 bytes.
      if (payload.size() >= 14 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0)
        parseTiff(payload.data() + 6, static_cast<unsigned>(length - 8));
    } else {
      for (int i = 0; i < length - 2; ++i)
        if (std::fgetc(f) == EOF) return 0;
    }
  }
}

void ExifReader::parseIfd(const uint8_t *block, int size, int offset, bool followExif) {
  if (size <= 0 || offset <= 0) return;
  // A walk of its own: the values it may take are those of this block, not what an earlier
  // walk left over.
  valueBudget = 4ULL * static_cast<uint64_t>(size);
  WalkMarks marks;
  bool stop = false;
  walkIfd(MemoryTiffBytes(block, static_cast<uint64_t>(size)), static_cast<uint64_t>(offset), followExif, marks, stop);
}

void ExifReader::walkIfd(const TiffBytes &data, uint64_t offset, bool followExif, WalkMarks &marks, bool &stop) {
  // Counts and offsets come from the file: every one is checked against the data, in 64
  // bits, before it is used.
  const uint64_t size = data.size();
  std::vector<uint8_t> directory;
  while (!stop && offset > 0) {
    uint8_t countBytes[2];
    if (offset + 2 > size || marks.directories.count(offset) || !data.read(offset, countBytes, 2)) return;
    const unsigned n = static_cast<unsigned>(readInt(countBytes, 2));
    if (offset + 12ULL * n + 6 > size) return;
    directory.resize(12 * static_cast<size_t>(n) + 4);
    if (!data.read(offset + 2, directory.data(), directory.size())) return;
    marks.directories.insert(offset);
    for (unsigned i = 0; i < n; ++i) {
      const uint64_t at = offset + 2 + 12ULL * i;
      // An entry that another directory's list already covered (directories that
      // overlap, each a few entries past the last) is not read again.
      if (!marks.entries.insert(at).second) continue;
      const uint8_t *e = directory.data() + 12 * static_cast<size_t>(i);
      ExifEntry entry;
      entry.tag = readInt(e, 2);
      entry.type = readInt(e + 2, 2);
      entry.count = static_cast<unsigned>(readInt(e + 4, 4));
      if (entry.count > size) {
        stop = true;
        return;
      }
      if (entry.tag == kTagExifIfd) {
        if (followExif && entry.type == 4 && entry.count == 1) {
          const uint64_t sub = static_cast<uint32_t>(readInt(e + 8, 4));
          if (sub > 0 && sub + 2 <= size) {
            bool subStop = false;
            walkIfd(data, sub, false, marks, subStop);
          }
        }
        continue;
      }
      const unsigned long long bytes = entry.byteSize();
      if (bytes > 4) {
        const uint64_t valueOffset = static_cast<uint32_t>(readInt(e + 8, 4));
        if (valueOffset > size || bytes > valueBudget) {
          stop = true;
          return;
        }
        valueBudget -= bytes;
        // Data outside the file are read as zeros.
        // One byte more, always zero, so that texts end.
        entry.buffer = new uint8_t[static_cast<size_t>(bytes) + 1]();
        if (valueOffset > 0 && valueOffset + bytes <= size) data.read(valueOffset, entry.buffer, bytes);
        const unsigned unit = ExifEntry::unitSize(entry.type);
        if (bigEndian && entry.count > 0 && unit > 1) {
          const unsigned half = unit == 8 ? 4 : unit;
          for (unsigned long long k = 0; k + half <= bytes; k += half)
            for (unsigned a = 0, b = half - 1; a < b; ++a, --b) std::swap(entry.buffer[k + a], entry.buffer[k + b]);
        }
      } else if (bigEndian && ExifEntry::unitSize(entry.type) > 1 && entry.count > 1) {
        // Several short units inline (two SHORTs): each unit keeps its own value.
        const unsigned unit = ExifEntry::unitSize(entry.type);
        uint8_t tmp[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (unsigned u = 0; u < entry.count; ++u) {
          const uint32_t v = static_cast<uint32_t>(readInt(e + 8 + u * unit, static_cast<int>(unit)));
          std::memcpy(tmp + u * unit, &v, unit);
        }
        std::memcpy(&entry.inlineValue, tmp, 8);
      } else {
        entry.inlineValue = static_cast<uint32_t>(readInt(e + 8, static_cast<int>(bytes)));
        if (entry.type == 2 || entry.type == 7 || entry.type == 1) {
          // Bytes keep their file order whatever the byte order.
          entry.inlineValue = 0;
          std::memcpy(&entry.inlineValue, e + 8, static_cast<size_t>(bytes));
        }
      }
      entries.appendGrowing(entry);
    }
    const uint64_t next = static_cast<uint32_t>(readInt(directory.data() + 12 * static_cast<size_t>(n), 4));
    if (next == 0 || next >= size) return;
    offset = next;
  }
}

const ExifEntry *ExifReader::findEntry(int tag) const {
  for (int i = 0; i < entries.count(); ++i)
    if (entries[i].tag == tag) return &entries[i];
  return nullptr;
}

int ExifReader::readExifLensInfo(float &focalLength, float &focal35, float &computed35) const {
  int flags = 0;
  const ExifEntry *e = findEntry(kTagFocal35);
  if (e) {
    focal35 = static_cast<float>(firstInteger(*e));
    flags |= kFocal35FromTag;
  }
  e = findEntry(kTagFocalLength);
  if (!e) return flags;
  focalLength = firstRational(*e);
  flags |= kFocalLength;

  long long width = 0;
  e = findEntry(kTagPixelXDimension);
  if (e) width = firstInteger(*e);
  if (width <= 0) {
    e = findEntry(kTagImageWidth);
    if (!e || (width = firstInteger(*e)) <= 0) return flags;
  }
  e = findEntry(kTagFocalPlaneXResolution);
  if (!e) return flags;
  const float resolution = firstRational(*e);
  if (!(resolution >= 1.0f)) return flags;
  e = findEntry(kTagFocalPlaneUnit);
  const long long unit = e ? firstInteger(*e) : 0;
  if (unit != 2 && unit != 3) return flags;
  float sensor = unit == 2 ? static_cast<float>(width) * 10.0f / (resolution / 2.54f)
                           : static_cast<float>(width) * 10.0f / resolution;
  static const float kSensorWidths[] = {4.8f,  5.76f, 6.4f,  7.18f, 10.26f, 17.3f, 20.7f,
                                        22.2f, 23.6f, 27.9f, 36.0f, 53.7f,  70.41f};
  for (float known : kSensorWidths)
    if (0.95f * known < sensor && sensor < 1.05f * known) {
      sensor = known;
      break;
    }
  computed35 = focalLength * 36.0f / sensor;
  return flags | kFocal35Computed;
}

bool ExifReader::readAperture(float &value) const {
  const ExifEntry *e = findEntry(kTagFNumber);
  if (!e) e = findEntry(kTagApertureValue);
  if (!e) return false;
  value = firstRational(*e);
  return true;
}

const char *ExifReader::findText(int tag) const {
  for (int i = 0; i < entries.count(); ++i)
    if (entries[i].tag == tag && entries[i].type == 2) return reinterpret_cast<const char *>(entries[i].bytes());
  return nullptr;
}

bool ExifReader::entryText(int index, int &tag, KUtils::CharString &text) const {
  if (index < 0 || index >= entries.count()) return false;
  tag = entries[index].tag;
  text = entries[index].text();
  return true;
}
