// The lowest row a source row reaches bounds the rows the streamed correction holds: a row
// taken too low costs memory only, one taken too high writes a row before every source row
// that reaches it is spread. Every level's build must keep the same half-open bounds,
// [-1, right) x [-1, bottom), at every place of a row: its lanes and its tail alike.

#include "tools/lenscal/lowest_reaching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using KUtils::CpuLevel;
using KUtils::DVector2;

const double kRight = 10.0, kBottom = 8.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  const char *what;
  DVector2 position;
  double lowest; // with every other position reaching nothing
};

std::vector<CpuLevel> levelsOfThisProcessor() {
  std::vector<CpuLevel> levels{CpuLevel::kPlain};
  if (KUtils::processorCpuLevel() >= CpuLevel::kAvx2) levels.push_back(CpuLevel::kAvx2);
  if (KUtils::processorCpuLevel() >= CpuLevel::kAvx512) levels.push_back(CpuLevel::kAvx512);
  return levels;
}

} // namespace

TEST(LowestReaching, TheBoundsAreHalfOpenAtEveryPlaceOfTheRow) {
  const Case cases[] = {
      {"on the right edge", DVector2(kRight, 0.5), kBottom},
      {"just inside the right edge", DVector2(std::nextafter(kRight, 0.0), 0.5), 0.5},
      {"on the left and top edges", DVector2(-1.0, -1.0), -1.0},
      {"just left of the left edge", DVector2(std::nextafter(-1.0, -2.0), 0.5), kBottom},
      {"just above the top edge", DVector2(3.0, std::nextafter(-1.0, -2.0)), kBottom},
      {"on the bottom edge", DVector2(3.0, kBottom), kBottom},
      {"just inside the bottom edge", DVector2(3.0, std::nextafter(kBottom, 0.0)), std::nextafter(kBottom, 0.0)},
      {"NaN across", DVector2(kNaN, 0.5), kBottom},
      {"NaN down", DVector2(3.0, kNaN), kBottom},
  };
  // 13 positions: three lanes of four and a tail, one lane of eight and a tail.
  const int n = 13;
  for (const CpuLevel level : levelsOfThisProcessor()) {
    for (const Case &c : cases) {
      for (int at = 0; at < n; ++at) {
        SCOPED_TRACE(std::string(KUtils::cpuLevelName(level)) + ", " + c.what + ", at " + std::to_string(at));
        std::vector<DVector2> row(n, DVector2(-5.0, 0.0)); // left of everything
        row[at] = c.position;
        EXPECT_EQ(lowestReaching(level, row.data(), n, kRight, kBottom), c.lowest);
      }
    }
  }
}

// Where several positions reach, the lowest wins wherever it stands, and positions past the
// bounds beside it (a lower y on the right edge) do not.
TEST(LowestReaching, TheLowestOfSeveralWinsWhereverItStands) {
  const int n = 13;
  for (const CpuLevel level : levelsOfThisProcessor()) {
    for (int at = 0; at < n; ++at) {
      SCOPED_TRACE(std::string(KUtils::cpuLevelName(level)) + ", lowest at " + std::to_string(at));
      std::vector<DVector2> row;
      for (int i = 0; i < n; ++i) row.push_back(DVector2(double(i) * 0.7, 5.0 - 0.1 * i));
      row[at] = DVector2(2.0, 1.5);
      row[(at + 5) % n] = DVector2(kRight, 0.25); // on the right edge: reaches nothing
      EXPECT_EQ(lowestReaching(level, row.data(), n, kRight, kBottom), 1.5);
    }
  }
}
