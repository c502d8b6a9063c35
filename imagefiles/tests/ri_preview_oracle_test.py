"""The drawn preview of render images from the project's writer (klimg_sample),
written as a PPM by klimg_preview, against a numpy rendering of the same rules
over the regions that the independent format reader (klimg_format.py) finds:
each output pixel shows the canvas pixel under its position (float)c x sx, in
single precision, drawn from the region that holds that position, clamped to
bytes; pixels without a source keep the background."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klimg_format  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", "")
BUILD = os.environ.get("KELO_BUILD_DIR", "")
SAMPLE = os.path.join(BIN, "klimg_sample")
PREVIEW = os.path.join(BUILD, "tests", "klimg_preview")
F = np.float32


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(b"\n", 3)
    assert parts[0] == b"P6" and parts[2] == b"255", parts[:3]
    w, h = (int(v) for v in parts[1].split())
    return np.frombuffer(parts[3], dtype=np.uint8).reshape(h, w, 3)


def expected(path, out_w, out_h, keep_aspect, background):
    parsed = klimg_format.parse(open(path, "rb").read())
    tags = parsed["tags"]
    width = height = 0
    colour = None
    for t in tags:
        if t["type"] == klimg_format.RESOLUTION:
            width, height = t["width"], t["height"]
            break
    for t in tags:
        for c in t.get("channels", []):
            if c["alias"] in (1, 126):
                colour = c["index"]
    out = np.empty((out_h, out_w, 3), np.uint8)
    out[:, :] = background
    if colour is None:
        return out
    canvas_w, canvas_h, off_x, off_y = width, height, 0, 0
    if keep_aspect:
        if width * out_h // out_w > height:
            canvas_h = width * out_h // out_w
            off_y = (canvas_h - height) // 2
        elif height * out_w // out_h > width:
            canvas_w = height * out_w // out_h
            off_x = (canvas_w - width) // 2
    sx = F(1) if canvas_w == out_w else F(canvas_w) / F(out_w)
    sy = F(1) if canvas_h == out_h else F(canvas_h) / F(out_h)
    cols = np.arange(out_w, dtype=F) * sx
    rows = np.arange(out_h, dtype=F) * sy
    for t in tags:
        if t["type"] not in (klimg_format.REGION_3F, klimg_format.REGION_4F) or t["channel"] != colour:
            continue
        floats = 4 if t["type"] == klimg_format.REGION_4F else 3
        w, h = t["width"], t["height"]
        pixels = np.frombuffer(t["pixels"], dtype="<f4").reshape(h, w, floats)[:, :, :3]
        x, y = t["x"] + off_x, t["y"] + off_y
        sc = (cols + F(-x)).astype(np.int64)
        sr = (rows + F(-y)).astype(np.int64)
        cs = np.nonzero((cols >= F(x)) & (cols < F(x + w)) & (sc < w))[0]
        rs = np.nonzero((rows >= F(y)) & (rows < F(y + h)) & (sr < h))[0]
        if len(cs) == 0 or len(rs) == 0:
            continue
        v = pixels[np.ix_(sr[rs], sc[cs])]
        v = np.nan_to_num(v, nan=0.0)
        v = np.clip(v, F(0), F(1))
        b = np.minimum(255, (v * F(256)).astype(np.int64)).astype(np.uint8)
        out[np.ix_(rs, cs)] = b
    return out


class PreviewOracle(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def render(self, sample_args, out_w, out_h, keep, background=(10, 20, 30)):
        src = os.path.join(self.dir.name, "in.klimg")
        ppm = os.path.join(self.dir.name, "out.ppm")
        subprocess.run([SAMPLE, src] + sample_args, check=True, stdout=subprocess.DEVNULL)
        args = [PREVIEW, src, ppm, str(out_w), str(out_h), "-background"] + [str(b) for b in background]
        if keep:
            args.insert(5, "-keepAspect")
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        return read_ppm(ppm), expected(src, out_w, out_h, keep, background), p.stdout.decode()

    def test_drawn_previews_match_numpy(self):
        cases = [
            (["-size", "97", "61", "-tile", "16"], 40, 30, False),
            (["-size", "97", "61", "-tile", "16"], 40, 30, True),
            (["-size", "97", "61", "-tile", "16"], 200, 150, True),
            (["-size", "33", "80", "-tile", "7"], 64, 64, True),
            (["-size", "120", "40", "-channels", "2"], 120, 40, False),
            (["-size", "50", "50", "-channels", "3", "-nocolor"], 20, 20, True),
        ]
        for sample_args, w, h, keep in cases:
            with self.subTest(args=sample_args, size=(w, h), keep=keep):
                got, want, info = self.render(sample_args, w, h, keep)
                self.assertEqual(got.shape, want.shape)
                diff = np.argwhere(np.any(got != want, axis=2))
                self.assertEqual(len(diff), 0, "first differing pixels %s" % diff[:5].tolist())
                size = [int(v) for v in info.split()[:2]]
                self.assertEqual(size, [int(sample_args[1]), int(sample_args[2])])


if __name__ == "__main__":
    unittest.main(verbosity=2)
