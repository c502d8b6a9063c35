"""A synthetic photo for the manual analysis: dark straight edges of a
building-like scene (long horizontal and exactly vertical bars, none crossing)
photographed through a lens with known k1 and k2.

Each photo pixel is mapped by the model's forward formula (distorted ->
corrected, lens_reference.correct, positions normalised by the half diagonal
around (W / 2, H / 2) with the halving in integers) into the scene, where its
darkness is the covered part of the nearest bar (a linear ramp over one pixel).

    python3 manual_photo.py OUT.png W H K1 K2 LINES.txt

LINES.txt gets "params k0 k1 k2 squeeze lx ly", then one line per bar:
"bar X0 Y0 X1 Y1" (its centre line in scene pixels) and "stroke SX0 SY0 SX1 SY1"
(a stroke along the bar's distorted image, in photo pixels, 30 % to 70 % of
the bar)."""

import sys

import numpy as np
from PIL import Image

import lens_reference as lens

BACKGROUND = 215.0
INK = 35.0
HALF_WIDTH = 3.0


def bars(w, h):
    """Centre lines (x0, y0, x1, y1) in scene pixels: horizontals across the
    middle, verticals towards the sides, so that no two meet."""
    out = []
    for fy in (0.1, 0.3, 0.7, 0.9):
        out.append((0.28 * w, fy * h, 0.72 * w, fy * h))
    for fx in (0.06, 0.2, 0.8, 0.94):
        out.append((fx * w, 0.12 * h, fx * w, 0.88 * h))
    return out


def render(w, h, params):
    cx, cy = float(w // 2), float(h // 2)
    r = np.hypot(w, h) * 0.5
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    sx, sy = lens.correct(params, (xs - cx) / r, (ys - cy) / r)
    sx, sy = sx * r + cx, sy * r + cy
    ink = np.zeros((h, w))
    for x0, y0, x1, y1 in bars(w, h):
        if y0 == y1:  # horizontal: distance across, clipped along
            along = np.maximum(np.maximum(x0 - sx, sx - x1), 0.0)
            d = np.hypot(np.abs(sy - y0), along)
        else:
            along = np.maximum(np.maximum(y0 - sy, sy - y1), 0.0)
            d = np.hypot(np.abs(sx - x0), along)
        ink = np.maximum(ink, np.clip(HALF_WIDTH + 0.5 - d, 0.0, 1.0))
    return (BACKGROUND + (INK - BACKGROUND) * ink).round().astype(np.uint8)


def strokes(w, h, params):
    cx, cy = float(w // 2), float(h // 2)
    r = np.hypot(w, h) * 0.5
    out = []
    for x0, y0, x1, y1 in bars(w, h):
        a = np.array([x0 + 0.3 * (x1 - x0), x0 + 0.7 * (x1 - x0)])
        b = np.array([y0 + 0.3 * (y1 - y0), y0 + 0.7 * (y1 - y0)])
        px, py = lens.distort(params, (a - cx) / r, (b - cy) / r)
        out.append((px * r + cx, py * r + cy))
    return out


def main():
    out, w, h, k1, k2, lines = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), \
        float(sys.argv[5]), sys.argv[6]
    params = (1.0, k1, k2, 1.0, 0.0, 0.0)
    grey = render(w, h, params)
    Image.fromarray(np.stack([grey] * 3, axis=-1), "RGB").save(out)
    with open(lines, "w") as f:
        f.write("params %r %r %r %r %r %r\n" % params)
        for bar, (px, py) in zip(bars(w, h), strokes(w, h, params)):
            f.write("bar %.6f %.6f %.6f %.6f\n" % bar)
            f.write("stroke %.6f %.6f %.6f %.6f\n" % (px[0], py[0], px[1], py[1]))


if __name__ == "__main__":
    main()
