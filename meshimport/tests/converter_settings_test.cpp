// The converter's command line: values, bounds, letter case, flags and bare arguments.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "meshimport/converter_settings.h"

using namespace KUtils;

namespace {

int parse(ConverterSettings &s, std::vector<std::string> args, std::string *out = nullptr) {
  // The settings point into the argument texts, as into argv: they live as long as the test.
  static std::list<std::string> texts;
  args.insert(args.begin(), "ply2klmesh");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(texts.emplace_back(a).data());
  testing::internal::CaptureStdout();
  const int code = parseConverterCommandLine(s, int(argv.size()), argv.data());
  const std::string printed = testing::internal::GetCapturedStdout();
  if (out) *out = printed;
  return code;
}

} // namespace

TEST(ConverterSettings, DefaultsOfTheSettingsBlock) {
  ConverterSettings s;
  EXPECT_EQ(s.previewFaces, 9973);
  EXPECT_EQ(s.previewHairs, 1000);
  EXPECT_EQ(s.facesPerVoxel, 10000);
  EXPECT_EQ(s.framePadding, 4);
  EXPECT_EQ(s.previewType, 3);
  EXPECT_FLOAT_EQ(s.fps, 24.0f);
  EXPECT_STREQ(s.velocityAttrName.ptr(), "v");
  EXPECT_EQ(s.subdivision.level, 1);
  EXPECT_EQ(s.subdivision.mapBordersMode, 1);
  EXPECT_EQ(s.subdivision.subdivideUVs, 1);
}

TEST(ConverterSettings, NumbersAreReadAsScanfReadsThem) {
  ConverterSettings s;
  ASSERT_EQ(parse(s, {"a.ply", "-padding", "0x0A", "-previewFaces", "010", "-facesPerVoxel", "12abc", "-FPS", "30",
                      "-smoothAngle", "45", "-frame", "1.9", "-velocityOffset", "-0.25", "-subdivideUVs", "7"}),
            0);
  EXPECT_EQ(s.framePadding, 10);
  EXPECT_EQ(s.previewFaces, 8);
  EXPECT_EQ(s.facesPerVoxel, 12);
  EXPECT_FLOAT_EQ(s.fps, 30.0f);
  EXPECT_EQ(s.smoothNormals, 1);
  EXPECT_FLOAT_EQ(s.smoothAngle, 45.0f);
  EXPECT_EQ(s.frameGiven, 1);
  EXPECT_FLOAT_EQ(s.frame, 1.9f);
  EXPECT_FLOAT_EQ(s.velocityOffset, -0.25f);
  EXPECT_EQ(s.subdivision.subdivideUVs, 7);
  EXPECT_STREQ(s.inputFile, "a.ply");
  EXPECT_EQ(s.outputFile, nullptr);
}

TEST(ConverterSettings, ZeroIsRefusedOrAcceptedByTheOptionsBound) {
  const struct {
    const char *option;
    int code;
  } cases[] = {
      {"-fps", -1},           {"-smoothAngle", -1}, {"-hairWidthMultiplier", -1}, {"-particleWidthMultiplier", -1},
      {"-pointSize", 0},      {"-frame", 0},        {"-mapChannel", 0},           {"-previewFaces", 0},
      {"-facesPerVoxel", -1}, {"-padding", -1},     {"-subdivisionLevel", 0}};
  for (const auto &c : cases) {
    ConverterSettings s;
    EXPECT_EQ(parse(s, {"a.ply", c.option, "0"}), c.code) << c.option;
  }
}

TEST(ConverterSettings, FlagsTextOptionsAndBareArguments) {
  ConverterSettings s;
  std::string out;
  ASSERT_EQ(parse(s,
                  {"-flipYZ", "a.ply", "-flipYZ", "-flipVertexNormals", "-flipFaceNormals", "-info", "-previewType",
                   "Face_Sampling", "-preserveMapBordersMode", "ALL", "-klsceneFrames", "5-7", "-velocityAttrName",
                   "vel", "-disableColorSetPacking", "-mergeVoxels", "out.klmesh", "-materialIDs_splitGroups"},
                  &out),
            0);
  EXPECT_EQ(out, ""); // the same flip twice does not warn
  EXPECT_EQ(s.axisFlip, 2);
  EXPECT_EQ(s.flipNormals, 6);
  EXPECT_EQ(s.info, 1);
  EXPECT_EQ(s.previewType, 0);
  EXPECT_EQ(s.subdivision.mapBordersMode, 2);
  EXPECT_EQ(s.klsceneFrameStart, 5);
  EXPECT_EQ(s.klsceneFrameEnd, 7);
  EXPECT_STREQ(s.velocityAttrName.ptr(), "vel");
  EXPECT_EQ(s.colorSetPacking, 0);
  EXPECT_EQ(s.mergeVoxels, 1);
  EXPECT_EQ(s.materialIDs, 2);
  EXPECT_STREQ(s.outputFile, "out.klmesh");

  ConverterSettings t;
  ASSERT_EQ(parse(t, {"a.ply", "-flipYZ", "-flipXPosZ"}, &out), 0);
  EXPECT_EQ(t.axisFlip, 3);
  EXPECT_NE(out.find("axis flip options are self-exclusive"), std::string::npos);

  // Two options that must match exactly are bare arguments in another letter case.
  ConverterSettings u;
  EXPECT_EQ(parse(u, {"a.ply", "-MergeVoxels", "-disablecolorsetpacking"}, &out), -1);
  EXPECT_EQ(out, "Unrecognized argument \"-disablecolorsetpacking\"\n");
  EXPECT_EQ(u.mergeVoxels, 0);
}

TEST(ConverterSettings, MissingValuesPrintTheirMessage) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"a.ply", "-frame"}, "Frame index expected after -frame.\n"},
      {{"a.ply", "-velocityAttrName"}, "Name of the attribute expected after -velocityAttrName.\n"},
      {{"a.ply", "-previewType"}, "Preview type expected after -previewType.\n"},
      {{"a.ply", "-preserveMapBordersMode", "some"},
       "Mode \"none\", \"internal\" or \"all\" expected after -preserveMapBordersMode.\n"},
      {{"a.ply", "-klsceneFrames"}, "Expecting frameStart-frameEnd\n"},
      {{"a.ply", "-padding", ""}, "Integer number expected for frame padding.\n"},
      {{"a.ply", "-smoothAngle", "-1"}, "Smooth andgle must be a positive number.\n"},
  };
  for (const auto &c : cases) {
    ConverterSettings s;
    std::string out;
    EXPECT_EQ(parse(s, c.args, &out), -1);
    EXPECT_EQ(out, c.message);
  }
}
