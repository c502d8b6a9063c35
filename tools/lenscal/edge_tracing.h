#pragma once

// The edges of the manual analysis: the user marks an edge that is straight
// in the scene with one rough stroke; the stroke's start is centred on the
// edge, the edge's width is estimated, and the edge is followed from there in
// both directions for as long as it can be found, one point per step. All of
// it works on the record's black-and-white threshold image (black = edge
// pixel), in pixels of the working image, x right and y down.

#include <cstdint>

#include "tools/lenscal/image_buffers_8bit.h"
#include "tools/lenscal/marked_line.h"
#include "utils/table.h"

struct ManualAnalysisData;

struct FloatPair {
  float x = 0.0f;
  float y = 0.0f;
};

class SelectedEdge {
public:
  SelectedEdge() = default;
  // Direction and width estimate from the stroke (start moves onto the edge).
  SelectedEdge(ManualAnalysisData *owner, FloatPair start, FloatPair end);
  // Copies everything but `resampled`.
  SelectedEdge(const SelectedEdge &other);
  SelectedEdge &operator=(const SelectedEdge &other);

  void updateDirection();
  void estimateWidth();
  // Follows the edge both ways; ends a pass after N = sqrt(Wt Ht) misses in a
  // row, or after 4 (Wt + Ht) steps (a closed contour would otherwise be
  // followed round and round, holding the window thread).
  void trace();
  // The two ends of the marker drawn across the edge at `position`.
  void widthMarker(FloatPair &a, FloatPair &b) const;
  // Keeps only the points whose flag is 1 (the eraser cleared the others).
  void dropErasedPoints();
  // `resampled` = the means of the runs of kept points that stay within
  // L = (int)(diagonal / divisions) of their run's first point; the last run
  // (never left) gives no point. The diagonal is the owner's working size.
  void resample(int divisions);

  ManualAnalysisData *owner = nullptr;
  FloatPair start{-1, -1};
  FloatPair end{-1, -1};
  FloatPair direction{0, 0};
  FloatPair normal{0, 0};
  FloatPair position{-1, -1};
  float width = -1.0f;
  KUtils::Table<uint8_t, 100> pointFlags;
  KUtils::Table<FloatPair, 100> points;
  KUtils::Table<FloatPair, 100> resampled;
  MarkedLine fit;
  bool visible = true;

  // Steps of the last trace's passes (for tests of the step cap).
  int lastPassSteps[2] = {0, 0};

private:
  bool black(float x, float y) const;
  // Cross-section at q and its recentring; returns the number of black samples.
  int recentre(FloatPair &q) const;
};

// The manual analysis of one photo.
struct ManualAnalysisData {
  ManualAnalysisData() = default;
  // Copies the image pointers, thresholdValid, the edges and selected (not
  // width and height); the copied edges belong to this record.
  ManualAnalysisData(const ManualAnalysisData &other);
  ManualAnalysisData &operator=(const ManualAnalysisData &) = delete;

  // Makes, appends and traces an edge; returns its index.
  int addEdge(FloatPair start, FloatPair end);
  void setSelected(int i) {
    if (i < edges.count()) selected = i;
  }
  // The edges become the visible ones only, without their erased points.
  void keepVisibleEdges();

  Color8Bit *image = nullptr;
  Color8Bit *edgeImage = nullptr;
  Color8Bit *thresholdImage = nullptr;
  int selected = -1;
  bool thresholdValid = false;
  KUtils::Table<SelectedEdge, 100> edges;
  float width = -1.0f;
  float height = -1.0f;
};
