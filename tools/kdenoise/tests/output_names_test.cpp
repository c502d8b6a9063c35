// The frame number of an input's name picks the frames of a frame list: the last run of
// digits of the file-name component, as an int that saturates instead of wrapping.

#include <gtest/gtest.h>

#include "tools/kdenoise/kdenoise_app.h"

namespace {

TEST(FrameNumberOf, LastDigitsOfTheFileNameSaturatingAtTheLargestInt) {
  const struct {
    const char *name;
    int frame;
  } cases[] = {
      {"shot_0042.klimg", 42},
      {"take7/shot.klimg", 0}, // digits of a folder are not the frame's
      {"shot_12_v3.klimg", 3},
      {"shot_2147483647.klimg", 2147483647},
      {"shot_2147483648.klimg", 2147483647},
      {"shot_99999999999999999999999.klimg", 2147483647},
  };
  for (const auto &c : cases) EXPECT_EQ(frameNumberOf(c.name), c.frame) << c.name;
}

} // namespace
