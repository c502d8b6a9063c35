// The PRT reader's own calls that the converter cannot reach from its command line: a null
// file name, and the channels and boxes of the voxels it keeps.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "meshfile/mesh_voxel.h"
#include "meshimport/prt_interface.h"
#include "utils/scratch_folder.h"

namespace {

using KUtils::ErrorChain;
using KUtils::PrtInterface;
using KUtils::PrtParams;

// A PRT file of n particles: Position float32 and Velocity float16 (one record of 18 bytes).
std::string writePrt(int n) {
  // The records lie one after the other, 12 bytes of position and 6 of velocity. The x of a
  // particle is its index, so a test can see which particles it got.
  std::vector<unsigned char> raw;
  for (int j = 0; j < n; ++j) {
    const float p[3] = {float(j), 2.0f, 3.0f};
    // The exponent bits hold 19 and the fraction is one half: 1.5 * 2^(19 - 15) = 24.
    const uint16_t v[3] = {0x4e00, 0, 0}; // 24 as a half
    raw.insert(raw.end(), reinterpret_cast<const unsigned char *>(p), reinterpret_cast<const unsigned char *>(p) + 12);
    raw.insert(raw.end(), reinterpret_cast<const unsigned char *>(v), reinterpret_cast<const unsigned char *>(v) + 6);
  }
  std::vector<unsigned char> packed(compressBound(uLong(raw.size())));
  // On the way in this is the room in the buffer, on the way out the number of bytes used. Only
  // that many are appended to the file.
  uLongf packedSize = uLongf(packed.size());
  compress(packed.data(), &packedSize, raw.data(), uLong(raw.size()));

  std::string file(8, 'M');
  auto put32 = [&file](int32_t v) { file.append(reinterpret_cast<const char *>(&v), 4); };
  // The length of the header: 8 + 4 + 32 + 4 + 8 = 56 bytes, up to and including the particle
  // count.
  put32(56);
  // The text has 26 characters and is filled with zeros to its fixed 32.
  file.append(std::string("Extensible Particle Format").append(6, '\0'));
  put32(1);
  const int64_t count = n;
  file.append(reinterpret_cast<const char *>(&count), 8);
  put32(4);
  put32(2);
  // The size of one channel entry: a name of 32 bytes and three ints, 32 + 12 = 44.
  put32(44);
  auto channel = [&](const char *name, int32_t type, int32_t offset) {
    // The zeroed array fills the rest of the name, so no stray bytes get into the file.
    char text[32] = {};
    strncpy(text, name, sizeof(text));
    file.append(text, 32);
    put32(type);
    put32(3);
    put32(offset);
  };
  channel("Position", 4, 0);
  // Velocity starts at byte 12 of the record, behind the three floats of the position.
  channel("Velocity", 3, 12);
  file.append(reinterpret_cast<const char *>(packed.data()), packedSize);

  std::string name = KUtils::scratchPattern("prt_interface");
  const int fd = mkstemp(name.data());
  // An ASSERT would not compile here, as it needs a function that returns nothing. The caller
  // removes the file.
  EXPECT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
  close(fd);
  return name;
}

// Gives the ids in stored order, so the expectations below fix the order of the channels as well
// as their set.
std::vector<int> channelIds(const KUtils::MeshVoxel *v) {
  std::vector<int> ids;
  for (int i = 0; i < v->numChannels; ++i) ids.push_back(v->channels[i].id);
  return ids;
}

// One reader goes through both failures. The second init must report its own error, and afterwards
// there is no voxel to be had.
TEST(PrtReader, NullNameAndMissingFile) {
  PrtInterface prt;
  ErrorChain e = prt.init(nullptr, PrtParams());
  EXPECT_EQ(e.getCode(0), 1);
  EXPECT_STREQ(e.first()->context, "KUtils::PrtInterface::init");
  EXPECT_STREQ(e.first()->message, "Cannot open file, invalid filename.\"");
  e = prt.init("/nonexistent/particles.prt", PrtParams());
  EXPECT_EQ(e.getCode(0), 1);
  EXPECT_STREQ(e.first()->message, "Cannot open file \"/nonexistent/particles.prt\": No such file or directory");
  EXPECT_EQ(prt.getVoxel(0, nullptr), nullptr);
}

TEST(PrtReader, VoxelsChannelsAndBoxes) {
  const std::string path = writePrt(10);
  PrtInterface prt;
  PrtParams params;
  params.previewParticles = 4;
  params.velocityScale = 1.0f / 24.0f;
  params.widthMultiplier = 0.5f;
  prt.setExporterInfo(KUtils::CharString("made here"));
  const ErrorChain e = prt.init(path.c_str(), params);
  // Removed before the assertion, so a failed init leaves no file behind. The voxels asked for
  // below are those the reader keeps.
  unlink(path.c_str());
  ASSERT_FALSE(e.isError()) << e.getText().ptr();
  ASSERT_EQ(prt.getNumVoxels(), 2);
  EXPECT_EQ(prt.getVoxelFlags(0), uint32_t(KUtils::VOXEL_PARTICLES));
  EXPECT_EQ(prt.getVoxelFlags(1), uint32_t(KUtils::VOXEL_PREVIEW));
  KUtils::MeshVoxel *particles = prt.getVoxel(0, nullptr);
  KUtils::MeshVoxel *preview = prt.getVoxel(1, nullptr);
  ASSERT_TRUE(particles && preview);
  EXPECT_EQ(channelIds(particles), (std::vector<int>{30, 35, 32, 31}));
  EXPECT_EQ(channelIds(preview), (std::vector<int>{30, 31, 12, 8, 39}));
  EXPECT_EQ(prt.getVoxel(2, nullptr), nullptr);
  // Step 10 / 4 = 2: particles 1, 3, 5, 7, 9 of a preview of 5.
  const auto *previewPositions = static_cast<const KUtils::Vector *>(preview->getChannel(30)->data);
  // The step is rounded down, so a preview can hold more particles than asked for, here 5 instead
  // of 4.
  ASSERT_EQ(preview->getChannel(30)->numElements, 5u);
  EXPECT_EQ(previewPositions[0].x, 1.0f);
  EXPECT_EQ(previewPositions[4].x, 9.0f);
  // Velocities 24 / 24 = 1 along x move the far side of the box.
  const KUtils::Box box = prt.getVoxelBBox(0);
  // The margin is 0.5 on each side: 0 - 0.5 at the near end, and 9 + 1 for the velocity + 0.5 =
  // 10.5 at the far one.
  EXPECT_EQ(box.pmin.x, -0.5f);
  EXPECT_EQ(box.pmax.x, 10.5f);
  EXPECT_EQ(box.pmin.y, 1.5f);
  EXPECT_EQ(box.pmax.z, 3.5f);
  const KUtils::Box previewBox = prt.getVoxelBBox(1);
  // Velocity does not widen the preview's box: 1 - 0.5 and 9 + 0.5.
  EXPECT_EQ(previewBox.pmin.x, 0.5f);
  EXPECT_EQ(previewBox.pmax.x, 9.5f);
  // The reader keeps its voxels: releasing them changes nothing.
  prt.releaseVoxel(particles, nullptr);
  prt.unloadVoxel(0, nullptr);
  EXPECT_EQ(prt.getVoxel(0, nullptr)->getChannel(30)->numElements, 10u);
}

TEST(PrtReader, HalfValues) {
  EXPECT_EQ(KUtils::prtHalfToFloat(0x3c00), 1.0f);
  EXPECT_EQ(KUtils::prtHalfToFloat(0xc000), -2.0f);
  EXPECT_EQ(KUtils::prtHalfToFloat(0x7bff), 65504.0f);
  // The smallest negative half becomes a zero that keeps its sign. Comparing with 0.0f cannot show
  // this, since -0 equals 0.
  EXPECT_TRUE(std::signbit(KUtils::prtHalfToFloat(0x8001)));
  EXPECT_EQ(KUtils::prtHalfToFloat(0x8001), 0.0f);
  // With all exponent bits set, a zero fraction means infinity and any other NaN.
  EXPECT_TRUE(std::isinf(KUtils::prtHalfToFloat(0xfc00)));
  EXPECT_TRUE(std::isnan(KUtils::prtHalfToFloat(0x7e00)));
}

} // namespace
