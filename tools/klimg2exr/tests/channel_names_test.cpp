// readChannelNames on well-formed and damaged render images.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "imagefiles/ri_format.h"
#include "tools/klimg2exr/channel_names.h"
#include "utils/scratch_folder.h"

namespace {

// Builds render images in memory, stores each in a scratch file and checks the names and the
// result that readChannelNames gives for it. The tag and entry helpers append raw structures
// without checking them against each other, so a case can declare sizes and counts its data does
// not have. The names come back joined by commas, so a case compares one string and one result.
std::vector<char> bytesOf(const void *p, size_t n) {
  const char *c = static_cast<const char *>(p);
  return std::vector<char>(c, c + n);
}

// A file image: header, then tags appended by the cases.
struct File {
  std::vector<char> data;
  File() {
    RIFileHeader h{};
    h.magic = RIFormat::kMagic;
    data = bytesOf(&h, sizeof h);
  }
  // Writes the header only: size is stored as given, and the caller appends the data it announces.
  void tag(uint32_t type, uint32_t size, uint32_t p0 = 0, uint32_t p1 = 0) {
    TAGHEADER t{};
    t.type = type;
    t.size = size;
    t.p0 = p0;
    t.p1 = p1;
    auto b = bytesOf(&t, sizeof t);
    data.insert(data.end(), b.begin(), b.end());
  }
  void entry(const char *name, size_t nameBytes) {
    RIChannelEntry e{};
    // The entry starts zeroed, so a shorter name ends in a NUL; nameBytes must not exceed the name
    // field.
    std::memcpy(e.name, name, nameBytes);
    auto b = bytesOf(&e, sizeof e);
    data.insert(data.end(), b.begin(), b.end());
  }
};

std::string write(const std::vector<char> &data) {
  std::string path = KUtils::scratchPattern("channel_names");
  // mkstemp replaces the pattern in place, so path then holds the real file name.
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return path;
}

std::string read(const std::vector<char> &data, int *result) {
  const std::string path = write(data);
  KUtils::Table<KUtils::CharString> names(100);
  *result = Klimg2Exr::readChannelNames(path.c_str(), names);
  unlink(path.c_str());
  std::string out;
  for (int i = 0; i < names.count(); ++i) out += std::string(out.empty() ? "" : ",") + names[i].ptr();
  return out;
}

TEST(ReadChannelNames, WellFormedAndDamagedFiles) {
  using namespace RIFormat;
  const char longName[65] = "0123456789012345678901234567890123456789012345678901234567890123";
  File good;
  good.tag(TAG_RESOLUTION, 48); // a tag with data of its own is skipped
  // The 8 bytes that the size of 48 counts beyond the 40-byte header.
  good.data.resize(good.data.size() + 8);
  good.tag(TAG_CHANNEL_LIST, 40 + 3 * 80, 3, 80);
  good.entry("RGB color", 9);
  good.entry(longName, 64); // no NUL: ends after 64 characters
  good.entry("Alpha", 5);

  File cut = good;
  // Leaves 40 of the 80 bytes of "Alpha"; the two whole entries must still be returned, with
  // result 0.
  cut.data.resize(cut.data.size() - 40); // the last entry is short
  File zeroSize;
  zeroSize.tag(TAG_RESOLUTION, 0); // would lead the walk onto itself
  zeroSize.tag(TAG_CHANNEL_LIST, 120, 1, 80);
  File odd;
  // A list with an unexpected entry size gives no names but result 0, unlike a file without a
  // list, which gives -1.
  odd.tag(TAG_CHANNEL_LIST, 40 + 96, 1, 96);
  odd.entry("Odd", 3);
  File noList;
  noList.tag(TAG_RESOLUTION, 40);
  File badMagic = good;
  badMagic.data[0] = 'X';
  File huge;
  // The declared count far exceeds the single entry present, so reading has to end with the data.
  huge.tag(TAG_CHANNEL_LIST, 0xFFFFFFF0u, 0xFFFFFFF0u, 80);
  huge.entry("Only", 4);

  struct Case {
    const char *what;
    const File &file;
    int result;
    std::string names;
  } cases[] = {
      {"good", good, 0, "RGB color," + std::string(longName, 64) + ",Alpha"},
      {"entry cut", cut, 0, "RGB color," + std::string(longName, 64)},
      {"zero-size tag", zeroSize, -1, ""},
      {"entries not 80 bytes", odd, 0, ""},
      {"no channel list", noList, -1, ""},
      {"bad magic", badMagic, -1, ""},
      {"huge count", huge, 0, "Only"},
  };
  for (const Case &c : cases) {
    int result = 99;
    EXPECT_EQ(read(c.file.data, &result), c.names) << c.what;
    // Checked after the names, because the read call above fills result.
    EXPECT_EQ(result, c.result) << c.what;
  }
  KUtils::Table<KUtils::CharString> names;
  EXPECT_EQ(Klimg2Exr::readChannelNames("/nonexistent/file.klimg", names), -1);
  EXPECT_EQ(Klimg2Exr::readChannelNames(nullptr, names), -1);
}

} // namespace
