// Buffer texts: the codecs' fixed vectors, every error code with its text, and hostile
// headers. Round trips against Python's zlib and base64 are in list_buffer_test.py.

#include "scenelang/list_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scenelang/base41.h"
#include "scenelang/base64.h"

namespace {

using KUtils::ByteArray;
using KUtils::ErrorChain;

// Checks the texts that carry binary lists: plain hexadecimal, and zlib data in base41 or base64
// behind a ZIPB or ZIPC header. The helpers here assemble such texts without the library's list
// writers, so that a header can announce sizes its data does not have. decodeBuffer overwrites the
// buffer it is given, so the tests make a fresh one for each decode and ask for getDecodedSize
// before it. Failures come back as an ErrorChain, whose code and text are both part of what is
// checked.
ByteArray bufferOf(const std::string &text) {
  ByteArray buffer;
  buffer.allocate(int(text.size()));
  memcpy(buffer.data, text.data(), text.size());
  return buffer;
}

std::string field(uint32_t v) {
  char out[9];
  // Eight digits with the least significant byte first: 100 becomes 64000000. The ninth character
  // of the array holds the terminator.
  snprintf(out, sizeof out, "%02X%02X%02X%02X", v & 255, (v >> 8) & 255, (v >> 16) & 255, v >> 24);
  return out;
}

std::string zipcText(const std::string &data, uint32_t announced, int64_t keepCompressed = -1) {
  std::vector<uint8_t> packed(compressBound(data.size()));
  // compress() reads the capacity from this variable and replaces it with the size actually used.
  uLongf c = packed.size();
  compress(packed.data(), &c, reinterpret_cast<const Bytef *>(data.data()), data.size());
  if (keepCompressed >= 0) c = uLongf(keepCompressed);
  // Base64 turns each started group of 3 bytes into 4 characters, so 20 compressed bytes need 4 *
  // 7 = 28.
  std::string payload(size_t(4 * ((c + 2) / 3)), '\0');
  KUtils::base64Encode(packed.data(), int64_t(c), payload.data());
  // The announced size is written as given, true or not; the error tests depend on that.
  return "ZIPC" + field(announced) + field(uint32_t(c)) + payload;
}

std::string base41(const std::vector<uint8_t> &bytes) {
  char out[64];
  EXPECT_FALSE(KUtils::hex2str(bytes.data(), int64_t(bytes.size()), out, sizeof out).isError());
  return out;
}

TEST(ListBuffer, Base41Vectors) {
  // Two bytes form one little-endian number written as three base-41 digits, lowest first. 0x1234
  // is 4660 = 27 + 31 * 41 + 2 * 1681, and the digits 27, 31 and 2 are written 1, 5 and C.
  EXPECT_EQ(base41({0x34, 0x12}), "15C");
  // A lone last byte is taken as a number with a zero high byte and still fills three characters:
  // 65 = 24 + 1 * 41 gives Y, B, A.
  EXPECT_EQ(base41({0x41}), "YBA");
  EXPECT_EQ(base41({0xFF, 0xFF}), "Rec");
  uint8_t word[2];
  ASSERT_FALSE(KUtils::str2hex("Rec", word, 2).isError());
  EXPECT_EQ(word[0] | (word[1] << 8), 65535);
  // Two bytes give three characters, but the terminator needs a fourth, so this size is one too
  // small.
  char small[3];
  const uint8_t two[2] = {1, 2};
  ErrorChain tooSmall = KUtils::hex2str(two, 2, small, sizeof small);
  EXPECT_EQ(tooSmall.getCode(0), -1);
  EXPECT_STREQ(tooSmall.getText().ptr(), "[KUtils::hex2str] Buffer too small");
  uint8_t out[8];
  ErrorChain ten = KUtils::str2hex("ABCDEFGHIJ", out, sizeof out);
  EXPECT_EQ(ten.getCode(0), -2);
  EXPECT_STREQ(ten.getText().ptr(), "[KUtils::str2hex] String length must be a multiple of 3");
  // Six characters are two groups and decode to four bytes, one more than the limit of 3 passed
  // here.
  EXPECT_STREQ(KUtils::str2hex("ABCDEF", out, 3).getText().ptr(), "[KUtils::str2hex] Buffer too small");
}

TEST(ListBuffer, HeaderOfTheExample) {
  // 100 bytes that compress to exactly 20 bytes are hard to make; the header and payload
  // lengths follow from the sizes alone.
  EXPECT_EQ("ZIPC" + field(100) + field(20), "ZIPC6400000014000000");
  EXPECT_EQ(KUtils::getPayloadLength("ZIPC6400000014000000"), 28);
  // Base41 writes 3 characters for every 2 bytes: 20 bytes are 10 pairs, hence 30.
  EXPECT_EQ(KUtils::getPayloadLength("ZIPB6400000014000000"), 30);
  // The sum must be formed in 64 bits. In 32 bits, 0xFFFFFFFF + 2 would wrap to 1 and the payload
  // would seem to be empty.
  EXPECT_EQ(KUtils::getPayloadLength("ZIPCFFFFFFFFFFFFFFFF"), 4 * ((int64_t(0xFFFFFFFF) + 2) / 3));
  ByteArray header = bufferOf("ZIPC6400000014000000");
  EXPECT_EQ(KUtils::getDecodedSize(header), 100);
  // Seven digits hold three whole pairs; the digit left over is not counted.
  EXPECT_EQ(KUtils::getDecodedSize(bufferOf("0A0B0C0")), 3);
}

TEST(ListBuffer, HexTextDecodesInPlace) {
  ByteArray odd = bufferOf("0A1b7");
  ASSERT_FALSE(KUtils::decodeBuffer(odd).isError());
  // For hexadecimal text the size stays that of the text, here 5, though only two bytes were
  // decoded. The number of useful bytes has to come from getDecodedSize.
  EXPECT_EQ(odd.size, 5);
  EXPECT_EQ(odd[0], 0x0A);
  EXPECT_EQ(odd[1], 0x1B);
  ByteArray zipa = bufferOf("ZIPA" + std::string(20, '1'));
  ASSERT_FALSE(KUtils::decodeBuffer(zipa).isError());
  // Not a compressed form: pairs of digits, characters outside 0-9, A-F, a-f count as 0.
  EXPECT_EQ(zipa[0], 0x00);
  // P counts as 0 and A is a true digit worth 10, so the second half of the tag reads as 0x0A.
  EXPECT_EQ(zipa[1], 0x0A);
  EXPECT_EQ(zipa[2], 0x11);
  KUtils::CharString hex;
  const uint8_t bytes[3] = {0x00, 0xAB, 0xFF};
  KUtils::getStringHex(bytes, 3, hex);
  EXPECT_STREQ(hex.ptr(), "00ABFF");
  KUtils::getStringHex(bytes, 0, hex);
  // A length of zero clears the text left by the previous call instead of keeping it.
  EXPECT_TRUE(hex.isEmpty());
}

TEST(ListBuffer, ZipRoundTripAndTransformImage) {
  std::vector<int32_t> values(1000);
  for (int i = 0; i < 1000; ++i) values[size_t(i)] = i * i;
  KUtils::CharString text;
  ASSERT_FALSE(KUtils::getListIntHex(values.data(), 1000, 1, text).isError());
  ByteArray buffer = bufferOf(text.ptr());
  EXPECT_EQ(KUtils::getDecodedSize(buffer), 4000);
  ASSERT_FALSE(KUtils::decodeBuffer(buffer).isError());
  // Unlike hexadecimal text, the compressed form leaves the buffer with exactly the decoded size,
  // 1000 values of 4 bytes.
  ASSERT_EQ(buffer.size, 4000);
  EXPECT_EQ(memcmp(buffer.data, values.data(), 4000), 0);

  KUtils::Transform t(KUtils::Matrix::identity(), 1.5, -2.0, 1e10);
  t.filler = 77; // never written
  KUtils::getTransformHex(t, text);
  // 64 bytes of two digits each: nine floats take 36 bytes, the filler 4 and three doubles 24. The
  // filler therefore starts at digit 72 and the first double at digit 80.
  ASSERT_EQ(text.length(), 128);
  EXPECT_EQ(std::string(text.ptr()).substr(72, 8), "00000000");
  EXPECT_EQ(std::string(text.ptr()).substr(80, 16), "000000000000F83F"); // 1.5
}

// The test vectors of RFC 4648, and the same bytes with other characters for 62, 63 and
// the pad; a text whose length is no multiple of 4, or a buffer too small, is refused and
// nothing is written.
TEST(ListBuffer, Base64DecodeTakesTheRfcVectorsAndTheCallersCharacters) {
  const std::vector<std::pair<std::string, std::string>> rfc = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto &[text, bytes] : rfc) {
    uint8_t out[8] = {};
    // The result counts decoded bytes without the padding, so "Zg==" gives 1. Empty text gives 0,
    // which is a success; failures are -1.
    ASSERT_EQ(KUtils::base64Decode(text.data(), int64_t(text.size()), out, sizeof out), int64_t(bytes.size())) << text;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), bytes.size()), bytes) << text;
  }
  // 0xFB 0xFF 0xBF are the values 62, 63, 62, 63; "-", "_" and "." stand for them and the pad.
  uint8_t out[6] = {};
  // The second group, "-w..", holds the values 62 and 48. Their top eight bits form 0xFB, and the
  // two pad characters drop the other two bytes of the group.
  ASSERT_EQ(KUtils::base64Decode("-_-_-w..", 8, out, sizeof out, '-', '_', '.'), 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFB, 0xFF, 0xBF, 0xFB}));
  EXPECT_EQ(KUtils::base64Decode("+/+/", 4, out, sizeof out), 3);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{0xFB, 0xFF, 0xBF}));

  uint8_t small[3] = {1, 2, 3};
  EXPECT_EQ(KUtils::base64Decode("Zm9vYg", 6, small, sizeof small), -1);
  EXPECT_EQ(KUtils::base64Decode("Zm9vYmFy", 8, small, sizeof small), -1);
  // Six bytes do not fit into three, and the old contents show that the size is checked before the
  // first byte is written.
  EXPECT_EQ(std::vector<uint8_t>(small, small + 3), (std::vector<uint8_t>{1, 2, 3}));
}

// A float, vector or colour list is the bytes of its floats: hexadecimal text in any
// mode but 1, the compressed form in mode 1, and both decode to the same bytes.
TEST(ListBuffer, FloatVectorAndColorListsWriteTheirFloatsInBothForms) {
  std::vector<float> floats;
  std::vector<KUtils::Vector> vectors;
  std::vector<KUtils::Color> colors;
  for (int i = 0; i < 200; ++i) {
    floats.push_back(float(i) * 0.25f - 7.0f);
    vectors.push_back(KUtils::Vector(-float(i), 1.0f / float(i + 1), 3e-30f));
    colors.push_back(KUtils::Color(float(i) * 0.5f, -1.0f / float(i + 1), 1e20f));
  }
  using Write = std::function<KUtils::ErrorChain(int mode, KUtils::CharString &out)>;
  struct Case {
    const char *name;
    // Points into the vectors filled above, which must not grow from here on, or the pointer would
    // dangle.
    const void *values;
    int64_t bytes;
    Write write;
  } cases[] = {
      {"floats", floats.data(), 4 * int64_t(floats.size()),
       [&](int mode, KUtils::CharString &out) {
         return KUtils::getListFloatHex(floats.data(), int64_t(floats.size()), mode, out);
       }},
      {"vectors", vectors.data(), 12 * int64_t(vectors.size()),
       [&](int mode, KUtils::CharString &out) {
         return KUtils::getListVectorHex(vectors.data(), int64_t(vectors.size()), mode, out);
       }},
      {"colours", colors.data(), 12 * int64_t(colors.size()),
       [&](int mode, KUtils::CharString &out) {
         return KUtils::getListColorHex(colors.data(), int64_t(colors.size()), mode, out);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KUtils::CharString hex;
    ASSERT_FALSE(c.write(0, hex).isError());
    KUtils::CharString raw;
    KUtils::getStringHex(c.values, c.bytes, raw);
    // Mode 0 must equal a plain hexadecimal dump of the same memory, with no header or separators.
    EXPECT_STREQ(hex.ptr(), raw.ptr());
    KUtils::CharString zip;
    ASSERT_FALSE(c.write(1, zip).isError());
    // Only the common start of the tag is compared, so the test accepts either compressed
    // encoding.
    EXPECT_EQ(std::string(zip.ptr()).substr(0, 3), "ZIP");
    for (const KUtils::CharString *text : {&hex, &zip}) {
      ByteArray buffer = bufferOf(text->ptr());
      EXPECT_EQ(KUtils::getDecodedSize(buffer), c.bytes);
      ASSERT_FALSE(KUtils::decodeBuffer(buffer).isError());
      // At least, not equal: decoded hexadecimal keeps the text's length, 1600 for the 800 bytes
      // of floats, while the compressed form shrinks to the exact size.
      ASSERT_GE(buffer.size, c.bytes);
      EXPECT_EQ(memcmp(buffer.data, c.values, size_t(c.bytes)), 0);
    }
  }
}

struct ErrorCase {
  const char *name;
  std::string text;
  int code;
  // Held without the "[KUtils::decodeZipBuffer] " prefix, which the loop adds before comparing.
  std::string message;
};

TEST(ListBuffer, DecodeErrorsCarryTheirCodeAndText) {
  const std::string data(500, 'x');
  const std::string good = zipcText(data, 500);
  std::string corrupt = good;
  // Index 30 lies beyond the 20 characters of the header, inside the payload. Swapping one valid
  // base64 character for another keeps every length right, so only zlib can notice the damage.
  corrupt[30] = corrupt[30] == 'A' ? 'B' : 'A';
  // The cases fail at successive stages: the payload length against the header, the base64 text,
  // the inflation, and last the count of bytes produced. Announcing 100 for 500 bytes runs out of
  // room, while announcing 600 is noticed only after inflating.
  const std::vector<ErrorCase> cases = {
      {"short payload", good.substr(0, good.size() - 8), -1,
       "Specified coded length is larger than given string buffer"},
      {"base64 length", good + "AB", -1, "Buffer decoding error"},
      {"zip header cut", "ZIPC0100", -1, "Specified coded length is larger than given string buffer"},
      {"zip tag alone", "ZIPB", -1, "Specified coded length is larger than given string buffer"},
      {"size too small", zipcText(data, 100), -3, "Zlib error: not enough room in output buffer"},
      {"corrupt", corrupt, -4, "Zlib error: data is corrupted"},
      {"size too large", zipcText(data, 600), -5, "Incorrect number of bytes uncompressed (500, expected 600)"},
  };
  for (const ErrorCase &c : cases) {
    ByteArray buffer = bufferOf(c.text);
    ErrorChain error = KUtils::decodeBuffer(buffer);
    ASSERT_TRUE(error.isError()) << c.name;
    EXPECT_EQ(error.getCode(0), c.code) << c.name;
    EXPECT_EQ(std::string(error.getText().ptr()), "[KUtils::decodeZipBuffer] " + c.message) << c.name;
  }
  ByteArray other = bufferOf("ZIPA" + std::string(20, '0'));
  // Called directly because decodeBuffer would take a ZIPA text for hexadecimal and never reach
  // this error.
  ErrorChain unsupported = KUtils::decodeZipBuffer(other);
  EXPECT_EQ(unsupported.getCode(0), -1);
  EXPECT_STREQ(unsupported.getText().ptr(), "[KUtils::decodeZipBuffer] Unsupported buffer format");
}

TEST(ListBuffer, AnnouncedSizeBeyondWhatTheDataCanHoldIsRefused) {
  const std::string data(100, 'y');
  const std::string text = zipcText(data, 0xFFFFFFF0u);
  ByteArray buffer = bufferOf(text);
  ErrorChain error = KUtils::decodeBuffer(buffer);
  ASSERT_TRUE(error.isError());
  EXPECT_EQ(error.getCode(0), -5);
  // The size must be printed as an unsigned number; read as a signed 32-bit value it would appear
  // as -16.
  EXPECT_NE(std::string(error.getText().ptr()).find("4294967280"), std::string::npos);
  EXPECT_EQ(buffer.size, int(text.size())); // untouched
  EXPECT_EQ(memcmp(buffer.data, text.data(), text.size()), 0);
  // The largest size the data could hold is not refused up front.
  const int64_t c = std::stoll(std::string(text, 12, 2), nullptr, 16);
  // Two digits give the whole compressed size only because 100 equal bytes shrink below 256. The
  // announced size is the largest that passes the early check, so the mismatch appears after
  // inflating, when just 100 bytes come out.
  ByteArray edge = bufferOf(zipcText(data, uint32_t(KUtils::maxInflatedSize(c))));
  ErrorChain late = KUtils::decodeBuffer(edge);
  EXPECT_NE(std::string(late.getText().ptr()).find("Incorrect number of bytes uncompressed"), std::string::npos);
}

TEST(ListBuffer, CompressedSizeOfAllOnesNeverReadsOutside) {
  // The announced payload is billions of characters long and only 40 are present. A length
  // computed in 32 bits would wrap to a small value and pass the check, so the expected -1 guards
  // the 64-bit arithmetic.
  ByteArray buffer = bufferOf("ZIPC00000000FFFFFFFF" + std::string(40, 'A'));
  EXPECT_EQ(KUtils::decodeBuffer(buffer).getCode(0), -1);
  // Base41 computes its payload length by a different formula, so it needs the same check of its
  // own.
  ByteArray base41 = bufferOf("ZIPB00000000FFFFFFFF" + std::string(40, 'A'));
  EXPECT_EQ(KUtils::decodeBuffer(base41).getCode(0), -1);
}

} // namespace
