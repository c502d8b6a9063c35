/*
 * Checks how image error codes become texts, how a code or a formatted message is put into an
 * ErrorChain, and how the chain is read back. Several cases reuse one chain, so their checks also
 * depend on the new error taking the place of the old text. The last case checks the byte sizes of
 * pixel formats.
 */
#include <gtest/gtest.h>

#include <string>

#include "utils/img_error.h"

using KUtils::ErrorChain;

namespace {

TEST(ImgError, TextsOfTheCodes) {
  const char *texts[] = {"no error",
                         "cannot open file",
                         "error reading file",
                         "error in file format",
                         "cannot allocate memory",
                         "format is not supported",
                         "internal error",
                         "error writing file"};
  for (int code = 0; code < 8; ++code) EXPECT_STREQ(KUtils::getImgErrorText(code), texts[code]);
  for (int code : {-1, 8, 42}) EXPECT_STREQ(KUtils::getImgErrorText(code), "unknown error");
}

TEST(ImgError, FromCode) {
  ErrorChain error(nullptr, 9, "stale");
  // Code 0 must wipe the stale record with code 9, not merely leave the chain as it was.
  KUtils::makeImgErrorFromCode(error, 0);
  EXPECT_FALSE(error.isError());
  EXPECT_STREQ(error.getText().ptr(), "No error");

  KUtils::makeImgErrorFromCode(error, KUtils::ImgFormatError);
  EXPECT_STREQ(error.getText().ptr(), "error in file format");
  EXPECT_EQ(error.getCode(0), 3);
  EXPECT_EQ(error.getCode(1), 0) << "one record";

  KUtils::makeImgErrorFromCode(error, 42);
  EXPECT_STREQ(error.getText().ptr(), "unknown error");
}

TEST(ImgError, FormattedMessageIsStoredAsItStands) {
  ErrorChain error;
  // The argument itself holds a %d, so a second pass of formatting over the finished message would
  // spoil it. The stored message leaves out the context, which the chain's text puts in front in
  // brackets.
  KUtils::makeImgError(error, "LoadImageFile", 1, "cannot open %s", "C:\\a%d.png");
  EXPECT_STREQ(error.getText().ptr(), "[LoadImageFile] cannot open C:\\a%d.png");
  EXPECT_STREQ(error.first()->message, "cannot open C:\\a%d.png");
  EXPECT_STREQ(KUtils::getImgErrorCodeText(error), "cannot open file");

  KUtils::makeImgError(error, "ctx", -1, nullptr);
  EXPECT_STREQ(error.first()->message, "");
  EXPECT_STREQ(KUtils::getImgErrorCodeText(error), "unknown error");

  const std::string longName(600, 'n');
  // Of 600 characters the first 511 are kept.
  KUtils::makeImgError(error, nullptr, 2, "%s", longName.c_str());
  EXPECT_EQ(std::string(error.first()->message), longName.substr(0, 511));
}

TEST(ImgError, CodeTextAndChainText) {
  EXPECT_STREQ(KUtils::getImgErrorCodeText(ErrorChain()), "no error");
  EXPECT_STREQ(KUtils::getImgErrorCodeText(ErrorChain(nullptr, 42, "x")), "unknown error");

  ErrorChain error;
  KUtils::makeImgError(error, "SaveTIFFile", 7, "disk full");
  char buffer[64];
  KUtils::getImgErrorChainText(error, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "[SaveTIFFile] disk full");
  // Nine characters and the ending zero fill these ten bytes: the text is cut but still ended.
  char small[10];
  KUtils::getImgErrorChainText(error, small, sizeof small);
  EXPECT_STREQ(small, "[SaveTIFF");
}

TEST(ImgError, BytesPerPixel) {
  const struct {
    int format, bytes;
  } cases[] = {{100, 1},  {101, 2}, {102, 4}, {103, 2}, {104, 4},  {200, 3}, {201, 6}, {202, 6},
               {203, 12}, {300, 4}, {301, 8}, {302, 8}, {303, 16}, {0, 0},   {304, 0}, {-100, 0}};
  // Numbers that are no known format, here 0, 304 and -100, give 0 bytes.
  for (const auto &c : cases) EXPECT_EQ(KUtils::getBytesPerPixel(c.format), c.bytes) << c.format;
}

} // namespace
