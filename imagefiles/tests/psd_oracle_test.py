"""Photoshop files through the bitmap library (image_dump): merged images of
real pictures written by ImageMagick compared with OpenImageIO and
psd-tools; the selection rules (merged image, alpha channels, layer groups)
and the compositing of layered files from the test writer (psd_writer.py)
against the arithmetic worked out here and psd-tools' compositor; refusals
and damaged files give result codes."""

import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import psd_writer as pw  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "bin", "image_dump")
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"


def run(*args):
    p = subprocess.run([DUMP, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode().strip(), p.stderr.decode()


class PsdTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def load(self, path, layer=None, alpha=None):
        out = self.path("pixels.raw")
        if layer is None and alpha is None:
            rc, line, err = run(path, out)
        else:
            rc, line, err = run("-select", path, layer or "", alpha or "", out)
        if rc != 0:
            return rc, None
        w, h = [int(v) for v in line.split()[:2]]
        return 0, np.fromfile(out, dtype="<f4").reshape(h, w, 4)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def oiio(self, path):
        inp = oiio.ImageInput.open(path)
        self.assertIsNotNone(inp, oiio.geterror())
        d = inp.spec()
        data = np.asarray(inp.read_image(oiio.FLOAT)).reshape(d.height, d.width, d.nchannels)
        inp.close()
        return data

    # --- merged images of real pictures ---------------------------------------

    def test_imagemagick_merged(self):
        from psd_tools import PSDImage
        cases = [
            # (name, convert options, oracle, tolerance). OpenImageIO 2.4 misreads
            # ImageMagick's Indexed files: psd-tools is the oracle there.
            ("rgb_rle.psd", ["-compress", "RLE"], "oiio", 0),
            ("rgb_raw.psd", ["-compress", "None"], "oiio", 0),
            ("rgb16.psd", ["-depth", "16", "-compress", "RLE"], "oiio", 1 / 255),
            ("grey.psd", ["-colorspace", "Gray", "-compress", "RLE"], "oiio", 0),
            ("indexed.psd", ["-type", "Palette", "-colors", "64", "-compress", "RLE"], "psd-tools", 0),
            ("cmyk.psd", ["-colorspace", "CMYK", "-compress", "RLE"], "oiio", 3 / 255),
        ]
        for name, options, oracle, tol in cases:
            with self.subTest(name=name):
                path = self.path(name)
                subprocess.run(["convert", ASTRONAUT, "-resize", "96x64!", *options, path], check=True)
                rc, ours = self.load(path)
                self.assertEqual(rc, 0)
                if oracle == "oiio":
                    theirs = self.oiio(path)
                    n = theirs.shape[2]
                    rgb = theirs[:, :, :3] if n >= 3 else np.repeat(theirs[:, :, :1], 3, axis=2)
                else:
                    rgb = np.asarray(PSDImage.open(path).topil().convert("RGB"), dtype=np.float32) / 255
                np.testing.assert_allclose(ours[:, :, :3], rgb, atol=tol + 1e-6)
                # No selection texts: always opaque.
                np.testing.assert_array_equal(ours[:, :, 3], 1.0)
        # psd-tools' own reading of the 8-bit RGB file agrees exactly too.
        image = np.asarray(PSDImage.open(self.path("rgb_rle.psd")).topil().convert("RGB"), dtype=np.float32) / 255
        rc, ours = self.load(self.path("rgb_rle.psd"))
        np.testing.assert_allclose(ours[:, :, :3], image, atol=1e-6)

    def test_merged_transparency_of_imagemagick_files(self):
        # A file whose layer count is stored negative keeps the merged result's transparency in
        # its first alpha channel: the merged image comes with that alpha, as OpenImageIO and
        # psd-tools read it.
        from psd_tools import PSDImage
        src = self.path("rgba.png")
        p = subprocess.run(["oiiotool", ASTRONAUT, "--resize", "96x64", "--pattern", "checker:width=8:color1=0:color2=1",
                            "96x64", "1", "--chappend", "--chnames", "R,G,B,A", "-d", "uint8", "-o", src],
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        cases = [("rgba_rle.psd", ["-compress", "RLE"], 0), ("rgba_raw.psd", ["-compress", "None"], 0),
                 ("rgba16.psd", ["-depth", "16", "-compress", "RLE"], 1 / 255),
                 ("grey_alpha.psd", ["-colorspace", "Gray", "-compress", "RLE"], 0)]
        for name, options, tol in cases:
            with self.subTest(name=name):
                path = self.path(name)
                subprocess.run(["convert", src, *options, path], check=True)
                rc, ours = self.load(path)
                self.assertEqual(rc, 0)
                theirs = self.oiio(path)
                n = theirs.shape[2]
                rgb = theirs[:, :, :3] if n >= 4 else np.repeat(theirs[:, :, :1], 3, axis=2)
                # OpenImageIO gives the colour multiplied by the alpha: compared where it is whole.
                lit = theirs[:, :, n - 1] == 1
                np.testing.assert_allclose(ours[:, :, :3][lit], rgb[lit], atol=tol + 1e-6)
                np.testing.assert_allclose(ours[:, :, 3], theirs[:, :, n - 1], atol=tol + 1e-6)
                alpha = np.asarray(PSDImage.open(path).topil().convert("RGBA"), dtype=np.float32)[:, :, 3] / 255
                np.testing.assert_allclose(ours[:, :, 3], alpha, atol=tol + 1e-6)
                self.assertEqual(ours[:, :, 3].min(), 0.0)

    # --- selection rules -------------------------------------------------------------

    def rgb_planes(self, w, h):
        y, x = np.mgrid[0:h, 0:w]
        return [((x * 11 + c * 40) % 256).astype(np.uint8).tobytes() for c in range(3)] + [
            ((y * 20) % 256).astype(np.uint8).tobytes(), ((x * 30) % 256).astype(np.uint8).tobytes()]

    def layered(self, name, w=8, h=6, alpha_names=("Transparency", "Mask2"), **kw):
        planes = self.rgb_planes(w, h)[:3 + len(alpha_names)]
        red = bytes([200]) * 12
        layers = [
            {"section": 3, "name": "</Layer group>"},
            {"rect": (1, 1, 4, 5), "name": "A", "channels": [(-1, bytes([255]) * 12), (0, red),
                                                           (1, bytes([10]) * 12), (2, bytes([20]) * 12)]},
            {"section": 1, "name": "G"},
        ]
        return self.write(name, pw.psd(w, h, planes, layers=layers, alpha_names=alpha_names, **kw))

    def test_selection(self):
        path = self.layered("sel.psd")
        planes = [np.frombuffer(p, np.uint8).reshape(6, 8) / 255.0 for p in self.rgb_planes(8, 6)]
        merged = np.stack(planes[:3], -1)
        # No texts: the opaque merged image.
        rc, img = self.load(path)
        np.testing.assert_allclose(img[:, :, :3], merged, atol=1e-6)
        np.testing.assert_array_equal(img[:, :, 3], 1.0)
        # "Composite" with the second alpha channel's name: alpha from it.
        rc, img = self.load(path, "Composite", "Mask2")
        np.testing.assert_allclose(img[:, :, 3], np.floor(planes[4] * 255 / 255 * 255) / 255, atol=1e-6)
        # "Composite" and "Default": opaque.
        rc, img = self.load(path, "Composite", "Default")
        np.testing.assert_array_equal(img[:, :, 3], 1.0)
        # A group name without alpha name: the merged image.
        rc, img = self.load(path, "G", "")
        np.testing.assert_allclose(img[:, :, :3], merged, atol=1e-6)
        # The group alone with its own transparency.
        rc, img = self.load(path, "G", "Default")
        self.assertEqual(rc, 0)
        inside = np.zeros((6, 8), bool)
        inside[1:4, 1:5] = True
        np.testing.assert_allclose(img[inside], np.tile([200 / 255, 10 / 255, 20 / 255, 1.0], (12, 1)), atol=1e-6)
        np.testing.assert_array_equal(img[~inside], 0.0)
        # The group with "Transparency" (the first alpha channel): opaque where
        # painted, white elsewhere, then alpha from the channel.
        rc, img = self.load(path, "G", "Transparency")
        np.testing.assert_array_equal(img[~inside][:, :3], 1.0)
        np.testing.assert_allclose(img[:, :, 3], np.floor(planes[3] * 255) / 255, atol=1e-6)
        # An alpha name the file does not have: opaque, white where nothing was painted.
        rc, img = self.load(path, "G", "Nothing")
        np.testing.assert_array_equal(img[:, :, 3], 1.0)
        np.testing.assert_allclose(img[~inside][:, :3], 1.0)
        # A name that is no top-level group: read error.
        self.assertEqual(self.load(path, "A", "Default")[0], 2)
        # The same layers inside an "Lr16" block.
        path16 = self.layered("lr16.psd", lr16=True)
        np.testing.assert_array_equal(self.load(path16, "G", "Default")[1], self.load(path, "G", "Default")[1])

    def test_modes_and_refusals(self):
        w, h = 5, 3
        grey = bytes(range(0, 15 * 17, 17))
        cases = [
            # (name, file bytes, layer, alpha, expected code)
            ("v2.psd", pw.psd(w, h, [grey] * 3, version=2), None, None, 5),  # the large-document layout
            ("wide.psd", pw.psd(30001, 1, [b""] * 3), None, None, 3),
            ("zip.psd", pw.psd(w, h, [grey] * 3, merged_compression=2), None, None, 5),
            ("comp7.psd", pw.psd(w, h, [grey] * 3, merged_compression=7), None, None, 5),
            ("depth1rgb.psd", pw.psd(w, h, [b"\0" * 3] * 3, depth=1), None, None, 3),
            ("multi.psd", pw.psd(w, h, [grey] * 3, mode=7), None, None, 5),
            ("duotone.psd", pw.psd(w, h, [grey], mode=8), None, None, 5),
            ("duotone_c.psd", pw.psd(w, h, [grey], mode=8), "Composite", "Default", 0),
            ("f32.psd", pw.psd(w, h, [np.full(w * h, 0.5, ">f4").tobytes()] * 3, depth=32), None, None, 0),
            ("f32g.psd", pw.psd(w, h, [np.full(w * h, 0.5, ">f4").tobytes()] * 3, depth=32, layers=[]), "G",
             "Default", 5),
            ("cut.psd", pw.psd(w, h, [grey] * 3)[:-4], None, None, 2),
        ]
        for name, data, layer, alpha, code in cases:
            with self.subTest(name=name):
                path = self.write(name, data)
                rc, img = self.load(path, layer, alpha)
                self.assertEqual(rc, code)
        # The header reader accepts Multichannel and 32-bit files.
        self.assertEqual(run("-header", self.path("multi.psd"))[0], 0)
        self.assertEqual(run("-header", self.path("f32.psd"))[1], "5 3 4 32 4")
        rc, img = self.load(self.path("f32.psd"))
        np.testing.assert_allclose(img[:, :, :3], 127 / 255, atol=1e-6)
        # Bitmap: 1 is black, 0 white.
        path = self.write("bits.psd", pw.psd(10, 2, [bytes([0b10100000, 0b01000000, 0xFF, 0xC0])], mode=0, depth=1))
        rc, img = self.load(path)
        self.assertEqual(rc, 0)
        self.assertEqual(list(img[0, :3, 0]), [0.0, 1.0, 0.0])
        self.assertEqual(list(img[0, 8:, 0]), [1.0, 0.0])
        np.testing.assert_array_equal(img[1, :, 0], 0.0)
        # Grayscale 16-bit run-length, Lab and Indexed from the writer.
        g16 = (np.arange(w * h) * 4000).astype(">u2")
        rc, img = self.load(self.write("g16.psd", pw.psd(w, h, [g16.tobytes()], mode=1, depth=16,
                                                           merged_compression=1)))
        np.testing.assert_allclose(img[:, :, 0].ravel(), (g16 >> 8) / 255, atol=1e-6)
        rc, img = self.load(self.write("lab.psd", pw.psd(1, 2, [bytes([255, 0]), bytes([128, 128]),
                                                                bytes([128, 128])], mode=9)))
        np.testing.assert_allclose(img[:, 0, :3], [[1, 254 / 255, 1], [0, 0, 0]], atol=1e-6)
        palette = bytes(range(256)) + bytes(255 - i for i in range(256)) + bytes([7]) * 256
        rc, img = self.load(self.write("idx.psd", pw.psd(2, 1, [bytes([3, 250])], mode=2, palette=palette)))
        np.testing.assert_allclose(img[0, :, :3] * 255, [[3, 252, 7], [250, 5, 7]], atol=1e-4)

    # --- compositing ------------------------------------------------------------------

    def group_file(self, name, children, group_key=b"norm", group_opacity=255, w=6, h=4, group_mask=None):
        layers = [{"section": 3, "name": "</Layer group>"}] + children
        group = {"section": 1, "name": "G", "opacity": group_opacity}
        if group_key != b"norm":
            group["section"] = 1
            group["section_key"] = group_key
            group["key"] = group_key
        if group_mask:
            group["mask"] = group_mask
            group["rect"] = group_mask["rect"]
            t, l, b, r = group_mask["rect"]
            group["channels"] = [(-2, bytes(group_mask["plane"]))]
        layers.append(group)
        return self.write(name, pw.psd(w, h, [bytes(w * h)] * 3, layers=layers))

    def solid(self, rect, rgba, **kw):
        t, l, b, r = rect
        n = (b - t) * (r - l)
        return dict(rect=rect, channels=[(-1, bytes([rgba[3]]) * n), (0, bytes([rgba[0]]) * n),
                                         (1, bytes([rgba[1]]) * n), (2, bytes([rgba[2]]) * n)], **kw)

    def test_compositing_rules(self):
        full = (0, 0, 4, 6)
        # Fill opacity 128 on opacity 255: opacity 128.
        path = self.group_file("fill.psd", [self.solid(full, (255, 0, 0, 255), name="L", fill=128)])
        rc, img = self.load(path, "G", "Default")
        self.assertEqual(rc, 0)
        a = np.float32(128) / np.float32(255)
        np.testing.assert_allclose(img[0, 0], [1.0, 0, 0, np.floor(a * 255) / 255], atol=1e-6)
        # Opacity 128 inside a pass-through group of opacity 128: about a quarter.
        path = self.group_file("pass.psd", [self.solid(full, (0, 255, 0, 255), name="L", opacity=128)],
                               group_key=b"pass", group_opacity=128)
        rc, img = self.load(path, "G", "Default")
        self.assertAlmostEqual(float(img[1, 1, 3]), 0.25, delta=0.01)
        # A mask on the pass-through group applies to the layer inside.
        mask = {"rect": (0, 0, 4, 3), "default": 0, "plane": [255] * 12}
        path = self.group_file("passmask.psd", [self.solid(full, (0, 255, 0, 255), name="L")], group_key=b"pass",
                               group_mask=mask)
        rc, img = self.load(path, "G", "Default")
        self.assertEqual(rc, 0)
        self.assertEqual(float(img[0, 1, 3]), 1.0)
        self.assertEqual(float(img[0, 4, 3]), 0.0)
        # Clipping: two clipped layers over a base, the lower hidden; only the
        # visible one colours the base inside the base's rect; the base's alpha stays.
        base = self.solid((1, 1, 3, 4), (0, 0, 255, 128), name="base")
        hidden = self.solid(full, (255, 0, 0, 255), name="hidden", clipping=1, hidden=True)
        clip = self.solid(full, (0, 255, 0, 255), name="clip", clipping=1)
        path = self.group_file("clip.psd", [base, hidden, clip])
        rc, img = self.load(path, "G", "Default")
        self.assertEqual(rc, 0)
        np.testing.assert_allclose(img[1, 1], [0, 1, 0, 128 / 255], atol=1e-6)
        np.testing.assert_array_equal(img[0, 0], 0.0)
        # Dissolve: two equal layers give equal patterns; an unknown key is normal.
        for name, key in (("d1.psd", b"diss"), ("unk.psd", b"abcd")):
            layer = self.solid(full, (255, 255, 255, 128), name="L", key=key)
            path = self.group_file(name, [layer])
            rc, img = self.load(path, "G", "Default")
            self.assertEqual(rc, 0)
            if key == b"diss":
                self.assertTrue(set(np.unique(img[:, :, 3])) <= {0.0, 1.0})
                first = img
                rc, again = self.load(self.group_file("d2.psd", [dict(layer)]), "G", "Default")
                np.testing.assert_array_equal(again, first)
            else:
                np.testing.assert_allclose(img[0, 0, 3], 128 / 255, atol=1e-6)
        # A mask with default colour, disabled and inverted flags.
        plane = [0, 255] * 6
        for flags, expected in (({}, [0, 1]), ({"inverted": True}, [1, 0]), ({"disabled": True}, [1, 1])):
            layer = self.solid(full, (255, 255, 255, 255), name="L",
                               mask=dict(rect=(0, 0, 2, 6), default=255, **flags))
            layer["channels"].append((-2, bytes(plane)))
            rc, img = self.load(self.group_file("m.psd", [layer]), "G", "Default")
            self.assertEqual(rc, 0, flags)
            self.assertEqual(list(img[0, :2, 3]), expected, flags)
            self.assertEqual(float(img[3, 0, 3]), 0.0 if flags.get("inverted") else 1.0, flags)

    def test_channel_codings_in_layers(self):
        w, h = 7, 5
        y, x = np.mgrid[0:h, 0:w]
        planes = [((x * 30 + y * 7 + c * 50) % 256).astype(np.uint8) for c in range(4)]
        for depth in (8, 16):
            for compression in (0, 1, 2, 3):
                with self.subTest(depth=depth, compression=compression):
                    if depth == 16:
                        data = [(p.astype(">u2") * 257).tobytes() for p in planes]
                    else:
                        data = [p.tobytes() for p in planes]
                    layer = {"rect": (0, 0, h, w), "name": "L", "compression": compression,
                             "channels": [(-1, bytes([255]) * (w * h * depth // 8))] +
                             [(c, data[c]) for c in range(3)]}
                    layers = [{"section": 3, "name": "end"}, layer, {"section": 1, "name": "G"}]
                    path = self.write("c.psd", pw.psd(w, h, [bytes(w * h * depth // 8)] * 3, depth=depth,
                                                      layers=layers))
                    rc, img = self.load(path, "G", "Default")
                    self.assertEqual(rc, 0)
                    np.testing.assert_allclose(img[:, :, :3], np.stack(planes[:3], -1) / 255, atol=1e-6)

    def test_blend_modes_against_psd_tools(self):
        from psd_tools import PSDImage
        w, h = 16, 8
        y, x = np.mgrid[0:h, 0:w]
        bottom = [((x * 16 + c * 60) % 256).astype(np.uint8).tobytes() for c in range(3)]
        top = [((y * 32 + c * 90) % 256).astype(np.uint8).tobytes() for c in range(3)]
        opaque = bytes([255]) * (w * h)
        for key in (b"norm", b"mul ", b"scrn", b"diff", b"dark", b"lite", b"lLit", b"pLit", b"sLit", b"idiv",
                    b"dkCl", b"lgCl"):
            with self.subTest(key=key):
                img = self.blended(key, w, h, bottom, top)
                group = [layer for layer in PSDImage.open(self.path("b.psd")) if layer.name == "G"][0]
                theirs = np.asarray(group.composite().convert("RGB"), dtype=np.float32) / 255
                np.testing.assert_allclose(img[:, :, :3], theirs, atol=2 / 255)

    def blended(self, key, w, h, bottom, top):
        """Our composite of an opaque top layer in mode key over an opaque bottom one."""
        opaque = bytes([255]) * (w * h)
        layers = [
            {"section": 3, "name": "end"},
            {"rect": (0, 0, h, w), "name": "bottom", "channels": [(-1, opaque)] + list(enumerate(bottom))},
            {"rect": (0, 0, h, w), "name": "top", "key": key, "opacity": 255,
             "channels": [(-1, opaque)] + list(enumerate(top))},
            {"section": 1, "name": "G"},
        ]
        path = self.write("b.psd", pw.psd(w, h, [bytes(w * h)] * 3, layers=layers))
        rc, img = self.load(path, "G", "Default")
        self.assertEqual(rc, 0)
        return img

    def test_hsl_modes_against_colorsys(self):
        # These four modes mix the hue, saturation and lightness of the HSL
        # model (psd-tools uses another model); Python's colorsys is HSL.
        import colorsys
        w, h = 16, 8
        y, x = np.mgrid[0:h, 0:w]
        bottom = [((x * 16 + c * 60) % 256).astype(np.uint8) for c in range(3)]
        top = [((y * 32 + c * 90 + x * 5) % 256).astype(np.uint8) for c in range(3)]
        picks = {b"hue ": lambda b, t: (t[0], b[1], b[2]), b"sat ": lambda b, t: (b[0], b[1], t[2]),
                 b"colr": lambda b, t: (t[0], b[1], t[2]), b"lum ": lambda b, t: (b[0], t[1], b[2])}
        for key, pick in picks.items():
            with self.subTest(key=key):
                img = self.blended(key, w, h, [p.tobytes() for p in bottom], [p.tobytes() for p in top])
                expected = np.zeros((h, w, 3), np.float32)
                for j in range(h):
                    for i in range(w):
                        hb = colorsys.rgb_to_hls(*[float(p[j, i]) / 255 for p in bottom])
                        ht = colorsys.rgb_to_hls(*[float(p[j, i]) / 255 for p in top])
                        expected[j, i] = colorsys.hls_to_rgb(*pick(hb, ht))
                np.testing.assert_allclose(img[:, :, :3], expected, atol=2 / 255)

    def test_vivid_light_against_imagemagick(self):
        # psd-tools draws vivid light as an inverted hard mix; ImageMagick's
        # VividLight is the dodge and burn at twice the strength.
        w, h = 16, 16
        y, x = np.mgrid[0:h, 0:w]
        bottom = np.stack([((x * 16 + c * 60) % 256) for c in range(3)], -1).astype(np.uint8)
        top = np.stack([((y * 16 + c * 90 + 8) % 256) for c in range(3)], -1).astype(np.uint8)
        img = self.blended(b"vLit", w, h, [bottom[:, :, c].tobytes() for c in range(3)],
                           [top[:, :, c].tobytes() for c in range(3)])
        for name, data in (("bottom.rgb", bottom), ("top.rgb", top)):
            with open(self.path(name), "wb") as f:
                f.write(data.tobytes())
        out = self.path("vivid.rgb")
        subprocess.run(["/usr/bin/convert", "-size", "%dx%d" % (w, h), "-depth", "8", "rgb:" + self.path("bottom.rgb"),
                        "-size", "%dx%d" % (w, h), "-depth", "8", "rgb:" + self.path("top.rgb"),
                        "-compose", "VividLight", "-composite", "-depth", "8", "rgb:" + out], check=True)
        theirs = np.fromfile(out, dtype=np.uint8).reshape(h, w, 3).astype(np.float32) / 255
        np.testing.assert_allclose(img[:, :, :3], theirs, atol=2 / 255)


if __name__ == "__main__":
    unittest.main()
