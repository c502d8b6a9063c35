"""The image distorter through `lensprobe correct`, read back by tools that
are not ours: the backward bilinear path against OpenCV's cv2.remap given the
same coordinate map, and the written files through OpenImageIO."""

import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")), "imagefiles", "tests"))
import oiio_read  # noqa: E402
import lens_reference as lr  # noqa: E402

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
PARAMS = (0.97, 0.06, 0.02, 1.0, 0.0, 0.0)
PROFILE = """version 0.2
# Calibration photo #0 begin
calibrationPhotoFile=chart.jpg
focalLength=50.000
k0=0.9700000
k1=0.0600000
k2=0.0200000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end
"""


def smooth_pattern(w, h):
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    img = np.stack([0.5 + 0.4 * np.sin(x * 0.05), 0.5 + 0.4 * np.cos(y * 0.04),
                    0.5 + 0.3 * np.sin((x + y) * 0.02), np.ones_like(x)], axis=-1)
    return img.astype(np.float32)


def write_exr(path, pixels):
    import OpenImageIO as oiio
    out = oiio.ImageOutput.create(path)
    desc = oiio.ImageSpec(pixels.shape[1], pixels.shape[0], 4, oiio.FLOAT)
    out.open(path, desc)
    out.write_image(pixels)
    out.close()


def read(path):
    return oiio_read.read_pixels(path)


def exr_pixel_type(path):
    """The EXR's channel type as OpenImageIO reads the file's header."""
    import OpenImageIO as oiio
    inp = oiio.ImageInput.open(path)
    try:
        return str(inp.spec().format)
    finally:
        inp.close()


class DistorterOracle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lenscal-distort-")
        cls.dir = cls.tmp.name
        cls.profile = os.path.join(cls.dir, "lens.kllens")
        with open(cls.profile, "w") as f:
            f.write(PROFILE)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_backward_bilinear_equals_cv2_remap(self):
        import cv2
        w, h = 320, 240
        src = smooth_pattern(w, h)
        src_path, out_path = os.path.join(self.dir, "src.exr"), os.path.join(self.dir, "out.exr")
        write_exr(src_path, src)
        # Direction 0 (distort) samples the source at the model's forward
        # mapping of every destination pixel.
        r = subprocess.run([LENSPROBE, "correct", self.profile, "50", "1", "0", src_path, out_path],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        ours = read(out_path)
        # The same map: centre (w/2, h/2), half diagonal in single precision.
        hd = np.float32(math.hypot(w / 2, h / 2))
        inv = np.float32(1.0) / hd
        y, x = np.mgrid[0:h, 0:w].astype(np.float64)
        cx, cy = lr.correct(PARAMS, (x - w / 2) * float(inv), (y - h / 2) * float(inv))
        mapx = (cx * float(hd) + w / 2).astype(np.float32)
        mapy = (cy * float(hd) + h / 2).astype(np.float32)
        theirs = cv2.remap(src, mapx, mapy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
        # OpenCV weighs with fractions rounded to 1/32 pixel: the gap is that
        # rounding times the pattern's gradient (below 0.02 per pixel). Where a
        # sample takes in the transparent black outside, alpha jumps by 1 in a
        # pixel, so there the rounding shows in full (1/64).
        inside = (mapx >= 0) & (mapy >= 0) & (mapx <= w - 1) & (mapy <= h - 1)
        self.assertGreater(inside.mean(), 0.8)
        self.assertLess(float(np.abs(ours - theirs)[inside].max()), 1e-3)
        self.assertLessEqual(float(np.abs(ours - theirs).max()), 1 / 64 + 1e-6)

    def test_written_files_read_back(self):
        w, h = 64, 48
        src = smooth_pattern(w, h)
        src_path = os.path.join(self.dir, "pattern.exr")
        write_exr(src_path, src)
        # Written through the image writer with its default settings (EXR as half
        # floats, 8-bit PNG and TIFF, JPEG quality 90 or so).
        for ext, tolerance in [("exr", 5e-4), ("png", 1.0 / 255 + 1e-6), ("jpg", 0.05), ("tif", 1.0 / 255 + 1e-6),
                               ("tga", 1.0 / 255 + 1e-6), ("bmp", 1.0 / 255 + 1e-6)]:
            with self.subTest(ext):
                out = os.path.join(self.dir, "identity." + ext)
                ident = os.path.join(self.dir, "identity.kllens")
                with open(ident, "w") as f:
                    f.write(PROFILE.replace("k0=0.97", "k0=1.00").replace("k1=0.06", "k1=0.00")
                            .replace("k2=0.02", "k2=0.00"))
                r = subprocess.run([LENSPROBE, "correct", ident, "50", "1", "1", src_path, out],
                                   capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout)
                back = read(out)
                self.assertEqual(back.shape[:2], (h, w))
                if ext == "exr":
                    self.assertEqual(exr_pixel_type(out), "half")
                self.assertLess(float(np.abs(back[:, :, :3] - src[:, :, :3]).max()), tolerance)

    def test_cmyk_photo_is_corrected_as_an_opaque_rgb_picture(self):
        # A photo saved in CMYK (ImageMagick writes YCCK) reaches the correction as
        # the RGB picture OpenImageIO makes of it, not as ink taken for colour and alpha.
        import OpenImageIO as oiio
        src_png = os.path.join(self.dir, "colour.png")
        y, x = np.mgrid[0:48, 0:64]
        rgb = np.stack([x * 4, y * 5, 255 - x * 3], axis=-1).astype(np.uint8)
        out = oiio.ImageOutput.create(src_png)
        out.open(src_png, oiio.ImageSpec(64, 48, 3, oiio.UINT8))
        out.write_image(rgb)
        out.close()
        src = os.path.join(self.dir, "cmyk.jpg")
        subprocess.run(["convert", src_png, "-colorspace", "CMYK", "-quality", "95", src], check=True)
        ident = os.path.join(self.dir, "identity_cmyk.kllens")
        with open(ident, "w") as f:
            f.write(PROFILE.replace("k0=0.97", "k0=1.00").replace("k1=0.06", "k1=0.00").replace("k2=0.02", "k2=0.00"))
        corrected = os.path.join(self.dir, "cmyk_corrected.png")
        r = subprocess.run([LENSPROBE, "correct", ident, "50", "1", "1", src, corrected], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        back = read(corrected)
        expected = read(src)
        self.assertEqual(expected.shape[2], 3)
        if back.shape[2] == 4:  # checked first: OpenImageIO's read multiplies colour by alpha
            np.testing.assert_array_equal(back[:, :, 3], 1.0)
        self.assertLessEqual(float(np.abs(back[:, :, :3] - expected).max()), 1.0 / 255 + 1e-6)

    def test_distortion_map_and_refusals(self):
        src_path = os.path.join(self.dir, "map_src.exr")
        write_exr(src_path, smooth_pattern(400, 300))
        out = os.path.join(self.dir, "map.exr")
        r = subprocess.run([LENSPROBE, "distortion-map", self.profile, src_path, out, "4"], capture_output=True,
                           text=True)
        self.assertEqual(r.stdout.strip(), "100 75")
        m = read(out)
        self.assertEqual(m.shape, (75, 100, 4))
        # Positions, kept as floats (half floats would round them).
        self.assertEqual(exr_pixel_type(out), "float")
        self.assertTrue(np.all((m[:, :, 3] == 0) | (m[:, :, 3] == 1)))
        # A quality or a direction outside the batch's ranges is refused before anything is read.
        for quality, direction in (("9", "1"), ("1", "5"), ("1", "-1"), ("1.5", "1")):
            r = subprocess.run([LENSPROBE, "correct", self.profile, "50", quality, direction, src_path, out],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith("error 2 "), r.stderr)


if __name__ == "__main__":
    unittest.main()
