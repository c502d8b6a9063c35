"""The calibration chart through `lensprobe chart`, rendered by ghostscript:
every preset and a few custom ratios render without error, and the rendered
grid lines lie where the page frame puts them (computed here from the page
rules: 526 x 720 points from (39, 49), a margin cell on each side)."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
DPI = 144

PRESETS = {"1:1": (34, 34), "4:3": (40, 30), "3:2": (36, 24), "5:3": (40, 24), "16:9": (32, 18),
           "1.85:1": (30, 16), "2.2:1": (40, 18), "2.35:1": (28, 12)}
CUSTOM = {"1:1.0": (28, 28), "4:3.0": (32, 24), "3.0:2": (30, 20), "1:2": (14, 28), "1:5": (6, 30)}


def frame(first, second):
    lo, hi = min(first, second), max(first, second)
    cx, cy = lo + 2, hi + 2
    s = min(526.0 / cx, 720.0 / cy)
    x0 = (526 - cx * s) / 2 + 39
    y0 = (720 - cy * s) / 2 + 49
    return lo, hi, s, x0, y0


def dark_runs(values):
    """Centres of the runs of dark samples, in pixels."""
    dark = values < 128
    centres, start = [], None
    for i, d in enumerate(list(dark) + [False]):
        if d and start is None:
            start = i
        elif not d and start is not None:
            centres.append((start + i - 1) / 2.0)
            start = None
    return centres


@unittest.skipUnless(shutil.which("gs"), "ghostscript is not installed")
class ChartPostScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def render(self, ratio):
        ps = os.path.join(self.dir, "chart.ps")
        r = subprocess.run([LENSPROBE, "chart", ratio, ps], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        counts = tuple(int(t) for t in r.stdout.split())
        png = os.path.join(self.dir, "chart.png")
        g = subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pnggray", "-r%d" % DPI,
                            "-o", png, ps], capture_output=True, text=True, timeout=120)
        self.assertEqual(g.returncode, 0, g.stderr)
        self.assertEqual(g.stderr, "")
        return counts, np.asarray(Image.open(png).convert("L"), dtype=np.int32)

    def check_lines(self, counts, image):
        lo, hi, s, x0, y0 = frame(*counts)
        k = DPI / 72.0
        page_height = image.shape[0] / k  # ghostscript's default paper
        # Across the middle of a cell row: the vertical lines.
        y_mid = y0 + (hi // 2 + 1.5) * s
        row = image[int(round((page_height - y_mid) * k))]
        xs = dark_runs(row)
        want = [(x0 + i * s) * k for i in range(1, lo + 2)]
        self.assertEqual(len(xs), len(want), counts)
        for got, w in zip(xs, want):
            self.assertLess(abs(got - w), 1.5, counts)
        # Down the middle of a cell column: the horizontal lines.
        x_mid = x0 + (lo // 2 + 1.5) * s
        column = image[:, int(round(x_mid * k))]
        ys = dark_runs(column)
        want = sorted((page_height - (y0 + j * s)) * k for j in range(1, hi + 2))
        self.assertEqual(len(ys), len(want), counts)
        for got, w in zip(ys, want):
            self.assertLess(abs(got - w), 1.5, counts)

    def test_presets_render_and_their_lines_sit_on_the_frame(self):
        for ratio, counts in PRESETS.items():
            with self.subTest(ratio=ratio):
                got, image = self.render(ratio)
                self.assertEqual(got, counts)
                self.check_lines(got, image)

    def test_custom_ratios(self):
        for ratio, counts in CUSTOM.items():
            with self.subTest(ratio=ratio):
                got, image = self.render(ratio)
                self.assertEqual(got, counts)
                self.check_lines(got, image)

    def test_ratios_without_a_grid_or_out_of_range_are_refused(self):
        # A number of a ratio is whole and in the C form: "0x8:3" is no 8:3, "4:3x" no 4:3.
        for ratio in ("0.97:1", "2.75:1", "1:6", "0.05:1", "4:x", "0x8:3", "4:3x", "4,0:3", " 4:3", "4:3:1"):
            with self.subTest(ratio=ratio):
                out = os.path.join(self.dir, "none.ps")
                r = subprocess.run([LENSPROBE, "chart", ratio, out], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith("error 2 "), r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
