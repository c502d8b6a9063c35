// The edge tracer on fuzzer-made threshold images and strokes: no crash, and
// every pass ends (the step cap bounds a pass that never misses).

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/lenscal/edge_tracing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 10) return 0;
  const int w = 1 + data[0] % 96, h = 1 + data[1] % 96;
  // The stroke: four coordinates from -32 to 223 with a quarter-pixel part.
  float c[4];
  for (int i = 0; i < 4; ++i) c[i] = static_cast<float>(data[2 + 2 * i]) - 32.0f + (data[3 + 2 * i] & 3) * 0.25f;
  data += 10;
  size -= 10;
  Color8Bit threshold;
  threshold.setSize(w, h);
  if (!threshold.allocate()) return 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t bit = static_cast<size_t>(y) * w + x;
      const bool black = size && (data[(bit / 8) % size] >> (bit % 8)) & 1;
      threshold.setPixel(x, y, black ? 0 : 0xffffff);
    }
  ManualAnalysisData record;
  record.thresholdImage = &threshold;
  SelectedEdge &edge = record.edges[record.addEdge({c[0], c[1]}, {c[2], c[3]})];
  if (edge.pointFlags.count() != edge.points.count()) std::abort();
  if (edge.lastPassSteps[0] > 4 * (w + h) || edge.lastPassSteps[1] > 4 * (w + h)) std::abort();
  return 0;
}
