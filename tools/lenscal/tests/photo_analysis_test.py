"""The photo analysis end to end through `lensprobe analyze`, on synthetic
chart photos with exactly known distortion (chart_photo.py): the fitted
parameters straighten the true intersections, OpenCV's own calibration of the
detected points agrees, and faulty photos give their numbered errors."""

import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chart_photo as cp  # noqa: E402
import lens_reference as lr  # noqa: E402

sys.path.insert(0, os.path.join(os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(
    os.path.abspath(__file__)), "..", "..", "..")), "utils", "tests"))
import limited_run  # noqa: E402

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")


def analyze(path, points=False):
    args = [LENSPROBE, "analyze", path] + (["-points"] if points else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    # A failure: its line on standard error, then the quality figures on standard output.
    return r.returncode, r.stdout if r.returncode == 0 else r.stderr + r.stdout


def parse_success(out):
    lines = out.strip().split("\n")
    values = [float(t) for t in lines[0].split()]
    pts = np.array([[float(t) for t in l.split()] for l in lines[1:]]) if len(lines) > 1 else None
    return values[:6], values[6:], pts


def parse_failure(out):
    first, second = out.rstrip("\n").split("\n")[0], out.rstrip("\n").split("\n")[-1]
    code = int(first.split()[1])
    text = out.split(" ", 2)[2].rsplit("\nquality", 1)[0]
    quality = [float(t) for t in second.split()[1:]]
    return code, text, quality


def half_diagonal(w, h):
    return math.hypot((w - 1) / 2, (h - 1) / 2)


def grid_residual(fit, w, h, chart, true_params, place):
    """Pixels by which the true intersections, corrected through the fitted
    parameters, miss the best affine image of a regular grid: the largest
    and the RMS distance."""
    _, _, u, v, tx, ty = cp.true_intersections(w, h, chart, true_params, place)
    hd = half_diagonal(w, h)
    ax, ay = lr.correct(fit, (tx - (w - 1) / 2) / hd, (ty - (h - 1) / 2) / hd)
    m = np.column_stack([u, v, np.ones_like(u)])
    target = np.column_stack([ax, ay])
    sol, *_ = np.linalg.lstsq(m, target, rcond=None)
    d = np.hypot(*(m @ sol - target).T) * hd
    return float(d.max()), float(np.sqrt((d * d).mean()))


def similarity_gap(a, b):
    """Largest distance between b and the best similarity image of a."""
    za = (a[:, 0] - a[:, 0].mean()) + 1j * (a[:, 1] - a[:, 1].mean())
    zb = (b[:, 0] - b[:, 0].mean()) + 1j * (b[:, 1] - b[:, 1].mean())
    s = (np.conj(za) @ zb) / (np.conj(za) @ za)
    return float(np.abs(za * s - zb).max())


def plain_png(path, w, h, value):
    """A grey PNG whose every pixel is `value`: a few hundred KB however large it is."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    packer = zlib.compressobj(9)
    row = b"\0" + bytes([value]) * w
    data = b"".join(packer.compress(row) for _ in range(h)) + packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0))
                + chunk(b"IDAT", data) + chunk(b"IEND", b""))


class PhotoAnalysis(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lenscal-photo-")
        cls.dir = cls.tmp.name

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def photo(self, name, w, h, chart, params, place, **kw):
        path = os.path.join(self.dir, name)
        cp.save(path, cp.render(w, h, chart, params, place, **kw))
        return path

    def test_fitted_parameters_straighten_the_true_grid(self):
        # (size, lens, pixels the corrected true intersections may miss a
        # regular grid by at most). The fit sees detected intersections, good
        # to a fraction of a pixel, so the residual grows with the image.
        cases = [
            ((800, 600), cp.BARREL, 0.35),
            ((1600, 1200), cp.BARREL, 0.5),
            ((1600, 1200), cp.PINCUSHION, 0.5),
            ((2400, 1600), (1.0, 0.1, 0.03, 1.0, 0.0, 0.0), 0.8),
            ((1200, 1600), cp.PINCUSHION, 0.5),
        ]
        for (w, h), params, tolerance in cases:
            with self.subTest(size=(w, h), lens=params):
                chart, place = cp.standard_photo(w, h, params, fill=0.8 if w > h else 0.7)
                path = self.photo("grid.png", w, h, chart, params, place)
                rc, out = analyze(path)
                self.assertEqual(rc, 0, out)
                fit, quality, _ = parse_success(out)
                worst, rms = grid_residual(fit, w, h, chart, params, place)
                self.assertLess(worst, tolerance, (fit, worst, rms))
                # k0 absorbs the grid's scale; the shape of the correction is k1/k0 and k2/k0.
                self.assertAlmostEqual(fit[1] / fit[0], params[1] / params[0], delta=0.01)
                self.assertTrue(all(0 <= q < 1 for q in quality[1:]), quality)

    def test_a_photo_that_only_otsu_separates(self):
        # Thick lines of noisy ink cover more than a tenth of the photo, so the
        # 10 % level falls inside the ink and a quarter of it would turn white.
        w, h = 1600, 1200
        chart = cp.Chart(line_width=0.12)
        place = cp.placement(w, h, 0.8 * w / 40)
        pixels = cp.render(w, h, chart, cp.BARREL, place, ink=0, noise=110)
        hist = np.bincount(pixels.ravel(), minlength=256).cumsum() / pixels.size
        level = int(np.argmax(hist >= 0.1))
        ink = pixels[pixels < 128]
        self.assertGreater((ink > level).mean(), 0.2)
        path = os.path.join(self.dir, "otsu.png")
        cp.save(path, pixels)
        rc, out = analyze(path)
        self.assertEqual(rc, 0, out)
        fit, _, _ = parse_success(out)
        self.assertLess(grid_residual(fit, w, h, chart, cp.BARREL, place)[0], 0.6)

    def test_opencv_calibration_of_the_detected_points_agrees(self):
        import cv2
        w, h = 1600, 1200
        chart, place = cp.standard_photo(w, h, cp.BARREL)
        rc, out = analyze(self.photo("cv.png", w, h, chart, cp.BARREL, place), points=True)
        self.assertEqual(rc, 0, out)
        fit, _, pts = parse_success(out)
        self.assertEqual(len(pts), 41 * 31)
        hd, c = half_diagonal(w, h), np.array([(w - 1) / 2, (h - 1) / 2])
        ox, oy = lr.correct(fit, (pts[:, 2] - c[0]) / hd, (pts[:, 3] - c[1]) / hd)
        ours = np.column_stack([ox * hd + c[0], oy * hd + c[1]])
        # A planar target seen head-on: the focal length cannot be told from
        # the distance, so it is held at a plausible value with the centre.
        obj = np.column_stack([pts[:, 0], pts[:, 1], np.zeros(len(pts))]).astype(np.float32)
        img = pts[:, 2:4].astype(np.float32)
        k = np.array([[w, 0, c[0]], [0, w, c[1]], [0, 0, 1]], dtype=np.float64)
        flags = (cv2.CALIB_USE_INTRINSIC_GUESS | cv2.CALIB_FIX_PRINCIPAL_POINT | cv2.CALIB_FIX_ASPECT_RATIO |
                 cv2.CALIB_ZERO_TANGENT_DIST | cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_FOCAL_LENGTH)
        _, k2, dist, _, _ = cv2.calibrateCamera([obj], [img], (w, h), k, np.zeros(5), flags=flags)
        theirs = cv2.undistortPoints(img.reshape(-1, 1, 2), k2, dist, P=k2).reshape(-1, 2)
        self.assertLess(similarity_gap(ours, theirs), 0.6)

    def test_faulty_photos_give_their_errors(self):
        w, h = 1000, 750
        cell = 0.8 * w / 40

        def chart(**changes):
            c = cp.Chart()
            for k, v in changes.items():
                setattr(c, k, v)
            return c

        def gap(*rect):
            c = cp.Chart()
            c.gaps.append(rect)
            return c

        uneven = cp.Chart()
        uneven.xs = np.where(uneven.xs == 1, 0.85, uneven.xs)   # cells 0.85 and 1.15 wide
        square = cp.placement(w, h, cell)
        cases = [
            ("stretched", chart(), square @ np.diag([1.4, 1.0, 1.0]), 5, "Cells are too skewed"),
            ("uneven", uneven, square, 6, "Consecutive cells are too different"),
            ("no bud", chart(bud=False), square, 7, "Cannot find the central bud"),
            ("broken late", gap(2.6, 0.9, 2.8, 1.1), square, 8, "Broken grid pattern at (x = 2, y = 1), status -1"),
            # A break less than half a cell after an intersection ends that row
            # normally; the rest of the row is then missing.
            ("broken early", gap(2.2, 0.9, 2.4, 1.1), square, 10, "Expected: 1271, got: 1253"),
            ("short top row", gap(19.1, -15.5, 20.5, -14.05), square, 10, "Expected: 1271, got: 1270"),
            ("off centre", chart(), cp.placement(w, h, cell, offset_cells=(0.8, 0.0)), 11, "too far from image center"),
            # Turned by 12 degrees the bud barely holds the square the search
            # looks for, and the lines are followed a pixel at a time: cells of
            # 16 pixels with lines of 2 keep both clear of their limits.
            ("rotated", chart(line_width=0.12), cp.placement(w, h, 0.8 * cell, angle_deg=12), 14,
             "Grid is rotated too much"),
            ("not square", chart(), cp.placement(w, h, cell, shear_deg=0.6), 15, "isn't straight"),
        ]
        for name, c, place, code, text in cases:
            with self.subTest(name):
                rc, out = analyze(self.photo("fault.png", w, h, c, cp.IDENTITY, place, supersample=3 if "rot" in name else 2))
                self.assertEqual(rc, 1, out)
                got, message, quality = parse_failure(out)
                self.assertEqual(got, code, out)
                self.assertIn(text, message)
                if code < 11:
                    self.assertEqual(quality, [-1, -1, -1, -1])
                if code == 11:
                    self.assertAlmostEqual(quality[0], 80.0, delta=3.0)
                    self.assertEqual(quality[1:], [-1, -1, -1])
                if code == 14:
                    self.assertAlmostEqual(quality[3], 12.0, delta=0.2)

    def test_too_small_and_unreadable_photos(self):
        path = os.path.join(self.dir, "small.png")
        cp.save(path, np.full((3000, 399), 200, dtype=np.uint8))
        code, message, quality = parse_failure(analyze(path)[1])
        self.assertEqual((code, quality), (18, [-1, -1, -1, -1]))
        self.assertEqual(message, "[analyzePhoto] The image is too small. It should be at least 400 pixels on the "
                                  "shorter side")
        missing = os.path.join(self.dir, "missing 100%d.png")
        code, message, _ = parse_failure(analyze(missing)[1])
        self.assertEqual(code, 1)
        # The photo is named with the reason, in the user's words (it once said only "[LoadImageFile]
        # Failed to open file: no such file").
        self.assertEqual(message, 'Cannot read "%s": No such file or directory' % missing)
        # A photo the system does not open is told with the system's reason, not as "no JPEG
        # picture": a loop of links, and (for a user whom the rights bind) a file without read rights.
        loop = os.path.join(self.dir, "loop.jpg")
        os.symlink("loop.jpg", loop)
        code, message, _ = parse_failure(analyze(loop)[1])
        self.assertEqual(message, 'Cannot read "%s": Too many levels of symbolic links' % loop)
        locked = os.path.join(self.dir, "locked.jpg")
        cp.save(locked, np.full((600, 800), 200, dtype=np.uint8))
        os.chmod(locked, 0)
        if os.geteuid() != 0:
            code, message, _ = parse_failure(analyze(locked)[1])
            self.assertEqual(message, 'Cannot read "%s": Permission denied' % locked)
        # A text file named like a picture is said to be none, by name.
        notes = os.path.join(self.dir, "notes.exr")
        with open(notes, "w") as f:
            f.write("just some text\n")
        # (OpenEXR's own exception text may come first on standard error.)
        failure = [line for line in analyze(notes)[1].splitlines() if line.startswith("error ")]
        self.assertEqual(failure, ['error 2 "%s" is not an OpenEXR picture: it does not begin as one, nor as any '
                                   'picture read here' % notes])

    def test_a_large_plain_photo_takes_memory_for_its_pixels_only(self):
        # 8192 x 8192 of one grey: Otsu's threshold makes it all white, and the cell search fills
        # the whole of it. The fill once kept a list of pixels (8 bytes each, more than the limit
        # below, ending in std::bad_alloc and SIGABRT); now the analysis takes its two working
        # images and fails as a photo without a grid. With less memory than those images it
        # fails with the reason.
        path = os.path.join(self.dir, "plain.png")
        plain_png(path, 8192, 8192, 200)
        pixels_mb = 8192 * 8192 / limited_run.MB
        run = limited_run.run_limited([LENSPROBE, "analyze", path], 400)
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.stderr.startswith("error 4 [<unnamed>::detectFeatures] Invalid image"), run)
        if not limited_run.sanitized(LENSPROBE):
            self.assertLess(run.peak_mb, 3 * pixels_mb, run)
            run = limited_run.run_limited([LENSPROBE, "analyze", path], 120)
            self.assertEqual(run.returncode, 1, run)
            self.assertIn("memory", run.stderr, run)
            self.assertEqual(len(run.stderr.splitlines()), 1, run)

    def test_perspective_made_by_imagemagick(self):
        w, h = 1600, 1200
        chart, place = cp.standard_photo(w, h, cp.BARREL)
        base = self.photo("base.png", w, h, chart, cp.BARREL, place)
        out_path = os.path.join(self.dir, "persp.png")
        # Corners pulled in at the top (rows shrink upwards) or at the left.
        for d, corners, code in [
            (35, "0,0 {d},0  {x},0 {xd},0  0,{y} 0,{y}  {x},{y} {x},{y}", 12),
            (26, "0,0 0,{d}  {x},0 {x},0  0,{y} 0,{yd}  {x},{y} {x},{y}", 13),
        ]:
            with self.subTest(code=code):
                warp = corners.format(d=d, x=w - 1, xd=w - 1 - d, y=h - 1, yd=h - 1 - d)
                subprocess.run(["convert", base, "-virtual-pixel", "white", "-distort", "Perspective", warp, out_path],
                               check=True)
                got, message, quality = parse_failure(analyze(out_path)[1])
                self.assertEqual(got, code, message)
                self.assertIn("(3.4%, tolerable: <2.0%)\n", message)
                self.assertEqual(math.floor(quality[1] * 10) / 10, 3.4)
                self.assertEqual(quality[2:], [-1, -1])


if __name__ == "__main__":
    unittest.main()
