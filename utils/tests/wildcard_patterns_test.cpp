#include "utils/wildcard_patterns.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The rewritten patterns match as the system's own pattern matching reads them (the file chooser's
// patterns are the same glob form): every case of the extension, and nothing more.
TEST(WildcardPatterns, AnyCaseWildcardMatchesEveryCaseOfTheSameNames) {
  const std::string wildcard =
      "JPEG image file (*.jpg *.jpeg)|*.jpg;*.jpeg|Lens (*.kllens)|*.kllens|All files (*.*)|*.*";
  const std::string any = KUtils::anyCaseWildcard(wildcard);
  EXPECT_EQ(any, "JPEG image file (*.jpg *.jpeg)|*.[jJ][pP][gG];*.[jJ][pP][eE][gG]|Lens (*.kllens)|"
                 "*.[kK][lL][lL][eE][nN][sS]|All files (*.*)|*.*");
  const std::string jpg = "*.[jJ][pP][gG]";
  for (const char *name : {"IMG_0001.JPG", "img_0001.jpg", "a.Jpg"})
    EXPECT_EQ(fnmatch(jpg.c_str(), name, 0), 0) << name;
  for (const char *name : {"a.jpeg", "a.jpg.txt", "jpg", "a.png"}) EXPECT_NE(fnmatch(jpg.c_str(), name, 0), 0) << name;
  // A class already written stays one class.
  EXPECT_EQ(KUtils::anyCaseWildcard("x|*.[ch]"), "x|*.[ch]");
}

TEST(WildcardPatterns, TheChosenFiltersExtensionIsAddedToANameWithoutOne) {
  const std::string wildcard = "OpenEXR image file (*.exr)|*.exr|TIFF (*.tif *.tiff)|*.tif;*.tiff|All files|*.*";
  EXPECT_EQ(KUtils::filterExtension(wildcard, 0), ".exr");
  EXPECT_EQ(KUtils::filterExtension(wildcard, 1), ".tif");
  EXPECT_EQ(KUtils::filterExtension(wildcard, 2), "");
  EXPECT_EQ(KUtils::filterExtension(wildcard, 3), "");
  EXPECT_EQ(KUtils::filterExtension(wildcard, -1), "");
  const struct {
    const char *path, *extension, *expected;
  } cases[] = {
      {"/tmp/render_out", ".exr", "/tmp/render_out.exr"},
      {"/tmp/render_out.exr", ".exr", "/tmp/render_out.exr"},
      {"/tmp/out.EXR", ".exr", "/tmp/out.EXR"},
      {"/tmp/a.b/out", ".exr", "/tmp/a.b/out.exr"},
      {"/tmp/.hidden", ".exr", "/tmp/.hidden.exr"},
      {"/tmp/out", "", "/tmp/out"},
      {"out", ".ps", "out.ps"},
      {"/tmp/", ".exr", "/tmp/"},
  };
  for (const auto &c : cases) EXPECT_EQ(KUtils::withDefaultExtension(c.path, c.extension), c.expected) << c.path;
}

} // namespace

// Every chooser offers its own filters and one of every file; that one lists names without a
// dot too (the choosers match patterns as fnmatch does, where "*.*" needs a dot).
TEST(WildcardPatterns, EveryWildcardGetsOneFilterOfAllFiles) {
  const struct {
    const char *wildcard, *expected;
  } cases[] = {
      {"OpenEXR image file (*.exr)|*.exr", "OpenEXR image file (*.exr)|*.exr|All files (*)|*"},
      {"lensfun file (*.xml)|*.xml|All files (*.*)|*.*", "lensfun file (*.xml)|*.xml|All files (*.*)|*"},
      {"All files (*.*)|*.*", "All files (*.*)|*"},
      {"Images|*.png;*.jpg|Everything|*", "Images|*.png;*.jpg|Everything|*"},
      {"", "All files (*)|*"},
  };
  for (const auto &c : cases) EXPECT_EQ(KUtils::withAllFilesFilter(c.wildcard), c.expected) << c.wildcard;
  EXPECT_NE(fnmatch("*.*", "focals", 0), 0);
  EXPECT_EQ(fnmatch("*", "focals", 0), 0);
  // The filter of every file stays one under the any-case rewriting, and a save dialog's
  // extension for it is none.
  const std::string both = KUtils::anyCaseWildcard(KUtils::withAllFilesFilter("Lens (*.kllens)|*.kllens"));
  EXPECT_EQ(both, "Lens (*.kllens)|*.[kK][lL][lL][eE][nN][sS]|All files (*)|*");
  EXPECT_EQ(KUtils::filterExtension(KUtils::withAllFilesFilter("Lens (*.kllens)|*.kllens"), 1), "");
}
