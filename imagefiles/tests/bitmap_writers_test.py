"""The bitmap library's savers, checked from outside: files written through
SaveImageFile and SaveImageFileFloat (the image_dump helper) must pass
pngcheck, show the promised layout in exrheader, and read back in
OpenImageIO with the expected pixels. Content hashes kept in an EXR comment
(written by exrstdattr) or a TIFF ImageDescription (written by tiffset) are
found by name and by content."""

import os
import subprocess
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "bin", "image_dump")
W, H = 37, 23


def run(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def write_oiio(path, data, fmt):
    out = oiio.ImageOutput.create(path)
    image_desc = oiio.ImageSpec(data.shape[1], data.shape[0], data.shape[2], fmt)
    if fmt == oiio.UINT8 or fmt == oiio.UINT16:
        image_desc.attribute("oiio:UnassociatedAlpha", 1)
    assert out.open(path, image_desc), oiio.geterror()
    assert out.write_image(data)
    out.close()


def read_oiio(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(path, config)
    image_desc = inp.spec()
    data = np.asarray(inp.read_image(oiio.FLOAT)).reshape(image_desc.height, image_desc.width, image_desc.nchannels)
    inp.close()
    return image_desc, data


def gradient():
    y, x = np.mgrid[0:H, 0:W]
    return np.stack([x * 255 // (W - 1), y * 255 // (H - 1), (x * 7 + y * 5) % 256, 255 - (x + y) * 4],
                    axis=-1).astype(np.uint8)


class BitmapWritersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.src = os.path.join(self.tmp, "src.png")
        self.pixels = gradient()
        write_oiio(self.src, self.pixels, oiio.UINT8)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def test_png_output_is_exact_and_valid(self):
        out = self.path("out.png")
        rc, line, err = run(DUMP, "-save", out, self.src)
        self.assertEqual(rc, 0, line + err)
        self.assertEqual(run("pngcheck", out)[0], 0)
        image_desc, data = read_oiio(out)
        self.assertEqual((image_desc.nchannels, image_desc.format), (4, oiio.TypeDesc(oiio.UINT8)))
        np.testing.assert_array_equal(np.rint(data * 255).astype(np.uint8), self.pixels)

    def test_pixel_buffer_png_at_eight_and_sixteen_bits(self):
        for bits in (8, 16):
            for alpha in (0, 1):
                with self.subTest(bits=bits, alpha=alpha):
                    out = self.path("pb%d%d.png" % (bits, alpha))
                    rc, line, err = run(DUMP, "-savepb", out, self.src, str(bits), str(alpha))
                    self.assertEqual(rc, 0, line + err)
                    self.assertEqual(run("pngcheck", out)[0], 0)
                    image_desc, data = read_oiio(out)
                    self.assertEqual(image_desc.nchannels, 4 if alpha else 3)
                    self.assertEqual(image_desc.format, oiio.TypeDesc(oiio.UINT8 if bits == 8 else oiio.UINT16))
                    scale = 255 if bits == 8 else 65535
                    expected = self.pixels[:, :, 0:image_desc.nchannels].astype(np.int64) * (scale // 255)
                    np.testing.assert_array_equal(np.rint(data * scale).astype(np.int64), expected)

    def test_pixel_buffer_jpeg(self):
        out = self.path("pb.jpg")
        rc, line, err = run(DUMP, "-savepb", out, self.src, "8", "1")
        self.assertEqual(rc, 0, line + err)
        image_desc, data = read_oiio(out)
        self.assertEqual(image_desc.nchannels, 3)  # the alpha channel is not written
        diff = data * 255 - self.pixels[:, :, 0:3].astype(np.float32)
        self.assertGreater(10 * np.log10(255.0 ** 2 / np.mean(diff ** 2)), 24.0)

    def test_exr_output_is_half_rgba_piz(self):
        out = self.path("out.exr")
        rc, line, err = run(DUMP, "-save", out, self.src)
        self.assertEqual(rc, 0, line + err)
        header = run("exrheader", out)[1]
        self.assertIn("compression (type compression): piz", header)
        for c in "RGBA":
            self.assertIn("    %s, 16-bit floating-point, sampling 1 1" % c, header)
        _, data = read_oiio(out)
        expected = (self.pixels.astype(np.float32) / 255).astype(np.float16).astype(np.float32)
        np.testing.assert_array_equal(data, expected)

    def test_jpeg_output_above_stated_quality(self):
        out = self.path("out.jpg")
        rc, line, err = run(DUMP, "-save", out, self.src)
        self.assertEqual(rc, 0, line + err)
        image_desc, data = read_oiio(out)
        self.assertEqual(image_desc.nchannels, 3)
        diff = data * 255 - self.pixels[:, :, 0:3].astype(np.float32)
        psnr = 10 * np.log10(255.0 ** 2 / np.mean(diff ** 2))
        # The blue channel is a sawtooth, hard on chroma subsampling: 24 dB.
        self.assertGreater(psnr, 24.0)
        # Baseline at quality 85 with the library's defaults: what cjpeg makes.
        ppm = self.path("src.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (W, H) + self.pixels[:, :, 0:3].tobytes())
        ref = subprocess.run(["cjpeg", "-quality", "85", "-baseline", ppm], stdout=subprocess.PIPE, check=True).stdout
        with open(out, "rb") as f:
            self.assertEqual(f.read(), ref)

    def test_float_saving(self):
        src = self.path("src.exr")
        y, x = np.mgrid[0:H, 0:W].astype(np.float32)
        floats = np.stack([x / W * 1.5, y / H - 0.2, np.full_like(x, 0.5), np.ones_like(x)], axis=-1)
        write_oiio(src, floats, oiio.FLOAT)
        out = self.path("out.EXR")
        rc, line, err = run(DUMP, "-savef", out, src)
        self.assertEqual(rc, 0, line + err)
        self.assertIn("compression (type compression): piz", run("exrheader", out)[1])
        _, data = read_oiio(out)
        np.testing.assert_array_equal(data, floats.astype(np.float16).astype(np.float32))
        # Through eight bits: clamped and truncated, as convertFloatToArgb does.
        out = self.path("out.png")
        rc, line, err = run(DUMP, "-savef", out, src)
        self.assertEqual(rc, 0, line + err)
        self.assertEqual(run("pngcheck", out)[0], 0)
        _, data = read_oiio(out)
        expected = np.trunc(np.clip(floats * 255, 0, 255))
        np.testing.assert_array_equal(np.rint(data * 255), expected)
        # Radiance output keeps the floats, within RGBE's eight bits of mantissa.
        rc, line, err = run(DUMP, "-savef", self.path("out.hdr"), src)
        self.assertEqual(rc, 0, line + err)
        _, data = read_oiio(self.path("out.hdr"))
        rgb = np.maximum(floats[:, :, :3], 0)
        self.assertTrue((np.abs(data - rgb) <= rgb.max(axis=2, keepdims=True) / 128 + 1e-30).all())

    def test_content_hash_from_exr_comments_and_tiff_descriptions(self):
        sha = "0123456789abcdef0123456789abcdef01234567"
        exr = self.path("hash.exr")
        run(DUMP, "-save", exr, self.src)
        self.assertEqual(run(DUMP, "-hash", exr)[0], 1)
        commented = self.path("commented.exr")
        rc, _, err = run("exrstdattr", "-comments", "render SHA-1=" + sha + "tail", exr, commented)
        self.assertEqual(rc, 0, err)
        self.assertEqual(run(DUMP, "-hash", commented), (0, sha + "\n", ""))
        hidden = self.path("hash.dat")
        os.rename(commented, hidden)
        self.assertEqual(run(DUMP, "-hash", hidden)[1], sha + "\n")

        tif = self.path("hash.tif")
        rc, _, err = run("oiiotool", self.src, "-o", tif)
        self.assertEqual(rc, 0, err)
        self.assertEqual(run("tiffset", "-s", "270", "source SHA-1=" + sha[::-1], tif)[0], 0)
        self.assertEqual(run(DUMP, "-hash", tif)[1], sha[::-1] + "\n")
        # a TIFF under .png: the PNG row has no hash reader, detection finds the TIFF
        misnamed = self.path("tiff.png")
        os.rename(tif, misnamed)
        self.assertEqual(run(DUMP, "-hash", misnamed)[1], sha[::-1] + "\n")
        self.assertEqual(run(DUMP, "-detect", misnamed)[1].split()[:2], ["8", "8"])


if __name__ == "__main__":
    unittest.main()
