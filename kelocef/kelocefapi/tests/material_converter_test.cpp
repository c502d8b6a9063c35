// Material files that are not XML go through the optional converter: with the stand-in
// bound, a converted file is read through the two-call length protocol; without it such
// files give false while XML files read normally.

#include <gtest/gtest.h>

#include <string>

#include "kelocef/kelocefapi/material_converter.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

using kelocef_test::TempDir;

const char kMaterial[] = "<klmat><Asset url=\"/Old\"><plugin><keloplugin version=\"8\" name=\"TestTex\"><parameters>"
                         "<parameter type=\"color\" name=\"color\" listType=\"none\"><value><r>0.25</r><g>0</g>"
                         "<b>1</b></value></parameter></parameters></keloplugin></plugin></Asset></klmat>";

TEST(MaterialConverter, ConvertedFilesReadOnlyWithTheConverter) {
  TempDir dir;
  // The stand-in's old format: every byte XOR 0x5A, made by Python.
  int status = -1;
  kelocef_test::runPython("import sys\nopen(sys.argv[1] if len(sys.argv) > 1 else '" + (dir / "old.klmat") +
                              "', 'wb').write(bytes(b ^ 0x5A for b in sys.stdin.buffer.read()))\n",
                          kMaterial, &status);
  ASSERT_EQ(status, 0);
  kelocef_test::writeFile(dir / "new.klmat", kMaterial);
  kelocef_test::writeFile(dir / "empty.klmat", "");
  kelocef_test::writeFile(dir / "junk.klmat", "junk");

  std::string out;
  KeloCef::Scene scene("converted");
  EXPECT_FALSE(KeloCef::materialConverterLoaded());
  EXPECT_FALSE(scene.loadXmlFromFile(dir / "old.klmat", out, false)) << "no converter bound";
  EXPECT_TRUE(scene.loadXmlFromFile(dir / "new.klmat", out, false));

  const std::string library = std::string(KELO_BUILD_DIR) + "/platform-test/libklmatconvert.so";
  ASSERT_TRUE(
      kelocef_test::runPython("import shutil\nshutil.copy('" + library + "', '" + dir.path() + "')\n", "").empty());
  KeloCef::loadMaterialConverter(dir.path());
  ASSERT_TRUE(KeloCef::materialConverterLoaded());
  KeloCef::Scene other("other");
  ASSERT_TRUE(other.loadXmlFromFile(dir / "old.klmat", out, false));
  EXPECT_EQ(out, "/Old");
  std::string colour;
  other.getParam("/Old", "color", colour);
  EXPECT_EQ(colour, "Color(0.25, 0, 1)");
  EXPECT_FALSE(other.loadXmlFromFile(dir / "empty.klmat", out, false)) << "the converter converts nothing";
  EXPECT_FALSE(other.loadXmlFromFile(dir / "junk.klmat", out, false));
  EXPECT_TRUE(other.loadXmlFromFile(dir / "new.klmat", out, false));

  KeloCef::unloadMaterialConverter();
  EXPECT_FALSE(KeloCef::materialConverterLoaded());
  EXPECT_FALSE(other.loadXmlFromFile(dir / "old.klmat", out, false));
}

} // namespace
