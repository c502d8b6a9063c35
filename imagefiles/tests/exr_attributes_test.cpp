// Channel and part names written into EXR files, the grouping of an EXR
// file's channels into layers when one is read, and the stream adapters that
// OpenEXR reads and writes through.

#include <Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_streams.h"

namespace {

// Checks the naming rules for EXR channels, parts and layers, and the file streams OpenEXR uses.
// The naming helpers flatten their results into one string, so a single comparison covers count,
// order and spelling. The stream test writes a file through the output adapter and reads it back
// through the input adapter, and its steps depend on the position and file contents left by the
// steps before them.
std::string names(int type, int alias, const char *name, bool multipleZ, bool bare) {
  KUtils::CharString out[4];
  int n = exrChannelNames(type, alias, name, multipleZ, bare, out);
  std::string s;
  for (int k = 0; k < n; ++k) s += std::string(k ? "," : "") + (out[k].ptr() ? out[k].ptr() : "");
  return s;
}

TEST(ExrAttributes, ChannelNamesByTypeAndAlias) {
  EXPECT_EQ(names(2, 126, "beauty", false, false), "R,G,B");
  EXPECT_EQ(names(2, 125, "alpha", false, false), "A");
  EXPECT_EQ(names(1, 117, "depth", false, false), "Z");
  // With several depth channels the layer keeps its own name, since they cannot all be called Z.
  EXPECT_EQ(names(1, 117, "z1", true, false), "z1");
  EXPECT_EQ(names(2, 101, "Diffuse", false, false), "Diffuse.R,Diffuse.G,Diffuse.B");
  EXPECT_EQ(names(3, 1000, "uv", false, false), "uv.X,uv.Y");
  EXPECT_EQ(names(4, 116, "id", false, false), "id");
  EXPECT_EQ(names(5, 123, "N", false, false), "N.X,N.Y,N.Z");
  EXPECT_EQ(names(6, 1000, "c", false, false), "c.R,c.G,c.B,c.A");
  // The last argument decides whether an empty layer name still puts a dot before the channel
  // letter.
  EXPECT_EQ(names(6, 1000, "", false, true), "R,G,B,A");
  EXPECT_EQ(names(6, 1000, "", false, false), ".R,.G,.B,.A");
  EXPECT_EQ(names(7, 1000, "x", false, false), "");
}

TEST(ExrAttributes, PartsOfMultiPartFiles) {
  // A dot splits the name into part and channel, but only with text after it: "mask." stays whole
  // and goes to "other". One-channel layers without a dot also land in "other", and aliases 126,
  // 125 and 117 give the empty part name.
  struct Case {
    int type, alias;
    const char *name;
    const char *part, *channel;
  } cases[] = {
      {2, 101, "diffuse", "diffuse", ""},
      {2, 1000, "Light.key", "Light", "key"},
      {1, 1000, "coverage", "other", "coverage"},
      {1, 1000, "mask.", "other", "mask."},
      {2, 126, "RGB", "", "RGB"},
      {2, 125, "Alpha", "", "Alpha"},
      {1, 117, "Z", "", "Z"},
      {4, 116, "ids", "other", "ids"},
  };
  for (const Case &c : cases) {
    ExrPartPlace p = exrPartOf(c.type, c.alias, c.name, false);
    EXPECT_STREQ(p.part.ptr() ? p.part.ptr() : "", c.part) << c.name;
    EXPECT_STREQ(p.channelName.ptr() ? p.channelName.ptr() : "", c.channel) << c.name;
  }
  // With two depth channels neither is the main part's Z.
  EXPECT_STREQ(exrPartOf(1, 117, "z1", true).part.ptr(), "other");
}

std::string grouped(const std::vector<const char *> &channels, Imf::PixelType type = Imf::FLOAT) {
  ExrLayerTable layers(100);
  for (const char *c : channels) addExrChannelToLayers(layers, Imf::Channel(type), c);
  std::string s;
  for (int i = 0; i < layers.count(); ++i)
    s += std::string(i ? " " : "") + layers[i].name.ptr() + ":" + std::to_string(layerType(layers[i])) + ":" +
         std::to_string(layerAliasId(layers[i].name.ptr()));
  return s;
}

TEST(ExrAttributes, ChannelsGroupIntoLayers) {
  // Layers appear in the order their first channel was added: A opens Alpha, B opens RGB, and G
  // and R then join it.
  EXPECT_EQ(grouped({"A", "B", "G", "R", "Z"}), "Alpha:2:125 RGB:2:126 Z:1:117");
  EXPECT_EQ(grouped({"normal.X", "normal.Y", "normal.Z"}), "normal:5:1000");
  EXPECT_EQ(grouped({"uv.x", "uv.y"}), "uv:3:1000");
  // Prefixes match without regard to case, and the layer keeps the spelling it met first. Two
  // channels make type 3 even when they are R and G.
  EXPECT_EQ(grouped({"Diffuse.R", "diffuse.G"}), "Diffuse:3:1000");
  EXPECT_EQ(grouped({"depth.Z"}), "depth:1:1000");
  EXPECT_EQ(grouped({"id"}, Imf::UINT), "");
  // The dotted names that exrChannelNames makes for an empty layer name come back as the plain RGB
  // layer.
  EXPECT_EQ(grouped({".R", ".G", ".B"}), "RGB:2:126");
  EXPECT_EQ(grouped({"KeloLighting.R", "KeloLighting.G", "KeloLighting.B"}), "KeloLighting:2:107");
  EXPECT_EQ(grouped({"worldpositions.X", "worldpositions.Y", "worldpositions.Z"}), "worldpositions:5:143");
}

std::string tempPath(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  // The process id keeps test runs that share a temporary directory from using the same file.
  return std::string(dir ? dir : "/tmp") + "/exr_attributes_test_" + std::to_string(getpid()) + "_" + name;
}

TEST(ExrStreams, ReadSeekTellAndTheirErrors) {
  std::string path = tempPath("stream.bin");
  {
    Imf::StdOFStream_PStream out(path.c_str());
    out.write("0123456789", 10);
    EXPECT_EQ(out.tellp(), 10u);
    // Overwrites bytes 2 and 3 in place, so the file becomes 01ab456789 and is still 10 bytes
    // long.
    out.seekp(2);
    out.write("ab", 2);
    EXPECT_EQ(out.commit(), 0);
  }
  Imf::StdIFStream_PStream in(path.c_str());
  char buf[16] = {};
  EXPECT_TRUE(in.read(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "01ab");
  EXPECT_EQ(in.tellg(), 4u);
  in.seekg(1);
  in.clear();
  EXPECT_TRUE(in.read(buf, 3));
  EXPECT_EQ(std::string(buf, 3), "1ab");
  try {
    // The previous read ended at offset 4, which leaves 6 of the 10 bytes for a request of 16.
    in.read(buf, 16);
    FAIL() << "a short read must throw";
  } catch (const Iex::InputExc &e) {
    EXPECT_STREQ(e.what(), "StdIFStream/PStream - early end of file: read 6 out of 16 requested bytes.");
  }
  try {
    // Relies on the failed read above having consumed those 6 bytes: with nothing left, the
    // message is a different one.
    in.read(buf, 1);
    FAIL() << "a read at the end must throw";
  } catch (const Iex::InputExc &e) {
    EXPECT_STREQ(e.what(), "StdIFStream/PStream - unexpected end of file.");
  }
  std::remove(path.c_str());
  try {
    Imf::StdIFStream_PStream missing(path.c_str());
    FAIL() << "opening a missing file must throw";
  } catch (const Iex::IoExc &e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open for reading \"" + path + "\": No such file or directory");
  }
  // Names are UTF-8 and reach the system as they are.
  const std::string unicode = tempPath("\xc3\xbc\xe2\x82\xac.bin");
  {
    Imf::StdOFStream_PStream out(unicode.c_str());
    out.write("xy", 2);
    EXPECT_EQ(out.commit(), 0);
  }
  {
    Imf::StdIFStream_PStream back(unicode.c_str());
    EXPECT_TRUE(back.read(buf, 2));
    EXPECT_EQ(std::string(buf, 2), "xy");
  }
  std::remove(unicode.c_str());
  // A new content takes the old one's place only once committed: an output dropped
  // before keeps the old file, a committed empty one replaces it.
  auto fileSize = [&path] {
    FILE *f = std::fopen(path.c_str(), "rb");
    // A missing file gives -1, which keeps it apart from an empty one. The L suffix matters too,
    // because both returns must have type long for the lambda's return type to be deduced.
    if (!f) return -1L;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
  };
  {
    Imf::StdOFStream_PStream out(path.c_str());
    out.write("long text", 9);
    EXPECT_EQ(out.commit(), 0);
  }
  {
    Imf::StdOFStream_PStream out(path.c_str());
    // The stream is destroyed without commit, so the size checked next must be the 9 bytes of
    // "long text" and not 3.
    out.write("cut", 3);
  }
  EXPECT_EQ(fileSize(), 9);
  {
    Imf::StdOFStream_PStream out(path.c_str());
    EXPECT_EQ(out.commit(), 0);
  }
  EXPECT_EQ(fileSize(), 0);
  std::remove(path.c_str());
}

} // namespace
