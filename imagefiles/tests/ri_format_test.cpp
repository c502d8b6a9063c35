// The small helpers of the format: element sizes and tag types of the
// channel types, the names users see, the magic test and the camera
// conversions.

#include "imagefiles/ri_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "imagefiles/camera_transform.h"
#include "utils/scratch_folder.h"

using namespace RIFormat;

// Checks the lookup helpers against literal tables, the file test against small files written on
// the spot, and the camera conversion against a numbered matrix. The type table runs one chain per
// row: the type number gives a tag and a size, and that tag must lead back to the same size. The
// magic test keeps rewriting one temporary file, so its steps depend on their order: the file is
// deleted before the missing-file check.
TEST(RIFormat, ChannelTypesMapToRegionTags) {
  struct Case {
    int type;
    uint32_t tag;
    int bytes;
    const char *name;
  } cases[] = {{1, TAG_REGION_1F, 4, "float"},      {2, TAG_REGION_3F, 12, "RGB color"},
               {3, TAG_REGION_2F, 8, "2D vector"},  {4, TAG_REGION_INT, 4, "integer"},
               {5, TAG_REGION_3F, 12, "3D vector"}, {6, TAG_REGION_4F, 16, "RGBA color"}};
  for (const auto &c : cases) {
    uint32_t tag = 0;
    int bytes = 0;
    ASSERT_TRUE(channelTypeLayout(c.type, &tag, &bytes)) << c.type;
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(regionElementSize(static_cast<int>(tag)), c.bytes);
    EXPECT_STREQ(channelTypeName(c.type), c.name);
  }
  // Types 0 and 7 lie just outside the valid 1 to 6. The outputs are null, so the type has to be
  // rejected before anything is written through them.
  EXPECT_FALSE(channelTypeLayout(0, nullptr, nullptr));
  EXPECT_FALSE(channelTypeLayout(7, nullptr, nullptr));
  for (int notRegion : {0x100, 0x101, 0x106, 0x10D, 0x10F, 0x113, 0}) EXPECT_EQ(regionElementSize(notRegion), -1);
  EXPECT_STREQ(channelAliasName(100), "Atmosphere");
  EXPECT_STREQ(channelAliasName(117), "ZDepth");
  EXPECT_STREQ(channelAliasName(126), "Color");
  EXPECT_STREQ(channelAliasName(113), "unknown");
  EXPECT_STREQ(channelAliasName(99), "unknown");
  // Some numbers without a name give the text "unknown", but 1000 gives null, so a caller has to
  // test the pointer before printing it.
  EXPECT_EQ(channelAliasName(1000), nullptr);
}

TEST(RIFormat, MagicTest) {
  std::string name = KUtils::scratchPattern("klimg_magic");
  int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  close(fd);
  auto writeBytes = [&](const std::string &bytes) {
    FILE *f = std::fopen(name.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // The fill constructor keeps the zero bytes, so the file is 4 + 28 = 32 bytes long. One byte
  // less fails below even with the right magic.
  writeBytes(std::string("PMKL") + std::string(28, '\0'));
  EXPECT_TRUE(isRenderImageFile(name.c_str()));
  writeBytes(std::string("PMKL") + std::string(27, '\0'));
  EXPECT_FALSE(isRenderImageFile(name.c_str()));
  writeBytes(std::string("PMKX") + std::string(28, '\0'));
  EXPECT_FALSE(isRenderImageFile(name.c_str()));
  std::remove(name.c_str());
  EXPECT_FALSE(isRenderImageFile(name.c_str()));
  EXPECT_FALSE(isRenderImageFile(nullptr));
}

TEST(RIFormat, CameraMatrixSwapsTheSecondAndThirdAxes) {
  float m[16];
  // Numbering the entries from 1 makes each moved value traceable: row 2 starts with 9, 10, 11.
  // The fourth column is then set to 0, 0, 0, 1.
  for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(i + 1);
  m[3] = m[7] = m[11] = 0.0f;
  m[15] = 1.0f;
  KUtils::FloatTransform t = cameraMatrixToTransform(m);
  EXPECT_EQ(t.m.c[0].x, 1.0f);
  EXPECT_EQ(t.m.c[0].z, 3.0f);
  EXPECT_EQ(t.m.c[1].x, -9.0f); // row 2, negated
  EXPECT_EQ(t.m.c[1].z, -11.0f);
  EXPECT_EQ(t.m.c[2].y, 6.0f); // row 1
  EXPECT_EQ(t.offset.x, 13.0f);
  EXPECT_EQ(t.offset.z, 15.0f);
  float back[16];
  transformToCameraMatrix(t, back);
  // Exact comparison works because the values are only moved and negated: 9 becomes -9 and returns
  // as 9.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], m[i]) << i;
}
