#pragma once

// The edge map of the manual analysis: a grey image whose value at each pixel
// is the blurred strength of the local brightness gradient (Sobel gradients,
// their magnitude, a separable Gaussian of sigma 0.6). Values above 255
// (strong edges give Sobel sums up to 1020) are clipped at 255.

#include "tools/lenscal/image_buffers_8bit.h"

namespace edge_map {

extern const float kSobelHorizontal[9];
extern const float kSobelVertical[9];
// The five Gaussian taps, not renormalised (their sum is about 1.0016).
extern const float kGaussian[5];

// The grey copy, both Sobel passes and their magnitude into `edges`.
void detectEdges(const Color8Bit &image, Color8Bit &edges);
// The Gaussian as 5 x 1, then as 1 x 5, over `edges`.
void blurEdges(Color8Bit &edges);
// Both, without the intermediate image.
void buildEdgeMap(const Color8Bit &image, Color8Bit &edges);

// The working size of a photo in the manual analysis: a photo wider than 1600
// or higher than 1200 gets the width 1600 when it is wider than high and the
// height 1200 otherwise (a landscape photo higher than 1200 but no wider than
// 1600 is thereby enlarged to the width 1600); others keep their size.
void workingSize(int width, int height, int &outWidth, int &outHeight);

} // namespace edge_map
