"""TIFF files through the bitmap library (the image_dump helper): the TIFF
samples of python3-skimage, variants made by tiffcp, ImageMagick and tifffile
from real images, and our writers' files, compared with OpenImageIO, with the
raw samples that tifffile reads (under the library's sample rules) and with
tiff2rgba for the layouts that go through libtiff's RGBA reader."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import assert_full_disk_keeps_old_file, load, oiio_read, run_dump, to_rgba  # noqa: E402

MAGICK = "/usr/bin/convert"
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
FOREST = "/usr/share/blender/datafiles/studiolights/world/forest.exr"
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tifffile(script):
    # tifffile and numpy of the system's Python (the test may run under another one).
    subprocess.run(["/usr/bin/python3", "-c", "import numpy as np, tifffile\n" + script], check=True)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def raw_samples(path):
    """The samples as stored (tifffile), as float64, shape h x w x samples."""
    out = subprocess.run(["/usr/bin/python3", "-c",
                          "import sys, numpy as np, tifffile\n"
                          "a = tifffile.imread(sys.argv[1])\n"
                          "a = a.reshape(a.shape[0], a.shape[1], -1) if a.ndim >= 2 else a\n"
                          "np.save(sys.stdout.buffer, a)", path], check=True, stdout=subprocess.PIPE).stdout
    import io
    return np.load(io.BytesIO(out))


class TiffOracleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        # a real picture: a studio light of blender-data, 61 x 37 (odd sizes), 8-bit RGBA
        self.png = self.path("src.png")
        run("oiiotool", FOREST, "--resize", "61x37", "--colorconvert", "linear", "sRGB", "--ch", "R,G,B,A=1.0",
            "-d", "uint8", "-o", self.png)
        self.rgb = self.path("rgb.tif")
        run("oiiotool", self.png, "--ch", "R,G,B", "-o", self.rgb)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def ours(self, path):
        rc, line, pixels = load(path, self.tmp)
        self.assertEqual(rc, 0, "%s: %s" % (path, line))
        return pixels

    def assert_oiio(self, path, tol=0.5 / 255):
        ours = self.ours(path)
        _, data = oiio_read(path)
        expected = to_rgba(data)
        self.assertEqual(ours.shape, expected.shape, path)
        self.assertLessEqual(np.abs(ours - expected).max(), tol, path)
        return ours

    def test_skimage_samples(self):
        for name in ("chessboard_GRAY_U16.tif", "chessboard_GRAY_U16B.tif", "multipage.tif", "multipage_rgb.tif"):
            with self.subTest(name=name):
                self.assert_oiio(os.path.join(SKIMAGE, name), tol=1e-6)
        a = self.ours(os.path.join(SKIMAGE, "chessboard_GRAY_U16.tif"))
        b = self.ours(os.path.join(SKIMAGE, "chessboard_GRAY_U16B.tif"))
        self.assertTrue(np.array_equal(a, b))  # both byte orders

    def test_tiffcp_variants(self):
        cases = [("none", ["-c", "none"]), ("lzw", ["-c", "lzw"]), ("zip", ["-c", "zip"]),
                 ("packbits", ["-c", "packbits"]), ("separate", ["-p", "separate"]),
                 ("tiles", ["-t", "-w", "16", "-l", "16"]), ("tiles_separate", ["-t", "-p", "separate"]),
                 ("rows3", ["-r", "3"]), ("rows1_lzw", ["-r", "1", "-c", "lzw:2"])]
        for name, opts in cases:
            with self.subTest(name=name):
                out = self.path(name + ".tif")
                run("tiffcp", *opts, self.rgb, out)
                self.assert_oiio(out, tol=1e-6)
        # JPEG inside TIFF: same libjpeg, within a level
        out = self.path("jpeg.tif")
        run("tiffcp", "-c", "jpeg", self.rgb, out)
        self.assert_oiio(out, tol=1.01 / 255)
        # SGI LogLuv from a float picture: tiffcp takes the floats as XYZ, the
        # decoder gives them back through the XYZ-to-RGB matrix
        flt = self.path("float.tif")
        run("oiiotool", FOREST, "--resize", "32x16", "--ch", "R,G,B", "-d", "float", "-o", flt)
        _, xyz = oiio_read(flt)
        matrix = np.array([[2.56561947, -1.16698909, -0.398510873],
                           [-1.02209473, 1.97826064, 0.0438209809],
                           [0.0746979937, -0.251850605, 1.17679954]])
        expected = xyz @ matrix.T
        for codec in ("sgilog", "sgilog24"):
            with self.subTest(codec=codec):
                out = self.path(codec + ".tif")
                run("tiffcp", "-c", codec, flt, out)
                ours = self.ours(out)
                scale = np.abs(expected).max(axis=2, keepdims=True) + 1e-3
                self.assertLess(np.percentile(np.abs(ours[:, :, :3] - expected) / scale, 95), 0.05, codec)

    def test_tifffile_variants(self):
        tifffile(
            "import sys\n"
            "d = sys.argv[1] if len(sys.argv) > 1 else %r\n"
            "rng = np.random.default_rng(3)\n"
            "g8 = rng.integers(0, 256, (23, 37), dtype=np.uint8)\n"
            "tifffile.imwrite(d + '/s8.tif', g8.astype(np.int8), photometric='minisblack')\n"
            "s16 = rng.integers(-32768, 32768, (23, 37)).astype(np.int16)\n"
            "s16[0, :3] = [-32768, -32767, 32767]\n"
            "tifffile.imwrite(d + '/s16.tif', s16, photometric='minisblack')\n"
            "f = rng.normal(0.5, 2, (23, 37, 3))\n"
            "tifffile.imwrite(d + '/f32.tif', f.astype(np.float32), photometric='rgb')\n"
            "tifffile.imwrite(d + '/f64.tif', f, photometric='rgb')\n"
            "tifffile.imwrite(d + '/f32_planar.tif', np.moveaxis(f.astype(np.float32), -1, 0), photometric='rgb',"
            " planarconfig='separate')\n"
            "rgba = rng.integers(0, 65536, (23, 37, 4), dtype=np.uint16)\n"
            "tifffile.imwrite(d + '/u16_rgba_tiled.tif', rgba, photometric='rgb', extrasamples=[2], tile=(16, 16))\n"
            "tifffile.imwrite(d + '/u16_rgba_planar.tif', np.moveaxis(rgba, -1, 0), photometric='rgb',"
            " planarconfig='separate', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/white.tif', g8, photometric='miniswhite')\n"
            "cmap = rng.integers(0, 65536, (3, 256), dtype=np.uint16)\n"
            "tifffile.imwrite(d + '/palette.tif', g8, photometric='palette', colormap=cmap)\n"
            "tifffile.imwrite(d + '/orient3.tif', g8, photometric='minisblack', extratags=[(274, 'H', 1, 3, True)])\n"
            "tifffile.imwrite(d + '/orient6.tif', g8, photometric='minisblack', extratags=[(274, 'H', 1, 6, True)])\n"
            "tifffile.imwrite(d + '/orient1.tif', g8, photometric='minisblack')\n"
            "tifffile.imwrite(d + '/cmyk.tif', rng.integers(0, 256, (23, 37, 4), dtype=np.uint8),"
            " photometric='separated')\n"
            "tifffile.imwrite(d + '/grey_alpha.tif', rng.integers(0, 256, (23, 37, 2), dtype=np.uint8),"
            " photometric='minisblack', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/f24.tif', f[:, :, 0].astype(np.float16), photometric='minisblack')\n"
            % self.tmp)
        for name in ("s8", "s16"):
            with self.subTest(name=name):
                raw = raw_samples(self.path(name + ".tif"))[:, :, 0]
                bits = 8 if name == "s8" else 16
                m = -(1 << (bits - 1))
                expected = np.where(raw == m, m + 1, raw) / ((1 << (bits - 1)) - 1)
                ours = self.ours(self.path(name + ".tif"))
                self.assertLessEqual(np.abs(ours[:, :, 0] - expected).max(), 1e-6)
                self.assertTrue((ours[:, :, 3] == 1).all())
        ours = self.ours(self.path("s16.tif"))
        self.assertEqual(list(ours[0, :3, 0]), [-1.0, -1.0, 1.0])
        for name in ("f32", "f64", "f32_planar"):
            with self.subTest(name=name):
                raw = raw_samples(self.path(name + ".tif"))
                if name == "f32_planar":
                    raw = np.moveaxis(raw.reshape(3, 23, 37), 0, -1)
                ours = self.ours(self.path(name + ".tif"))
                self.assertTrue(np.array_equal(ours[:, :, :3], raw.astype(np.float32)))
        for name in ("u16_rgba_tiled", "u16_rgba_planar", "white"):
            with self.subTest(name=name):
                self.assert_oiio(self.path(name + ".tif"), tol=1e-6)
        # OpenImageIO keeps a colour map's high bytes; ours keeps all 16 bits
        self.assert_oiio(self.path("palette.tif"), tol=1 / 255)
        white = self.ours(self.path("white.tif"))
        g8 = raw_samples(self.path("white.tif"))[:, :, 0]
        self.assertLessEqual(np.abs(white[:, :, 0] - (1 - g8 / 255)).max(), 1e-6)
        # orientation: 3 turns the picture half round, 6 mirrors it (no transposition)
        upright = self.ours(self.path("orient1.tif"))
        self.assertTrue(np.array_equal(self.ours(self.path("orient3.tif")), upright[::-1, ::-1]))
        self.assertTrue(np.array_equal(self.ours(self.path("orient6.tif")), upright[:, ::-1]))
        # libtiff's RGBA reader for CMYK and grey + alpha: as tiff2rgba
        for name in ("cmyk", "grey_alpha"):
            with self.subTest(name=name):
                rgba = self.path(name + "_rgba.tif")
                run("tiff2rgba", self.path(name + ".tif"), rgba)
                _, data = oiio_read(rgba)
                ours = self.ours(self.path(name + ".tif"))
                expected = to_rgba(data)
                if name == "cmyk":
                    expected[:, :, 3] = 1  # four samples, but no alpha among them... as read
                self.assertLessEqual(np.abs(ours[:, :, :3] - expected[:, :, :3]).max(), 0.5 / 255, name)
        # half floats are not decoded here and libtiff's RGBA reader refuses them
        rc, line, _ = load(self.path("f24.tif"), self.tmp)
        self.assertEqual(rc, 5, line)

    def test_extra_samples_are_alpha_when_marked_as_alpha(self):
        # Grey + alpha as tifffile, oiiotool and ImageMagick write it (contiguous or planar,
        # associated or unassociated, 8 or 16 bits), and extra samples marked unspecified:
        # the alpha is what OpenImageIO reads as the alpha, an unspecified sample none.
        tifffile(
            "d = %r\n"
            "rng = np.random.default_rng(11)\n"
            "g = rng.integers(0, 256, (23, 37), dtype=np.uint8)\n"
            "a = (np.indices((23, 37)).sum(0) %% 3 * 127).astype(np.uint8)\n"
            "ga = np.dstack([g, a])\n"
            "tifffile.imwrite(d + '/ga_assoc.tif', ga, photometric='minisblack', extrasamples=[1])\n"
            "tifffile.imwrite(d + '/ga_unassoc.tif', ga, photometric='minisblack', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/ga_planar.tif', np.moveaxis(ga, -1, 0), photometric='minisblack',"
            " planarconfig='separate', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/ga16.tif', ga.astype(np.uint16) * 257, photometric='minisblack', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/ga_tiled.tif', ga, photometric='minisblack', extrasamples=[2], tile=(16, 16))\n"
            "tifffile.imwrite(d + '/ga_white.tif', ga, photometric='miniswhite', extrasamples=[2])\n"
            "tifffile.imwrite(d + '/g_unspecified.tif', ga, photometric='minisblack', extrasamples=[0])\n"
            "tifffile.imwrite(d + '/rgb_unspecified.tif', np.dstack([g, g, g, a]), photometric='rgb', extrasamples=[0])\n"
            % self.tmp)
        run("oiiotool", self.png, "--ch", "G", "--pattern", "checker:width=4:color1=0:color2=1", "61x37", "1",
            "--chappend", "--chnames", "Y,A", "-d", "uint8", "-o", self.path("ga_oiio.tif"))
        run(MAGICK, self.path("ga_oiio.tif"), "-define", "tiff:alpha=unassociated", self.path("ga_magick.tif"))
        for name in ("ga_assoc", "ga_unassoc", "ga_planar", "ga16", "ga_tiled", "ga_white", "g_unspecified",
                     "rgb_unspecified", "ga_oiio", "ga_magick"):
            with self.subTest(name=name):
                path = self.path(name + ".tif")
                header, data = oiio_read(path)
                expected = np.ones(data.shape[:2] + (4,), np.float32)
                colour = 1 if header.nchannels == 2 else 3
                expected[:, :, :3] = data[:, :, :colour]
                if header.alpha_channel >= 0:
                    expected[:, :, 3] = data[:, :, header.alpha_channel]
                if name == "ga_white":
                    # OpenImageIO inverts a MinIsWhite file's alpha as well; libtiff (tiff2rgba)
                    # inverts only the grey, which is what the photometric tag speaks of.
                    raw = raw_samples(path) / 255
                    expected[:, :, :3] = 1 - raw[:, :, :1]
                    expected[:, :, 3] = raw[:, :, 1]
                self.assertEqual(header.alpha_channel >= 0, "unspecified" not in name)
                ours = self.ours(path)
                self.assertLessEqual(np.abs(ours - expected).max(), 1e-6)
                if header.alpha_channel >= 0:
                    self.assertLess(ours[:, :, 3].min(), 0.5)

    def test_samples_after_the_alpha_are_passed_over(self):
        # RGB or grey, an unassociated (or associated) alpha and one more extra sample: the colour
        # and alpha are OpenImageIO's (which gives them as stored). libtiff's RGBA reader gave
        # the colour multiplied by the unassociated alpha and refused the tiled file; it still
        # reads the planar one, whose colour it rounds where the alpha is small.
        tifffile(
            "d = %r\n"
            "y, x = np.mgrid[0:23, 0:37]\n"
            "rgb = np.stack([x * 6, y * 11, 255 - x * 5], -1).astype(np.uint8)\n"
            "a = (x * 255 // 36).astype(np.uint8)\n"
            "px = np.dstack([rgb, a, a[::-1]])\n"
            "prem = np.dstack([(rgb * (a[..., None] / 255)).round().astype(np.uint8), a, a[::-1]])\n"
            "tifffile.imwrite(d + '/x_unassoc.tif', px, photometric='rgb', extrasamples=[2, 0])\n"
            "tifffile.imwrite(d + '/x_assoc.tif', prem, photometric='rgb', extrasamples=[1, 0])\n"
            "tifffile.imwrite(d + '/x_16.tif', px.astype(np.uint16) * 257, photometric='rgb', extrasamples=[2, 0])\n"
            "tifffile.imwrite(d + '/x_tiled.tif', px, photometric='rgb', extrasamples=[2, 0], tile=(16, 16))\n"
            "tifffile.imwrite(d + '/x_planar.tif', np.moveaxis(px, -1, 0), photometric='rgb',"
            " planarconfig='separate', extrasamples=[2, 0])\n"
            "tifffile.imwrite(d + '/x_grey.tif', px[..., 2:], photometric='minisblack', extrasamples=[2, 0])\n"
            % self.tmp)
        for name in ("x_unassoc", "x_assoc", "x_16", "x_tiled", "x_planar", "x_grey"):
            with self.subTest(name=name):
                path = self.path(name + ".tif")
                header, data = oiio_read(path)
                colour = 1 if name == "x_grey" else 3
                self.assertEqual(header.alpha_channel, colour)
                expected = np.empty(data.shape[:2] + (4,), np.float32)
                expected[:, :, :3] = data[:, :, :colour]
                expected[:, :, 3] = data[:, :, colour]
                ours = self.ours(path)
                self.assertLessEqual(np.abs(ours[:, :, 3] - expected[:, :, 3]).max(), 1e-6)
                seen = expected[:, :, 3] >= 0.5 if name == "x_planar" else expected[:, :, 3] >= 0
                self.assertLessEqual(np.abs(ours - expected)[seen].max(), 1.01 / 255 if name == "x_planar" else 1e-6)

    def test_palette_with_alpha_keeps_its_alpha(self):
        # A palette index with an alpha sample, as ImageMagick writes a picture of few colours
        # and transparency: ImageMagick reads it back with its alpha (OpenImageIO misreads the
        # layout, so ImageMagick is the peer); the same file planar and tiled (tiffcp) loads alike.
        src = self.path("pa_src.png")
        run(MAGICK, self.png, "-channel", "A", "-fx", "(i+j)%3/2", "+channel", self.path("pa_alpha.png"))
        ours = {}
        for name, colours in (("pa4.tif", "12"), ("pa8.tif", "40")):  # 4- and 8-bit indices
            with self.subTest(name=name):
                run(MAGICK, self.path("pa_alpha.png"), "-colors", colours, src)
                path = self.path(name)
                run(MAGICK, src, "-type", "PaletteAlpha", path)
                info = subprocess.run(["tiffinfo", path], capture_output=True, text=True).stdout
                self.assertIn("palette color", info)
                self.assertIn("Samples/Pixel: 2", info)
                raw = self.path("pa.rgba")
                run(MAGICK, path, "-depth", "8", "RGBA:" + raw)
                expected = np.fromfile(raw, np.uint8).reshape(37, 61, 4) / 255.0
                ours[name] = self.ours(path)
                self.assertLessEqual(np.abs(ours[name] - expected).max(), 1 / 255)
                self.assertLess(ours[name][:, :, 3].min(), 0.1)
        run("tiffcp", "-p", "separate", self.path("pa8.tif"), self.path("pa_planar.tif"))
        run("tiffcp", "-t", "-w", "16", "-l", "16", self.path("pa8.tif"), self.path("pa_tiled.tif"))
        for name in ("pa_planar.tif", "pa_tiled.tif"):
            with self.subTest(name=name):
                self.assertTrue(np.array_equal(self.ours(self.path(name)), ours["pa8.tif"]))

    def test_cmyk_with_alpha_keeps_its_alpha(self):
        # CMYK and an alpha sample, as ImageMagick writes a picture with transparency made CMYK:
        # libtiff's RGBA reader converts the ink but drops the alpha. ImageMagick is the peer
        # (OpenImageIO gives the five samples unconverted); 8 and 16 bits, and a tiled copy. The
        # same without alpha in 16 bits, which that reader refuses (it converts 8-bit ink only).
        run(MAGICK, self.png, "-channel", "A", "-fx", "(i+j)%3/2", "+channel", self.path("ca_alpha.png"))
        for name, depth, samples in (("ca8.tif", "8", 5), ("ca16.tif", "16", 4), ("ca16.tif", "16", 5)):
            with self.subTest(name=name, samples=samples):
                path = self.path(name)
                opaque = ["-alpha", "off"] if samples == 4 else []
                run(MAGICK, self.path("ca_alpha.png"), *opaque, "-colorspace", "CMYK", "-depth", depth, path)
                info = subprocess.run(["tiffinfo", path], capture_output=True, text=True).stdout
                self.assertIn("separated", info)
                self.assertIn("Samples/Pixel: %d" % samples, info)
                raw = self.path("ca.rgba")
                run(MAGICK, path, "-colorspace", "sRGB", "-depth", "16", "RGBA:" + raw)
                expected = np.fromfile(raw, "<u2").reshape(37, 61, 4) / 65535.0
                ours = self.ours(path)
                self.assertLessEqual(np.abs(ours - expected).max(), 1e-4)
                if samples == 5:
                    self.assertLess(ours[:, :, 3].min(), 0.1)
                tiled = self.path("tiled_" + name)
                run("tiffcp", "-t", "-w", "16", "-l", "16", path, tiled)
                np.testing.assert_array_equal(self.ours(tiled), ours)

    def test_a_file_cut_inside_its_directorys_values_is_refused(self):
        # ImageMagick puts the directory after the pixels and the colour map after the
        # directory: libtiff passes over a colour map the file cuts off (with a warning only)
        # and would read the indices as grey. Every cut there fails with its reason instead.
        path = self.path("pal.tif")
        run(MAGICK, self.png, "-colors", "40", "-type", "Palette", path)
        data = read_file(path)
        ifd = struct.unpack("<I", data[4:8])[0]
        self.assertGreater(len(data), ifd + 200)  # the colour map's 1536 bytes follow
        self.ours(path)
        end = ifd + 2 + 12 * struct.unpack("<H", data[ifd:ifd + 2])[0] + 4
        for cut in range(end, len(data), 97):
            with self.subTest(cut=cut):
                cut_path = self.path("cut.tif")
                with open(cut_path, "wb") as f:
                    f.write(data[:cut])
                rc, line, _ = load(cut_path, self.tmp)
                self.assertEqual(rc, 2, line)
                self.assertIn("cut short inside the values of its directory", line)

    def test_bit_depths_from_imagemagick(self):
        for bits in (1, 2, 4, 12):
            with self.subTest(bits=bits):
                out = self.path("g%d.tif" % bits)
                # OpenImageIO widens 12 bits to 16 by repeating the high bits
                run(MAGICK, self.png, "-alpha", "off", "-colorspace", "gray", "-depth", str(bits), "-compress", "None",
                    out)
                self.assert_oiio(out, tol=1e-6 if bits < 12 else 0.5 / 4095)
        out = self.path("ycbcr.tif")
        run(MAGICK, self.png, "-alpha", "off", "-compress", "JPEG", "-define", "tiff:photometric=ycbcr", out)
        self.ours(out)

    def test_writers(self):
        _, _, expected = load(self.png, self.tmp)
        out = self.path("raw.tif")
        rc, line, _ = run_dump("-save", out, self.png)
        self.assertEqual(rc, 0, line)
        info = subprocess.run(["tiffinfo", out], stdout=subprocess.PIPE, text=True).stdout
        for text in ("Bits/Sample: 8", "Samples/Pixel: 4", "Rows/Strip: 8", "Compression Scheme: None",
                     "Planar Configuration: single image plane"):
            self.assertIn(text, info)
        _, data = oiio_read(out)
        self.assertLessEqual(np.abs(to_rgba(data) - expected).max(), 1e-6)
        self.assertTrue(np.array_equal(self.ours(out), expected))
        for bits, inter, alpha, tol in [("8", "0", "1", 0.5 / 255), ("16", "0", "0", 1e-4), ("32", "1", "1", 0),
                                        ("12", "1", "0", 0.5 / 255)]:
            with self.subTest(bits=bits, interleaved=inter):
                out = self.path("pb%s_%s.tif" % (bits, inter))
                rc, line, _ = run_dump("-savepb", out, self.png, bits, alpha, inter)
                self.assertEqual(rc, 0, line)
                info = subprocess.run(["tiffinfo", out], stdout=subprocess.PIPE, text=True).stdout
                self.assertIn("Bits/Sample: %s" % ("8" if bits == "12" else bits), info)
                self.assertIn("Samples/Pixel: %s" % ("4" if alpha == "1" else "3"), info)
                self.assertIn("single image plane" if inter == "1" else "separate image planes", info)
                if bits == "32":
                    self.assertIn("IEEE floating point", info)
                _, data = oiio_read(out)
                n = 4 if alpha == "1" else 3
                self.assertLessEqual(np.abs(data[:, :, :n] - expected[:, :, :n]).max(), tol)
        # libtiff writes into a file beside the output, which replaces it only whole
        assert_full_disk_keeps_old_file(self, "-save", self.path("full.tif"), self.png)

    def test_damaged_files(self):
        # tifffile puts the directory before the pixels: cutting the end leaves strips short
        tifffile("np.random.seed(1)\ntifffile.imwrite(%r, np.random.randint(0, 255, (40, 50, 3), dtype=np.uint8),"
                 " photometric='rgb', rowsperstrip=8)" % self.path("front.tif"))
        front_ifd = read_file(self.path("front.tif"))
        good = read_file(self.rgb)
        # directory entries of the first IFD, by tag
        ifd = struct.unpack("<I", good[4:8])[0] if good[:2] == b"II" else struct.unpack(">I", good[4:8])[0]
        order = "<" if good[:2] == b"II" else ">"
        count = struct.unpack(order + "H", good[ifd:ifd + 2])[0]
        entries = {}
        for i in range(count):
            at = ifd + 2 + 12 * i
            tag = struct.unpack(order + "H", good[at:at + 2])[0]
            entries[tag] = at

        def set_value(data, tag, value, kind="H"):
            at = entries[tag] + 8
            packed = struct.pack(order + kind, value)
            return data[:at] + packed + data[at + len(packed):]

        cases = [
            ("short", good[:200], 3),  # libtiff refuses the directory at open
            ("cut_strips", front_ifd[:len(front_ifd) * 2 // 3], 2),
            ("samples_0", set_value(good, 277, 0), 3),
            ("bits_0", set_value(good, 258, 0) if 258 in entries else good, None),
            ("rows_per_strip_0", set_value(good, 278, 0, "I") if 278 in entries else good, None),
            ("width_0", set_value(good, 256, 0, "I"), 3),
            ("width_huge", set_value(good, 256, 1 << 30, "I"), 3),
        ]
        for name, data, code in cases:
            with self.subTest(name=name):
                path = self.path(name + ".tif")
                with open(path, "wb") as f:
                    f.write(data)
                rc, line, err = run_dump(path, self.path("px.raw"))
                if code is None:
                    self.assertNotIn(rc, (0, 99), line)
                else:
                    self.assertEqual(rc, code, line)
                self.assertEqual(err.strip(), "", "libtiff stays silent")

    def test_grey_with_extra_samples_reads_its_first_channel(self):
        tifffile("rng = np.random.default_rng(5)\n"
                 "tifffile.imwrite(%r, rng.integers(0, 65536, (23, 37, 3), dtype=np.uint16), photometric='minisblack',"
                 " extrasamples=[0, 0], tile=(16, 16))" % self.path("grey16_tiled.tif"))
        for path in (os.path.join(DATA, "grey_extra_samples_37x23.tif"), self.path("grey16_tiled.tif")):
            with self.subTest(path=path):
                ours = self.ours(path)
                _, data = oiio_read(path)
                for c in range(3):
                    self.assertLessEqual(np.abs(ours[:, :, c] - data[:, :, 0]).max(), 1e-6)
                self.assertTrue((ours[:, :, 3] == 1).all())

    def test_strip_and_tile_tables_that_cannot_hold_the_picture(self):
        # libtiff pads a short table with zeros and, unmapped, reads an uncompressed strip at its
        # full size from offset 0: the file's own header would come back as pixels
        tifffile("rng = np.random.default_rng(7)\n"
                 "a = rng.integers(0, 256, (23, 37, 3), dtype=np.uint8)\n"
                 "tifffile.imwrite(%r, a, photometric='rgb', rowsperstrip=3)\n"
                 "tifffile.imwrite(%r, a, photometric='rgb', tile=(16, 16))\n"
                 "tifffile.imwrite(%r, np.moveaxis(a, -1, 0), photometric='rgb', planarconfig='separate',"
                 " rowsperstrip=3)\n"
                 "tifffile.imwrite(%r, a, photometric='rgb', rowsperstrip=3, compression='zlib')\n"
                 % (self.path("strips.tif"), self.path("tiles.tif"), self.path("planes.tif"), self.path("zip.tif")))
        cases = [
            ("strips.tif", lambda d: set_count(d, (273, 279), 4)),  # 4 of 8 strips listed
            ("tiles.tif", lambda d: set_count(d, (324, 325), 3)),  # 3 of 6 tiles listed
            ("planes.tif", lambda d: set_count(d, (273, 279), 12)),  # 12 of 24 strips of three planes
            ("strips.tif", lambda d: set_entry(d, 273, 5, 0)),  # a strip at offset 0
            ("zip.tif", lambda d: set_entry(d, 279, 2, 0)),  # a compressed strip of 0 bytes
            ("strips.tif", lambda d: set_entry(d, 279, 7, 10)),  # the last strip short of its 2 rows
        ]
        for name, damage in cases:
            whole = self.path(name)
            with self.subTest(name=name, damage=damage.__code__.co_firstlineno):
                self.assert_oiio(whole, tol=1e-6)
                damaged = self.path("damaged_" + name)
                with open(damaged, "wb") as f:
                    f.write(damage(read_file(whole)))
                rc, line, _ = load(damaged, self.tmp)
                self.assertEqual(rc, 3, line)
        rc, line, _ = load(os.path.join(DATA, "strip_table_lists_4_of_8.tif"), self.tmp)
        self.assertEqual(rc, 3, line)
        self.assert_oiio(os.path.join(DATA, "strip_table_whole.tif"), tol=1e-6)


def ifd_entries(data):
    """{tag: (entry position, type, count, value or offset)} of a little-endian file's first directory."""
    ifd = struct.unpack("<I", data[4:8])[0]
    entries = {}
    for i in range(struct.unpack("<H", data[ifd:ifd + 2])[0]):
        at = ifd + 2 + 12 * i
        tag, kind, count, value = struct.unpack("<HHII", data[at:at + 12])
        entries[tag] = (at, kind, count, value)
    return entries


def set_count(data, tags, count):
    """The tags' value counts set to count (their values stay where they were)."""
    for tag in tags:
        at = ifd_entries(data)[tag][0]
        data = data[:at + 4] + struct.pack("<I", count) + data[at + 8:]
    return data


def set_entry(data, tag, index, value):
    """Entry index of a LONG or SHORT array tag set to value."""
    _, kind, count, offset = ifd_entries(data)[tag]
    size = 4 if kind == 4 else 2
    at = offset if count * size > 4 else ifd_entries(data)[tag][0] + 8
    at += index * size
    return data[:at] + struct.pack("<I" if size == 4 else "<H", value) + data[at + size:]


if __name__ == "__main__":
    unittest.main()
