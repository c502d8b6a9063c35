"""The photo analysis on a 24-megapixel chart photo (6000 x 4000 JPEG, as a
camera writes it): the fitted parameters straighten the true intersections
to within a pixel."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chart_photo as cp  # noqa: E402
from photo_analysis_test import analyze, grid_residual, parse_success  # noqa: E402


class LargePhoto(unittest.TestCase):
    def test_24_megapixels(self):
        w, h = 6000, 4000
        for params in (cp.BARREL, cp.PINCUSHION):
            with self.subTest(lens=params), tempfile.TemporaryDirectory(prefix="lenscal-24mp-") as d:
                chart, place = cp.standard_photo(w, h, params)
                path = os.path.join(d, "chart.jpg")
                cp.save(path, cp.render(w, h, chart, params, place, supersample=2), quality=92)
                rc, out = analyze(path)
                self.assertEqual(rc, 0, out)
                fit, _, _ = parse_success(out)
                worst, rms = grid_residual(fit, w, h, chart, params, place)
                self.assertLess(worst, 1.0, (fit, worst, rms))


if __name__ == "__main__":
    unittest.main()
