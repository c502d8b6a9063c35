// lookup3 (hashlittle) against the published test values, against an
// independent implementation (libhashkit's "jenkins" hash is hashlittle with
// initial value 13), and across key alignments.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/hash_map.h"
#include "utils/lookup3.h"

using KUtils::hashLittle;

namespace {

TEST(Lookup3, PublishedValues) {
  // The self-test values that come with lookup3.
  const char *text = "Four score and seven years ago";
  EXPECT_EQ(hashLittle("", 0, 0), 0xdeadbeefu);
  EXPECT_EQ(hashLittle("", 0, 0xdeadbeef), 0xbd5b7ddeu);
  EXPECT_EQ(hashLittle(text, 30, 0), 0x17770551u);
  EXPECT_EQ(hashLittle(text, 30, 1), 0xcd628161u);
}

TEST(Lookup3, HashStringIsHashLittleWithInitialValueZero) {
  EXPECT_EQ(KUtils::hashString(nullptr), 0u);
  EXPECT_EQ(KUtils::hashString(""), 0xdeadbeefu);
  EXPECT_EQ(KUtils::hashString("Four score and seven years ago"), 0x17770551u);
}

// Every length from 0 to 30 (and past two 12-byte blocks) at start offsets
// 0..7 of an 8-aligned buffer: the word, half-word and byte paths agree.
TEST(Lookup3, SameValueAtEveryAlignment) {
  std::mt19937 random(7);
  alignas(16) unsigned char buffer[80];
  for (size_t length = 0; length <= 40; ++length) {
    std::vector<unsigned char> key(length + 1, 0);
    for (size_t i = 0; i < length; ++i) key[i] = static_cast<unsigned char>(1 + random() % 255);
    const uint32_t expected = hashLittle(key.data(), length, 0);
    for (size_t offset = 0; offset < 8; ++offset) {
      memcpy(buffer + offset, key.data(), length + 1);
      EXPECT_EQ(hashLittle(buffer + offset, length, 0), expected) << "length " << length << " offset " << offset;
      EXPECT_EQ(KUtils::hashString(reinterpret_cast<const char *>(buffer + offset)), expected);
    }
  }
}

TEST(Lookup3, KeyFormsHashTheirOwnBytes) {
  const int one = 0x01020304;
  EXPECT_EQ(KUtils::hashInt(one), hashLittle(&one, 4, 0));
  const int pair[2] = {-7, 99};
  EXPECT_EQ(KUtils::hashIntPair(KUtils::IntPair(-7, 99)), hashLittle(pair, 8, 0));
  KUtils::Digest digest{0x1122334455667788ull, 0x99aabbccddeeff00ull};
  alignas(16) unsigned char bytes[17 + 3];
  for (int offset = 0; offset < 4; ++offset) {
    memcpy(bytes + offset, &digest, 16);
    EXPECT_EQ(hashLittle(bytes + offset, 16, 0), KUtils::hashDigest(digest));
  }
}

using JenkinsFn = uint32_t (*)(const char *, size_t);

TEST(Lookup3, AgreesWithLibhashkit) {
  void *library = dlopen("libhashkit.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!library) GTEST_SKIP() << "libhashkit.so.2 (package libhashkit2) is not installed";
  auto jenkins = reinterpret_cast<JenkinsFn>(dlsym(library, "libhashkit_jenkins"));
  ASSERT_NE(jenkins, nullptr);

  std::mt19937 random(11);
  for (int round = 0; round < 5000; ++round) {
    std::string key(random() % 70, '\0');
    for (char &c : key) c = static_cast<char>(random());
    // Keys at a deliberate misalignment too.
    const size_t offset = random() % 4;
    std::string padded = std::string(offset, 'x') + key;
    const char *start = padded.data() + offset;
    EXPECT_EQ(hashLittle(start, key.size(), 13), jenkins(key.data(), key.size())) << "length " << key.size();
  }
  dlclose(library);
}

} // namespace
