// One content item over the content library's stand-in: an item is named by its id or by
// a file that holds the id, and the library's answer is the item's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "plugin/rpc_plugin_sample.h"
#include "utils/scratch_folder.h"

namespace {

using ArchVisionPluginSample::PluginEntry;
using ArchVisionPluginSample::RenderableObject;

class RpcItems : public ::testing::Test {
protected:
  void SetUp() override {
    PluginEntry::mPInstance = new PluginEntry(std::string(KELO_BUILD_DIR) + "/platform-test/libRPCapi.so");
    ASSERT_NE(PluginEntry::Instance()->Client()->api(), nullptr) << "the stand-in library did not load";
  }
  void TearDown() override { PluginEntry::Destroy(); }

  std::string fileHolding(const std::string &name, const std::string &text) const {
    const std::string path = folder.file(name);
    std::ofstream(path) << text;
    return path;
  }

  KUtils::ScratchFolder folder{"rpc-items"};
};

TEST_F(RpcItems, AnItemNamedByAFileIsTheItemOfTheIdItHolds) {
  struct Case {
    const char *name;
    std::string text; // what the file holds
    bool known;
  };
  for (const Case &c : {Case{"a known id", "cube\n", true}, Case{"another known id", "tree", true},
                        Case{"an unknown id", "no such item\n", false}, Case{"an empty file", "", false}}) {
    SCOPED_TRACE(c.name);
    RenderableObject item;
    ASSERT_TRUE(item.IsValid());
    const std::string path = fileHolding("item.rpc", c.text);
    const char *text = path.c_str();
    EXPECT_EQ(item.SetRPCByFile(text), c.known);
  }
  RenderableObject item;
  const std::string missing = folder.file("missing.rpc");
  const char *text = missing.c_str();
  EXPECT_FALSE(item.SetRPCByFile(text));
  // The same ids by name.
  const char *cube = "cube", *unknown = "no such item";
  EXPECT_TRUE(item.SetRPCById(cube));
  EXPECT_FALSE(item.SetRPCById(unknown));
}

// What the library may ask of its client, asked through the library's own interface.
TEST_F(RpcItems, TheClientAnswersTheLibrary) {
  const RPCapi::Client &client = *PluginEntry::Instance()->Client();
  EXPECT_STREQ(client.name().text, "ArchVisionPluginSample");
  EXPECT_EQ(client.name().flag, 1);
  EXPECT_EQ(client.api(), PluginEntry::Instance()->Client()->api());
  EXPECT_EQ(client.apiVersion(), 1);
  EXPECT_STREQ(client.contentRoot().text, "C:\\RPC");
  EXPECT_EQ(&client.contentRoot(), &client.contentRoot()); // one shared record
  EXPECT_STREQ(client.workingFolder().text, ".\\");
  EXPECT_EQ(client.workingFolder().flag, 1);
  int32_t x = 7, y = 7, width = 7, height = 7;
  client.viewport(x, y, width, height);
  EXPECT_EQ((std::vector<int32_t>{x, y, width, height}), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_FALSE(client.isInteractive());
  PluginEntry::Instance()->Client()->refresh(); // does nothing
}

TEST(RpcItemsWithoutTheLibrary, AnItemWithoutTheLibraryTakesNoFile) {
  ASSERT_EQ(PluginEntry::Instance(), nullptr);
  RenderableObject item;
  EXPECT_FALSE(item.IsValid());
  const char *path = "/nonexistent/item.rpc";
  EXPECT_FALSE(item.SetRPCByFile(path));
}

} // namespace
