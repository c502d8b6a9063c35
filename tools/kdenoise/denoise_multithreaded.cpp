#include "tools/kdenoise/denoise_multithreaded.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tools/kdenoise/candidate_weights.h"
#include "tools/kdenoise/denoise_channel.h"
#include "tools/kdenoise/patch_sums.h"
#include "utils/aligned_memory.h"
#include "utils/escaped_exception.h"

using namespace kdenoise;

namespace {

double sq(double v) { return v * v; }
double distance2(const double a[3], const double b[3]) { return sq(a[0] - b[0]) + sq(a[1] - b[1]) + sq(a[2] - b[2]); }
double maxOf(const double v[3]) { return std::max(v[0], std::max(v[1], v[2])); }

double det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The 24-term permutation expansion, each term signed by its permutation's parity.
double det4(const double m[4][4]) {
  static const int perms[24][4] = {{0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
                                   {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
                                   {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
                                   {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0}};
  static const int signs[24] = {1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1};
  double d = 0.0;
  for (int p = 0; p < 24; ++p)
    d += signs[p] * m[0][perms[p][0]] * m[1][perms[p][1]] * m[2][perms[p][2]] * m[3][perms[p][3]];
  return d;
}

// A filter as a feature: its componentwise square root, or the value itself
// when its components do not sum above 0.
void featureOf(const double v[3], double out[3]) {
  if (v[0] + v[1] + v[2] <= 0.0) {
    for (int c = 0; c < 3; ++c) out[c] = v[c];
    return;
  }
  for (int c = 0; c < 3; ++c) out[c] = std::sqrt(std::max(0.0, v[c]));
}

double inverseToneCurve(double x) {
  x = std::max(0.0, x);
  const double u = (x - 1.0 + std::sqrt(sq(x - 1.0) + 1.8 * x)) / 0.9;
  return std::pow(u, 1.6);
}

} // namespace

void DenoiseMultithreaded::View::set(const DenoiseChannel *c, int top, int frameHeight) {
  rows.clear();
  floats = 0;
  if (!c || !c->hasStorage()) return;
  width = c->width;
  height = frameHeight > 0 ? frameHeight : c->height;
  rows.assign(static_cast<size_t>(height), nullptr);
  for (int y = 0; y < c->height; ++y)
    if (y + top >= 0 && y + top < height) rows[static_cast<size_t>(y + top)] = c->row(y);
  floats = c->floatsPerPixel();
}

int DenoiseMultithreaded::rowsAround(const DenoiseOptions &options) {
  // Without the automatic radius every pixel's reach is the option's; with it the noise
  // floor (at most 0.1) bounds it.
  const double r = options.radius;
  const double reach = options.autoRadius ? std::sqrt(std::max(25.0, 0.1 / 0.02 * r * r)) : r;
  return static_cast<int>(std::min(std::ceil(reach), 1e9)) + 2;
}

DenoiseMultithreaded::DenoiseMultithreaded(const FrameInputs *frames, int frameCount, DenoiseChannel *output,
                                           const DenoiseOptions &options, PreviewTarget *preview, bool replaceOutput)
    : frameCount_(std::min(frameCount, kMaxFrames)), output_(output), options_(options), preview_(preview),
      replaceOutput_(replaceOutput) {
  if (replaceOutput_) {
    // Rows a block reads: its own and those around it.
    const int rows = rowsAround(options_);
    readingBlocks = (rows + kBlockRows - 1) / kBlockRows;
  }
  for (int k = 0; k < frameCount_; ++k) {
    FrameViews &v = frames_[k];
    const FrameInputs &in = frames[k];
    const int top = in.bandTop, rows = in.frameHeight;
    v.element.set(in.element, top, rows);
    v.filter.set(in.filter, top, rows);
    v.normals.set(in.normals, top, rows);
    v.positions.set(in.positions, top, rows);
    v.noiseLevel.set(in.noiseLevel, top, rows);
    v.defocusAmount.set(in.defocusAmount, top, rows);
    v.features[0].set(in.diffuseFilter, top, rows);
    v.features[1].set(in.reflectionFilter, top, rows);
    v.features[2].set(in.refractionFilter, top, rows);
    v.frameNumber = in.frameNumber;
    // A channel of another size than its frame's element is left out rather
    // than read out of bounds.
    for (View *c : {&v.filter, &v.normals, &v.positions, &v.noiseLevel, &v.defocusAmount, &v.features[0],
                    &v.features[1], &v.features[2]})
      if (c->present() && (c->width != v.element.width || c->height != v.element.height)) c->set(nullptr);
  }
  // Items of a few dozen for each thread: the last of them end close together. A block's
  // parts are taken one after another, by several threads at once, which read the same rows.
  const int threads = KUtils::getDefaultNumThreads(), blocks = blockCount();
  int xBegin = 0, xEnd = 0;
  columns(xBegin, xEnd);
  const int runs = std::max(1, (xEnd - xBegin + kRunLanes - 1) / kRunLanes);
  constexpr int kItemsPerThread = 32;
  if (threads > 1 && blocks > 0) {
    const int parts = std::min(runs, (kItemsPerThread * threads + blocks - 1) / blocks);
    runsPerPart = (runs + parts - 1) / parts;
    blockParts = (runs + runsPerPart - 1) / runsPerPart;
  }
  partsLeft.assign(static_cast<size_t>(blocks), blockParts);
}

int DenoiseMultithreaded::rowCount() const {
  if (frameCount_ == 0 || !frames_[0].element.present()) return 0;
  return options_.useRegion ? std::max(0, options_.regionHeight) : frames_[0].element.height;
}

int DenoiseMultithreaded::blockCount() const { return (rowCount() + kBlockRows - 1) / kBlockRows; }

bool DenoiseMultithreaded::imageRows(int first, int last, int &yFirst, int &yLast) const {
  const int offset = options_.useRegion ? options_.regionY : 0;
  // The rows of the block that exist in the image and the output: consecutive.
  yFirst = std::max(first + offset, 0);
  yLast = std::min(last + offset, std::min(frames_[0].element.height, output_->height) - 1);
  return yFirst <= yLast;
}

void DenoiseMultithreaded::columns(int &xBegin, int &xEnd) const {
  const int W = frameCount_ > 0 ? frames_[0].element.width : 0;
  xBegin = 0;
  xEnd = W;
  if (options_.useRegion) {
    xBegin = std::max(0, options_.regionX);
    xEnd = std::min(W, options_.regionX + options_.regionWidth);
  }
  xEnd = std::min(xEnd, output_->width);
}

bool DenoiseMultithreaded::partFinishes(int blockIndex) { return --partsLeft[static_cast<size_t>(blockIndex)] == 0; }

void DenoiseMultithreaded::repaintRows(int yFirst, int yLast) {
  // One request for every finished row, as the window expects; it coalesces them.
  if (preview_ && preview_->pixels && preview_->window)
    for (int y = yFirst; y <= yLast; ++y) preview_->window->requestRepaint();
}

void DenoiseMultithreaded::body(int item, int *abort, int, int) {
  const int blockIndex = item / blockParts, part = item % blockParts;
  const int first = blockIndex * kBlockRows, last = std::min(rowCount(), first + kBlockRows) - 1;
  const long runFirst = static_cast<long>(part) * runsPerPart;
  const int runEnd = static_cast<int>(std::min<long>(INT_MAX, runFirst + runsPerPart));
  int yFirst = 0, yLast = -1;
  const bool rows = imageRows(first, last, yFirst, yLast);
  // A pool thread must not end the program: what a block throws (out of memory) stops
  // the job, and the image is reported as not denoised with the reason.
  try {
    if (!replaceOutput_) {
      denoiseRows(first, last, nullptr, static_cast<int>(runFirst), runEnd);
      bool finished;
      {
        std::lock_guard<std::mutex> hold(heldLock);
        finished = partFinishes(blockIndex);
      }
      if (finished && rows) repaintRows(yFirst, yLast);
      return;
    }
    // The block's parts share its held result: the first one to start makes it.
    HeldBlock *block;
    {
      std::lock_guard<std::mutex> hold(heldLock);
      auto at = working.find(blockIndex);
      if (at == working.end()) {
        at = working.emplace(blockIndex, HeldBlock()).first;
        HeldBlock &made = at->second;
        if (!spareRows.empty()) {
          made.rows = std::move(spareRows.back());
          spareRows.pop_back();
        }
        made.rows.resize(static_cast<size_t>(kBlockRows) * output_->width * 3);
        made.yFirst = yFirst;
        made.yLast = yLast;
      }
      block = &at->second;
    }
    denoiseRows(first, last, block, static_cast<int>(runFirst), runEnd);
    std::lock_guard<std::mutex> hold(heldLock);
    if (!partFinishes(blockIndex)) return;
    if (blockDone.empty()) blockDone.assign(static_cast<size_t>(blockCount()), 0);
    blockDone[static_cast<size_t>(blockIndex)] = 1;
    auto at = working.find(blockIndex);
    held[blockIndex] = std::move(at->second);
    working.erase(at);
    writeFinishedBlocks();
    if (rows) repaintRows(yFirst, yLast);
  } catch (...) {
    char reason[200];
    KUtils::currentExceptionReason(reason, sizeof reason);
    {
      std::lock_guard<std::mutex> hold(failureLock);
      if (failureText.empty()) failureText = reason;
    }
    KUtils::storeAbortCode(abort, 2);
  }
}

void DenoiseMultithreaded::writeFinishedBlocks() {
  const int count = static_cast<int>(blockDone.size());
  for (auto it = held.begin(); it != held.end();) {
    const int item = it->first;
    bool readersDone = true;
    for (int b = std::max(0, item - readingBlocks); b <= std::min(count - 1, item + readingBlocks) && readersDone; ++b)
      readersDone = blockDone[static_cast<size_t>(b)] != 0;
    if (!readersDone) {
      ++it;
      continue;
    }
    // Nobody reads these rows any more: the result takes their place.
    const HeldBlock &block = it->second;
    const size_t rowFloats = static_cast<size_t>(output_->width) * 3;
    for (int y = block.yFirst; y <= block.yLast; ++y)
      std::copy_n(block.rows.data() + static_cast<size_t>(y - block.yFirst) * rowFloats, rowFloats, output_->row(y));
    spareRows.push_back(std::move(it->second.rows));
    it = held.erase(it);
  }
}

float *DenoiseMultithreaded::resultRow(HeldBlock *block, int y) {
  if (!block) return output_->row(y);
  return block->rows.data() + static_cast<size_t>(y - block->yFirst) * output_->width * 3;
}

namespace {

using kdenoise::kLanes;
using kdenoise::kLaneSums;

// Pixels of a few rows taken together: each candidate offset's differences
// are computed once for the whole run and shared by the patches that cover them.
constexpr int kRun = kRunLanes;
constexpr int kRows = DenoiseMultithreaded::kBlockRows;
static_assert(kRows == kdenoise::kBlockRows, "the kernels take the engine's blocks");

// One pixel of a run: what it learnt about itself. Its sums over its
// candidates are kept in lanes (RunScratch::sums).
struct PixelState {
  bool active;
  double fc[3], fireflyLimit, nc[3], pc[3], sc, centreFeature[3][3];
  double r;
  int reach;
  double colourScale, normalPatchScale, featureScale, mix;
};

// The planes of the candidates' values, each as the candidate test reads it.
enum CandidatePlane {
  kColour = 0,                      // three planes
  kBrightest = kColour + 3,         // the largest colour component
  kFilterSum,                       // 1 without a filter
  kNoise,                           // strength times the noise level; unused without one
  kInverseNoise,                    // 1 / that
  kPosition,                        // three planes, (0, 0, 1) without positions
  kNormal = kPosition + 3,          // three planes, (0, 0, 1) without normals
  kUnitNormal = kNormal + 3,        // three planes: the normal scaled to length 1
  kNormalLength2 = kUnitNormal + 3, // the normal's squared length
  kFeature,                         // nine planes: filter i's component c is kFeature + 3i + c
  kCandidatePlanes = kFeature + 9
};

// The pixels' planes, lane by lane (see kdenoise::PixelLanes).
enum PixelPlane {
  kReach,
  kFireflyLimit,
  kNoiseFloor,
  kInverseNoiseFloor,
  kColourScale,
  kNormalPatchScale,
  kFeatureScale,
  kMix,
  kInverseRadius,
  kPixelPosition,
  kPixelNormal = kPixelPosition + 3,
  kPixelUnitNormal = kPixelNormal + 3,
  kPixelNormalLength2 = kPixelUnitNormal + 3,
  kPixelFeature,
  kPixelPlanes = kPixelFeature + 9
};

// No image row is in a slot.
constexpr int kNoRow = -(1 << 30);

// A normal scaled to length 1, and its squared length; zeros for a zero normal.
void unitNormalOf(const double n[3], double unit[3], double &length2) {
  length2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const double length = std::sqrt(length2);
  for (int c = 0; c < 3; ++c) unit[c] = length > 0.0 ? n[c] / length : 0.0;
}

} // namespace

// The kernels read and write the lane planes in whole vectors: on cache-line
// boundaries each is one line, not two (the heap gives 16-byte boundaries).
typedef std::vector<double, KUtils::AlignedAllocator<double, 64>> LanePlane;

// Made once per thread, so rows allocate nothing but what grows with the reach.
struct alignas(64) DenoiseMultithreaded::RunScratch {
  PixelState pixels[kRows][kRun];
  // The pixels' side of the candidate test (see PixelPlane).
  double pixelPlanes[kPixelPlanes][kRows][kRun];
  // The pixels' sums over their candidates so far (see kdenoise::LaneSum).
  double sums[kRows][kLaneSums][kRun];
  // Frame 0's colours (0) and normals (1) around the run, a plane per
  // component: [colour or normal][component][difference row][image column - (x0 - 2)].
  double runPlanes[2][3][kRows + 4][kEntries];
  // 1 / (3 T) of a patch inside both images.
  double wholeTaps[kRun];
  // The candidate frame's colours and normals around the candidates of one
  // offset row: [colour or normal][component], then image row y in slot
  // offsetSlot[y mod (kRows + 4)] from slot * offsetRowLen on, at image column
  // - offsetOrigin.
  LanePlane offsetPlanes[2][3];
  int offsetSlot[kRows + 4];
  // The candidates' side of one candidate row per block row (see
  // CandidatePlane), one column per candidate column from candidateOrigin on;
  // they grow with the reach and never shrink. Image row y is in slot y mod
  // kRows when candidateSlot of that slot is y.
  LanePlane planes[kCandidatePlanes];
  int candidateSlot[kRows];
  // One offset row's patch sums: [ox + reach][block row][lane] of the colour
  // differences, the normal differences and 1 / (3 T).
  LanePlane colourSums, normalSums, taps;
  std::vector<kdenoise::OffsetSums> offsets;
  // [ox + reach][block row]: that row's 1 / (3 T), wholeTaps where every tap lies inside.
  std::vector<const double *> tapRows;
};

static DenoiseMultithreaded::RunScratch &runScratch() {
  thread_local std::unique_ptr<DenoiseMultithreaded::RunScratch> scratch;
  if (!scratch) scratch = std::make_unique<DenoiseMultithreaded::RunScratch>();
  return *scratch;
}

void DenoiseMultithreaded::denoiseRows(int first, int last, HeldBlock *block, int runFirst, int runEnd) {
  int yFirst = 0, yLast = -1;
  if (!imageRows(first, last, yFirst, yLast)) return;
  int xBegin = 0, xEnd = 0;
  columns(xBegin, xEnd);
  RunScratch &scratch = runScratch();
  // Every run starts a whole number of runs from the first column, however the rows are cut.
  for (long x0 = xBegin + static_cast<long>(std::max(0, runFirst)) * kRun, run = std::max(0, runFirst);
       x0 < xEnd && run < runEnd; x0 += kRun, ++run)
    denoiseRun(yFirst, yLast, static_cast<int>(x0), static_cast<int>(std::min<long>(xEnd, x0 + kRun)), &scratch, block);
}

// Everything a pixel needs before its candidates; false when the pixel is
// left alone (its filter is black).
static bool preparePixel(const DenoiseMultithreaded::View &element, const DenoiseMultithreaded::View &filter,
                         const DenoiseMultithreaded::View &normals, const DenoiseMultithreaded::View &positions,
                         const DenoiseMultithreaded::View &noiseLevel, const DenoiseMultithreaded::View &defocus,
                         const DenoiseMultithreaded::View *features, const DenoiseOptions &options, int x, int y,
                         PixelState &p) {
  const int W = element.width, H = element.height;
  const double strength = options.strength, threshold = options.threshold;
  double cc[3];
  p.fc[0] = p.fc[1] = p.fc[2] = 1.0;
  element.rgb(x, y, cc);
  p.fireflyLimit = 3.0 * maxOf(cc);
  if (filter.present()) filter.rgb(x, y, p.fc);
  if (p.fc[0] + p.fc[1] + p.fc[2] < 1e-6) return false;

  p.nc[0] = p.nc[1] = 0.0;
  p.nc[2] = 1.0;
  p.pc[0] = p.pc[1] = 0.0;
  p.pc[2] = 1.0;
  double df = 0.0;
  if (normals.present()) normals.rgb(x, y, p.nc);
  if (positions.present()) positions.rgb(x, y, p.pc);
  if (defocus.present()) df = defocus.grey(x, y);
  const double a = 1.0 / sq(std::max(0.0, 1.5 * df - 3.0) + 1.0);

  double sc = noiseLevel.present() ? noiseLevel.grey(x, y) * strength : threshold;
  p.sc = sc = std::min(0.1, std::max(threshold, sc));

  for (int i = 0; i < 3; ++i)
    if (features[i].present()) {
      double v[3];
      features[i].rgb(x, y, v);
      featureOf(v, p.centreFeature[i]);
    }

  double r = options.radius;
  if (options.autoRadius) r = std::sqrt(std::max(25.0, sc / 0.02 * r * r));
  p.r = r;
  // Beyond the image there are no candidates, so a huge radius reaches no
  // further than the image's own size (and stays an int).
  p.reach = static_cast<int>(std::min(std::ceil(r), static_cast<double>(std::max(W, H))));

  // How much the normals vary around the pixel: rough surfaces get more
  // colour tolerance.
  double g = 0.0;
  if (normals.present()) {
    // Both passes (the mean, then the spread from it) visit the normals of
    // the 3x3 cells around the pixel that lie inside the image, in the same
    // order: read once for both.
    double around[9][3], weights[9];
    int cells = 0;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        const int bx = x + i, by = y + j;
        if (bx < 0 || by < 0 || bx >= W || by >= H) continue;
        normals.rgb(bx, by, around[cells]);
        weights[cells++] = (i == 0 && j == 0) ? 1.0 : (i == 0 || j == 0) ? 0.5 : 1.0 / 3.0;
      }
    double m[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < cells; ++k)
      for (int c = 0; c < 3; ++c) m[c] += around[k][c];
    for (double &c : m) c /= cells;
    for (int k = 0; k < cells; ++k) g = std::max(g, weights[k] * std::max(0.0, distance2(around[k], m) - 0.12));
  }

  const double b = 1.0 - a + a / (80.0 * g + 1.0);
  p.colourScale = 60.0 * std::max(0.1, b);
  p.normalPatchScale = 100.0 * a;
  p.featureScale = 80.0 * a * b;
  p.mix = a * b;
  return true;
}

// Columns xFirst .. xLast of row y of the view into out[c][0 ..], a plane
// per component, as rgb reads them.
static void fillComponentPlanes(const DenoiseMultithreaded::View &view, int y, int xFirst, int xLast,
                                double *const out[3]) {
  for (int x = xFirst; x <= xLast; ++x) {
    double v[3];
    view.rgb(x, y, v);
    for (int c = 0; c < 3; ++c) out[c][x - xFirst] = v[c];
  }
}

// The pixel's side of the candidate test in its lane k of block row r.
static void setPixelLanes(const PixelState &p, const DenoiseMultithreaded::View *features, int r, int k,
                          DenoiseMultithreaded::RunScratch *scratch) {
  // A pixel left alone reaches nowhere; its other values are never used.
  const bool on = p.active;
  const auto plane = [&](int i) -> double & { return scratch->pixelPlanes[i][r][k]; };
  plane(kReach) = on ? p.reach : -1.0;
  plane(kInverseRadius) = on ? 1.0 / p.r : 1.0;
  plane(kFireflyLimit) = on ? p.fireflyLimit : 0.0;
  plane(kNoiseFloor) = on ? p.sc : 1.0;
  plane(kInverseNoiseFloor) = on ? 1.0 / p.sc : 1.0;
  plane(kColourScale) = on ? p.colourScale : 0.0;
  plane(kNormalPatchScale) = on ? p.normalPatchScale : 0.0;
  plane(kFeatureScale) = on ? p.featureScale : 0.0;
  plane(kMix) = on ? p.mix : 0.0;
  double unit[3] = {0.0, 0.0, 0.0}, length2 = 0.0;
  if (on) unitNormalOf(p.nc, unit, length2);
  plane(kPixelNormalLength2) = length2;
  for (int c = 0; c < 3; ++c) {
    plane(kPixelPosition + c) = on ? p.pc[c] : 0.0;
    plane(kPixelNormal + c) = on ? p.nc[c] : 0.0;
    plane(kPixelUnitNormal + c) = unit[c];
    for (int i = 0; i < 3; ++i)
      plane(kPixelFeature + 3 * i + c) = on && features[i].present() ? p.centreFeature[i][c] : 0.0;
  }
}

// The candidates' values of columns cxFirst .. cxLast of image row cy, from
// column `at` of the planes on.
static void fillCandidatePlanes(const DenoiseMultithreaded::View &element, const DenoiseMultithreaded::View &filter,
                                const DenoiseMultithreaded::View &noise, const DenoiseMultithreaded::View &positions,
                                const DenoiseMultithreaded::View &normals, const DenoiseMultithreaded::View *features,
                                const bool featuresBoth[3], double strength, int cxFirst, int cxLast, int cy, size_t at,
                                DenoiseMultithreaded::RunScratch *scratch) {
  double *plane[kCandidatePlanes];
  for (int i = 0; i < kCandidatePlanes; ++i) plane[i] = scratch->planes[i].data() + at;
  for (int cx = cxFirst; cx <= cxLast; ++cx) {
    const size_t j = static_cast<size_t>(cx - cxFirst);
    double v[3];
    element.rgb(cx, cy, v);
    for (int c = 0; c < 3; ++c) plane[kColour + c][j] = v[c];
    plane[kBrightest][j] = std::max(v[0], std::max(v[1], v[2]));
    double sum = 1.0;
    if (filter.present()) {
      filter.rgb(cx, cy, v);
      sum = v[0] + v[1] + v[2];
    }
    plane[kFilterSum][j] = sum;
    if (noise.present()) {
      const double level = strength * noise.grey(cx, cy);
      plane[kNoise][j] = level;
      plane[kInverseNoise][j] = 1.0 / level;
    }
    v[0] = v[1] = 0.0;
    v[2] = 1.0;
    if (positions.present()) positions.rgb(cx, cy, v);
    for (int c = 0; c < 3; ++c) plane[kPosition + c][j] = v[c];
    v[0] = v[1] = 0.0;
    v[2] = 1.0;
    if (normals.present()) normals.rgb(cx, cy, v);
    double unit[3], length2;
    unitNormalOf(v, unit, length2);
    for (int c = 0; c < 3; ++c) {
      plane[kNormal + c][j] = v[c];
      plane[kUnitNormal + c][j] = unit[c];
    }
    plane[kNormalLength2][j] = length2;
    for (int i = 0; i < 3; ++i) {
      if (!featuresBoth[i]) continue;
      double f[3];
      features[i].rgb(cx, cy, v);
      featureOf(v, f);
      for (int c = 0; c < 3; ++c) plane[kFeature + 3 * i + c][j] = f[c];
    }
  }
}

void DenoiseMultithreaded::denoiseRun(int yFirst, int yLast, int x0, int x1, RunScratch *scratch, HeldBlock *block) {
  const FrameViews &f0 = frames_[0];
  const int W = f0.element.width, H = f0.element.height;
  const double strength = options_.strength;
  const int rowsHere = yLast - yFirst + 1, lanes = x1 - x0;

  // The pixels' sums start empty: the lowest colour above any, the highest 0.
  for (auto &rowSums : scratch->sums) {
    for (auto &sum : rowSums) std::fill(std::begin(sum), std::end(sum), 0.0);
    for (int c = 0; c < 3; ++c)
      std::fill(std::begin(rowSums[kdenoise::kLow + c]), std::end(rowSums[kdenoise::kLow + c]), 1e18);
  }
  int maxReach = -1;
  for (int r = 0; r < kRows; ++r)
    for (int k = 0; k < kRun; ++k) {
      PixelState &p = scratch->pixels[r][k];
      const int x = x0 + k;
      p.active = r < rowsHere && x < x1 &&
                 preparePixel(f0.element, f0.filter, f0.normals, f0.positions, f0.noiseLevel, f0.defocusAmount,
                              f0.features, options_, x, yFirst + r, p);
      if (p.active) maxReach = std::max(maxReach, p.reach);
      setPixelLanes(p, f0.features, r, k, scratch);
    }
  if (maxReach < 0) {
    // No pixel of the run is denoised: a replaced output is black there.
    if (replaceOutput_)
      for (int y = yFirst; y <= yLast; ++y)
        std::fill(resultRow(block, y) + static_cast<long>(x0) * 3, resultRow(block, y) + static_cast<long>(x1) * 3,
                  0.0f);
    return;
  }

  // Frame 0's colours and normals of the rows and columns the run's patches
  // cover; zeros beyond the image (their differences are left out).
  for (int t = 0; t < rowsHere + 4; ++t) {
    const int ay = yFirst - 2 + t, from = std::max(0, x0 - 2), to = std::min(W - 1, x1 + 1);
    for (int v = 0; v < 2; ++v)
      for (int c = 0; c < 3; ++c) std::fill(scratch->runPlanes[v][c][t], scratch->runPlanes[v][c][t] + kEntries, 0.0);
    if (ay < 0 || ay >= H) continue;
    for (int v = 0; v < 2; ++v) {
      const View &view = v == 0 ? f0.element : f0.normals;
      if (!view.present()) continue;
      double *const out[3] = {&scratch->runPlanes[v][0][t][from - (x0 - 2)],
                              &scratch->runPlanes[v][1][t][from - (x0 - 2)],
                              &scratch->runPlanes[v][2][t][from - (x0 - 2)]};
      fillComponentPlanes(view, ay, from, to, out);
    }
  }
  for (double &t : scratch->wholeTaps) t = 1.0 / (3.0 * kdenoise::patchWeightSum());

  const int offsetCount = 2 * maxReach + 1;
  const size_t sumsLen = static_cast<size_t>(offsetCount) * kRows * kRun;
  for (LanePlane *v : {&scratch->colourSums, &scratch->normalSums, &scratch->taps})
    if (v->size() < sumsLen) v->resize(sumsLen);
  scratch->offsets.resize(static_cast<size_t>(offsetCount));
  scratch->tapRows.resize(static_cast<size_t>(offsetCount) * kRows);

  for (int k = 0; k < frameCount_; ++k) {
    const FrameViews &fk = frames_[k];
    if (!fk.element.present()) continue;
    const int Wk = fk.element.width, Hk = fk.element.height;
    const bool normalsBoth = f0.normals.present() && fk.normals.present();
    const bool withNoise = fk.noiseLevel.present();
    const double dt = fk.frameNumber - f0.frameNumber;
    const int candidateRows = std::min(H, Hk); // a candidate row lies inside both images
    const int lastColumn = std::min(W, Wk) - 1;
    bool featuresBoth[3];
    int featureList[3], features = 0;
    for (int i = 0; i < 3; ++i) {
      featuresBoth[i] = f0.features[i].present() && fk.features[i].present();
      if (featuresBoth[i]) featureList[features++] = i;
    }
    // The candidate planes hold the columns any lane can read: the run's,
    // the reach on either side and a group of lanes beyond; only those inside
    // both images are filled, the others are never counted.
    const int candidateOrigin = x0 - maxReach;
    const size_t rowLen = static_cast<size_t>(kRun + 2 * maxReach + kLanes);
    const int cxFirst = std::max(0, candidateOrigin), cxLast = std::min(x1 - 1 + maxReach, lastColumn);
    for (LanePlane &plane : scratch->planes)
      if (plane.size() < kRows * rowLen) plane.resize(kRows * rowLen, 0.0);
    // The candidate frame's colours and normals around them, two columns more on each side.
    const int offsetOrigin = candidateOrigin - 2;
    const size_t offsetRowLen = rowLen + 4;
    for (auto &planes : scratch->offsetPlanes)
      for (LanePlane &plane : planes)
        if (plane.size() < (kRows + 4) * offsetRowLen) plane.resize((kRows + 4) * offsetRowLen, 0.0);

    // The planes hold image rows in slots: row y in slot y mod the slot
    // count. The next offset row needs one row more and one less, so only
    // that row is filled; the others stay.
    const auto slotOf = [](int y, int slots) { return ((y % slots) + slots) % slots; };
    std::fill(std::begin(scratch->candidateSlot), std::end(scratch->candidateSlot), kNoRow);
    std::fill(std::begin(scratch->offsetSlot), std::end(scratch->offsetSlot), kNoRow);

    for (int oy = -maxReach; oy <= maxReach; ++oy) {
      // The block's rows whose candidate row y + oy exists.
      const int rFirst = std::max(0, -oy - yFirst), rLast = std::min(rowsHere - 1, candidateRows - 1 - oy - yFirst);
      if (rFirst > rLast) continue;
      // Each candidate column's values once per row, not once per pixel that
      // takes it.
      for (int r = rFirst; r <= rLast; ++r) {
        const int cy = yFirst + r + oy, slot = slotOf(cy, kRows);
        if (scratch->candidateSlot[slot] == cy) continue;
        scratch->candidateSlot[slot] = cy;
        if (cxFirst <= cxLast)
          fillCandidatePlanes(fk.element, fk.filter, fk.noiseLevel, fk.positions, fk.normals, fk.features, featuresBoth,
                              strength, cxFirst, cxLast, cy,
                              slot * rowLen + static_cast<size_t>(cxFirst - candidateOrigin), scratch);
      }
      // The candidate frame's colours and normals of the rows and columns the
      // candidates' patches cover.
      for (int t = rFirst; t < rLast + 5; ++t) {
        const int by = yFirst - 2 + t + oy, from = std::max(0, cxFirst - 2), to = std::min(Wk - 1, cxLast + 2);
        if (by < 0 || by >= Hk || from > to) continue;
        const int slot = slotOf(by, kRows + 4);
        if (scratch->offsetSlot[slot] == by) continue;
        scratch->offsetSlot[slot] = by;
        for (int v = 0; v < 2; ++v) {
          const View &view = v == 0 ? fk.element : fk.normals;
          if (!view.present()) continue;
          const size_t at = slot * offsetRowLen + static_cast<size_t>(from - offsetOrigin);
          double *const out[3] = {scratch->offsetPlanes[v][0].data() + at, scratch->offsetPlanes[v][1].data() + at,
                                  scratch->offsetPlanes[v][2].data() + at};
          fillComponentPlanes(view, by, from, to, out);
        }
      }

      // The patch sums of every offset of the row, for every block row.
      kdenoise::PatchInput patch;
      patch.rFirst = rFirst;
      patch.rLast = rLast;
      patch.firstColumn = x0 - 2;
      patch.width = W;
      patch.candidateWidth = Wk;
      patch.withNormals = normalsBoth;
      for (int t = 0; t < kRows + 4; ++t) {
        const int ay = yFirst - 2 + t, by = ay + oy;
        patch.rowInside[t] = ay >= 0 && ay < H && by >= 0 && by < Hk;
        // Entry 0 of row t at offset 0 is image column x0 - 2 of the offset planes.
        const size_t at = slotOf(by, kRows + 4) * offsetRowLen + static_cast<size_t>(x0 - 2 - offsetOrigin);
        for (int v = 0; v < 2; ++v)
          for (int c = 0; c < 3; ++c) {
            patch.pixel[v][c][t] = scratch->runPlanes[v][c][t];
            patch.candidate[v][c][t] = scratch->offsetPlanes[v][c].data() + at;
          }
      }
      // Two offsets at a time: they share the reads of the pixels' entries.
      const auto patchOutput = [&](int ox) {
        const size_t o = static_cast<size_t>(ox + maxReach), at = o * kRows * kRun;
        kdenoise::PatchOutput out;
        out.D = scratch->colourSums.data() + at;
        out.N = scratch->normalSums.data() + at;
        out.taps = scratch->taps.data() + at;
        out.tapRows = scratch->tapRows.data() + o * kRows;
        out.wholeTaps = scratch->wholeTaps;
        return out;
      };
      int ox = -maxReach;
      for (; ox < maxReach; ox += 2) {
        const kdenoise::PatchOutput pair[2] = {patchOutput(ox), patchOutput(ox + 1)};
        kdenoise::offsetPatchSumPair(patch, ox, pair);
      }
      if (ox == maxReach) kdenoise::offsetPatchSums(patch, ox, patchOutput(ox));

      for (int r = rFirst; r <= rLast; ++r) {
        const int cy = yFirst + r + oy;
        kdenoise::CandidateRow row;
        kdenoise::PixelLanes &px = row.pixels;
        const auto pixel = [&](int i) { return &scratch->pixelPlanes[i][r][0]; };
        px.reach = pixel(kReach);
        px.fireflyLimit = pixel(kFireflyLimit);
        px.sc = pixel(kNoiseFloor);
        px.inverseSc = pixel(kInverseNoiseFloor);
        px.colourScale = pixel(kColourScale);
        px.normalPatchScale = pixel(kNormalPatchScale);
        px.featureScale = pixel(kFeatureScale);
        px.mix = pixel(kMix);
        px.inverseRadius = pixel(kInverseRadius);
        px.normalLength2 = pixel(kPixelNormalLength2);
        kdenoise::CandidateLanes &cd = row.candidates;
        // Lane 0's candidate at offset 0 is column x0 of the planes.
        const size_t ck = slotOf(cy, kRows) * rowLen + static_cast<size_t>(x0 - candidateOrigin);
        const auto plane = [&](int i) { return scratch->planes[i].data() + ck; };
        for (int c = 0; c < 3; ++c) {
          px.position[c] = pixel(kPixelPosition + c);
          px.normal[c] = pixel(kPixelNormal + c);
          px.unitNormal[c] = pixel(kPixelUnitNormal + c);
          cd.colour[c] = plane(kColour + c);
          cd.position[c] = plane(kPosition + c);
          cd.normal[c] = plane(kNormal + c);
          cd.unitNormal[c] = plane(kUnitNormal + c);
          for (int i = 0; i < features; ++i) {
            px.feature[i][c] = pixel(kPixelFeature + 3 * featureList[i] + c);
            cd.feature[i][c] = plane(kFeature + 3 * featureList[i] + c);
          }
        }
        cd.brightest = plane(kBrightest);
        cd.filterSum = plane(kFilterSum);
        cd.noise = plane(kNoise);
        cd.inverseNoise = plane(kInverseNoise);
        cd.normalLength2 = plane(kNormalLength2);
        for (int ox = -maxReach; ox <= maxReach; ++ox) {
          const size_t o = static_cast<size_t>(ox + maxReach), at = (o * kRows + static_cast<size_t>(r)) * kRun;
          kdenoise::OffsetSums &sums = scratch->offsets[o];
          sums.D = scratch->colourSums.data() + at;
          sums.N = normalsBoth ? scratch->normalSums.data() + at : nullptr;
          sums.inverseTaps = scratch->tapRows[o * kRows + static_cast<size_t>(r)];
        }
        row.offsets = scratch->offsets.data();
        row.oxFirst = -maxReach;
        row.oxLast = maxReach;
        row.oy = oy;
        row.firstColumn = x0;
        row.lastCandidateColumn = lastColumn;
        row.lanes = lanes;
        row.features = features;
        row.withNoise = withNoise;
        row.strength = strength;
        row.dt = dt;
        row.withTime = frameCount_ > 1;
        double *sums[kLaneSums];
        for (int i = 0; i < kLaneSums; ++i) sums[i] = scratch->sums[r][i];
        kdenoise::addCandidateRow(row, sums);
      }
    }
  }

  for (int r = 0; r < rowsHere; ++r) {
    const int y = yFirst + r;
    const PixelState *const px = scratch->pixels[r];
    float *outRow = resultRow(block, y);
    const int outFloats = block ? 3 : output_->floatsPerPixel();
    const bool preview = preview_ && preview_->pixels;
    for (int x = x0; x < x1; ++x) {
      const PixelState &p = px[x - x0];
      if (!p.active) {
        if (replaceOutput_) std::fill_n(outRow + static_cast<long>(x) * outFloats, 3, 0.0f);
        continue;
      }
      const auto &sums = scratch->sums[r];
      const int k = x - x0;
      const double sw = sums[kSw][k], sx = sums[kSx][k], sy = sums[kSy][k], sxx = sums[kSxx][k], sxy = sums[kSxy][k],
                   syy = sums[kSyy][k], st = sums[kSt][k], sxt = sums[kSxt][k], syt = sums[kSyt][k],
                   stt = sums[kStt][k];
      double sc0[3], sxc[3], syc[3], stc[3], lo[3], hi[3];
      for (int ch = 0; ch < 3; ++ch) {
        sc0[ch] = sums[kSc + ch][k];
        sxc[ch] = sums[kSxc + ch][k];
        syc[ch] = sums[kSyc + ch][k];
        stc[ch] = sums[kStc + ch][k];
        lo[ch] = sums[kLow + ch][k];
        hi[ch] = sums[kHigh + ch][k];
      }
      double mean[3], value[3];
      for (int ch = 0; ch < 3; ++ch) mean[ch] = sw * 1e18 <= sc0[ch] ? 0.0 : sc0[ch] / sw;

      const double m3[3][3] = {{sw, sx, sy}, {sx, sxx, sxy}, {sy, sxy, syy}};
      const double d3 = det3(m3);
      auto solve3 = [&](double out[3]) {
        if (std::fabs(d3) < 1e-6) {
          for (int ch = 0; ch < 3; ++ch) out[ch] = mean[ch];
          return;
        }
        for (int ch = 0; ch < 3; ++ch) {
          const double m[3][3] = {{sc0[ch], sx, sy}, {sxc[ch], sxx, sxy}, {syc[ch], sxy, syy}};
          out[ch] = det3(m) / d3;
        }
      };
      if (frameCount_ > 1) {
        const double m4[4][4] = {{sw, sx, sy, st}, {sx, sxx, sxy, sxt}, {sy, sxy, syy, syt}, {st, sxt, syt, stt}};
        const double d4 = det4(m4);
        if (std::fabs(d4) < 1e-12) {
          solve3(value);
        } else if (std::fabs(d4) < 1e-6) {
          for (int ch = 0; ch < 3; ++ch) value[ch] = mean[ch];
        } else {
          for (int ch = 0; ch < 3; ++ch) {
            const double m[4][4] = {
                {sc0[ch], sx, sy, st}, {sxc[ch], sxx, sxy, sxt}, {syc[ch], sxy, syy, syt}, {stc[ch], sxt, syt, stt}};
            value[ch] = det4(m) / d4;
          }
        }
      } else {
        solve3(value);
      }

      float result[3];
      for (int ch = 0; ch < 3; ++ch) {
        double v = std::min(std::max(value[ch], 0.96 * mean[ch]), 1.04 * mean[ch]);
        v = std::min(std::max(v, lo[ch]), hi[ch]);
        if (inverseToneCurve_) v = inverseToneCurve(v);
        result[ch] = static_cast<float>(v * p.fc[ch]);
      }
      float *o = outRow + static_cast<long>(x) * outFloats;
      for (int ch = 0; ch < 3; ++ch) o[ch] = replaceOutput_ ? result[ch] : o[ch] + result[ch];
      if (preview && x < preview_->width && y < preview_->height)
        previewStore(preview_->pixels + static_cast<long>(y) * preview_->width + x,
                     previewWord(result[0], result[1], result[2]));
    }
  }
}
