"""The lens engine against an independent model (lens_reference.py, numpy):
lensprobe's mappings, the grid, edge and measured-data fits on points and
edges distorted with known parameters, and focal-length selection.

Fits are compared by their corrections over the whole image, not by their
coefficients (k1 and k2 trade off against each other); distances are in
normalised units, where 1e-4 is a quarter pixel on a 4000-pixel-wide photo."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lens_reference as ref  # noqa: E402

PROBE = os.path.join(os.environ.get("KELO_BIN_DIR", ""), "lensprobe")


def probe(*args):
    """The exit status, and the result line (standard output) or the failure (standard error)."""
    p = subprocess.run([PROBE] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout if p.returncode == 0 else p.stderr + p.stdout


def numbers(out):
    assert out.endswith("\n") and out.count("\n") == 1, repr(out)
    return [float(v) for v in out.split(" ")]


class Mappings(unittest.TestCase):
    LENSES = [ref.IDENTITY, (0.97, -0.15, 0.04, 1.01, 0.02, -0.015), (1.02, 0.08, -0.02, 0.99, -0.01, 0.01)]

    def test_pixels_through_the_model(self):
        w, h = 4000, 3000
        # The model keeps the half diagonal and its inverse in single precision.
        r = np.float32(np.hypot(w / 2, h / 2))
        inv = np.float32(1) / r
        for params in self.LENSES:
            for px, py in [(0, 0), (123.5, 2999), (2000, 1500), (3999, 17), (4500, -300)]:
                rc, out = probe("map", *params, w, h, "undistort", px, py)
                self.assertEqual(rc, 0, out)
                x, y = numbers(out)
                cx, cy = ref.correct(params, (px - w / 2) * float(inv), (py - h / 2) * float(inv))
                self.assertAlmostEqual(x, float(cx) * float(r) + w / 2, delta=1e-5)
                self.assertAlmostEqual(y, float(cy) * float(r) + h / 2, delta=1e-5)
                # distort is the inverse: the reference's correction of it
                # lands on the pixel again.
                rc, out = probe("map", *params, w, h, "distort", px, py)
                dx, dy = numbers(out)
                cx, cy = ref.correct(params, (dx - w / 2) * float(inv), (dy - h / 2) * float(inv))
                self.assertAlmostEqual(float(cx) * float(r) + w / 2, px, delta=1e-3)
                self.assertAlmostEqual(float(cy) * float(r) + h / 2, py, delta=1e-3)

    def test_bad_arguments(self):
        for args in [("map", 1, 0, 0, 1, 0, 0, 100, 100, "sideways", 1, 1),
                     ("map", 1, 0, 0, 1, "x", 0, 100, 100, "distort", 1, 1),
                     ("map", 1, 0, 0, 1, 0, 0, 0, 100, "distort", 1, 1),
                     ("map", 1, 0), ("frobnicate",), ()]:
            rc, out = probe(*args)
            self.assertEqual(rc, 1, args)
            self.assertRegex(out.splitlines()[0], r"^error -?\d+ .+$")


class Fits(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def fit_grid(self, params, noise=0.0, fixed=False):
        points = ref.grid(params, 8, 6, 0.09, noise)
        ref.write_rows(self.path("points.txt"), points, "%d %d %.17g %.17g %.17g %.17g")
        rc, out = probe("fit", self.path("points.txt"), *(["-fixed"] if fixed else []))
        self.assertEqual(rc, 0, out)
        return numbers(out), out

    def test_all_six_parameters(self):
        cases = [
            # lens, noise on the measured positions, tolerance of the correction
            ((0.97, -0.15, 0.04, 1.01, 0.02, -0.015), 0.0, 1e-5),
            ((0.97, -0.15, 0.04, 1.01, 0.02, -0.015), 3e-4, 5e-4),
            # The search has exactly 440 steps: with six parameters free they
            # leave these lenses short of their optimum by up to a pixel (the
            # strong barrel lens by about seven).
            ((1.02, 0.08, -0.02, 0.99, -0.01, 0.01), 0.0, 1e-3),
            ((1.0, -0.1, 0.01, 1.0, 0.0, 0.0), 0.0, 5e-4),
            ((1.0, -0.25, 0.06, 1.0, 0.0, 0.0), 0.0, 4e-3),
        ]
        for params, noise, tolerance in cases:
            fitted, out = self.fit_grid(params, noise)
            self.assertLess(ref.correction_gap(fitted, params), tolerance, (params, noise, out))
            # The same data give the same answer.
            self.assertEqual(self.fit_grid(params, noise)[1], out)

    def test_squeeze_and_lambdas_held(self):
        for params, noise, tolerance in [((0.98, -0.1, 0.02, 1, 0, 0), 0.0, 1e-6),
                                         ((0.98, -0.1, 0.02, 1, 0, 0), 3e-4, 2e-4),
                                         ((1.01, 0.12, -0.03, 1, 0, 0), 0.0, 1e-5),
                                         ((1.0, -0.25, 0.06, 1, 0, 0), 0.0, 1e-5)]:
            fitted, out = self.fit_grid(params, noise, fixed=True)
            self.assertEqual(fitted[3:], [1.0, 0.0, 0.0], out)
            self.assertLess(ref.correction_gap(fitted, params), tolerance, (params, noise, out))

    def test_straight_edges(self):
        for params, count, points in [((1, -0.12, 0.03, 1, 0, 0), 20, 100), ((1, 0.1, -0.03, 1, 0, 0), 12, 40),
                                      ((1, -0.05, 0.0, 1, 0, 0), 6, 25)]:
            rows = ref.edges(params, count, points)
            ref.write_rows(self.path("edges.txt"), rows, "%d %.17g %.17g")
            rc, out = probe("edges", self.path("edges.txt"))
            self.assertEqual(rc, 0, out)
            fitted = numbers(out)
            self.assertEqual([fitted[0]] + fitted[3:], [1.0, 1.0, 0.0, 0.0], out)
            self.assertLess(ref.correction_gap(fitted, params), 1e-6, (params, out))

    def test_measured_profile(self):
        """A LensProfile file in pixels of a 4000 x 3000 screen; the reader
        normalises by the screen's half diagonal (2500 pixels)."""
        w, h, half = 4000, 3000, 2500.0
        for params, tolerance in [((1.01, -0.08, 0.01, 1, 0, 0), 3e-4), ((0.97, 0.1, -0.02, 1, 0, 0), 1e-3)]:
            points = ref.grid(params, 8, 6, 0.09)
            lines = ["LensProfile written by lens_reference.py", "Format: 0 0 %d %d" % (w, h),
                     "Arry: -8 -6 8 6", "Camera: test", "Data: X Y scrPosX scrPosY dstPosX dstPosY"]
            for c, r, mx, my, ix, iy in points:
                lines.append("%d %d %.17g %.17g %.17g %.17g" % (c, r, w / 2 + mx * half, h / 2 + my * half,
                                                                 w / 2 + ix * half, h / 2 + iy * half))
            with open(self.path("measured.txt"), "w") as f:
                f.write("\n".join(lines) + "\n")
            rc, out = probe("measured", self.path("measured.txt"))
            self.assertEqual(rc, 0, out)
            self.assertLess(ref.correction_gap(numbers(out), params), tolerance, (params, out))

        with open(self.path("bad.txt"), "w") as f:
            f.write("LensProfile\nData: X Y\n1 2\n")
        rc, out = probe("measured", self.path("bad.txt"))
        self.assertEqual((rc, out), (1, "error -4 [KUtils::MeasuredCameraDistortion::readLensProfile] "
                                         "Bad format, `Data:' line contains insufficient info!\n"))

    def test_bad_points_file(self):
        # Each number whole and finite, in the C form; the refusal names the line and the number.
        for row, problem in [("1 0 0.2", "line 2 does not hold 6 numbers"),
                             ("1 0 0.2 0.2 0.2 0.2 0.2", "line 2 holds more than 6 numbers"),
                             ("1 0 nan 0.2 0.2 0.2", 'line 2 number 3 "nan" is not a number'),
                             ("1 0 0.2 inf 0.2 0.2", 'line 2 number 4 "inf" is not a number'),
                             ("1 0 0x10 0.2 0.2 0.2", 'line 2 number 3 "0x10" is not a number'),
                             ("1 0 0,2 0.2 0.2 0.2", 'line 2 number 3 "0,2" is not a number'),
                             ("1 0 1e999 0.2 0.2 0.2", 'line 2 number 3 "1e999" is not a number')]:
            with self.subTest(row=row):
                with open(self.path("points.txt"), "w") as f:
                    f.write("0 0 0.1 0.1 0.1 0.1\n%s\n" % row)
                rc, out = probe("fit", self.path("points.txt"))
                self.assertEqual(rc, 1)
                self.assertIn(problem, out)


class Selection(unittest.TestCase):
    def test_focal_lengths(self):
        entries = [(24.0, (0.99, -0.2, 0.05, 1.0, 0.01, -0.01), 1), (70.0, (1.01, 0.1, -0.02, 0.998, 0.0, 0.02), 1),
                   (50.0, (2.0, 2.0, 2.0, 2.0, 2.0, 2.0), 0)]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "zoom.kllens")
            with open(path, "w") as f:
                f.write("version 0.2\n")
                for i, (focal, p, flags) in enumerate(entries):
                    f.write("# Calibration photo #%d begin\ncalibrationPhotoFile=p%d.jpg\nfocalLength=%.3f\n" %
                            (i, i, focal))
                    for name, v in zip(["k0", "k1", "k2", "squeeze", "lambda_x", "lambda_y"], p):
                        f.write("%s=%.7f\n" % (name, v))
                    f.write("flags=%d\n# Calibration photo #%d end\n\n" % (flags, i))
            lo, hi = np.array(entries[0][1]), np.array(entries[1][1])
            for focal, expected in [(47.0, 0.5 * lo + 0.5 * hi), (18.0, lo), (70.0, hi), (100.0, hi),
                                    (50.0, np.array(entries[2][1])),
                                    (49.0, lo * float(np.float32(1) - np.float32(25) / np.float32(46)) +
                                     hi * float(np.float32(25) / np.float32(46)))]:
                rc, out = probe("select", path, focal)
                self.assertEqual(rc, 0, out)
                np.testing.assert_allclose(numbers(out), expected, rtol=0, atol=1e-8, err_msg=str(focal))

            rc, out = probe("select", os.path.join(d, "absent.kllens"), 50)
            self.assertEqual(rc, 1)
            self.assertTrue(out.startswith("error 101 [KUtils::loadDistortionProfile] Cannot open lens file `"), out)
            with open(path, "w") as f:
                f.write("version 1.0\n")
            self.assertEqual(probe("select", path, 50), (1, "error 102 [KUtils::loadDistortionProfile] Unsupported "
                                                            ".kllens file format - it is version 1.0, expected 0.x\n"))


if __name__ == "__main__":
    unittest.main()
