"""Synthetic photos of the printed calibration chart, taken through a lens of
known distortion, for the photo analysis's tests, its benchmark and the demo.

The chart is the printed grid: thin dark lines on light paper, one square
cell apart, with a filled square half a cell wide centred on the middle
intersection. Chart coordinates (u, v) count cells from that intersection, u
to the right and v downwards (the photo's own directions). A 3 x 3 matrix
places the chart in the corrected (undistorted) image, in the lens model's
normalised units: (0, 0) at the image centre ((w - 1) / 2, (h - 1) / 2) and 1
at the half diagonal. Every photo pixel takes the chart at that pixel's
corrected position, supersampled: a photo pixel at distorted position p shows
what the ideal camera saw at correct(p), with

    correct(x, y) = (x fx, y fy)
    fx = k0 + k1 (x^2 + (1 + lambda_x) y^2) + k2 r^4
    fy = k0 + squeeze (k1 (x^2 + (1 + lambda_y) y^2) + k2 r^4)

(lens_reference.py). Written from the chart's geometry and that formula, not
from the analysis code."""

import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lens_reference  # noqa: E402

BARREL = (1.0, 0.06, 0.02, 1.0, 0.0, 0.0)        # a corrected photo spreads out at the edges
PINCUSHION = (1.0, -0.05, -0.01, 1.0, 0.0, 0.0)
IDENTITY = lens_reference.IDENTITY


class Chart:
    """The chart's ink in chart coordinates, and its placement."""

    def __init__(self, half_cols=20, half_rows=15, line_width=0.1, bud=True):
        self.half_cols = half_cols
        self.half_rows = half_rows
        self.line_width = line_width
        self.bud = bud
        # Line positions in cells; tests move single lines to make faulty charts.
        self.xs = np.arange(-half_cols, half_cols + 1, dtype=np.float64)
        self.ys = np.arange(-half_rows, half_rows + 1, dtype=np.float64)
        # Pieces of ink removed: (u0, v0, u1, v1) rectangles in chart coordinates.
        self.gaps = []

    def ink(self, u, v):
        """True where the chart is dark at (u, v)."""
        hw = self.line_width / 2
        inside_u = (u >= self.xs[0] - hw) & (u <= self.xs[-1] + hw)
        inside_v = (v >= self.ys[0] - hw) & (v <= self.ys[-1] + hw)
        iu = np.clip(np.searchsorted(self.xs, u), 1, len(self.xs) - 1)
        du = np.minimum(np.abs(u - self.xs[iu - 1]), np.abs(u - self.xs[iu]))
        iv = np.clip(np.searchsorted(self.ys, v), 1, len(self.ys) - 1)
        dv = np.minimum(np.abs(v - self.ys[iv - 1]), np.abs(v - self.ys[iv]))
        dark = ((du <= hw) & inside_v) | ((dv <= hw) & inside_u)
        for u0, v0, u1, v1 in self.gaps:
            dark &= ~((u >= u0) & (u <= u1) & (v >= v0) & (v <= v1))
        if self.bud:
            dark |= (np.abs(u) <= 0.25) & (np.abs(v) <= 0.25)
        return dark

    def intersections(self):
        """Grid indices and chart positions of every intersection."""
        cols, rows = np.meshgrid(np.arange(-self.half_cols, self.half_cols + 1),
                                 np.arange(-self.half_rows, self.half_rows + 1))
        cols, rows = cols.ravel(), rows.ravel()
        return cols, rows, self.xs[cols + self.half_cols], self.ys[rows + self.half_rows]


def placement(width, height, cell_px, angle_deg=0.0, shear_deg=0.0, offset_cells=(0.0, 0.0), perspective=(0.0, 0.0)):
    """Matrix from chart (u, v, 1) to corrected normalised positions: cells of
    cell_px pixels, the u axis turned by angle_deg, the v axis by a further
    shear_deg, the chart centre moved by offset_cells, and a projective tilt
    (perspective[0] shrinks rows towards the top, [1] columns towards the left)."""
    hd = math.hypot((width - 1) / 2, (height - 1) / 2)
    c = cell_px / hd
    a = math.radians(angle_deg)
    b = math.radians(angle_deg + shear_deg)
    m = np.array([[c * math.cos(a), -c * math.sin(b), c * offset_cells[0]],
                  [c * math.sin(a), c * math.cos(b), c * offset_cells[1]],
                  [0.0, 0.0, 1.0]])
    tilt = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [perspective[1], perspective[0], 1.0]])
    return m @ tilt


def render(width, height, chart, params, place, supersample=3, paper=230, ink=25, noise=0.0,
           vignette=0.0, seed=7, strip=256):
    """The photo as a uint8 grey array."""
    rng = np.random.default_rng(seed)
    hd = math.hypot((width - 1) / 2, (height - 1) / 2)
    inv = np.linalg.inv(place)
    offs = (np.arange(supersample) + 0.5) / supersample - 0.5
    out = np.empty((height, width), dtype=np.uint8)
    xs = np.arange(width, dtype=np.float64)
    for y0 in range(0, height, strip):
        y1 = min(height, y0 + strip)
        ys = np.arange(y0, y1, dtype=np.float64)
        cover = np.zeros((y1 - y0, width))
        for oy in offs:
            for ox in offs:
                px, py = np.meshgrid(xs + ox, ys + oy)
                nx, ny = (px - (width - 1) / 2) / hd, (py - (height - 1) / 2) / hd
                cx, cy = lens_reference.correct(params, nx, ny)
                w = inv[2, 0] * cx + inv[2, 1] * cy + inv[2, 2]
                u = (inv[0, 0] * cx + inv[0, 1] * cy + inv[0, 2]) / w
                v = (inv[1, 0] * cx + inv[1, 1] * cy + inv[1, 2]) / w
                cover += chart.ink(u, v)
        cover /= supersample * supersample
        level = paper + (ink - paper) * cover
        if vignette:
            px, py = np.meshgrid(xs, ys)
            r2 = (((px - (width - 1) / 2) ** 2 + (py - (height - 1) / 2) ** 2) / hd ** 2)
            level *= 1.0 - vignette * r2
        if noise:
            level += rng.uniform(0.0, noise, level.shape) * cover
        out[y0:y1] = np.clip(np.rint(level), 0, 255).astype(np.uint8)
    return out


def true_intersections(width, height, chart, params, place):
    """Grid indices, chart positions and distorted pixel positions of every
    intersection as the lens shows it."""
    cols, rows, u, v = chart.intersections()
    p = place @ np.vstack([u, v, np.ones_like(u)])
    cx, cy = p[0] / p[2], p[1] / p[2]
    dx, dy = lens_reference.distort(params, cx, cy)
    hd = math.hypot((width - 1) / 2, (height - 1) / 2)
    return cols, rows, u, v, dx * hd + (width - 1) / 2, dy * hd + (height - 1) / 2


def save(path, pixels, quality=92):
    from PIL import Image
    img = Image.fromarray(pixels, mode="L")
    if path.lower().endswith((".jpg", ".jpeg")):
        img.save(path, quality=quality)
    else:
        img.save(path)


def standard_photo(width, height, params=BARREL, fill=0.8, **kw):
    """A 4:3 chart (40 x 30 cells, turned for a portrait photo) filling `fill`
    of the photo's width."""
    chart = Chart() if width >= height else Chart(half_cols=15, half_rows=20)
    cell = fill * width / (2 * chart.half_cols)
    place = placement(width, height, cell, **kw)
    return chart, place


def main(argv):
    """chart_photo.py OUT WIDTH HEIGHT [barrel|pincushion|identity]: writes one photo."""
    out, w, h = argv[1], int(argv[2]), int(argv[3])
    params = {"barrel": BARREL, "pincushion": PINCUSHION, "identity": IDENTITY}[argv[4] if len(argv) > 4 else "barrel"]
    chart, place = standard_photo(w, h, params)
    save(out, render(w, h, chart, params, place, supersample=2 if w * h > 4e6 else 3))


if __name__ == "__main__":
    main(sys.argv)
