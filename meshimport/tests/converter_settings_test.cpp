// The converter's command line: values, bounds, letter case, flags and bare arguments.

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "meshimport/converter_settings.h"

using namespace KUtils;

namespace {

// Runs the parser on args with the program's name put in front, returns its code and hands the
// captured standard error text to out when one is given. The answered result is not passed on and
// standard output must stay empty, so a command line that prints help or a version cannot go
// through here.
int parse(ConverterSettings &s, std::vector<std::string> args, std::string *out = nullptr) {
  // The settings point into the argument texts, as into argv: they live as long as the test.
  static std::list<std::string> texts;
  // The parser expects the name at index 0, as in main, so the first text of a test is argument 1.
  // args is taken by value, so the caller's list keeps its contents.
  args.insert(args.begin(), "ply2klmesh");
  std::vector<char *> argv;
  // A std::list never moves its elements, so each data() pointer stays valid while later texts are
  // added, within this call and across later ones. In a vector, growth would move short strings
  // and leave the settings pointing at freed memory.
  for (std::string &a : args) argv.push_back(texts.emplace_back(a).data());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The array has no closing null pointer as main's argv has; the count alone bounds it.
  const int code = parseConverterCommandLine(s, int(argv.size()), argv.data());
  const std::string refused = testing::internal::GetCapturedStderr();
  const std::string printed = testing::internal::GetCapturedStdout();
  // Refusals and warnings go to standard error; nothing else is printed while parsing.
  EXPECT_EQ(printed, "");
  if (out) *out = refused;
  return code;
}

} // namespace

// Nothing is parsed here, so these values come from construction alone. They are what a converter
// run uses for every one of these options that is left out.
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

// The values differ from the defaults pinned above, for example padding 10 against 4 and
// subdivideUVs 0 against 1, so an option that is accepted but not stored fails here.
TEST(ConverterSettings, NumbersAreReadWhole) {
  ConverterSettings s;
  // "-FPS" is the option "-fps" in another letter case. "-0.25" starts with a dash and still is a
  // value, because an option that needs one takes the next argument whatever it looks like.
  ASSERT_EQ(parse(s, {"a.ply", "-padding", "10", "-previewFaces", "8", "-facesPerVoxel", "12", "-FPS", "30",
                      "-smoothAngle", "45", "-frame", "1.9", "-velocityOffset", "-0.25", "-subdivideUVs", "0"}),
            0);
  EXPECT_EQ(s.framePadding, 10);
  EXPECT_EQ(s.previewFaces, 8);
  EXPECT_EQ(s.facesPerVoxel, 12);
  EXPECT_FLOAT_EQ(s.fps, 30.0f);
  // No smoothing switch is on the command line: giving -smoothAngle turns smoothing on by itself.
  EXPECT_EQ(s.smoothNormals, 1);
  EXPECT_FLOAT_EQ(s.smoothAngle, 45.0f);
  // 0 is an accepted frame, so a separate flag records that -frame was given; the value alone
  // could not tell.
  EXPECT_EQ(s.frameGiven, 1);
  EXPECT_FLOAT_EQ(s.frame, 1.9f);
  EXPECT_FLOAT_EQ(s.velocityOffset, -0.25f);
  EXPECT_EQ(s.subdivision.subdivideUVs, 0);
  EXPECT_STREQ(s.inputFile, "a.ply");
  // With a single bare argument, which is the input, the output name stays null.
  EXPECT_EQ(s.outputFile, nullptr);
}

// A value is the whole argument, a number of the option's kind and range: no prefix, no
// octal or hexadecimal form, no decimal comma, nothing a float cannot hold, no NaN. Each is
// refused naming the option and the value, with the option's own words.
TEST(ConverterSettings, MalformedAndOutOfRangeValuesAreRefused) {
  // message is what follows the "ply2klmesh: " prefix. Text that is no number and a number out of
  // range mostly get different words: "5abc" asks for an integer, while 4294967297, which is 2^32
  // + 1 and would become 1 if cut to 32 bits, is told that it must be positive.
  const struct {
    const char *option;
    const char *value;
    const char *message;
  } cases[] = {
      {"-facesPerVoxel", "1.5", "-facesPerVoxel \"1.5\": Integer number expected for number of faces per voxel."},
      {"-facesPerVoxel", "5abc", "-facesPerVoxel \"5abc\": Integer number expected for number of faces per voxel."},
      {"-facesPerVoxel", "4294967297", "-facesPerVoxel \"4294967297\": Faces per voxel must be a positive number."},
      {"-padding", "010", "-padding \"010\": Integer number expected for frame padding."},
      {"-padding", "0x0A", "-padding \"0x0A\": Integer number expected for frame padding."},
      {"-fps", "2,5", "-fps \"2,5\": Floating point number expected for fps value."},
      {"-fps", "1e39", "-fps \"1e39\": Frames per second must be a positive number."},
      // A positive value that a float holds as 0 would be the 0 the option refuses.
      {"-fps", "1e-50", "-fps \"1e-50\": Frames per second must be a positive number."},
      {"-hairWidthMultiplier", "1e-46",
       "-hairWidthMultiplier \"1e-46\": Hair width multiplier must be a positive number."},
      {"-smoothAngle", "inf", "-smoothAngle \"inf\": Floating point number expected for smooth angle value."},
      {"-velocityOffset", "nan", "-velocityOffset \"nan\": Float number expected for velocity offset."},
      {"-velocityOffset", "-1e40", "-velocityOffset \"-1e40\": Velocity offset must be a finite number."},
      {"-subdivideUVs", "7", "-subdivideUVs \"7\": Integer value 0 or 1 expected after -subdivideUVs."},
      {"-subdivideUVs", "3000000000",
       "-subdivideUVs \"3000000000\": Integer value 0 or 1 expected after -subdivideUVs."},
      {"-subdivisionLevel", "-1", "-subdivisionLevel \"-1\": Subdivision level must be a non-negative number."},
      {"-mapChannel", "100", "-mapChannel \"100\": Mapping channel index must be a number from 0 to 99."},
      {"-frame", "-info", "-frame \"-info\": Number expected for frame index."},
      {"-klsceneFrames", "5-7abc", "-klsceneFrames \"5-7abc\": Expecting frameStart-frameEnd"},
      {"-klsceneFrames", "5", "-klsceneFrames \"5\": Expecting frameStart-frameEnd"},
      {"-klsceneFrames", "7-5",
       "-klsceneFrames \"7-5\": Expecting frameStart-frameEnd (the first frame is after the last)"},
      {"-klsceneFrames", "0-2147483648", "-klsceneFrames \"0-2147483648\": Expecting frameStart-frameEnd"},
      {"-previewType", "best",
       "-previewType \"best\": Invalid preview type (expected clustering/edge_collapse/combined/face_sampling)"},
  };
  for (const auto &c : cases) {
    // Fresh settings for each case, so no value carries over from the one before.
    ConverterSettings s;
    std::string out;
    EXPECT_EQ(parse(s, {"a.ply", c.option, c.value}, &out), kCommandLineRefused) << c.option << " " << c.value;
    // The whole text is compared, so a bad value prints this one line and no usage, unlike an
    // unknown option.
    EXPECT_EQ(out, std::string("ply2klmesh: ") + c.message + "\n");
  }
  ConverterSettings s;
  // The dash that separates the two frames is the one after the first number: "-3--1" is read as
  // -3, a separator, then -1. The range is in order, since -3 is not after -1.
  ASSERT_EQ(parse(s, {"a.ply", "-klsceneFrames", "-3--1"}), 0);
  EXPECT_EQ(s.klsceneFrameStart, -3);
  EXPECT_EQ(s.klsceneFrameEnd, -1);
  EXPECT_EQ(s.klsceneFramesGiven, 1);
}

// A mistyped option is refused with the usage, never taken for the output's name; --help
// and --version are answered.
TEST(ConverterSettings, UnknownOptionsAreRefusedAndRequestsAnswered) {
  ConverterSettings s;
  std::string out;
  EXPECT_EQ(parse(s, {"in.ply", "-smoothNormal"}, &out), kCommandLineRefused);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // usage may change without breaking it.
  EXPECT_EQ(out.rfind("ply2klmesh: unknown option \"-smoothNormal\"\n\nUsage:\n  ply2klmesh <inputFile>", 0), 0u)
      << out;
  EXPECT_EQ(s.outputFile, nullptr);
  for (const char *request : {"--help", "-h", "--version"}) {
    ConverterSettings t;
    bool answered = false;
    // Built by hand rather than through parse, because the answer goes to standard output and
    // answered has to be passed in. args must outlive the call, since argv points into its
    // strings.
    std::vector<std::string> args = {"ply2klmesh", "in.ply", request};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    testing::internal::CaptureStdout();
    // The code is 0, the same as for a normal parse, so a caller has to look at answered to know
    // that the request was the whole job.
    EXPECT_EQ(parseConverterCommandLine(t, int(argv.size()), argv.data(), &answered), 0) << request;
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(answered) << request;
    EXPECT_NE(printed.find(std::string(request) == "--version" ? "ply2klmesh 1." : "Usage:"), std::string::npos)
        << printed;
  }
  // A valid option does not make a command line by itself: the input name is still required once
  // the arguments are read.
  ConverterSettings none;
  EXPECT_EQ(parse(none, {"-info"}, &out), kCommandLineRefused);
  EXPECT_EQ(out.rfind("ply2klmesh: no input file given\n", 0), 0u) << out;
}

// A bound that says "positive" refuses 0, and one that says "non-negative" or gives a range from 0
// accepts it. A changed comparison, such as > turned into >=, shows up here.
TEST(ConverterSettings, ZeroIsRefusedOrAcceptedByTheOptionsBound) {
  const struct {
    const char *option;
    int code;
  } cases[] = {{"-fps", kCommandLineRefused},
               {"-smoothAngle", kCommandLineRefused},
               {"-hairWidthMultiplier", kCommandLineRefused},
               {"-particleWidthMultiplier", kCommandLineRefused},
               {"-pointSize", 0},
               {"-frame", 0},
               {"-mapChannel", 0},
               {"-previewFaces", 0},
               {"-facesPerVoxel", kCommandLineRefused},
               {"-padding", kCommandLineRefused},
               {"-subdivisionLevel", 0}};
  for (const auto &c : cases) {
    ConverterSettings s;
    EXPECT_EQ(parse(s, {"a.ply", c.option, "0"}), c.code) << c.option;
  }
}

// Bare arguments are told apart by their order alone: the first is the input and the second the
// output, wherever options stand between them.
TEST(ConverterSettings, FlagsTextOptionsAndBareArguments) {
  ConverterSettings s;
  std::string out;
  // "Face_Sampling" and "ALL" show that these word values ignore letter case. "out.klmesh" after
  // -mergeVoxels stays an operand, because a switch takes no value.
  ASSERT_EQ(parse(s,
                  {"-flipYZ", "a.ply", "-flipYZ", "-flipVertexNormals", "-flipFaceNormals", "-info", "-previewType",
                   "Face_Sampling", "-preserveMapBordersMode", "ALL", "-klsceneFrames", "5-7", "-velocityAttrName",
                   "vel", "-disableColorSetPacking", "-mergeVoxels", "out.klmesh", "-materialIDs_splitGroups"},
                  &out),
            0);
  EXPECT_EQ(out, ""); // the same flip twice does not warn
  EXPECT_EQ(s.axisFlip, 2);
  // The two normal flips share one field as bits, 2 and 4, so giving both adds up to 6 instead of
  // one replacing the other.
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
  // Two different axis flips are not an error: the code is still 0, the later option wins (2
  // becomes 3) and a warning is printed.
  ASSERT_EQ(parse(t, {"a.ply", "-flipYZ", "-flipXPosZ"}, &out), 0);
  EXPECT_EQ(t.axisFlip, 3);
  EXPECT_NE(out.find("axis flip options are self-exclusive"), std::string::npos);

  // Two options that must match exactly are no options in another letter case: refused.
  ConverterSettings u;
  EXPECT_EQ(parse(u, {"a.ply", "-MergeVoxels"}, &out), kCommandLineRefused);
  EXPECT_EQ(out.rfind("ply2klmesh: unknown option \"-MergeVoxels\"", 0), 0u) << out;
  EXPECT_EQ(u.mergeVoxels, 0);
  ConverterSettings v;
  // There is room for two bare arguments only, so the third is refused rather than replacing the
  // output name.
  EXPECT_EQ(parse(v, {"a.ply", "b.klmesh", "c"}, &out), kCommandLineRefused);
  EXPECT_EQ(out, "ply2klmesh: Unrecognized argument \"c\"\n");
}

// Every program's forms: "--name", "-name=value", "--name=value" are the option "-name"; an
// inline value takes the place of the next argument, which stays an operand; a switch with a
// value and an unknown "--name=value" are refused as what was typed.
TEST(ConverterSettings, EveryFormOfAnOptionIsTheSameOne) {
  ConverterSettings s;
  std::string out;
  // "--fps=24" carries its value inline, so "-padding=3" after it is read as an option of its own,
  // and "out.klmesh" after "--previewType=combined" is left to be the output.
  ASSERT_EQ(parse(s, {"--flipYZ", "a.ply", "--fps=24", "-padding=3", "--previewType=combined", "out.klmesh"}, &out), 0)
      << out;
  EXPECT_EQ(s.axisFlip, 2);
  EXPECT_STREQ(s.inputFile, "a.ply");
  EXPECT_STREQ(s.outputFile, "out.klmesh");
  EXPECT_EQ(s.previewType, 3);
  const struct {
    std::vector<std::string> args;
    // Null means that only the refusal is checked, not its wording.
    const char *message;
  } refused[] = {
      {{"a.ply", "--info=1"}, "ply2klmesh: -info \"1\": takes no value\n"},
      {{"a.ply", "--fps="}, nullptr},
      {{"a.ply", "--fps=2,5"}, nullptr},
      {{"a.ply", "-=3"}, "ply2klmesh: unknown option \"-=3\"\n"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.args.back());
    ConverterSettings r;
    std::string text;
    EXPECT_EQ(parse(r, c.args, &text), kCommandLineRefused);
    // Only the beginning is compared, since the usage follows the message about an unknown option.
    // The "-info" message names the option with one dash although "--info=1" was typed.
    if (c.message) EXPECT_EQ(text.substr(0, std::strlen(c.message)), c.message);
  }
}

// A value that is absent or empty gets the bare message, with no option and value quoted in front.
// A value that is present but wrong, such as "some" or "-1", is quoted as in the table of
// malformed values.
TEST(ConverterSettings, MissingValuesPrintTheirMessage) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"a.ply", "-frame"}, "ply2klmesh: Frame index expected after -frame.\n"},
      {{"a.ply", "-velocityAttrName"}, "ply2klmesh: Name of the attribute expected after -velocityAttrName.\n"},
      // An empty value names nothing.
      {{"a.ply", "-velocityAttrName", ""}, "ply2klmesh: Name of the attribute expected after -velocityAttrName.\n"},
      {{"a.ply", "-klsceneNodeName", ""}, "ply2klmesh: Node name expected after -klsceneNodeName.\n"},
      {{"a.ply", "-previewType"}, "ply2klmesh: Preview type expected after -previewType.\n"},
      {{"a.ply", "-preserveMapBordersMode", "some"},
       "ply2klmesh: -preserveMapBordersMode \"some\": Mode \"none\", \"internal\" or \"all\" expected after "
       "-preserveMapBordersMode.\n"},
      {{"a.ply", "-klsceneFrames"}, "ply2klmesh: Expecting frameStart-frameEnd\n"},
      {{"a.ply", "-padding", ""}, "ply2klmesh: Frame padding expected after -padding.\n"},
      {{"a.ply", "-smoothAngle", "-1"}, "ply2klmesh: -smoothAngle \"-1\": Smooth angle must be a positive number.\n"},
  };
  for (const auto &c : cases) {
    ConverterSettings s;
    std::string out;
    EXPECT_EQ(parse(s, c.args, &out), kCommandLineRefused);
    // Equality of the whole text also shows that no usage is printed after these messages.
    EXPECT_EQ(out, c.message);
  }
}
