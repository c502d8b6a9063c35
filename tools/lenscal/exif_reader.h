#pragma once

// The tag entries of a JPEG's or TIFF's EXIF data (the first image
// directory, the Exif sub-directory and the directories chained after the
// first), and the one question the program asks of them: the photo's focal
// length, plain and as 35 mm equivalents.

#include <cstdint>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "utils/char_string.h"
#include "utils/table.h"

struct ExifEntry {
  ExifEntry() = default;
  ExifEntry(const ExifEntry &other);
  ExifEntry &operator=(const ExifEntry &other);
  ~ExifEntry() { delete[] buffer; }

  // Bytes per value of a type (SHORT 2, LONG and SLONG 4, RATIONAL and
  // SRATIONAL 8, others 1) times the count.
  static unsigned unitSize(int type);
  unsigned long long byteSize() const { return static_cast<unsigned long long>(unitSize(type)) * count; }
  // The value bytes in the machine's order (from the inline integer or the buffer).
  const uint8_t *bytes() const { return buffer ? buffer : reinterpret_cast<const uint8_t *>(&inlineValue); }
  // The value as text, as the entry list shows it.
  KUtils::CharString text() const;

  int tag = 0;
  int type = 7;
  unsigned count = 0;
  // Values of at most 4 bytes: read as one unsigned integer in the block's
  // order; longer ones: a heap copy, each unit turned to the machine's order.
  // (8 bytes, so that a 4-character text still ends in a zero.)
  uint64_t inlineValue = 0;
  uint8_t *buffer = nullptr;
};

struct ExifRational {
  int32_t num = 0;
  int32_t den = 1;

  ExifRational() = default;
  ExifRational(int32_t n, int32_t d) : num(n), den(d) {}
  ExifRational &reduce();
  ExifRational operator*(int v) const;
  ExifRational operator/(int v) const;
  ExifRational operator+(const ExifRational &o) const;
  bool operator==(const ExifRational &o) const;
  bool operator!=(const ExifRational &o) const { return !(*this == o); }
  bool operator<(const ExifRational &o) const;
  bool operator<=(const ExifRational &o) const { return !(o < *this); }
  bool operator>(const ExifRational &o) const { return o < *this; }
  bool operator>=(const ExifRational &o) const { return !(*this < o); }
  int toInt() const;
  float toFloat() const;
};

class ExifReader {
public:
  enum LensInfoFlags { kFocalLength = 1, kFocal35FromTag = 2, kFocal35Computed = 4 };

  // False when the file cannot be opened, holds fewer than 4 bytes, or is a
  // JPEG that ends before its picture data begins (the entries read stay). A JPEG
  // cut inside its picture keeps the EXIF of its whole segments: the picture's
  // loader says what is missing.
  bool open(const char *path);
  int readStream(FILE *f);
  int scanJpeg(FILE *f);
  void parseApp1(const uint8_t *block, int size);
  void parseTiff(const uint8_t *block, unsigned size);
  void parseIfd(const uint8_t *block, int size, int offset, bool followExif);
  int readInt(const uint8_t *bytes, int n) const;

  const ExifEntry *findEntry(int tag) const;
  // Bits of LensInfoFlags; outputs a step does not reach keep their values.
  int readExifLensInfo(float &focalLength, float &focal35, float &computed35) const;
  bool readAperture(float &value) const;
  const char *findText(int tag) const;
  int entryCount() const { return entries.count(); }
  bool entryText(int index, int &tag, KUtils::CharString &text) const;

  KUtils::Table<ExifEntry, 100> entries;
  int bigEndian = 0;

  // Where the TIFF data of a walk come from: a block in memory (a JPEG's EXIF segment)
  // or a TIFF file, read where its offsets point.
  class TiffBytes {
  public:
    virtual ~TiffBytes() = default;
    virtual uint64_t size() const = 0;
    // n bytes at offset into dst; false when they are not all there.
    virtual bool read(uint64_t offset, uint8_t *dst, size_t n) const = 0;
  };

private:
  // The directories and entries a walk has read, by their offsets. Every directory and
  // every entry is read once, whichever chain, Exif pointer or overlapping directory
  // reaches it, so the data cost what they hold (at most one entry per 12 bytes), not
  // what the paths through them add up to.
  struct WalkMarks {
    std::unordered_set<uint64_t> directories, entries;
  };
  void walkTiff(const TiffBytes &data);
  void walkIfd(const TiffBytes &data, uint64_t offset, bool followExif, WalkMarks &marks, bool &stop);
  // Bytes that the values of the data being read may still take: entries that name one
  // stretch many times, or more data than there are, end the read there instead of
  // copying it again and again.
  unsigned long long valueBudget = 0;
};
