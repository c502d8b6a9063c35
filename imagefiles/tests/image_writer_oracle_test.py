"""The image writer's writeImage, from outside: a float picture is loaded into
the test pixel buffer of image_dump (colour id 1, alpha id 2, extra channels
on request) and written through writeImage. Output names are checked as
tables, every written file is read back by OpenImageIO with the quantisation
of its format, EXR headers are checked with exrheader, and the raw-image path
is checked with the Python render-image reader and exrheader."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klimg_format as kf  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "bin", "image_dump")
KLIMG_TOOL = os.path.join(BUILD, "tests", "imagefiles_klimg_tool")
W, H = 37, 23


def run(args, env=None):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def read_oiio(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(path, config)
    assert inp is not None, oiio.geterror()
    desc = inp.spec()
    data = np.asarray(inp.read_image(oiio.FLOAT)).reshape(desc.height, desc.width, desc.nchannels)
    inp.close()
    return desc, data


def exrheader(path):
    return subprocess.run(["exrheader", path], stdout=subprocess.PIPE, check=True).stdout.decode()


def picture():
    """Float RGBA in 0..1 with a few values outside it (clamped by integer formats)."""
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    rgba = np.stack([x / (W - 1), y / (H - 1), ((x * 7 + y * 5) % 29) / 28.0, 1.0 - (x + y) / (W + H)], axis=-1)
    rgba[0, 0, 0] = 1.5
    rgba[0, 1, 1] = -0.25
    return rgba.astype(np.float32)


class ImageWriterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.src = os.path.join(cls.tmp, "src.exr")
        cls.pixels = picture()
        out = oiio.ImageOutput.create(cls.src)
        assert out.open(cls.src, oiio.ImageSpec(W, H, 4, oiio.FLOAT))
        assert out.write_image(cls.pixels)
        out.close()

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.tmp])

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.tmp)

    def write(self, name, *options, env=None):
        """writeImage into self.dir; answers (exit code, main output name, result text, stderr).
        Colour corrections are off unless the options set them."""
        if "-corrections" not in options:
            options = ("-corrections", "0") + options
        rc, out, err = run([DUMP, "-write", os.path.join(self.dir, name), self.src, *options], env=env)
        lines = out.splitlines()
        main = os.path.relpath(lines[0], self.dir) if lines else ""
        return rc, main, lines[1] if len(lines) > 1 else "", err

    def files(self):
        found = []
        for root, _, names in os.walk(self.dir):
            found += [os.path.relpath(os.path.join(root, n), self.dir) for n in names]
        return sorted(found)

    def expected(self, bits=None, alpha=True, corrected=False, truncate=False):
        e = self.pixels.copy()
        if corrected:
            e[:, :, :3] = np.sqrt(np.maximum(e[:, :, :3], 0))
        if not alpha:
            e = e[:, :, :3]
        if bits:
            # As the test buffer rounds, in single precision.
            scale = np.float32(2 ** bits - 1)
            e = np.floor(np.clip(e, 0, 1).astype(np.float32) * scale + np.float32(0 if truncate else 0.5)) / scale
        return e

    # --- names --------------------------------------------------------------

    def test_names(self):
        table = [
            # (name, options, files written, main output name)
            ("shot.png", ["-flags", "2"], ["shot.png"], "shot.png"),
            ("shot.png", ["-flags", "0"], ["shot.Alpha.png", "shot.png"], "shot.png"),
            ("shot.png", ["-flags", "6", "-frame", "12"], ["shot.0012.png"], "shot.0012.png"),
            ("shot_#.png", ["-flags", "6", "-frame", "12"], ["shot_0012.png"], "shot_0012.png"),
            ("shot", ["-flags", "6", "-frame", "12", "-format", "0"], ["shot0012"], "shot0012"),
            ("shot.png", ["-flags", "6", "-frame", "7", "-digits", "2"], ["shot.07.png"], "shot.07.png"),
            ("shot.png", ["-flags", "6", "-frame", "7", "-digits", "0"], ["shot.png"], "shot.png"),
            ("beauty.png", ["-flags", "2", "-channel", "Raw GI", "-separator", "_"],
             ["beauty.png", "beauty_Raw_GI.png"], "beauty.png"),
            ("shot.JPEG", ["-flags", "2"], ["shot.JPEG"], "shot.JPEG"),
            ("shot.jp", ["-flags", "2"], ["shot.jp"], "shot.jp"),
            ("shot.xyz", ["-flags", "2", "-format", "0"], ["shot.xyz"], "shot.xyz"),
            ("shot.png", ["-flags", "2", "-nosave", "Skipped"], ["shot.png"], "shot.png"),
        ]
        for name, options, written, main in table:
            with self.subTest(name=name, options=options):
                self.dir = tempfile.mkdtemp(dir=self.tmp)
                rc, out, text, err = self.write(name, *options)
                self.assertEqual(rc, 0, text + err)
                self.assertEqual(self.files(), written)
                self.assertEqual(out, main)
        # The format by content: the JPEG rows and PNG data in a .xyz file.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        self.write("a.JPEG", "-flags", "2")
        self.write("b.jp", "-flags", "2")
        self.write("c.xyz", "-flags", "2", "-format", "0")
        self.assertEqual(read_oiio(os.path.join(self.dir, "a.JPEG"))[0].format, oiio.UINT8)
        for name, magic in (("a.JPEG", b"\xff\xd8"), ("b.jp", b"\xff\xd8"), ("c.xyz", b"\x89PNG")):
            with open(os.path.join(self.dir, name), "rb") as f:
                self.assertEqual(f.read(len(magic)), magic, name)

    def test_channel_folders(self):
        os.mkdir(os.path.join(self.dir, "out"))
        rc, main, text, err = self.write("out/beauty.exr", "-flags", "2", "-folders", "1", "-channel", "Diffuse",
                                         "-channel", "Raw GI")
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(self.files(), ["out/Diffuse/beauty.Diffuse.exr", "out/Raw GI/beauty.Raw_GI.exr",
                                        "out/beauty.exr"])
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        os.mkdir(os.path.join(self.dir, "out"))
        rc, main, text, err = self.write("out/beauty.exr", "-flags", "6", "-frame", "3", "-folders", "1",
                                         "-colorfolder", "1", "-channel", "Diffuse")
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(self.files(), ["out/Diffuse/beauty.Diffuse.0003.exr", "out/rgba/beauty.rgba.0003.exr"])
        # The main output name ignores the channel settings.
        self.assertEqual(main, "out/beauty.0003.exr")
        # A channel name that would leave the output folder is made an identifier.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        os.mkdir(os.path.join(self.dir, "out"))
        rc, _, text, err = self.write("out/beauty.png", "-flags", "2", "-folders", "1", "-channel", "../up")
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(self.files(), ["out/___up/beauty.___up.png", "out/beauty.png"])

    def test_names_of_any_length_the_system_takes(self):
        # Names past 511 bytes were cut, losing their extension ("format is not supported"):
        # a 600-byte path writes whole, channel files and frame numbers included, and one
        # longer than the system takes is refused with the system's reason, never cut.
        deep = os.path.join(self.dir, *(["d" * 99] * 6))
        os.makedirs(deep)
        rc, main, text, err = self.write(os.path.join(deep, "beauty.png"), "-flags", "4", "-frame", "3",
                                         "-channel", "Diffuse")
        self.assertEqual(rc, 0, text + err)
        self.assertEqual(sorted(os.path.basename(f) for f in self.files()),
                         ["beauty.0003.png", "beauty.Alpha.0003.png", "beauty.Diffuse.0003.png"])
        np.testing.assert_allclose(read_oiio(os.path.join(deep, "beauty.0003.png"))[1], self.expected(8),
                                   atol=1e-6)
        too_long = os.path.join(self.dir, *(["e" * 200] * 21), "beauty.png")
        self.assertGreater(len(too_long), 4096)
        rc, _, text, _ = self.write(too_long, "-flags", "2")
        self.assertEqual(rc, 7)
        self.assertIn("File name too long", text)

    def test_unknown_format_and_failing_channel(self):
        rc, _, text, _ = self.write("shot.xyz", "-flags", "0")
        self.assertEqual(rc, 7)
        self.assertEqual(text.count("|"), 1)  # one record per channel
        self.assertEqual(self.files(), [])
        rc, _, text, _ = self.write("shot.png", "-flags", "2", "-failchannel", "Broken", "-channel", "Fine")
        self.assertEqual(rc, 7)
        self.assertEqual(text.count("|"), 0)  # one record: the failing channel
        # The failing channel's writer may leave a partial file; the others are whole.
        self.assertIn("shot.Fine.png", self.files())
        np.testing.assert_allclose(read_oiio(os.path.join(self.dir, "shot.Fine.png"))[1], self.expected(8),
                                   atol=1e-6)
        rc, _, text, _ = self.write("shot.psd", "-flags", "2")
        self.assertEqual(rc, 7)

    def test_flags(self):
        # 0x8: no alpha channel is looked for; the alpha channel is a file of its own.
        rc, *_ = self.write("a.png", "-flags", "8")
        self.assertEqual(rc, 0)
        self.assertEqual(self.files(), ["a.Alpha.png", "a.png"])
        desc, data = read_oiio(os.path.join(self.dir, "a.png"))
        self.assertEqual(desc.nchannels, 3)
        np.testing.assert_allclose(data, self.expected(8, alpha=False), atol=1e-6)
        # 0x20 with render ids: the main colour channel (126) is not saved.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        rc, *_ = self.write("r.png", "-flags", "0x20", "-render")
        self.assertEqual(self.files(), ["r.Alpha.png"])
        # 0x40: an integer channel as one UINT channel named after it, no R, G, B.
        self.dir = tempfile.mkdtemp(dir=self.tmp)
        rc, *_ = self.write("i.exr", "-flags", "0x42", "-intchannel", "objectId")
        self.assertEqual(rc, 0)
        header = exrheader(os.path.join(self.dir, "i.objectId.exr"))
        channels = header.split("channels (type chlist):")[1].split("compression")[0]
        self.assertEqual(channels.split(), ["objectId,", "32-bit", "unsigned", "integer,", "sampling", "1", "1"])
        inp = oiio.ImageInput.open(os.path.join(self.dir, "i.objectId.exr"))
        ids = np.asarray(inp.read_image(oiio.UINT32)).reshape(H, W)
        inp.close()
        np.testing.assert_array_equal(ids, np.arange(W * H).reshape(H, W))

    def test_color_corrections(self):
        # The writer asks for corrected pixels (mode 0) unless the variable's
        # first character is 0; each case in its own process.
        cases = [(None, "1", True), ("0", "1", False), ("00", "1", False), ("1", "1", True),
                 ("", "1", True), (None, "0", False), ("1", "0", False)]
        for value, setting, corrected in cases:
            with self.subTest(value=value, setting=setting):
                env = dict(os.environ)
                env.pop("KELO_WRITE_COLOR_CORRECTIONS", None)
                if value is not None:
                    env["KELO_WRITE_COLOR_CORRECTIONS"] = value
                path = os.path.join(self.dir, "c.png")
                rc, *_ = self.write("c.png", "-flags", "2", "-corrections", setting, env=env)
                self.assertEqual(rc, 0)
                np.testing.assert_allclose(read_oiio(path)[1], self.expected(8, corrected=corrected), atol=1e-6)
        # EXR never asks for corrections.
        rc, *_ = self.write("c.exr", "-flags", "2")
        np.testing.assert_allclose(read_oiio(os.path.join(self.dir, "c.exr"))[1], self.expected(), atol=0)

    # --- every format read back --------------------------------------------

    def test_formats_read_back(self):
        table = [
            # (name, options, channels, bits, how the writer quantises)
            ("a.png", [], 4, 8, "round"),
            ("b.png", ["-png-bits", "16"], 4, 16, "round"),
            ("c.bmp", [], 3, 8, "round"),
            ("d.tga", [], 4, 8, "round"),
            ("e.tga", ["-tga-type", "10"], 4, 8, "round"),
            ("f.sgi", [], 4, 8, "round"),
            ("g.rgb", ["-sgi-bits", "16"], 4, 16, "round"),
            ("h.pic", [], 4, 8, "round"),
            ("i.tif", [], 4, 8, "truncate"),  # the TIFF writer takes floats and cuts
            ("j.tif", ["-tiff-bits", "16", "-tiff-interleaved", "1"], 4, 16, "truncate"),
            ("k.tif", ["-tiff-bits", "32"], 4, None, None),
            ("l.exr", [], 4, None, None),
            ("m.jpg", ["-jpeg-quality", "100"], 3, 8, "lossy"),
        ]
        for name, options, channels, bits, how in table:
            with self.subTest(name=name, options=options):
                rc, _, text, err = self.write(name, "-flags", "2", *options)
                self.assertEqual(rc, 0, text + err)
                desc, data = read_oiio(os.path.join(self.dir, name))
                self.assertEqual((desc.width, desc.height, desc.nchannels), (W, H, channels))
                expected = self.expected(bits, alpha=channels == 4, truncate=how == "truncate")
                if how == "lossy":
                    # Chroma subsampling blurs the high-frequency blue pattern:
                    # red and green per pixel, blue by its average.
                    self.assertLess(np.abs(data - expected)[:, :, :2].mean(), 0.04)
                    self.assertLess(abs(data[:, :, 2].mean() - expected[:, :, 2].mean()), 0.02)
                else:
                    np.testing.assert_allclose(data, expected, atol=1e-6)
        # Half EXR channels and RGBE: the values within their precision.
        rc, *_ = self.write("half.exr", "-flags", "2", "-exr-bits", "16")
        desc, data = read_oiio(os.path.join(self.dir, "half.exr"))
        self.assertEqual(desc.format, oiio.HALF)
        np.testing.assert_allclose(data, self.expected().astype(np.float16).astype(np.float32), atol=0)
        rc, *_ = self.write("r.hdr", "-flags", "2")
        desc, data = read_oiio(os.path.join(self.dir, "r.hdr"))
        rgb = np.maximum(self.pixels[:, :, :3], 0)
        # RGBE keeps 8 bits of mantissa below the largest component's exponent.
        self.assertTrue(np.all(np.abs(data[:, :, :3] - rgb) <= rgb.max(axis=2, keepdims=True) / 128 + 1e-6))

    # --- EXR headers -----------------------------------------------------------

    def test_exr_headers(self):
        table = [
            # (options, compression line, channel type)
            ([], "zip, multi-scanline blocks", "32-bit floating-point"),
            (["-exr-compression", "11"], "zip, multi-scanline blocks", "32-bit floating-point"),
            (["-exr-compression", "1"], "none", "32-bit floating-point"),
            (["-exr-compression", "5", "-exr-bits", "16"], "piz", "16-bit floating-point"),
            (["-exr-compression", "3"], "zip, individual scanlines", "32-bit floating-point"),
        ]
        for options, compression, ctype in table:
            with self.subTest(options=options):
                rc, *_ = self.write("e.exr", "-flags", "2", *options)
                self.assertEqual(rc, 0)
                header = exrheader(os.path.join(self.dir, "e.exr"))
                self.assertIn("compression (type compression): %s\n" % compression, header)
                for c in "RGBA":
                    self.assertIn("    %s, %s, sampling 1 1" % (c, ctype), header)
                self.assertIn("pixelAspectRatio (type float): 1\n", header)
        # No alpha channel: no A. Pixel aspect, camera, pairs, extra attributes.
        rc, _, _, err = self.write("f.exr", "-flags", "0xA", "-aspect", "2", "-camera", "50", "-info", "renderer=Kelo",
                                   "-info", "samples=64", "-exr-extra", 'owner="Ann";count=3;gain=0.5')
        self.assertEqual(rc, 0)
        header = exrheader(os.path.join(self.dir, "f.exr"))
        self.assertNotIn("    A, ", header)
        self.assertIn("pixelAspectRatio (type float): 2\n", header)
        self.assertIn("cameraFocalLength (type float): 50\n", header)
        self.assertIn("cameraFNumber (type float): 5\n", header)
        self.assertIn("cameraProjection (type int): 0\n", header)
        self.assertIn('keloInfo/renderer (type string): "Kelo"', header)
        self.assertIn('keloInfo/samples (type string): "64"', header)
        self.assertIn('owner (type string): "Ann"', header)
        self.assertIn("count (type int): 3", header)
        self.assertIn("gain (type float): 0.5", header)
        # A syntax error: the error on standard error, the file complete with
        # the attributes before the error.
        rc, _, _, err = self.write("g.exr", "-flags", "2", "-exr-extra", "first=1;(broken")
        self.assertEqual(rc, 0)
        self.assertNotEqual(err.strip(), "")
        header = exrheader(os.path.join(self.dir, "g.exr"))
        self.assertIn("first (type int): 1", header)
        np.testing.assert_allclose(read_oiio(os.path.join(self.dir, "g.exr"))[1], self.expected(), atol=0)
        # An attribute OpenEXR refuses (a standard name with another type) ends the save.
        rc, _, _, err = self.write("h.exr", "-flags", "2", "-exr-extra", "compression=3.5")
        self.assertEqual(rc, 7)

    # --- raw images ----------------------------------------------------------------

    def raw(self, name, *args):
        path = os.path.join(self.dir, name)
        rc, out, err = run([KLIMG_TOOL, "raw", path, *args])
        self.assertEqual(rc, 0, out + err)
        return path

    def test_raw_klimg(self):
        with open(self.raw("r.klimg"), "rb") as f:
            parsed = kf.parse(f.read())
        types = [t["type"] for t in parsed["tags"]]
        # The layout's order: the region tags, then the pairs, then the table.
        self.assertEqual(types[:6], [kf.RESOLUTION, kf.RENDER_REGION_TAG, kf.TILE_INFO, kf.CHANNEL_LIST, kf.CAMERA,
                                     kf.SCENE_INFO])
        self.assertEqual(types[-2:], [kf.INFO_PAIRS, kf.INFO_TABLE])
        self.assertTrue(all("pixels" in t for t in parsed["tags"][6:-2]))
        self.assertEqual([t["channel"] for t in parsed["tags"] if "pixels" in t], [7, 5, 4, 3, 2, 1, 0])
        self.assertEqual(parsed["tags"][-2]["pairs"], {b"renderer": b"Kelo 4", b"samples": b"256"})
        scene = parsed["tags"][5]
        self.assertEqual((scene["render_time"], scene["scene_name"]), (12345, b"Living room"))
        self.assertEqual(len(parsed["tags"][3]["channels"]), 8)
        # Without pairs and region data: neither tag, still a closed file.
        with open(self.raw("bare.klimg", "bare"), "rb") as f:
            parsed = kf.parse(f.read())
        types = [t["type"] for t in parsed["tags"]]
        self.assertNotIn(kf.INFO_PAIRS, types)
        self.assertFalse(any("pixels" in t for t in parsed["tags"]))
        self.assertEqual(types[-1], kf.INFO_TABLE)

    def test_raw_exr(self):
        path = self.raw("r.exr")
        header = exrheader(path)
        self.assertIn('keloInfo/renderer (type string): "Kelo 4"', header)
        self.assertIn("cameraFocalLength (type float): 50", header)
        self.assertIn("dataWindow (type box2i): (0 0) - (36 22)", header)
        desc, data = read_oiio(path)
        self.assertEqual((desc.width, desc.height), (37, 23))
        names = list(desc.channelnames)
        for n in ("R", "G", "B", "Alpha", "Normal.X", "RenderID"):
            self.assertIn(n, names)


if __name__ == "__main__":
    unittest.main()
