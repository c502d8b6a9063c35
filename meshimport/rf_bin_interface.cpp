/*
 * Walks the chunks of a .bin mesh and appends what they hold to the arrays of the reader base.
 * readFile checks the ID and version, then hands control to one reader per chunk kind until the
 * end chunk; each of these holds the claimed size against the bytes left and then streams its
 * records through readRecords. UV and velocity chunks carry no vertex count of their own: they are
 * sized by the points gathered up to then, so the order of the chunks matters. Failures travel
 * back as an ErrorChain.
 */
#include "meshimport/rf_bin_interface.h"

#include <vector>

#include "utils/byte_order.h"

namespace KUtils {

namespace {

const char *const kContext = "KUtils::RFBinInterface::readFile";

} // namespace

// Records are read in runs of at most 16 MB, so that a count is never trusted with an
// allocation before the bytes are there; each record goes to take().
template <typename Take> bool RFBinInterface::readRecords(int32_t count, int64_t recordSize, Take take) {
  // A 12-byte record gives runs of 1398101. A record above 16 MB is read alone, since the division
  // would give 0 and the loop would not advance. recordSize must be positive.
  const int perRun = recordSize > int64_t(1) << 24 ? 1 : int((int64_t(1) << 24) / recordSize);
  std::vector<unsigned char> buffer;
  for (int32_t done = 0; done < count;) {
    const int n = count - done < perRun ? count - done : perRun;
    buffer.resize(size_t(n) * size_t(recordSize));
    if (!readExact(buffer.data(), int64_t(buffer.size()))) return false;
    for (int i = 0; i < n; ++i)
      if (!take(&buffer[size_t(i) * size_t(recordSize)])) return false;
    done += n;
  }
  return true;
}

RFBinInterface::RFBinInterface(ProgressCallback *progressCallback) : FileFormatInterface(progressCallback) {
  // Made here so that readUVChunk can take uvwChannels[0] without a check.
  auto uv = std::make_unique<AttributeChannel>();
  uv->name = CharString("uv");
  uv->perCorner = 0;
  uvwChannels.push_back(std::move(uv));
}

bool RFBinInterface::readInt(int32_t &value) {
  unsigned char b[4];
  // On failure value keeps what the caller put in, which readFile relies on for the file's first
  // two words.
  if (!readExact(b, 4)) return false;
  value = int32_t(getLE32(b));
  return true;
}

ErrorChain RFBinInterface::readMeshChunk() {
  int32_t nv = 0;
  if (!readInt(nv)) return ErrorChain(kContext, 2, "The file ends in a mesh chunk's vertex count");
  if (nv < 0) return ErrorChain(kContext, 2, "A mesh chunk has a negative vertex count (%i)", nv);
  if (int64_t(nv) * 12 > bytesLeft())
    return ErrorChain(kContext, 2, "A mesh chunk claims %i vertices, more than the file holds", nv);
  // Points add up over all mesh chunks, and the total must still fit the int32 indices of the
  // faces.
  const int64_t base = points.count();
  if (base + nv > INT32_MAX) return ErrorChain(kContext, 2, "The mesh has more than %i vertices", INT32_MAX);
  if (!readRecords(nv, 12, [this](const unsigned char *p) {
        *points.newItem() = Vector(getLEFloat(p), getLEFloat(p + 4), getLEFloat(p + 8)) * scale;
        return true;
      }))
    return ErrorChain(kContext, 2, "The file ends in a mesh chunk's vertices");
  int32_t nf = 0;
  if (!readInt(nf)) return ErrorChain(kContext, 2, "The file ends in a mesh chunk's face count");
  if (nf < 0) return ErrorChain(kContext, 2, "A mesh chunk has a negative face count (%i)", nf);
  if (int64_t(nf) * 12 > bytesLeft())
    return ErrorChain(kContext, 2, "A mesh chunk claims %i faces, more than the file holds", nf);
  if (int64_t(faces.count()) + nf > INT32_MAX)
    return ErrorChain(kContext, 2, "The mesh has more than %i faces", INT32_MAX);
  // Indices count from the first vertex of the file, not of the chunk: after chunks of 8 and 4
  // vertices, 0 to 11 are valid.
  const int32_t vertexCount = points.count();
  IndexTriple bad{{0, 0, 0}};
  bool outside = false;
  const bool complete = readRecords(nf, 12, [&](const unsigned char *p) {
    IndexTriple t;
    for (int c = 0; c < 3; ++c) t[c] = int32_t(getLE32(p + 4 * c));
    for (int c = 0; c < 3; ++c)
      if (t[c] < 0 || t[c] >= vertexCount) {
        bad = t;
        bad[0] = t[c];
        outside = true;
        return false;
      }
    *faces.newItem() = t;
    return true;
  });
  // readRecords returns false for a refused face and for a short read alike, so this flag is
  // tested first. The refused face was not appended, which makes faces.count() its zero-based
  // number.
  if (outside) return ErrorChain(kContext, 2, "Face %i uses vertex %i of %i", faces.count(), bad[0], vertexCount);
  if (!complete) return ErrorChain(kContext, 2, "The file ends in a mesh chunk's faces");
  return ErrorChain();
}

ErrorChain RFBinInterface::readUVChunk() {
  int32_t k = 0;
  if (!readInt(k)) return ErrorChain(kContext, 2, "The file ends in a UV chunk's value count");
  // With k = 3, two words are skipped and a record is (2 + 3) * 4 = 20 bytes; k below 2, negative
  // included, skips none and gives 12.
  const int64_t skipped = k < 2 ? 0 : int64_t(k) - 1;
  const int64_t record = (skipped + 3) * 4;
  const int32_t n = points.count();
  // Dividing avoids the product, which could overflow even 64 bits: a record can reach about 2^33
  // bytes and n about 2^31.
  if (n > 0 && record > bytesLeft() / n)
    return ErrorChain(kContext, 2, "A UV chunk of %i values per vertex is longer than the file", k);
  hasUVW = 1;
  AttributeChannel &uv = *uvwChannels[0];
  if (!readRecords(n, record, [&uv, skipped](const unsigned char *p) {
        p += skipped * 4;
        *uv.values.newItem() = Vector(getLEFloat(p), getLEFloat(p + 4), getLEFloat(p + 8));
        return true;
      }))
    return ErrorChain(kContext, 2, "The file ends in a UV chunk");
  return ErrorChain();
}

ErrorChain RFBinInterface::readVelocityChunk() {
  const int32_t n = points.count();
  if (int64_t(n) * 12 > bytesLeft())
    return ErrorChain(kContext, 2, "A velocity chunk for %i vertices is longer than the file", n);
  hasVelocities = 1;
  if (!readRecords(n, 12, [this](const unsigned char *p) {
        // At 25 fps a speed of 50 per second becomes 2 per frame, then takes the same scale as the
        // positions.
        const Vector v(getLEFloat(p) / fps, getLEFloat(p + 4) / fps, getLEFloat(p + 8) / fps);
        *velocities.newItem() = v * scale;
        return true;
      }))
    return ErrorChain(kContext, 2, "The file ends in a velocity chunk");
  return ErrorChain();
}

ErrorChain RFBinInterface::readFile() {
  if (progress) {
    progress->setTask("Reading .bin file");
    progress->setTotal(int(stream.size() / 10000));
    progress->beginProgress();
  }
  int32_t id = 0, version = 0;
  // The results are not checked: a file too short leaves 0, which fails the ID or version test
  // below.
  readInt(id);
  if (uint32_t(id) != kFileId) return ErrorChain(kContext, 2, "Wrong ID code: %x", uint32_t(id));
  readInt(version);
  if (version != 4) return ErrorChain(kContext, 2, "Unsupported version: %i", version);
  bool meshRead = false;
  for (;;) {
    int32_t chunk = 0;
    if (!readInt(chunk)) return ErrorChain(kContext, 2, "The file ends before its end chunk");
    ErrorChain err;
    // Compared unsigned, because the chunk IDs lie above INT32_MAX.
    switch (uint32_t(chunk)) {
    case kMeshChunk:
      err = readMeshChunk();
      meshRead = true;
      break;
    // One chunk of each kind covers every vertex: a second would give them twice.
    case kUVChunk: err = hasUVW ? ErrorChain(kContext, 2, "The file has a second UV chunk") : readUVChunk(); break;
    case kVelocityChunk:
      err = hasVelocities ? ErrorChain(kContext, 2, "The file has a second velocity chunk") : readVelocityChunk();
      break;
    case kEndChunk:
      if (progress) progress->endProgress();
      // A file of UV or velocity chunks alone is no mesh: written, it would be an empty one.
      if (!meshRead) return ErrorChain(kContext, 2, "The file has no mesh chunk");
      return ErrorChain();
    // A chunk does not state its byte length, so an unknown one cannot be skipped.
    default: return ErrorChain(kContext, 2, "Unknown chunk ID: %x", uint32_t(chunk));
    }
    if (err.isError()) return err;
    if (progress) progress->setProgress(int(stream.tell() / 10000));
  }
}

} // namespace KUtils
