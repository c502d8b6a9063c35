/*
 * Feeds frame-list texts to parseFrameList and parseFrameItem and compares the resulting frames,
 * their order and the error text with what is expected. Items are separated by ';' and are a
 * single frame or "start-end,step"; each adds the frames that the list does not hold yet. A list
 * can be passed to several calls and keeps its contents, so the tests also cover what an earlier
 * item or call leaves behind. Large ranges check the cost of lookups and growth, and the cap on
 * the total.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/frame_range.h"

namespace {

// Copies in storage order, so a comparison also fails when the right frames stand in the wrong
// order.
std::vector<int> framesOf(const KUtils::FrameList &list) {
  std::vector<int> out;
  for (int i = 0; i < list.frames.count(); ++i) out.push_back(list.frames[i]);
  return out;
}

// The frames are compared for failing texts too: items before the bad one stay in the list, so
// "1;;2" leaves frame 1.
struct Case {
  const char *text;
  std::vector<int> frames;
  const char *error; // null on success
};

TEST(FrameRange, Lists) {
  const std::string zeroStep =
      "Frame increment cannot be 0 if start and end frames are different in frame range \"1-5,0\"";
  // Without a step the increment is 1, hence the wrong sign for "10-1". A falling range is stored
  // rising: "10-1,-3" gives 1, 4, 7, 10. One trailing ';' is accepted, but an empty item before
  // another is an error. In "2147483640-2147483647,5" the frame after 2147483645 would no longer
  // fit an int, so the parser has to stop without computing past it.
  const std::vector<Case> cases = {
      {"1;3-5;10-20,5", {1, 3, 4, 5, 10, 15, 20}, nullptr},
      {"10-1,-3", {1, 4, 7, 10}, nullptr},
      {"10-1", {}, "Wrong sign for frame increment in frame range \"10-1\""},
      {"1-10,-1", {}, "Wrong sign for frame increment in frame range \"1-10,-1\""},
      {"-5--2", {-5, -4, -3, -2}, nullptr},
      {"-3", {-3}, nullptr},
      {"+4", {4}, nullptr},
      {"5-5,0", {5}, nullptr},
      {"1-5,0", {}, zeroStep.c_str()},
      {"5-", {}, "Error in frame range"},
      {"-7", {-7}, nullptr},
      {"--7", {}, "Error in frame range"},
      {"x", {}, "No frame number specified"},
      {"1,2,3", {}, "Error in frame list at \"1,2,3\""},
      {"1-4,x", {}, "Error in frame list at \"1-4,x\""},
      {"1-4,", {}, "Error in frame list at \"1-4,\""},
      {"1-4,2x", {}, "Error in frame list at \"1-4,2x\""},
      {" 3 ; 5-6 ", {3, 5, 6}, nullptr},
      {"1-10,4", {1, 5, 9}, nullptr},
      {"1-5;3-7", {1, 2, 3, 4, 5, 6, 7}, nullptr},
      {"8;2;8;2;5", {8, 2, 5}, nullptr},
      {"1;;2", {1}, "No frame number specified"},
      {";1", {}, "No frame number specified"},
      {"1;", {1}, nullptr},
      {"", {}, nullptr},
      {"7abc", {}, "Error in frame list at \"7abc\""},
      {"0abc", {}, "Error in frame list at \"0abc\""},
      {"1-3abc", {}, "Error in frame list at \"1-3abc\""},
      {"2147483645-2147483647", {2147483645, 2147483646, 2147483647}, nullptr},
      {"2147483640-2147483647,5", {2147483640, 2147483645}, nullptr},
      {"-2147483648", {-2147483648}, nullptr},
      {"2147483648", {}, "Frame number out of range in \"2147483648\""},
      {"0-2000000", {}, "Too many frames in frame range \"0-2000000\""},
  };
  for (const auto &c : cases) {
    KUtils::FrameList list;
    KUtils::ErrorChain error = KUtils::parseFrameList(c.text, list);
    EXPECT_EQ(framesOf(list), c.frames) << c.text;
    if (c.error) {
      ASSERT_TRUE(error.isError()) << c.text;
      EXPECT_STREQ(error.getText().ptr(), c.error) << c.text;
      EXPECT_EQ(error.getCode(0), -1);
      EXPECT_EQ(error.first()->context, nullptr);
    } else {
      EXPECT_FALSE(error.isError()) << c.text << ": " << error.getText().ptr();
    }
  }
}

TEST(FrameRange, FramesAlreadyInTheListCountAsPresent) {
  KUtils::FrameList list;
  list.frames.append(4);
  list.frames.append(9);
  // The frames above were appended directly, past the parser, so the largest one has to be
  // recorded by hand.
  list.maxFrame = 9;
  EXPECT_FALSE(KUtils::parseFrameList("1-10,3", list).isError());
  // The range names 1, 4, 7 and 10; 4 is already there and keeps its place, and the others follow
  // in range order.
  EXPECT_EQ(framesOf(list), (std::vector<int>{4, 9, 1, 7, 10}));
  EXPECT_EQ(list.maxFrame, 10);
  EXPECT_FALSE(KUtils::parseFrameItem("6", list).isError());
  EXPECT_FALSE(KUtils::parseFrameItem("7", list).isError());
  EXPECT_EQ(framesOf(list), (std::vector<int>{4, 9, 1, 7, 10, 6}));
}

TEST(FrameRange, OverlappingLargeRangesStayFast) {
  // Every frame of the second range is already present; each lookup must
  // not walk the whole list.
  KUtils::FrameList list;
  // The last item is a new frame smaller than all the others; it must still be found absent and go
  // to the end, at index 200000.
  EXPECT_FALSE(KUtils::parseFrameList("1-200000;1-200000;0", list).isError());
  EXPECT_EQ(list.frames.count(), 200001);
  EXPECT_EQ(list.frames[200000], 0);
}

TEST(FrameRange, LongListsAreBuiltWithoutCopyingThemOverAndOver) {
  // "1-311171" is the frame-range fuzzer's finding: with storage that grew by a fixed
  // step, every hundred frames copied the whole list, seconds for a range of this size.
  for (const char *text : {"1-311171", "1-1000000", "1000000-1,-1"}) {
    KUtils::FrameList list;
    EXPECT_FALSE(KUtils::parseFrameList(text, list).isError()) << text;
    // These ranges cover 1 to n without gaps, so the count, the last frame and maxFrame must all
    // be the same number, for the falling range too.
    const int n = list.frames.count();
    ASSERT_GE(n, 311171) << text;
    EXPECT_EQ(list.frames[0], 1);
    EXPECT_EQ(list.frames[n - 1], n);
    EXPECT_EQ(list.maxFrame, n);
  }
}

TEST(FrameRange, OneCapForTheWholeList) {
  // 2^20 frames in all, counted over the items, the frames already in the list and
  // repeats: many items under the cap must not add up to far more than it.
  const std::string over = "Too many frames in the frame list at \"2000000-2999999\" (at most 1048576 in all)";
  // An item that would pass the cap is refused whole: after 1000000 frames, another million adds
  // nothing, while the same range with step 1000 adds its 1000. Repeats count before they are
  // dropped, so "1-600000" given twice comes to 1200000 and fails although only 600000 frames are
  // distinct.
  const struct {
    const char *text;
    int kept; // frames in the list afterwards
    const char *error;
  } cases[] = {
      {"0-999999;2000000-2999999", 1000000, over.c_str()},
      {"0-1048575", 1048576, nullptr},
      {"0-1048575;7", 1048576, "Too many frames in the frame list at \"7\" (at most 1048576 in all)"},
      {"0-999999;2000000-2999999,1000", 1001000, nullptr},
      {"1-600000;1-600000", 600000, "Too many frames in the frame list at \"1-600000\" (at most 1048576 in all)"},
  };
  for (const auto &c : cases) {
    KUtils::FrameList list;
    KUtils::ErrorChain error = KUtils::parseFrameList(c.text, list);
    EXPECT_EQ(list.frames.count(), c.kept) << c.text;
    if (c.error)
      EXPECT_STREQ(error.getText().ptr(), c.error) << c.text;
    else
      EXPECT_FALSE(error.isError()) << c.text << ": " << error.getText().ptr();
  }
  // A list filled by earlier calls keeps counting.
  KUtils::FrameList list;
  ASSERT_FALSE(KUtils::parseFrameList("0-1048574", list).isError());
  // The list holds 1048575 frames here, so this one fills it exactly. After that even frame 5,
  // which is already present, is refused.
  EXPECT_FALSE(KUtils::parseFrameItem("-1", list).isError());
  EXPECT_TRUE(KUtils::parseFrameItem("-2", list).isError());
  EXPECT_TRUE(KUtils::parseFrameList("5-5,0", list).isError());
  EXPECT_EQ(list.frames.count(), 1048576);
}

TEST(FrameRange, LongItemsAreParsedFromTheirStart) {
  const std::string item = "3-4" + std::string(2000, ' ');
  KUtils::FrameList list;
  EXPECT_FALSE(KUtils::parseFrameList((item + ";9").c_str(), list).isError());
  EXPECT_EQ(framesOf(list), (std::vector<int>{3, 4, 9}));
  const std::string bad = "1-0,0" + std::string(1000, 'z');
  KUtils::ErrorChain error = KUtils::parseFrameItem(bad.c_str(), list);
  // The item is 1005 characters long, but the message that quotes it is cut at 511.
  EXPECT_EQ(error.getText().length(), 511);
}

} // namespace
