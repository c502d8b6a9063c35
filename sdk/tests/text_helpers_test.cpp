// The binding's exceptions, version text, wide-text conversions, folder helpers
// and scoped lock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "sdk/kelo_exception.h"
#include "sdk/module_dir.h"
#include "sdk/render_element.h"
#include "sdk/scoped_lock.h"
#include "sdk/version_string.h"
#include "sdk/wide_text.h"

TEST(TextHelpers, VersionText) {
  EXPECT_EQ(Kelo::versionToString(0), "0.00.00");
  EXPECT_EQ(Kelo::versionToString((3u << 16) | (2u << 8) | 5u), "3.02.05");
  EXPECT_EQ(Kelo::versionToString(0xFFFFFFFFu), "65535.255.255");
}

TEST(TextHelpers, Utf8ToWide) {
  EXPECT_EQ(utf8ToWide("\xC3\xA9"), std::u16string(u"\u00E9"));
  // Not UTF-8: every byte is taken as its Latin-1 character.
  EXPECT_EQ(utf8ToWide("\xE9"), std::u16string(u"\u00E9"));
  EXPECT_EQ(utf8ToWide("a\xE9z"), std::u16string(u"a\u00E9z"));
  EXPECT_EQ(utf8ToWide(""), std::u16string());
  // Overlong forms and encoded surrogates are not UTF-8 either.
  EXPECT_EQ(utf8ToWide("\xC0\xAF"), std::u16string(u"\u00C0\u00AF"));
  EXPECT_EQ(utf8ToWide("\xED\xA0\x80").size(), 3u);
  // Three- and four-byte overlong forms (of U+00A9 and the euro sign) are refused the same
  // way, while the smallest value each length may carry is decoded.
  EXPECT_EQ(utf8ToWide("\xE0\x82\xA9"), std::u16string(u"\u00E0\u0082\u00A9"));
  EXPECT_EQ(utf8ToWide("\xF0\x82\x82\xAC").size(), 4u);
  EXPECT_EQ(utf8ToWide("\xE0\xA0\x80"), std::u16string(u"\u0800"));
  EXPECT_EQ(utf8ToWide("\xF0\x90\x80\x80"), std::u16string(u"\U00010000"));
  EXPECT_EQ(utf8ToWide("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
}

TEST(TextHelpers, WideToUtf8RoundTripsValidText) {
  const char *texts[] = {"",
                         "plain",
                         "caf\xC3\xA9",
                         "\xE2\x82\xAC 5",
                         "\xF0\x9F\x98\x80 smile",
                         "/home/user/\xE6\x96\x87\xE4\xBB\xB6.png"};
  for (const char *t : texts) EXPECT_EQ(wideToUtf8(utf8ToWide(t)), t);
  // A lone surrogate has no UTF-8 form.
  EXPECT_EQ(wideToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(TextHelpers, FolderOfPath) {
  struct Case {
    const char *path;
    const char *folder;
  };
  const Case cases[] = {
      {"/a/b/file.so", "/a/b"}, {"C:/a/b/", "C:/a/b"}, {"C:\\a\\b\\file.dll", "C:\\a\\b"}, {"file.so", ""}, {"", ""},
      {"/file.so", "/"},        {"a/b", "a"},
  };
  for (const Case &c : cases) EXPECT_EQ(folderOfPath(c.path), c.folder) << c.path;
}

TEST(TextHelpers, ModuleAndWorkingFolders) {
  // The test program is linked with the binding, so its folder is the module's.
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(getModuleDir(), self.parent_path().string());

  const std::string before = getCurrentDir();
  ASSERT_FALSE(before.empty());
  const std::filesystem::path temp = std::filesystem::canonical(std::filesystem::temp_directory_path());
  setCurrentDir(temp.string());
  EXPECT_EQ(getCurrentDir(), temp.string());
  setCurrentDir("/this/folder/does/not/exist"); // ignored
  EXPECT_EQ(getCurrentDir(), temp.string());
  setCurrentDir(before);
  EXPECT_EQ(getCurrentDir(), before);
}

namespace {

bool lockedElsewhere(std::recursive_mutex &m) {
  return std::async(std::launch::async,
                    [&m] {
                      if (!m.try_lock()) return true;
                      m.unlock();
                      return false;
                    })
      .get();
}

} // namespace

TEST(TextHelpers, ScopedLockUnlocksOnce) {
  std::recursive_mutex m;
  {
    ScopedLock lock(m);
    EXPECT_TRUE(lockedElsewhere(m));
  }
  EXPECT_FALSE(lockedElsewhere(m));

  // An extra hold on the same thread shows whether ScopedLock left the mutex more
  // than once: after unlock, unlock and the destructor it must still be held.
  m.lock();
  {
    ScopedLock lock(m);
    lock.unlock();
    lock.unlock();
  }
  EXPECT_TRUE(lockedElsewhere(m));
  m.unlock();
  EXPECT_FALSE(lockedElsewhere(m));
}

TEST(TextHelpers, ExceptionTexts) {
  try {
    throw Kelo::InstantiationErr();
  } catch (const Kelo::KeloException &e) {
    EXPECT_EQ(e.message(), "Instantiation error.");
  }
  try {
    throw Kelo::InvalidRenderElementErr();
  } catch (const Kelo::KeloException &e) {
    EXPECT_STREQ(e.what(), "Invalid Render element.");
  }
  try {
    throw Kelo::InitErr("Cannot load Kelo SDK Library file. [x]");
  } catch (const Kelo::KeloException &e) {
    EXPECT_EQ(e.message(), "Cannot load Kelo SDK Library file. [x]");
  }
}

TEST(TextHelpers, RenderElementFormatCodes) {
  const std::pair<int, int> cases[] = {{1, 104}, {2, 203}, {3, 203}, {4, 102}, {5, 203}, {0, 303}, {6, 303}, {-1, 303}};
  for (auto [type, code] : cases) EXPECT_EQ(Kelo::RenderElement::formatCodeOf(type), code) << type;
}
