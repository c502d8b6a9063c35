"""The manual analysis's edge map (`lensprobe edges`) against OpenCV doing the
same steps on a photo-like image: nearest-neighbour resize to the working
size, grey (r + g + b) / 3, the two Sobel kernels through cv2.filter2D with the
absolute value clipped at 255, the magnitude truncated and clipped at 255, and
the Gaussian's taps through cv2.filter2D one tap at a time, each product
truncated toward zero (the rule of the convolution). Pixels the kernels cannot
reach are 0 in both."""

import os
import runpy
import subprocess
import tempfile
import types
import unittest

import cv2
import numpy as np

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
GAUSS = np.array([0.0025704659, 0.16579524, 0.66490376, 0.16579524, 0.0025704659], np.float32)
SOBEL_H = np.array([[1, 0, -1], [2, 0, -2], [1, 0, -1]], np.float32)
SOBEL_V = np.array([[1, 2, 1], [0, 0, 0], [-1, -2, -1]], np.float32)


def photo_like(w, h, seed=3):
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.zeros((h, w, 3), np.float32)
    img[..., 0] = 90 + 60 * np.sin(x / 97.0) + 40 * (y / h)
    img[..., 1] = 120 + 50 * np.cos(y / 61.0)
    img[..., 2] = 100 + 30 * np.sin((x + y) / 43.0)
    for _ in range(40):  # windows and walls: dark and light rectangles
        x0, y0 = rng.integers(0, w - 40), rng.integers(0, h - 40)
        img[y0:y0 + rng.integers(10, 200), x0:x0 + rng.integers(10, 200)] = rng.integers(0, 256, 3)
    img += rng.normal(0, 6, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def convolve_sobel(grey, kernel):
    v = cv2.filter2D(grey.astype(np.float32), -1, kernel, borderType=cv2.BORDER_CONSTANT)
    out = np.clip(np.abs(v), 0, 255).astype(np.uint8)
    out[0, :] = out[-1, :] = 0
    out[:, 0] = out[:, -1] = 0
    return out


def blur(img, horizontal):
    src = img.astype(np.float32)
    total = np.zeros(img.shape, np.float64)
    for i, tap in enumerate(GAUSS):
        k = np.zeros((1, 5) if horizontal else (5, 1), np.float32)
        k[(0, i) if horizontal else (i, 0)] = tap
        total += np.trunc(cv2.filter2D(src, -1, k, borderType=cv2.BORDER_CONSTANT))
    out = np.clip(np.abs(total), 0, 255).astype(np.uint8)
    if horizontal:
        out[:, :2] = out[:, -2:] = 0
    else:
        out[:2, :] = out[-2:, :] = 0
    return out


def opencv_edge_map(rgb, w, h):
    if rgb.shape[1] != w or rgb.shape[0] != h:
        rgb = cv2.resize(rgb, (w, h), interpolation=cv2.INTER_NEAREST)
    grey = (rgb.astype(np.int32).sum(axis=2) // 3).astype(np.uint8)
    a = convolve_sobel(grey, SOBEL_H).astype(np.float64)
    b = convolve_sobel(grey, SOBEL_V).astype(np.float64)
    mag = np.clip(np.trunc(np.sqrt(a * a + b * b)), 0, 255).astype(np.uint8)
    return blur(blur(mag, True), False)


class EdgeMapOracle(unittest.TestCase):
    def check(self, w, h, work_w, work_h):
        rgb = photo_like(w, h)
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "photo.png")
            out = os.path.join(tmp, "edges.png")
            cv2.imwrite(src, cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR))
            r = subprocess.run([LENSPROBE, "edges", src, out], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout.split(), [str(work_w), str(work_h)])
            ours = cv2.imread(out, cv2.IMREAD_GRAYSCALE)
        theirs = opencv_edge_map(rgb, work_w, work_h)
        self.assertEqual(ours.shape, theirs.shape)
        diff = np.abs(ours.astype(int) - theirs.astype(int))
        # Float sums in another order may cross an integer by one.
        self.assertLessEqual(diff.max(), 1, "max difference %d" % diff.max())
        self.assertLess((diff > 0).mean(), 0.001)
        self.assertGreater((ours > 0).mean(), 0.2)  # the image has edges to compare

    def test_working_size_unchanged(self):
        self.check(1200, 900, 1200, 900)

    def test_shrunk_to_the_working_size(self):
        # 2400 x 1600 -> 1600 x 1066: source column (int)(x * 1.5), row (int)(y * 1.5009...)
        self.check(2400, 1600, 1600, 1066)


class BenchmarkPeer(unittest.TestCase):
    """The OpenCV side of bench/lenscal_edge_map_bench does its steps in OpenCV's
    own code and still the work lenscal does: a peer that left a step to
    numpy was timed mostly outside OpenCV (its grey alone took 14 of 20 ms)."""

    @classmethod
    def setUpClass(cls):
        path = os.path.join(SOURCE, "bench", "lenscal_edge_map_peer.py")
        # Its functions, without running it as a script.
        cls.peer = types.SimpleNamespace(**runpy.run_path(path))

    def test_grey_is_the_truncated_mean_of_every_colour(self):
        levels = np.arange(256, dtype=np.uint8)
        rgb = np.empty((256, 256, 256, 3), np.uint8)
        rgb[..., 0] = levels[:, None, None]
        rgb[..., 1] = levels[None, :, None]
        rgb[..., 2] = levels[None, None, :]
        rgb = rgb.reshape(4096, 4096, 3)
        expected = (rgb.sum(axis=2, dtype=np.uint16) // 3).astype(np.uint8)
        np.testing.assert_array_equal(self.peer.grey_of(rgb), expected)

    def test_edge_map_clips_the_magnitude_to_bytes(self):
        # Columns 0, 0, 255, 255, ... at the working size (the resize keeps them): every
        # horizontal Sobel sum is +-1020, so every magnitude inside is 1020, clipped to 255
        # (its low byte would be 252), and the blur of 255s is 255.
        w, h = self.peer.working_size(self.peer.W, self.peer.H)
        rgb = np.zeros((h, w, 3), np.uint8)
        rgb[:, (np.arange(w) // 2) % 2 == 1] = 255
        edges = self.peer.edge_map(rgb)
        self.assertEqual(edges.shape, (h, w))
        self.assertEqual(edges.dtype, np.uint8)
        inside = edges[3:-3, 3:-3]
        self.assertEqual((int(inside.min()), int(inside.max())), (255, 255))

if __name__ == "__main__":
    unittest.main()
