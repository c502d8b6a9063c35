/*
 * Loads a PRT particle file into memory and serves it as two voxels, one with all particles and
 * one with an evenly spaced preview sample. The init method checks the header and the channel
 * definitions against the size of the file before it allocates for them, inflates the single zlib
 * stream of particle records, then spreads the interleaved records into one array per channel.
 * Both voxels and their boxes live in the object, so getVoxel only hands out pointers and does no
 * reading. A later init that manages to open its file frees the earlier voxels first.
 */
#include "meshimport/prt_interface.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "meshfile/blob_channel.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "meshimport/file_format_interface.h"
#include "utils/byte_order.h"
#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/file_replacement.h"

namespace KUtils {

namespace {

const char *const kInitContext = "KUtils::PrtInterface::init";
constexpr int kInflateChunk = 100000;
// Size of the value buffer in the copy loop of init; the arity check there keeps a channel from
// writing past it.
constexpr int kMaxValues = 8;
// zlib's deflate cannot compress better than about 1032 to 1.
constexpr int64_t kMaxInflateRatio = 1032;

// The order matters: a kind indexes kIds in init, and PRT_OTHER must stay last because it gives
// the length of the array of channels already defined.
enum PrtChannelKind { PRT_POSITION, PRT_VELOCITY, PRT_SIZE, PRT_COLOR, PRT_OTHER };

struct ChannelDefinition {
  // One byte longer than the 32 bytes copied from the file, so the zero fill leaves a terminator
  // even after a name that uses them all.
  char name[33] = {};
  int32_t type = 0;
  int32_t arity = 0;
  int32_t offset = 0;
  int kind = PRT_OTHER;
};

// The match is exact and case-sensitive. A channel of any other name still counts towards the
// record size, but its values are not read.
int kindOfName(const char *name) {
  if (!strcmp(name, "Position")) return PRT_POSITION;
  if (!strcmp(name, "Velocity")) return PRT_VELOCITY;
  if (!strcmp(name, "Size")) return PRT_SIZE;
  if (!strcmp(name, "Color")) return PRT_COLOR;
  return PRT_OTHER;
}

// A short read counts as a failure, so callers never go on with a partly filled buffer.
bool readExact(PFileStream &file, void *out, int n) {
  int got = 0;
  return file.read(out, n, &got) == 0 && got == n;
}

int32_t int32At(const unsigned char *p) { return int32_t(getLE32(p)); }

// Handles just the three floating-point types, which init enforces for the channels it reads.
// Doubles are narrowed to float.
float valueAt(const unsigned char *p, int type) {
  switch (type) {
  case 3: return prtHalfToFloat(uint16_t(p[0] | (p[1] << 8)));
  case 4: return getLEFloat(p);
  case 5: {
    const uint64_t bits = uint64_t(getLE32(p)) | (uint64_t(getLE32(p + 4)) << 32);
    double d;
    memcpy(&d, &bits, sizeof(d));
    return float(d);
  }
  default: return 0.0f;
  }
}

// Inflates the rest of the file into out, which must come to `expected` bytes exactly and
// end there, its check value included: a short, long or damaged stream is refused. The
// buffer grows with what the stream gives, so that a header claiming more than its stream
// holds costs the memory of the stream.
bool inflateAll(PFileStream &file, size_t expected, std::vector<unsigned char> &out) {
  out.clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::vector<unsigned char> chunk(kInflateChunk);
  size_t produced = 0;
  unsigned char spare = 0;
  int status = Z_OK;
  for (;;) {
    if (z.avail_in == 0) {
      int got = 0;
      // Input that runs out here leaves status short of Z_STREAM_END, which makes the result
      // false.
      if (file.read(chunk.data(), kInflateChunk, &got) != 0 || got <= 0) break;
      z.next_in = chunk.data();
      z.avail_in = uInt(got);
    }
    // Past the expected size one spare byte catches a stream that holds more.
    const bool full = produced == expected;
    // Doubles the buffer from 1 MiB and stops at the expected size: for 5 MiB it goes through 1,
    // 2, 4 and 5 MiB.
    if (!full && produced == out.size())
      out.resize(std::min(expected, std::max<size_t>(out.size() * 2, size_t(1) << 20)));
    // The cap of 1 GiB keeps the room within zlib's 32-bit avail_out when the buffer is larger
    // than that.
    const size_t room = full ? 1 : std::min<size_t>(out.size() - produced, 1u << 30);
    z.next_out = full ? &spare : out.data() + produced;
    z.avail_out = uInt(room);
    status = inflate(&z, Z_SYNC_FLUSH);
    const size_t wrote = room - z.avail_out;
    if (full && wrote > 0) break;
    produced += wrote;
    // Z_BUF_ERROR only says that this call could make no progress; the next pass brings more input
    // or room, so it does not end the loop.
    if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
  }
  inflateEnd(&z);
  return status == Z_STREAM_END && produced == expected;
}

// Reports failure by throwing, so that init has one place that cleans up. The zero fill gives
// defined contents to channels whose values are not written afterwards, such as the particle ids.
MeshChannel *newChannel(MeshVoxel *voxel, uint32_t elementSize, uint32_t count, uint16_t id, uint32_t flags) {
  MeshChannel *c = voxel->addChannel();
  if (!c || !c->init(elementSize, count, id, 0, flags, true)) throw std::bad_alloc();
  if (c->byteSize() > 0) memset(c->data, 0, size_t(c->byteSize()));
  return c;
}

// Takes the width as the distance from the centre to each side, and also covers the particle moved
// by its velocity. With a position of 0, a width of 1 and a velocity of 5 along x, the box spans
// -1 to 6 on that axis. Without positions or widths the box stays as it was constructed.
Box particleBoxOf(const MeshVoxel *voxel) {
  Box box(0);
  const MeshChannel *positions = voxel->getChannel(CH_PARTICLE_POSITIONS);
  const MeshChannel *widths = voxel->getChannel(CH_PARTICLE_WIDTHS);
  const MeshChannel *velocities = voxel->getChannel(CH_PARTICLE_VELOCITIES);
  if (!positions || !widths) return box;
  const Vector *p = static_cast<const Vector *>(positions->data);
  const float *w = static_cast<const float *>(widths->data);
  const Vector *v = velocities && velocities->numElements == positions->numElements
                        ? static_cast<const Vector *>(velocities->data)
                        : nullptr;
  for (uint32_t i = 0; i < positions->numElements && i < widths->numElements; ++i) {
    const Vector r(w[i], w[i], w[i]);
    box += p[i] - r;
    box += p[i] + r;
    if (v) {
      box += p[i] - r + v[i];
      box += p[i] + r + v[i];
    }
  }
  return box;
}

} // namespace

// Unknown types give 0 and so add nothing to the record size in init.
int prtTypeSize(int type) {
  switch (type) {
  case 0:
  case 3:
  case 6: return 2;
  case 1:
  case 4:
  case 7: return 4;
  case 2:
  case 5:
  case 8: return 8;
  case 9:
  case 10: return 1;
  default: return 0;
  }
}

// Moves the exponent from the half bias of 15 to the float bias of 127, hence the 112. For example
// 0x3c00 has exponent 15 and mantissa 0, which becomes exponent 127, or 1.0. Exponent 31 is
// handled apart so that infinities and NaNs stay what they are.
float prtHalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  const uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0)
    bits = sign; // zero, and the subnormals with it
  else if (exponent == 31)
    bits = sign | 0x7f800000u | (mantissa << 13);
  else
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

PrtInterface::~PrtInterface() { freeVoxels(); }

// Resetting the pointers makes a second call harmless, which matters because init, its error path
// and the destructor all come here.
void PrtInterface::freeVoxels() {
  for (MeshVoxel *v : {particleVoxel, previewVoxel})
    if (v) {
      v->freeMem();
      delete v;
    }
  particleVoxel = previewVoxel = nullptr;
}

MeshVoxel *PrtInterface::getVoxel(int index, uint64_t *) {
  if (index == 0) return particleVoxel;
  if (index == 1) return previewVoxel;
  return nullptr;
}

ErrorChain PrtInterface::init(const char *fileName, const PrtParams &params) {
  if (!fileName) return ErrorChain(kInitContext, 1, "Cannot open file, invalid filename.\"");
  PFileStream file;
  if (const int opened = file.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING))
    return ErrorChain(kInitContext, 1, "Cannot open file \"%s\": %s", fileName, fileOpenErrorText(opened).c_str());
  // Reached only once the new file is open, so a failed open keeps the previous voxels. An error
  // returned after this point leaves both voxel pointers null.
  freeVoxels();
  particleBox.init();
  previewBox.init();
  const int64_t fileSize = file.size();

  unsigned char header[56];
  if (!readExact(file, header, 56)) return ErrorChain(kInitContext, 2, "\"%s\" ends inside the header", fileName);
  const int32_t headerLength = int32At(header + 8);
  const int32_t version = int32At(header + 44);
  const int64_t count = int64_t(uint64_t(getLE32(header + 48)) | (uint64_t(getLE32(header + 52)) << 32));
  // Skips whatever a longer header holds beyond the 56 bytes already read; a header length of 60
  // skips 4 bytes.
  if (version > 0 && headerLength > 56 && file.seekCurrent(headerLength - 56) != 0)
    return ErrorChain(kInitContext, 2, "\"%s\" ends inside the header", fileName);
  unsigned char counts[12];
  if (!readExact(file, counts, 12))
    return ErrorChain(kInitContext, 2, "\"%s\" ends before the channel definitions", fileName);
  const int32_t channelCount = int32At(counts + 4);
  // Each definition takes 44 bytes, so 100 remaining bytes allow at most 2 channels. This bounds
  // the allocation below by the size of the file.
  if (channelCount < 0 || int64_t(channelCount) * 44 > fileSize - file.tell())
    return ErrorChain(kInitContext, 2, "Invalid channel count %d", channelCount);
  // Particles are indexed with int from here on, so the count has to fit one.
  if (count < 0 || count > 0x7fffffff)
    return ErrorChain(kInitContext, 2, "Invalid particle count %lld (at most 2147483647 particles are read)",
                      static_cast<long long>(count));

  std::vector<ChannelDefinition> channels(static_cast<size_t>(channelCount));
  int64_t recordSize = 0;
  for (ChannelDefinition &c : channels) {
    unsigned char d[44];
    if (!readExact(file, d, 44))
      return ErrorChain(kInitContext, 2, "\"%s\" ends inside the channel definitions", fileName);
    memcpy(c.name, d, 32); // a name may fill all 32 bytes
    c.type = int32At(d + 32);
    c.arity = int32At(d + 36);
    c.offset = int32At(d + 40);
    c.kind = kindOfName(c.name);
    if (c.arity < 0) return ErrorChain(kInitContext, 2, "Channel \"%s\" has the arity %d", c.name, c.arity);
    // The record is the sum of all channels, read or not: three floats and three halves make 12 +
    // 6 = 18 bytes.
    recordSize += int64_t(prtTypeSize(c.type)) * c.arity;
    // A record larger than all the data could expand to cannot be read whatever the count,
    // and a bound here keeps count * recordSize below an overflow that would pass the
    // check of the data's size.
    if (recordSize > (fileSize + 64) * kMaxInflateRatio)
      return ErrorChain(kInitContext, 2, "A particle record of %lld bytes cannot come from the %lld bytes of \"%s\"",
                        static_cast<long long>(recordSize), static_cast<long long>(fileSize), fileName);
  }
  bool hasPosition = false;
  bool defined[PRT_OTHER] = {};
  // A second pass, because the offset check needs the complete record size.
  for (ChannelDefinition &c : channels) {
    if (c.kind == PRT_OTHER) continue;
    // Two definitions of one channel disagree about where its values are.
    if (defined[c.kind]) return ErrorChain(kInitContext, 2, "The file defines the channel \"%s\" twice", c.name);
    defined[c.kind] = true;
    // Values beyond the needed ones are accepted but dropped, such as the fourth of a colour with
    // four.
    const int needed = c.kind == PRT_SIZE ? 1 : 3;
    if (c.type < 3 || c.type > 5)
      return ErrorChain(kInitContext, 2,
                        "Channel \"%s\" has the data type %d; only half, single and double "
                        "precision floats are read",
                        c.name, c.type);
    if (c.arity < needed || c.arity > kMaxValues)
      return ErrorChain(kInitContext, 2, "Channel \"%s\" has the arity %d (%d to %d values are read)", c.name, c.arity,
                        needed, kMaxValues);
    // The end of the channel may touch the end of the record but not pass it: in an 18-byte
    // record, three halves fit at offset 12 and not at 13.
    if (c.offset < 0 || int64_t(c.offset) + int64_t(c.arity) * prtTypeSize(c.type) > recordSize)
      return ErrorChain(kInitContext, 2, "Channel \"%s\" lies outside the particle record (offset %d)", c.name,
                        c.offset);
    hasPosition = hasPosition || c.kind == PRT_POSITION;
  }
  if (!hasPosition) return ErrorChain(kInitContext, 2, "The file has no \"Position\" channel");

  const int64_t dataBytes = fileSize - file.tell();
  // Dividing by the count avoids multiplying two unchecked numbers. With 1000 bytes of data the
  // limit is 1032064 bytes, so 100000 particles may have records of at most 10 bytes.
  if (count > 0 && recordSize > (dataBytes * kMaxInflateRatio + 64) / count)
    return ErrorChain(kInitContext, 2, "%lld particles of %lld bytes cannot come from the %lld bytes of data",
                      static_cast<long long>(count), static_cast<long long>(recordSize),
                      static_cast<long long>(dataBytes));
  const int64_t total = count * recordSize;

  try {
    std::vector<unsigned char> data;
    if (total > 0 && !inflateAll(file, size_t(total), data))
      return ErrorChain(kInitContext, 2, "The particle data of \"%s\" is short or damaged", fileName);
    file.close();

    const int n = int(count);
    const int limit = params.previewParticles;
    // Every step-th particle goes to the preview; a limit of 0 means no preview particles.
    const int step = limit > 0 && n / limit >= 1 ? n / limit : 1;
    const int previewCount = limit > 0 ? n / step : 0;
    auto previewIndex = [step, previewCount](int j) {
      if ((j + 1) % step != 0) return -1;
      const int i = (j + 1) / step - 1;
      return i < previewCount ? i : -1;
    };

    // Stored in the members at once, so that the handler below can free them if a later allocation
    // throws.
    particleVoxel = new MeshVoxel();
    previewVoxel = new MeshVoxel();
    Vector *previewPositions = static_cast<Vector *>(
        newChannel(previewVoxel, 12, uint32_t(previewCount), CH_PARTICLE_POSITIONS, CHANNEL_PER_PARTICLE)->data);
    float *previewWidths = static_cast<float *>(
        newChannel(previewVoxel, 4, uint32_t(previewCount), CH_PARTICLE_WIDTHS, CHANNEL_PER_PARTICLE)->data);

    bool hasSize = false, hasColor = false;
    for (const ChannelDefinition &c : channels) {
      if (c.kind == PRT_OTHER) continue;
      // Indexed by the channel kind, so its order has to follow PrtChannelKind.
      static const uint16_t kIds[] = {CH_PARTICLE_POSITIONS, CH_PARTICLE_VELOCITIES, CH_PARTICLE_WIDTHS,
                                      CH_MAP_CHANNEL};
      const uint32_t elementSize = c.kind == PRT_SIZE ? 4 : 12;
      MeshChannel *out = newChannel(particleVoxel, elementSize, uint32_t(n), kIds[c.kind], CHANNEL_PER_PARTICLE);
      char *values = static_cast<char *>(out->data);
      if (c.kind == PRT_POSITION) newChannel(particleVoxel, 4, uint32_t(n), CH_PARTICLE_IDS, CHANNEL_PER_PARTICLE);
      hasSize = hasSize || c.kind == PRT_SIZE;
      hasColor = hasColor || c.kind == PRT_COLOR;
      const int size = prtTypeSize(c.type);
      for (int j = 0; j < n; ++j) {
        // The product is taken in 64 bits: 200 million records of 18 bytes already exceed the
        // range of int.
        const unsigned char *at = data.data() + int64_t(j) * recordSize + c.offset;
        float v[kMaxValues] = {};
        for (int k = 0; k < c.arity; ++k) v[k] = valueAt(at + k * size, c.type);
        const int p = previewIndex(j);
        if (c.kind == PRT_SIZE) {
          float w = v[0];
          if (params.widthMultiplier != 1.0f) w *= params.widthMultiplier;
          reinterpret_cast<float *>(values)[j] = w;
          if (p >= 0) previewWidths[p] = w;
          continue;
        }
        Vector e(v[0], v[1], v[2]);
        // Colours share this path but must not have their components swapped, so only positions
        // and velocities are flipped.
        if (c.kind == PRT_POSITION || c.kind == PRT_VELOCITY) e = flipAxes(e, params.axisFlip);
        if (c.kind == PRT_VELOCITY) e = e * params.velocityScale;
        memcpy(values + size_t(j) * 12, &e, 12);
        if (c.kind == PRT_POSITION && p >= 0) previewPositions[p] = e;
      }
    }
    // Without sizes in the file the multiplier itself becomes the width of each particle, in both
    // voxels.
    if (!hasSize) {
      float *w = static_cast<float *>(
          newChannel(particleVoxel, 4, uint32_t(n), CH_PARTICLE_WIDTHS, CHANNEL_PER_PARTICLE)->data);
      std::fill(w, w + n, params.widthMultiplier);
      std::fill(previewWidths, previewWidths + previewCount, params.widthMultiplier);
    }

    MeshObjectList list;
    list.addObject(MeshObjectInfo(1, "particles"));
    list.setNumVertices(previewCount);
    list.setNumFaces(previewCount);
    list.setNumVoxels(2);
    DefaultMeshSetsData sets;
    sets.addDefaultShaderSet();
    if (hasColor) sets.addColorSet(kVertexColourSetName);
    if (!addBlobChannel(previewVoxel, CH_OBJECT_LIST, CHANNEL_PLAIN, list) ||
        !addBlobChannel(previewVoxel, CH_MESH_SETS, CHANNEL_MESH_SETS, sets))
      throw std::bad_alloc();
    if (!exporterInfo.isEmpty()) previewVoxel->addChannel()->initString(CH_CONVERTER_TEXT, exporterInfo.ptr());

    // Must come after the widths were filled in, since particleBoxOf needs them. The preview has
    // no velocity channel, so its box covers positions and widths only.
    particleBox = particleBoxOf(particleVoxel);
    previewBox = particleBoxOf(previewVoxel);
  } catch (const std::bad_alloc &) {
    // Drops the half-built voxels, so that getVoxel returns null rather than incomplete data.
    freeVoxels();
    return ErrorChain(kInitContext, -4, "Out of memory while reading \"%s\"", fileName);
  }
  return ErrorChain();
}

} // namespace KUtils
