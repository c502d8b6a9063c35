// The attribute values of one element of a classic geometry file, as a list of
// definitions parses them from a line and hands them back per component.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "meshimport/geo/geo_interface.h"
#include "utils/scratch_folder.h"

namespace {

using KUtils::AttrDefinitionList;
using KUtils::ErrorChain;

// A reader whose file is one element line per case: each is parsed into slot
// `slot` of an integer attribute of 2 components and a float one of 3, then
// read back through getFloat and getInt.
class ElementProbe : public KUtils::GeoInterface {
public:
  ElementProbe() : GeoInterface(nullptr, 1, "v") {}

  std::vector<float> floats;
  std::vector<int> ints;
  std::string failure;

protected:
  ErrorChain readFile() override {
    try {
      AttrDefinitionList list;
      list.reset(0);
      list.addDefinition("id", AttrDefinitionList::INTEGER, 2);
      list.addDefinition("w", AttrDefinitionList::FLOAT, 3);
      list.reserveElements(2);
      readLine();
      list.parseElement(*this, 1, false);
      for (int a = 0; a < 2; ++a)
        for (int c = 0; c < list.getNumComponents(a); ++c) {
          floats.push_back(list.getFloat(a, 1, c));
          ints.push_back(list.getInt(a, 1, c));
        }
      // The other slot stays as reserved.
      floats.push_back(list.getFloat(1, 0, 2));
    } catch (const KUtils::FileFormatError &e) {
      failure = e.what();
    }
    return ErrorChain();
  }
};

TEST(GeoAttributes, ValuesComeBackPerComponentAsFloatOrInt) {
  std::string dir = KUtils::scratchPattern("geo_attributes");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/element.geo";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("7 -3 ( 0.5 2.75 -1.25 )\n", f);
  std::fclose(f);
  ElementProbe probe;
  probe.init(path.c_str(), 1.0f, 0, 0, 0, 1, 24, 0, 0, 0, 0, 0, 1, 0, 0);
  EXPECT_EQ(probe.failure, "");
  // An integer attribute reads as float exactly; a float one is cut toward zero as int.
  EXPECT_EQ(probe.floats, (std::vector<float>{7, -3, 0.5f, 2.75f, -1.25f, 0}));
  EXPECT_EQ(probe.ints, (std::vector<int>{7, -3, 0, 2, -1}));
  system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
