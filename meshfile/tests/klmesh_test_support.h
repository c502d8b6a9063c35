/*
 * Builds voxels whose contents follow from a few numbers and runs them through the mesh writers.
 * The fill functions compute plain arrays and pass them to addChannel, which copies them into the
 * voxel's own channels, so the arrays may go away on return. MemorySource keeps such voxels frame
 * by frame and answers each voxel query for the frame setCurrentFrame chose last. Its
 * saveIncremental moves that same frame index while it feeds a stream, which may be a
 * FailingStream that cuts the save short.
 */
#pragma once

// Shared pieces of the proxy mesh tests: scratch folders, voxels with known contents, an
// in-memory mesh source with frames, and streams that fail on purpose.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "meshfile/mesh_interface.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_voxel.h"
#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/stream.h"

namespace klmeshtest {

class ScratchDir {
public:
  ScratchDir() {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelo-klmesh-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
  }
  ~ScratchDir() {
    // The quotes keep a path with spaces as one argument. A failed removal is only printed and
    // does not change the test's result.
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<unsigned char> readBytes(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string &name, const std::vector<unsigned char> &bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Little-endian byte building for hand-made files.
struct Bytes {
  std::vector<unsigned char> v;
  Bytes &u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  // Low byte first whatever the host's byte order: u16(0x1234) appends 34 12. The wider forms are
  // built from this one and so keep the order.
  Bytes &u16(uint16_t x) { return u8(uint8_t(x)).u8(uint8_t(x >> 8)); }
  Bytes &u32(uint32_t x) { return u16(uint16_t(x)).u16(uint16_t(x >> 16)); }
  Bytes &u64(uint64_t x) { return u32(uint32_t(x)).u32(uint32_t(x >> 32)); }
  Bytes &f32(float f) {
    uint32_t b;
    // Copies the bit pattern instead of converting the value: 1.0f is 0x3f800000 and ends up as 00
    // 00 80 3f.
    memcpy(&b, &f, 4);
    return u32(b);
  }
  Bytes &raw(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    v.insert(v.end(), c, c + n);
    return *this;
  }
  // The terminating zero is not stored.
  Bytes &text(const char *s) { return raw(s, strlen(s)); }
  size_t size() const { return v.size(); }
  // Overwrites eight bytes that must already exist; the buffer does not grow, so at + 8 may not
  // exceed size().
  void patch64(size_t at, uint64_t x) {
    for (int i = 0; i < 8; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
  }
  void patch32(size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
  }
};

// Adds an owned channel holding a copy of the given elements.
inline KUtils::MeshChannel *addChannel(KUtils::MeshVoxel &voxel, uint16_t id, uint16_t dep, uint32_t flags,
                                       uint32_t elementSize, uint32_t count, const void *data) {
  KUtils::MeshChannel *c = voxel.addChannel();
  // An empty channel is still registered with its ids, but the last argument is then false and
  // nothing is copied.
  c->init(elementSize, count, id, dep, flags, elementSize * count != 0);
  if (data && elementSize * count != 0) memcpy(c->data, data, size_t(elementSize) * count);
  return c;
}

// A triangle grid of n x n quads with positions shifted by `shift`, velocities of
// (1, 2, 3) and one map channel with its own faces.
inline void fillGridMesh(KUtils::MeshVoxel &voxel, int n, float shift) {
  std::vector<float> positions, velocities, uvs;
  std::vector<int32_t> faces, info;
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) {
      // Vertices go row by row, so the one at (x, y) has index y * (n + 1) + x; the faces below
      // rely on that.
      positions.insert(positions.end(), {float(x) + shift, float(y), shift * 0.5f});
      velocities.insert(velocities.end(), {1.0f, 2.0f, 3.0f});
      // n has to be at least 1, as 0 would divide zero by zero here.
      uvs.insert(uvs.end(), {float(x) / float(n), float(y) / float(n), 0.0f});
    }
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // For n = 3 and x = y = 1 the corners are a = 5, b = 6, c = 9, d = 10, giving triangles (5,
      // 6, 10) and (5, 10, 9).
      const int a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
      faces.insert(faces.end(), {a, b, d, a, d, c});
      // Three integers per triangle, the second holding edge bits: 3 marks a-b and b-d, 6 marks
      // d-c and c-a, so the diagonal a-d shared by both triangles stays unmarked.
      info.insert(info.end(), {0, 3, x % 4, 0, 6, y % 4});
    }
  // n = 3 gives 16 vertices and 18 triangles.
  const uint32_t nv = uint32_t(positions.size() / 3), nf = uint32_t(faces.size() / 3);
  addChannel(voxel, KUtils::CH_VERTICES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, 12, nv, positions.data());
  addChannel(voxel, KUtils::CH_FACES, 0, KUtils::CHANNEL_INDEX, 12, nf, faces.data());
  addChannel(voxel, KUtils::CH_FACE_INFO, 0, KUtils::CHANNEL_FACE_INFO, 12, nf, info.data());
  addChannel(voxel, KUtils::CH_VELOCITIES, KUtils::CH_FACES, KUtils::CHANNEL_PER_VERTEX, 12, nv, velocities.data());
  addChannel(voxel, KUtils::CH_MAP_CHANNEL, KUtils::CH_MAP_FACES, KUtils::CHANNEL_PER_VERTEX, 12, nv, uvs.data());
  addChannel(voxel, KUtils::CH_MAP_FACES, 0, KUtils::CHANNEL_INDEX, 12, nf, faces.data());
}

// Vertices are stored strand after strand, and the strand channel holds one vertex count per
// strand. The x coordinate is the strand's number, so a test can tell which strand a vertex came
// from.
inline void fillHair(KUtils::MeshVoxel &voxel, int strands, int perStrand) {
  std::vector<float> positions, widths;
  std::vector<int32_t> counts(size_t(strands), perStrand);
  for (int s = 0; s < strands; ++s)
    for (int k = 0; k < perStrand; ++k) {
      positions.insert(positions.end(), {float(s), float(k), 0.0f});
      widths.push_back(0.1f * float(k + 1));
    }
  const uint32_t nv = uint32_t(widths.size());
  addChannel(voxel, KUtils::CH_HAIR_VERTICES, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX, 12, nv,
             positions.data());
  addChannel(voxel, KUtils::CH_HAIR_STRANDS, 0, KUtils::CHANNEL_INDEX, 4, uint32_t(strands), counts.data());
  addChannel(voxel, KUtils::CH_HAIR_WIDTHS, KUtils::CH_HAIR_STRANDS, KUtils::CHANNEL_PER_VERTEX, 4, nv, widths.data());
}

// The x coordinate is the particle's index, which still identifies it after filtering.
inline void fillParticles(KUtils::MeshVoxel &voxel, int count) {
  std::vector<float> positions, widths;
  for (int i = 0; i < count; ++i) {
    positions.insert(positions.end(), {float(i), -float(i), 0.5f});
    widths.push_back(0.25f);
  }
  addChannel(voxel, KUtils::CH_PARTICLE_POSITIONS, 0, KUtils::CHANNEL_PER_PARTICLE, 12, uint32_t(count),
             positions.data());
  addChannel(voxel, KUtils::CH_PARTICLE_WIDTHS, 0, KUtils::CHANNEL_PER_PARTICLE, 4, uint32_t(count), widths.data());
}

inline KUtils::Box boxOf(float lo, float hi) {
  return KUtils::Box(KUtils::Vector(lo, lo, lo), KUtils::Vector(hi, hi, hi));
}

// A mesh source over voxels held in memory, frame after frame.
class MemorySource : public KUtils::MeshInterface {
public:
  struct Item {
    // Held by pointer so that the references add() returns stay valid when the vectors grow.
    std::unique_ptr<KUtils::MeshVoxel> voxel;
    KUtils::Box box;
    uint32_t flags;
  };

  // A frame number past the end also creates the frames before it, which stay empty until
  // something is added to them. The voxel's index is its position within its own frame.
  KUtils::MeshVoxel &add(int frame, uint32_t flags, const KUtils::Box &box) {
    if (frames.size() <= size_t(frame)) frames.resize(size_t(frame) + 1);
    frames[size_t(frame)].push_back(Item{std::make_unique<KUtils::MeshVoxel>(), box, flags});
    KUtils::MeshVoxel &v = *frames[size_t(frame)].back().voxel;
    v.voxelIndex = int(frames[size_t(frame)].size()) - 1;
    return v;
  }

  int getNumFrames() override { return int(frames.size()); }
  void setCurrentFrame(float f) override { current = int(f); }
  // A frame past the last has no voxels. The getters below do not check their index, so it must be
  // below this count.
  int getNumVoxels() override { return current < int(frames.size()) ? int(frames[size_t(current)].size()) : 0; }
  KUtils::Box getVoxelBBox(int i) override { return frames[size_t(current)][size_t(i)].box; }
  uint32_t getVoxelFlags(int i) override { return frames[size_t(current)][size_t(i)].flags; }
  // Hands out the stored voxel itself, and releaseVoxel only counts; the source keeps ownership
  // throughout.
  KUtils::MeshVoxel *getVoxel(int i, uint64_t *) override {
    ++gets;
    return frames[size_t(current)][size_t(i)].voxel.get();
  }
  void releaseVoxel(KUtils::MeshVoxel *, uint64_t *) override { ++releases; }

  // Writes every frame through the incremental form.
  int saveIncremental(PStream *stream, int append, bool newFrameFirst = false) {
    KUtils::IncrementalSave *save = incrementalSave_begin(stream, append);
    if (!save) return -1;
    int ok = 1;
    for (int f = 0; f < getNumFrames(); ++f) {
      // Called between frames, so two frames need one call; newFrameFirst adds one ahead of frame
      // 0.
      if (f > 0 || newFrameFirst) ok &= incrementalSave_newFrame(save);
      setCurrentFrame(float(f));
      for (int i = 0; i < getNumVoxels(); ++i) {
        KUtils::Box box = getVoxelBBox(i);
        ok &= incrementalSave_addVoxel(getVoxel(i, nullptr), &box, getVoxelFlags(i), save);
      }
    }
    // One failed step leaves ok at 0, yet the loop goes on and the end call still runs, so a save
    // that was begun is also ended.
    return incrementalSave_end(save) & ok;
  }

  // The same into a file: a new one, or with append, after the frames it already holds.
  // -1 when the file cannot be opened or closed.
  int saveIncrementalFile(const std::string &name, int append, bool newFrameFirst = false) {
    PFileStream out;
    const int opened = append ? out.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, KFILE_OPEN_EXISTING)
                              : out.create(name.c_str(), 0);
    if (opened != 0) return -1;
    const int saved = saveIncremental(&out, append, newFrameFirst);
    // A failing close turns even a successful save into -1.
    return out.close() == 0 ? saved : -1;
  }

  std::vector<std::vector<Item>> frames;
  // Saving moves this index: after saveIncremental it stays on the last frame.
  int current = 0;
  int gets = 0, releases = 0;
};

// A preview's object list (channel 12) naming `objects` objects, "first" and then "second".
inline void addObjectList(KUtils::MeshVoxel &preview, int objects) {
  KUtils::MeshObjectList list;
  for (int k = 0; k < objects; ++k) list.addObject(KUtils::MeshObjectInfo(k, k == 0 ? "first" : "second"));
  int size = 0;
  // The first call, without a buffer, only yields the size; the second one fills the channel,
  // which is a single element of that many bytes.
  list.writeToBuffer(nullptr, &size);
  KUtils::MeshChannel *c = preview.addChannel();
  c->init(uint32_t(size), 1, KUtils::CH_OBJECT_LIST, 0, KUtils::CHANNEL_PLAIN, true);
  list.writeToBuffer(c->as<char>(), &size);
}

inline void freeAll(MemorySource &source) {
  for (auto &frame : source.frames)
    for (auto &item : frame) item.voxel->freeMem();
}

// A memory stream that refuses every write once `budget` bytes have gone through.
class FailingStream : public PMemStream {
public:
  explicit FailingStream(int64_t budget) : PMemStream(4096), budget_(budget) {}
  int write(const void *data, int length, int *written) override {
    if (written) *written = 0;
    // A write is refused whole, and a refusal leaves the budget as it was: with 10 bytes left, 12
    // are refused but a later 8 still pass. A writer therefore has to remember an earlier failure.
    if (int64_t(length) > budget_) {
      return -1;
    }
    budget_ -= length;
    return PMemStream::write(data, length, written);
  }

private:
  int64_t budget_;
};

} // namespace klmeshtest
