#include "tools/kdenoise/denoise_multithreaded.h"

#include <algorithm>
#include <cmath>

#include "tools/kdenoise/denoise_channel.h"

namespace {

double sq(double v) { return v * v; }
double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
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

// The weights of the 5x5 patch offsets, excluding the centre.
struct PatchWeights {
  double w[5][5];
  PatchWeights() {
    for (int j = -2; j <= 2; ++j)
      for (int i = -2; i <= 2; ++i) w[j + 2][i + 2] = 1.0 / ((i * i + j * j) * 16.0 + 0.01);
  }
};
const PatchWeights kPatch;

} // namespace

void DenoiseMultithreaded::View::set(const DenoiseChannel *c) {
  rows.clear();
  floats = 0;
  if (!c || !c->hasStorage()) return;
  width = c->width;
  height = c->height;
  rows.resize(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[static_cast<size_t>(y)] = c->row(y);
  floats = c->floatsPerPixel();
}

void DenoiseMultithreaded::View::rgb(int x, int y, double out[3]) const {
  const float *p = rows[y] + static_cast<long>(x) * floats;
  if (floats == 1) {
    out[0] = out[1] = out[2] = p[0];
  } else if (floats == 2) {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = 0.0;
  } else {
    out[0] = p[0];
    out[1] = p[1];
    out[2] = p[2];
  }
}

DenoiseMultithreaded::DenoiseMultithreaded(const FrameInputs *frames, int frameCount, DenoiseChannel *output,
                                           const DenoiseOptions &options, PreviewTarget *preview)
    : frameCount_(std::min(frameCount, kMaxFrames)), output_(output), options_(options), preview_(preview) {
  for (int k = 0; k < frameCount_; ++k) {
    FrameViews &v = frames_[k];
    const FrameInputs &in = frames[k];
    v.element.set(in.element);
    v.filter.set(in.filter);
    v.normals.set(in.normals);
    v.positions.set(in.positions);
    v.noiseLevel.set(in.noiseLevel);
    v.defocusAmount.set(in.defocusAmount);
    v.features[0].set(in.diffuseFilter);
    v.features[1].set(in.reflectionFilter);
    v.features[2].set(in.refractionFilter);
    v.frameNumber = in.frameNumber;
    // A channel of another size than its frame's element is left out rather
    // than read out of bounds.
    for (View *c : {&v.filter, &v.normals, &v.positions, &v.noiseLevel, &v.defocusAmount, &v.features[0],
                    &v.features[1], &v.features[2]})
      if (c->present() && (c->width != v.element.width || c->height != v.element.height)) c->set(nullptr);
  }
}

int DenoiseMultithreaded::rowCount() const {
  if (frameCount_ == 0 || !frames_[0].element.present()) return 0;
  return options_.useRegion ? std::max(0, options_.regionHeight) : frames_[0].element.height;
}

void DenoiseMultithreaded::body(int item, int *, int, int) { denoiseRow(item); }

void DenoiseMultithreaded::denoiseRow(int item) {
  const FrameViews &f0 = frames_[0];
  const int W = f0.element.width, H = f0.element.height;
  const int y = options_.useRegion ? item + options_.regionY : item;
  if (y < 0 || y >= H || y >= output_->height) return;
  int xBegin = 0, xEnd = W;
  if (options_.useRegion) {
    xBegin = std::max(0, options_.regionX);
    xEnd = std::min(W, options_.regionX + options_.regionWidth);
  }
  xEnd = std::min(xEnd, output_->width);
  float *outRow = output_->row(y);
  const int outFloats = output_->floatsPerPixel();
  const bool preview = preview_ && preview_->pixels;
  const double strength = options_.strength, threshold = options_.threshold;

  for (int x = xBegin; x < xEnd; ++x) {
    double cc[3], fc[3] = {1.0, 1.0, 1.0};
    f0.element.rgb(x, y, cc);
    const double fireflyLimit = 3.0 * maxOf(cc);
    if (f0.filter.present()) f0.filter.rgb(x, y, fc);
    if (fc[0] + fc[1] + fc[2] < 1e-6) continue;

    double nc[3] = {0.0, 0.0, 1.0}, pc[3] = {0.0, 0.0, 1.0}, df = 0.0;
    if (f0.normals.present()) f0.normals.rgb(x, y, nc);
    if (f0.positions.present()) f0.positions.rgb(x, y, pc);
    if (f0.defocusAmount.present()) df = f0.defocusAmount.grey(x, y);
    const double a = 1.0 / sq(std::max(0.0, 1.5 * df - 3.0) + 1.0);

    double sc = f0.noiseLevel.present() ? f0.noiseLevel.grey(x, y) * strength : threshold;
    sc = std::min(0.1, std::max(threshold, sc));

    double centreFeature[3][3];
    for (int i = 0; i < 3; ++i)
      if (f0.features[i].present()) {
        double v[3];
        f0.features[i].rgb(x, y, v);
        featureOf(v, centreFeature[i]);
      }

    double r = options_.radius;
    if (options_.autoRadius) r = std::sqrt(std::max(25.0, sc / 0.02 * r * r));
    // Beyond the image there are no candidates, so a huge radius reaches no
    // further than the image's own size (and stays an int).
    const int reach = static_cast<int>(std::min(std::ceil(r), static_cast<double>(std::max(W, H))));

    // How much the normals vary around the pixel: rough surfaces get more
    // colour tolerance.
    double g = 0.0;
    if (f0.normals.present()) {
      // Both passes (the mean, then the spread from it) visit the normals of
      // the 3x3 cells around the pixel that lie inside the image.
      const auto forEachNormalAround = [&](auto visit) {
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) {
            const int bx = x + i, by = y + j;
            if (bx < 0 || by < 0 || bx >= W || by >= H) continue;
            double n[3];
            f0.normals.rgb(bx, by, n);
            visit(i, j, n);
          }
      };
      double m[3] = {0.0, 0.0, 0.0};
      int cells = 0;
      forEachNormalAround([&](int, int, const double n[3]) {
        for (int c = 0; c < 3; ++c) m[c] += n[c];
        ++cells;
      });
      for (double &c : m) c /= cells;
      forEachNormalAround([&](int i, int j, const double n[3]) {
        const double weight = (i == 0 && j == 0) ? 1.0 : (i == 0 || j == 0) ? 0.5 : 1.0 / 3.0;
        g = std::max(g, weight * std::max(0.0, distance2(n, m) - 0.12));
      });
    }

    const double b = 1.0 - a + a / (80.0 * g + 1.0);
    const double colourScale = 60.0 * std::max(0.1, b);
    const double normalPatchScale = 100.0 * a;
    const double featureScale = 80.0 * a * b;
    const double mix = a * b;

    // Normal equations of colour = base + sx dx + sy dy (+ st dt).
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0, st = 0, sxt = 0, syt = 0, stt = 0;
    double sc0[3] = {0, 0, 0}, sxc[3] = {0, 0, 0}, syc[3] = {0, 0, 0}, stc[3] = {0, 0, 0};
    double lo[3] = {1e18, 1e18, 1e18}, hi[3] = {0.0, 0.0, 0.0};

    for (int k = 0; k < frameCount_; ++k) {
      const FrameViews &fk = frames_[k];
      if (!fk.element.present()) continue;
      const int Wk = fk.element.width, Hk = fk.element.height;
      const bool normalsBoth = f0.normals.present() && fk.normals.present();
      const double dt = fk.frameNumber - f0.frameNumber;
      const int yFirst = std::max(0, y - reach), yLast = std::min(std::min(y + reach, H - 1), Hk - 1);
      const int xFirst = std::max(0, x - reach), xLast = std::min(std::min(x + reach, W - 1), Wk - 1);
      for (int cy = yFirst; cy <= yLast; ++cy)
        for (int cx = xFirst; cx <= xLast; ++cx) {
          double c[3];
          fk.element.rgb(cx, cy, c);
          const double brightest = maxOf(c);
          if (brightest > 1.0 && brightest > fireflyLimit) continue;
          if (fk.filter.present()) {
            double cf[3];
            fk.filter.rgb(cx, cy, cf);
            if (cf[0] + cf[1] + cf[2] < 1e-6) continue;
          }

          double D = 0.0, N = 0.0, T = 0.0;
          for (int j = -2; j <= 2; ++j) {
            const int ay = y + j, by = cy + j;
            if (ay < 0 || ay >= H || by < 0 || by >= Hk) continue;
            for (int i = -2; i <= 2; ++i) {
              if (i == 0 && j == 0) continue;
              const int ax = x + i, bx = cx + i;
              if (ax < 0 || ax >= W || bx < 0 || bx >= Wk) continue;
              const double w = kPatch.w[j + 2][i + 2];
              double p0[3], pk[3];
              f0.element.rgb(ax, ay, p0);
              fk.element.rgb(bx, by, pk);
              D += w * distance2(p0, pk);
              if (normalsBoth) {
                f0.normals.rgb(ax, ay, p0);
                fk.normals.rgb(bx, by, pk);
                N += w * distance2(p0, pk);
              }
              T += w;
            }
          }

          const double s = fk.noiseLevel.present() ? std::max(sc, strength * fk.noiseLevel.grey(cx, cy)) : sc;
          const double e = (T > 0.0 ? D / (3.0 * T) : D) * colourScale / s;
          if (e > 1.5) continue;
          double E = (T > 0.0 ? N / (3.0 * T) : N) * normalPatchScale + e;

          double p[3] = {0.0, 0.0, 1.0}, n[3] = {0.0, 0.0, 1.0};
          if (fk.positions.present()) fk.positions.rgb(cx, cy, p);
          if (fk.normals.present()) fk.normals.rgb(cx, cy, n);
          const double d[3] = {p[0] - pc[0], p[1] - pc[1], p[2] - pc[2]};
          const double L = std::sqrt(dot(d, d));
          double qc = 1.0, q = 1.0;
          if (L > 1e-6) {
            qc = 1.0 - std::fabs(dot(d, nc)) / L;
            q = 1.0 - std::fabs(dot(d, n)) / L;
          }
          double h = 1.0;
          const double nn = dot(n, n) * dot(nc, nc);
          if (nn > 1e-6) h = std::min(1.0, std::max(0.001, (dot(n, nc) / std::sqrt(nn) - 0.99) / 0.01));

          double F = 0.0;
          for (int i = 0; i < 3; ++i)
            if (f0.features[i].present() && fk.features[i].present()) {
              double v[3], fv[3];
              fk.features[i].rgb(cx, cy, v);
              featureOf(v, fv);
              F = std::max(F, distance2(fv, centreFeature[i]));
            }
          E += F * featureScale / s;

          const double wt = (std::min(1.0, std::max(0.0, std::max(q, qc) * h)) * mix + (1.0 - mix)) * std::exp(-E);
          for (int ch = 0; ch < 3; ++ch) {
            lo[ch] = std::min(lo[ch], c[ch]);
            hi[ch] = std::max(hi[ch], c[ch]);
          }
          const double dx = (cx - x) / r, dy = (cy - y) / r;
          sw += wt;
          sx += wt * dx;
          sy += wt * dy;
          sxx += wt * dx * dx;
          sxy += wt * dx * dy;
          syy += wt * dy * dy;
          st += wt * dt;
          sxt += wt * dx * dt;
          syt += wt * dy * dt;
          stt += wt * dt * dt;
          for (int ch = 0; ch < 3; ++ch) {
            sc0[ch] += wt * c[ch];
            sxc[ch] += wt * dx * c[ch];
            syc[ch] += wt * dy * c[ch];
            stc[ch] += wt * dt * c[ch];
          }
        }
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
      result[ch] = static_cast<float>(v * fc[ch]);
    }
    float *o = outRow + static_cast<long>(x) * outFloats;
    for (int ch = 0; ch < 3; ++ch) o[ch] += result[ch];
    if (preview && x < preview_->width && y < preview_->height)
      previewStore(preview_->pixels + static_cast<long>(y) * preview_->width + x,
                   previewWord(result[0], result[1], result[2]));
  }
  if (preview && preview_->window) preview_->window->requestRepaint();
}
