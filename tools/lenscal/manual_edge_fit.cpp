/*
 * Turns the edges a user marked into lens distortion parameters. analyzeMarkedEdges works on a
 * copy of the record: it drops the hidden edges, resamples the rest, normalises them and lets the
 * fit change a fresh model, whose parameters reach the entry only after a fit without error. The
 * two queries before it only read the record.
 */
#include "tools/lenscal/manual_edge_fit.h"

#include <cmath>

#include "tools/lenscal/measured_camera_distortion.h"

namespace manual_fit {

int visibleEdgeCount(const ManualAnalysisData &data) {
  int n = 0;
  for (int i = 0; i < data.edges.count(); ++i) n += data.edges[i].visible ? 1 : 0;
  return n;
}

bool hasPerpendicularPair(const ManualAnalysisData &data) {
  const int n = data.edges.count();
  for (int i = 0; i + 1 < n; ++i) {
    if (!data.edges[i].visible) continue;
    const FloatPair a = data.edges[i].direction;
    for (int j = i + 1; j < n; ++j) {
      if (!data.edges[j].visible) continue;
      const FloatPair b = data.edges[j].direction;
      // The dot product is the cosine only for directions of length 1; fabs makes an edge count
      // the same whichever end it was drawn from.
      if (std::fabs(static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y) < 0.25) return true;
    }
  }
  return false;
}

MarkedEdges normalisedEdges(const ManualAnalysisData &data, int workWidth, int workHeight) {
  // For 800 x 600, R is 500 and the centre (400, 300), so the corner (800, 600) becomes (0.8,
  // 0.6), at distance 1.
  const double R =
      std::sqrt(static_cast<double>(workWidth) * workWidth + static_cast<double>(workHeight) * workHeight) * 0.5;
  const float cx = static_cast<float>(workWidth / 2), cy = static_cast<float>(workHeight / 2);
  MarkedEdges list;
  list.allocate(data.edges.count());
  for (int i = 0; i < data.edges.count(); ++i) {
    const SelectedEdge &e = data.edges[i];
    for (int k = 0; k < e.resampled.count(); ++k) {
      const FloatPair p = e.resampled[k];
      list.data[i].append(KUtils::DVector2((p.x - cx) / R, (p.y - cy) / R));
    }
  }
  return list;
}

KUtils::ErrorChain analyzeMarkedEdges(const ManualAnalysisData &data, CalibrationEntry &entry) {
  KUtils::MeasuredCameraDistortion model;
  model.setDefaultParams();
  ManualAnalysisData copy(data);
  copy.keepVisibleEdges();
  const int W = copy.edgeImage ? copy.edgeImage->width : 0;
  const int H = copy.edgeImage ? copy.edgeImage->height : 0;
  // The copy's edges are resampled over the working size (the copy itself
  // does not take the size over).
  copy.width = static_cast<float>(W);
  copy.height = static_cast<float>(H);
  for (int i = 0; i < copy.edges.count(); ++i) copy.edges[i].resample(100);
  model.setImageSize(W, H);
  const MarkedEdges list = normalisedEdges(copy, W, H);
  KUtils::ErrorChain result;
  fitDistortionToEdges(model, result, list);
  if (result.isError()) return result;
  model.getParams(entry);
  // Or-ing keeps the entry's other flags.
  entry.flags |= CalibrationEntry::kFitted | CalibrationEntry::kManual;
  return result;
}

} // namespace manual_fit
