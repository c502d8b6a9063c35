"""Images read into regions as the denoiser reads them, and the colour written
back, through the region_copy test program.

Render images come from klimg_sample, from the project's own writer (a
region_copy output read again) and from the independent Python writer of the
render-image tests; EXR files from klimg2exr and from oiiotool. The region's
serialised form (which region_copy writes on request) must hold every pixel
that the Python render-image reader or OpenImageIO reads from the same file.
"""

import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BUILD = os.environ.get("KELO_BUILD_DIR", "")
sys.path.insert(0, os.path.join(SOURCE, "imagefiles", "tests"))
import klimg_format as kf  # noqa: E402
import oiio_read  # noqa: E402

COPY = os.path.join(BUILD, "tests", "region_copy")
SAMPLE = os.path.join(BUILD, "bin", "klimg_sample")
KLIMG2EXR = os.path.join(BUILD, "bin", "klimg2exr")
ELEMENT = {1: 4, 2: 12, 3: 8, 4: 4, 5: 12, 6: 16}
MAGIC = 0x0F000002


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def region_copy(src, out, buffer=None):
    args = [COPY, src, out] + ([buffer] if buffer else [])
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    lines = [l for l in p.stdout.decode(errors="replace").splitlines() if l and l[0].isdigit()]
    listing = [(int(a), int(b), int(c), d) for a, b, c, d in (l.split(" ", 3) for l in lines)]
    # The listing on standard output, the errors (DefaultProgress) on standard error.
    return p.returncode, listing, (p.stdout + p.stderr).decode(errors="replace")


def parse_buffer(data, listing, stored):
    """The region's serialised form: its edges and, per channel with pixels,
    an array of (height, width, element bytes)."""
    magic, = struct.unpack_from("<I", data, 0)
    assert magic == MAGIC
    left, top, right, bottom, n = struct.unpack_from("<5i", data, 36)
    assert n == len(listing)
    w, h = right - left, bottom - top
    pos = 56
    pixels = {}
    for index, ctype, _, _ in listing:
        t, = struct.unpack_from("<i", data, pos)
        assert t == ctype
        pos += 4
        if stored(index):
            size = w * h * ELEMENT[ctype]
            pixels[index] = np.frombuffer(data[pos:pos + size], dtype=np.uint8).reshape(h, w, ELEMENT[ctype])
            pos += size
    # The size asked for counts every channel's pixels, stored or not, and four spare bytes.
    assert len(data) == 60 + 4 * n + w * h * sum(ELEMENT.get(t, 0) for _, t, _, _ in listing)
    assert pos <= len(data)
    return (left, top, right, bottom), pixels


def klimg_oracle(path):
    """What a region read from a render image holds, by the Python reader:
    channels as listed, each block copied clipped to the image where its pixel
    size is the channel's, blocks in file order."""
    parsed = kf.parse(read_bytes(path))
    res = [t for t in parsed["tags"] if t["type"] == kf.RESOLUTION][-1]
    w, h = res["width"], res["height"]
    channels = [t for t in parsed["tags"] if "channels" in t][-1]["channels"]
    images = {}
    for t in parsed["tags"]:
        if t["type"] not in kf.REGION_ELEMENT_SIZE:
            continue
        c = t["channel"]
        if c >= len(channels) or channels[c]["type"] not in ELEMENT:
            continue
        e = ELEMENT[channels[c]["type"]]
        img = images.setdefault(c, np.zeros((h, w, e), dtype=np.uint8))
        if kf.REGION_ELEMENT_SIZE[t["type"]] != e:
            continue
        block = np.frombuffer(t["pixels"], dtype=np.uint8).reshape(t["height"], t["width"], e)
        x0, y0 = max(0, t["x"]), max(0, t["y"])
        x1, y1 = min(w, t["x"] + t["width"]), min(h, t["y"] + t["height"])
        if x0 < x1 and y0 < y1:
            img[y0:y1, x0:x1] = block[y0 - t["y"]:y1 - t["y"], x0 - t["x"]:x1 - t["x"]]
    listing = [(i, c["type"], c["alias"], c["name"].decode()) for i, c in enumerate(channels)]
    return (w, h), listing, images


def oiio_channels(path):
    """The channels of the data window: the pixels the file holds, which the denoiser reads."""
    header, data = oiio_read.read_image(path)
    return {n: data[:, :, i] for i, n in enumerate(header.channelnames)}


def exr_components(name, ctype, names):
    """The EXR channels a region channel was grouped from."""
    if name == "RGB":
        return ["R", "G", "B"]
    if name == "Alpha":
        return ["A", "A", "A"]
    if ctype == 1:
        return [name]
    count = {2: 3, 3: 2, 5: 3}[ctype]
    for suffixes in (("R", "G", "B"), ("X", "Y", "Z"), ("x", "y", "z"), ("r", "g", "b")):
        comps = [name + "." + s for s in suffixes[:count]]
        if all(c in names for c in comps):
            return comps
    raise AssertionError("no components for " + name)


class RegionCopyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (COPY, SAMPLE, KLIMG2EXR):
            if not os.path.exists(tool):
                raise unittest.SkipTest(tool + " missing")
        cls.dir = tempfile.mkdtemp(prefix="region_copy_test_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def check_klimg(self, src):
        """Reads src into a region and compares it with the Python reader."""
        out, buf = self.path("out.klimg"), self.path("region.buf")
        rc, listing, text = region_copy(src, out, buf)
        self.assertEqual(rc, 0, text)
        (w, h), want_listing, images = klimg_oracle(src)
        self.assertEqual(listing, want_listing)
        rect, pixels = parse_buffer(read_bytes(buf), listing, lambda i: i in images)
        self.assertEqual(rect, (0, 0, w, h))
        self.assertEqual(sorted(pixels), sorted(images))
        for i in images:
            self.assertTrue(np.array_equal(pixels[i], images[i]), "channel %d" % i)
        self.check_klimg_output(out, images, listing, (w, h))
        return listing, pixels

    def check_klimg_output(self, out, images, listing, size):
        """The written render image: one channel "RGB color" (type 2, alias 126)
        holding the colour's first three floats."""
        parsed = kf.parse(read_bytes(out))
        channels = [t for t in parsed["tags"] if "channels" in t][-1]["channels"]
        self.assertEqual([(c["type"], c["alias"], c["name"]) for c in channels], [(2, 126, b"RGB color")])
        res = [t for t in parsed["tags"] if t["type"] == kf.RESOLUTION][-1]
        self.assertEqual((res["width"], res["height"]), size)
        (w, h), _, written = klimg_oracle(out)
        color = [i for i, t, a, n in listing if a == 126]
        want = np.zeros((h, w, 12), dtype=np.uint8)
        if color and color[-1] in images and ELEMENT[listing[color[-1]][1]] >= 12:
            want = images[color[-1]][:, :, :12]
        self.assertTrue(np.array_equal(written[0], want))
        for t in parsed["tags"]:
            self.assertNotIn(t["type"], (kf.STAMP, kf.OVERLAY_TEXTS))

    def test_klimg_sample(self):
        src = self.path("sample.klimg")
        subprocess.run([SAMPLE, src, "-size", "67", "45", "-channels", "11", "-tile", "16"], check=True,
                       stdout=subprocess.DEVNULL)
        listing, _ = self.check_klimg(src)
        self.assertEqual(listing[0], (0, 2, 126, "RGB color"))
        self.assertEqual([t for _, t, _, _ in listing][:8], [2, 2, 1, 5, 3, 4, 6, 2])
        # The project's writer: the output read again is the colour alone.
        again = self.path("again.klimg")
        shutil.copy(self.path("out.klimg"), again)
        listing, _ = self.check_klimg(again)
        self.assertEqual(listing, [(0, 2, 126, "RGB color")])

    def test_python_writer_every_type_and_blobs(self):
        w, h = 23, 17
        rng = np.random.default_rng(3)
        wr = kf.Writer(compressed=True)
        wr.resolution(w, h, 1.5)
        types = [(2, 126, b"RGB color"), (1, 142, b"noiseLevel"), (3, 1001, b"uv"), (4, 116, b"id"),
                 (5, 145, b"worldNormals"), (6, 1002, b"rgba"), (2, 101, b"noPixels")]
        wr.channels([(t, a, 0, n) for t, a, n in types])
        wr.blob(kf.STAMP, bytes(range(256)) * 300)
        wr.blob(kf.OVERLAY_TEXTS, b"overlay text\0")
        for c, (t, _, _) in enumerate(types[:-1]):
            for y0 in range(0, h, 8):
                for x0 in range(0, w, 8):
                    bw, bh = min(8, w - x0), min(8, h - y0)
                    data = rng.integers(0, 256, size=bw * bh * ELEMENT[t], dtype=np.uint8).tobytes()
                    wr.region(t, x0, y0, bw, bh, c, data)
        src = self.path("python.klimg")
        write_bytes(src, wr.close().bytes())
        listing, pixels = self.check_klimg(src)
        self.assertEqual(len(listing), 7)
        self.assertNotIn(6, pixels)
        # The same file uncompressed reads the same.
        raw = kf.Writer(compressed=False)
        raw.body[32:] = b""
        parsed = kf.parse(read_bytes(src))
        for t in parsed["tags"]:
            if t["type"] in kf.REGION_ELEMENT_SIZE:
                raw.region(t["channel_type"], t["x"], t["y"], t["width"], t["height"], t["channel"], t["pixels"])
            elif t["type"] != kf.INFO_TABLE:
                raw.tag(t["type"], read_bytes(src)[t["offset"] + 40:t["offset"] + t["size"]], t["params"])
        plain = self.path("plain.klimg")
        write_bytes(plain, raw.close().bytes())
        listing2, pixels2 = self.check_klimg(plain)
        self.assertEqual(listing2, listing)
        for i in pixels:
            self.assertTrue(np.array_equal(pixels[i], pixels2[i]))

    def check_exr(self, src, expect_layers=None):
        out, buf = self.path("out_from_exr.exr"), self.path("exr_region.buf")
        rc, listing, text = region_copy(src, out, buf)
        self.assertEqual(rc, 0, text)
        if expect_layers is not None:
            self.assertEqual([(n, t, a) for _, t, a, n in listing], expect_layers)
        want = oiio_channels(src)
        rect, pixels = parse_buffer(read_bytes(buf), listing, lambda i: True)
        h, w = next(iter(want.values())).shape
        self.assertEqual(rect, (0, 0, w, h))
        for index, ctype, _, name in listing:
            got = pixels[index].view("<f4")
            for k, comp in enumerate(exr_components(name, ctype, want)):
                self.assertTrue(np.array_equal(got[:, :, k], want[comp]), "%s component %d" % (name, k))
        self.check_exr_output(out, listing, pixels)
        return listing, pixels

    def check_exr_output(self, out, listing, pixels):
        """HALF R, G and B holding the colour in half precision."""
        header = subprocess.run(["exrheader", out], stdout=subprocess.PIPE, check=True).stdout.decode()
        chlist = [l.strip() for l in header.split("channels (type chlist):")[1].splitlines()[1:4]]
        self.assertEqual(chlist, ["B, 16-bit floating-point, sampling 1 1", "G, 16-bit floating-point, sampling 1 1",
                                  "R, 16-bit floating-point, sampling 1 1"])
        got = oiio_channels(out)
        self.assertEqual(sorted(got), ["B", "G", "R"])
        color = [i for i, t, a, n in listing if a == 126]
        h, w = got["R"].shape
        want = np.zeros((h, w, 3), dtype=np.float32)
        if color:
            want = pixels[color[-1]].view("<f4")[:, :, :3]
        for k, c in enumerate("RGB"):
            self.assertTrue(np.array_equal(got[c], want[:, :, k].astype(np.float16).astype(np.float32)), c)

    def test_exr_from_klimg2exr(self):
        src = self.path("sample2.klimg")
        subprocess.run([SAMPLE, src, "-size", "31", "19", "-channels", "10"], check=True, stdout=subprocess.DEVNULL)
        for half in (False, True):
            exr = self.path("k2e_half.exr" if half else "k2e.exr")
            subprocess.run([KLIMG2EXR, src, exr] + (["-half"] if half else []), check=True, stdout=subprocess.DEVNULL)
            listing, pixels = self.check_exr(exr, [
                ("Alpha", 2, 125), ("RGB", 2, 126), ("Beauty4.A", 1, 1000), ("Beauty4", 2, 1000),
                ("Diffuse", 2, 1000), ("Extra_0", 2, 1000), ("Extra_1", 1, 1000), ("Normals", 5, 1000),
                ("UV", 3, 1000), ("Z", 1, 117)])
            # The colour is the render image's, in the precision the file keeps.
            (_, _), klisting, images = klimg_oracle(src)
            color = images[0].view("<f4")
            got = pixels[1].view("<f4")
            want = color.astype(np.float16).astype(np.float32) if half else color
            self.assertTrue(np.array_equal(got, want))

    def oiiotool(self, out, *args):
        src = self.path("oiio_src.exr")
        if not os.path.exists(src):
            names = ["R", "G", "B", "A", "Z", "diffuseFilter.R", "diffuseFilter.G", "diffuseFilter.B",
                     "worldNormals.X", "worldNormals.Y", "worldNormals.Z", "uv.x", "uv.y", "noiseLevel"]
            spec = oiio.ImageSpec(29, 21, len(names), oiio.FLOAT)
            spec.channelnames = tuple(names)
            y, x = np.mgrid[0:21, 0:29].astype(np.float32)
            data = np.stack([(x * 0.37 + y * 0.11 + c * 1.7) % 5.0 - 1.0 for c in range(len(names))], axis=-1)
            o = oiio.ImageOutput.create(src)
            self.assertTrue(o.open(src, spec))
            self.assertTrue(o.write_image(data.astype(np.float32)))
            o.close()
        p = subprocess.run(["oiiotool", src] + list(args) + ["-o", out], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def test_exr_from_oiiotool(self):
        if not shutil.which("oiiotool"):
            self.skipTest("oiiotool missing")
        layers = [("Alpha", 2, 125), ("RGB", 2, 126), ("Z", 1, 117), ("diffuseFilter", 2, 101),
                  ("noiseLevel", 1, 142), ("uv", 3, 1000), ("worldNormals", 5, 145)]
        for name, args in (("float.exr", ["-d", "float"]), ("half.exr", ["-d", "half", "--compression", "piz"]),
                           ("crop.exr", ["--crop", "20x21+6+0", "-d", "half"])):
            with self.subTest(file=name):
                out = self.path(name)
                self.oiiotool(out, *args)
                self.check_exr(out, layers)

    def test_output_kind_by_the_last_extension(self):
        src = self.path("kind.klimg")
        subprocess.run([SAMPLE, src, "-size", "9", "7", "-channels", "2"], check=True, stdout=subprocess.DEVNULL)
        for name, exr in (("UPPER.EXR", True), ("mixed.ExR", True), ("double.exr.klimg", False), ("plain", False)):
            out = self.path(name)
            rc, _, text = region_copy(src, out)
            self.assertEqual(rc, 0, text)
            self.assertEqual(read_bytes(out)[:4], b"\x76\x2f\x31\x01" if exr else b"PMKL", name)
        # An EXR input chosen by its upper-case extension.
        upper = self.path("UPPER.EXR")
        rc, listing, text = region_copy(upper, self.path("back.klimg"))
        self.assertEqual(rc, 0, text)
        self.assertEqual(listing, [(0, 2, 126, "RGB")])

    def test_failed_reads_write_nothing(self):
        src = self.path("whole.klimg")
        subprocess.run([SAMPLE, src, "-size", "40", "30"], check=True, stdout=subprocess.DEVNULL)
        data = read_bytes(src)
        cases = {"missing.klimg": None, "empty.klimg": b"", "magic.klimg": b"XXXX" + data[4:],
                 "cut.klimg": data[:len(data) // 2], "missing.exr": None, "cut.exr": b"\x76\x2f\x31\x01\x02"}
        for name, blob in cases.items():
            with self.subTest(case=name):
                path = self.path(name)
                if os.path.exists(path):
                    os.remove(path)
                if blob is not None:
                    write_bytes(path, blob)
                out = self.path("never_" + name)
                rc, listing, text = region_copy(path, out)
                self.assertEqual(rc, 1, text)
                self.assertEqual(listing, [])
                self.assertFalse(os.path.exists(out))
        rc, _, _ = region_copy(src, os.path.join(self.dir, "no", "such", "folder", "o.klimg"))
        self.assertEqual(rc, 2)

    def test_hostile_render_images(self):
        """Rectangles beyond the resolution, pixel sizes that are not the
        channel's, channel indexes past the list, absurd sizes: an error or a
        reading, never a crash (the suite also runs under ASan)."""
        w, h = 12, 10
        base = [(2, 126, 0, b"RGB color"), (1, 142, 0, b"noise"), (9, 5, 0, b"odd type")]
        cases = []
        for name, regions, res in (
                ("beyond", [(2, 8, 6, 8, 8, 0)], (w, h)),
                ("negative", [(2, -4, -4, 6, 6, 0)], (w, h)),
                ("wrong size", [(1, 0, 0, 4, 4, 0), (2, 0, 0, 4, 4, 1)], (w, h)),
                ("odd type", [(1, 0, 0, 4, 4, 2), (2, 0, 0, 2, 2, 2)], (w, h)),
                ("index past", [(2, 0, 0, 4, 4, 7)], (w, h)),
                ("huge", [(1, 0, 0, 1, 1, 1)], (46000, 46000)),
                ("huger", [(1, 0, 0, 1, 1, 1)], (0x7FFFFFFF, 2))):
            wr = kf.Writer()
            wr.resolution(*res)
            wr.channels(base)
            for t, x, y, bw, bh, c in regions:
                wr.region(t, x & 0xFFFFFFFF, y & 0xFFFFFFFF, bw, bh, c,
                          bytes(range(256)) * (bw * bh * ELEMENT[t] // 256) + bytes(bw * bh * ELEMENT[t] % 256))
            cases.append((name, wr.close().bytes()))
        rng = random.Random(7)
        sample = self.path("flip_src.klimg")
        subprocess.run([SAMPLE, sample, "-size", "24", "16", "-channels", "6", "-tile", "8"], check=True,
                       stdout=subprocess.DEVNULL)
        data = read_bytes(sample)
        for i in range(25):
            blob = bytearray(data)
            for _ in range(6):
                blob[rng.randrange(len(blob))] ^= rng.randrange(1, 256)
            cases.append(("flip %d" % i, bytes(blob)))
        for name, blob in cases:
            with self.subTest(case=name):
                path = self.path("hostile.klimg")
                write_bytes(path, blob)
                rc, _, text = region_copy(path, self.path("hostile_out.klimg"), self.path("hostile.buf"))
                self.assertIn(rc, (0, 1), text)
                if name == "wrong size":
                    # One float a pixel stored for a colour channel says two things about that
                    # channel: refused with the reason, as the converter refuses it, where it was
                    # once read as an empty colour channel.
                    self.assertEqual(rc, 1, text)
                    self.assertIn("a region's pixels are not of its channel's type", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
