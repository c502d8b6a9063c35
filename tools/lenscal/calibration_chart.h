#pragma once

// The printable calibration chart: the grid's cell counts for a camera's
// aspect ratio, and the one-page PostScript file with the grid, its corner
// marks, the central mark and a caption.

struct ChartPreset {
  const char *label;
  int first;  // cells along the ratio's first term
  int second; // cells along the other
};

// The eight preset ratios, in the order of the chart dialog.
constexpr int kChartPresetCount = 8;
extern const ChartPreset kChartPresets[kChartPresetCount];

// Counts for a custom ratio (0.2 to 5): the even count from a small search
// whose product with the ratio comes nearest to an even whole number. False
// when no count passes the search (some ratios, such as 0.97 or 2.75).
bool searchChartCounts(float ratio, int &first, int &second);

// Writes the chart; false when the file cannot be written, with the reason in *code
// (an errno value or KUtils::kNotRegularFile, for KUtils::fileWriteErrorText).
bool writeChartPostScript(const char *path, int first, int second, int *code = nullptr);
