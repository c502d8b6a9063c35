/*
 * Follows an edge through the black-and-white threshold image from one rough stroke. Constructing
 * a SelectedEdge moves its start onto black pixels and estimates the width; trace then walks from
 * there in both directions. Each step samples a cross-section along `normal`, pulls the position
 * toward the black found there and feeds a line fit that steers later steps. Edges reach the image
 * through `owner`, so thresholdImage has to be set before an edge is added.
 */
#include "tools/lenscal/edge_tracing.h"

#include <algorithm>
#include <cmath>

namespace {

FloatPair operator+(FloatPair a, FloatPair b) { return {a.x + b.x, a.y + b.y}; }
FloatPair operator-(FloatPair a, FloatPair b) { return {a.x - b.x, a.y - b.y}; }
FloatPair operator*(FloatPair a, float s) { return {a.x * s, a.y * s}; }

// The value stays 64-bit until it lies in 0..hi, so a far-off coordinate is not narrowed to a
// wrong int.
int clampInt(long long v, int hi) { return static_cast<int>(v < 0 ? 0 : (v > hi ? hi : v)); }

// The number of samples with no black one in a row that ends a pass:
// (int)sqrt(Wt Ht).
int missBudget(const Color8Bit &t) { return static_cast<int>(std::sqrt(static_cast<double>(t.width) * t.height)); }

} // namespace

SelectedEdge::SelectedEdge(ManualAnalysisData *owner_, FloatPair start_, FloatPair end_)
    : owner(owner_), start(start_), end(end_) {
  updateDirection();
  estimateWidth();
}

SelectedEdge::SelectedEdge(const SelectedEdge &other) { *this = other; }

SelectedEdge &SelectedEdge::operator=(const SelectedEdge &other) {
  if (this == &other) return *this;
  owner = other.owner;
  start = other.start;
  end = other.end;
  direction = other.direction;
  normal = other.normal;
  position = other.position;
  width = other.width;
  pointFlags = other.pointFlags;
  points = other.points;
  resampled.setCount(0);
  fit = other.fit;
  fit.length = other.fit.length;
  visible = other.visible;
  lastPassSteps[0] = other.lastPassSteps[0];
  lastPassSteps[1] = other.lastPassSteps[1];
  return *this;
}

// A stroke from (0, 0) to (3, 4) gives direction (0.6, 0.8) and normal (-0.8, 0.6); one without
// length gives zero vectors instead of a division by zero.
void SelectedEdge::updateDirection() {
  const float dx = end.x - start.x, dy = end.y - start.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  direction = len > 0 ? FloatPair{dx / len, dy / len} : FloatPair{0, 0};
  normal = {-direction.y, direction.x};
}

bool SelectedEdge::black(float x, float y) const {
  const Color8Bit *t = owner ? owner->thresholdImage : nullptr;
  if (!t || !t->data || t->width <= 0 || t->height <= 0) return false;
  // Clamped into the image, then truncated.
  const float cx = std::min(std::max(x, 0.0f), static_cast<float>(t->width - 1));
  const float cy = std::min(std::max(y, 0.0f), static_cast<float>(t->height - 1));
  // NaN passes through the clamping above, and converting it to an index would be undefined.
  if (std::isnan(cx) || std::isnan(cy)) return false;
  const unsigned char *p = t->data + (static_cast<size_t>(cy) * t->width + static_cast<size_t>(cx)) * 3;
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

// Probes in pairs at three places along the stroke, widening until both sides are white. Each
// round takes the larger of width and t times 1.6: a first round ending at t = 3 gives 4.8, and
// two rounds that meet white at once make it 7.68 and 12.288.
void SelectedEdge::estimateWidth() {
  const Color8Bit *t = owner ? owner->thresholdImage : nullptr;
  const int wt = t ? t->width : 0, ht = t ? t->height : 0;
  const float limit = static_cast<float>(std::max(wt, ht) * 0.01);
  width = 0;
  for (int k = -1; k <= 1 && width <= limit; ++k) {
    FloatPair p = start + direction * static_cast<float>(k);
    int t = 1;
    float offset = width; // the first pair of probes uses the estimate so far
    int lastMove = 0;     // -1 toward the minus side, +1 toward the plus side
    if (limit >= 1) {
      while (t <= limit) {
        const FloatPair n = normal * offset;
        const bool a = black(p.x - n.x, p.y - n.y);
        const bool b = black(p.x + n.x, p.y + n.y);
        if (!a && !b) break;
        if (b && !a) {
          // The last shift went the other way; shifting back could alternate between two places
          // without end.
          if (lastMove < 0) break;
          start = start + normal;
          lastMove = 1;
        } else if (a && !b) {
          if (lastMove > 0) break;
          start = start - normal;
          lastMove = -1;
        } else {
          lastMove = 0;
          ++t;
        }
        p = start + direction * static_cast<float>(k);
        offset = static_cast<float>(t);
      }
    }
    width = static_cast<float>(std::max(static_cast<double>(width), static_cast<double>(t)) * 1.6);
    position = start;
  }
}

int SelectedEdge::recentre(FloatPair &q) const {
  const Color8Bit *t = owner ? owner->thresholdImage : nullptr;
  if (!t || !t->data) return 0;
  int count = 0, samples = 0;
  float runStart = 0;
  int run = 0;
  float d = 0, f = 0;
  float e = 0, c = 0;
  for (float o = -width / 2; o < width / 2; o += 1.0f) {
    ++samples;
    const long long x = static_cast<long long>(std::floor(q.x + o * normal.x + 0.5f));
    const long long y = static_cast<long long>(std::floor(q.y + o * normal.y + 0.5f));
    const unsigned char *p = t->data + (static_cast<size_t>(clampInt(y, t->height - 1)) * t->width +
                                        static_cast<size_t>(clampInt(x, t->width - 1))) *
                                           3;
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
      if (run == 0) runStart = o;
      ++run;
      ++count;
    } else if (run > 0) {
      if (run > e) {
        e = static_cast<float>(run);
        d = runStart;
      }
      run = 0;
    }
  }
  if (run > 0) {
    c = static_cast<float>(run);
    f = runStart;
  }
  // A section that is nearly all black shows no middle to aim for, so q stays, yet the count still
  // makes it a hit. At width 12.288, 10 black samples (0.81) leave q alone and 9 (0.73) move it.
  if (count == 0 || count / width > 0.8f) return count;
  if (e < 0.01f) {
    d = f;
    e = c;
  }
  FloatPair s = normal * (d + e * 0.5f);
  const float len2 = s.x * s.x + s.y * s.y;
  // A shift of up to half a pixel is taken whole, a longer one is cut to a quarter pixel, so a
  // single section cannot pull the trace far aside.
  if (len2 > 0.25f) s = s * (1.0f / (4.0f * std::sqrt(len2)));
  q = q + s;
  return count;
}

// The first pass runs from `position`, the second from the original start the other way, so
// `points` holds one branch after the other, not one line from end to end. The two swaps restore
// start and end; `position` is left at the original end.
void SelectedEdge::trace() {
  points.freeMem();
  const Color8Bit *t = owner ? owner->thresholdImage : nullptr;
  if (!t || !t->data || t->width <= 0 || t->height <= 0) {
    pointFlags.setCount(0);
    return;
  }
  const int budgetStart = missBudget(*t);
  const long long stepCap = 4LL * (t->width + t->height);
  for (int pass = 0; pass < 2; ++pass) {
    fit.points.setCount(0);
    recentre(position);
    int budget = budgetStart;
    long long steps = 0;
    while (budget > 0 && steps < stepCap) {
      ++steps;
      position = position + direction;
      FloatPair stepDirection = direction;
      // The fitted slope turns the cross-section at once, but `direction` takes it over only on a
      // miss. A fit more than 45 degrees off the direction is ignored.
      if (fit.points.count() > 10) {
        const double m = std::min(1000.0, std::max(-1000.0, fit.slope));
        const double len = std::sqrt(1 + m * m);
        FloatPair fitted{static_cast<float>(1 / len), static_cast<float>(m / len)};
        if (fitted.x * direction.x + fitted.y * direction.y < 0) fitted = fitted * -1.0f;
        if (std::fabs(fitted.x * direction.x + fitted.y * direction.y) >= 0.70710677f) stepDirection = fitted;
        normal = {-stepDirection.y, stepDirection.x};
        // Drops the oldest point, so the fit follows the recent course of a curved edge.
        if (fit.points.count() > 100) {
          const int n = fit.points.count();
          for (int i = 1; i < n; ++i) fit.points[i - 1] = fit.points[i];
          fit.points.setCount(n - 1);
          fit.fit(true);
        }
      }
      if (recentre(position) == 0) {
        --budget;
        direction = stepDirection;
        continue;
      }
      fit.addPoint(KUtils::DVector2(position.x, position.y), true);
      points.append(position);
      // A hit restores the whole budget: on a 1600 x 1200 image only 1385 misses in a row end the
      // pass.
      budget = budgetStart;
    }
    lastPassSteps[pass] = static_cast<int>(steps);
    position = start;
    std::swap(start, end);
    updateDirection();
  }
  const int old = pointFlags.count();
  pointFlags.setCount(points.count());
  for (int i = old; i < points.count(); ++i) pointFlags[i] = 1;
}

void SelectedEdge::widthMarker(FloatPair &a, FloatPair &b) const {
  a = position + normal * width;
  b = position - normal * width;
}

// Compacts in place; `kept` never passes i, so no unread point is overwritten. A point without a
// flag goes too.
void SelectedEdge::dropErasedPoints() {
  int kept = 0;
  for (int i = 0; i < points.count(); ++i) {
    if (i >= pointFlags.count() || pointFlags[i] != 1) continue;
    points[kept++] = points[i];
  }
  points.setCount(kept);
  pointFlags.setCount(kept);
  for (int i = 0; i < kept; ++i) pointFlags[i] = 1;
}

void SelectedEdge::resample(int divisions) {
  resampled.setCount(0);
  // A copied record starts with -1 for both, so they must be set before its edges are resampled.
  const double w = owner ? owner->width : 0, h = owner ? owner->height : 0;
  const float limit = static_cast<float>(static_cast<int>(std::sqrt(w * w + h * h) / divisions));
  if (points.count() == 0) return;
  FloatPair anchor = points[0];
  float sumX = 0, sumY = 0;
  int n = 0;
  for (int i = 0; i < points.count(); ++i) {
    const FloatPair q = points[i];
    const float dx = q.x - anchor.x, dy = q.y - anchor.y;
    // The point that leaves a run opens the next one, so n is at least 1 here. A 1600 x 1200 size
    // with 100 divisions gives a limit of 20.
    if (std::sqrt(dx * dx + dy * dy) > limit) {
      resampled.append({sumX / n, sumY / n});
      anchor = q;
      sumX = sumY = 0;
      n = 0;
    }
    sumX += q.x;
    sumY += q.y;
    ++n;
  }
}

ManualAnalysisData::ManualAnalysisData(const ManualAnalysisData &other)
    : image(other.image), edgeImage(other.edgeImage), thresholdImage(other.thresholdImage), selected(other.selected),
      thresholdValid(other.thresholdValid) {
  // The copied edges still point to the other record and must be given this one as owner.
  for (int i = 0; i < other.edges.count(); ++i) {
    edges.append(other.edges[i]);
    edges[i].owner = this;
  }
}

int ManualAnalysisData::addEdge(FloatPair start, FloatPair end) {
  SelectedEdge edge(this, start, end);
  edges.append(edge);
  const int index = edges.count() - 1;
  edges[index].trace();
  return index;
}

void ManualAnalysisData::keepVisibleEdges() {
  KUtils::Table<SelectedEdge, 100> kept;
  for (int i = 0; i < edges.count(); ++i) {
    if (!edges[i].visible) continue;
    // The copy comes without `resampled`, so resample has to run again afterwards.
    kept.append(edges[i]);
    kept[kept.count() - 1].dropErasedPoints();
  }
  edges = kept;
  if (selected >= edges.count()) selected = -1;
}
