"""EXR files made by OpenImageIO's oiiotool (several layers, half and float,
data and display windows, several parts, other renderers' layer names) read
through the EXR render-image reader: the channels must be grouped into the
render-image channels the reader promises, and every pixel must equal what
OpenImageIO itself reads from the same file, placed in the display window."""

import os
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "tests", "exr_read_dump")
W, H = 41, 29
NAMES = ["R", "G", "B", "A", "Z", "diffuse.R", "diffuse.G", "diffuse.B", "normal.X", "normal.Y", "normal.Z",
         "uv.x", "uv.y", "coverage"]


def write_source(path):
    image_spec = oiio.ImageSpec(W, H, len(NAMES), oiio.FLOAT)
    image_spec.channelnames = tuple(NAMES)
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    data = np.stack([(x * 0.37 + y * 0.11 + c * 1.7) % 5.0 - 1.0 for c in range(len(NAMES))], axis=-1)
    out = oiio.ImageOutput.create(path)
    assert out.open(path, image_spec)
    assert out.write_image(data.astype(np.float32))
    out.close()


def frame_of(spec):
    """The image the reader makes of a file: its display window together with the first
    part's data window (x, y, width, height)."""
    x0, y0 = min(spec.full_x, spec.x), min(spec.full_y, spec.y)
    x1 = max(spec.full_x + spec.full_width, spec.x + spec.width)
    y1 = max(spec.full_y + spec.full_height, spec.y + spec.height)
    return x0, y0, x1 - x0, y1 - y0


def oiio_channels(path, subimage=0):
    """OpenImageIO's pixels of one part, placed in the frame of the first part (its display
    window with its data window; zero where a part's data window does not reach, cut where
    it reaches beyond)."""
    inp = oiio.ImageInput.open(path)
    fx, fy, fw, fh = frame_of(inp.spec())
    assert inp.seek_subimage(subimage, 0)
    s = inp.spec()
    full = np.zeros((fh, fw, s.nchannels), dtype=np.float32)
    data = np.asarray(inp.read_image(subimage, 0, 0, s.nchannels, oiio.FLOAT)).reshape(s.height, s.width, s.nchannels)
    for row in range(s.height):
        y = s.y + row - fy
        if not 0 <= y < fh:
            continue
        for col in range(s.width):
            x = s.x + col - fx
            if 0 <= x < fw:
                full[y, x] = data[row, col]
    names = list(s.channelnames)
    inp.close()
    return {n: full[:, :, i] for i, n in enumerate(names)}


def dump(path, prefix):
    p = subprocess.run([DUMP, path, prefix], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = p.stdout.decode().splitlines()
    return p.returncode, lines


class ExrReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(DUMP) or not shutil.which("oiiotool"):
            raise unittest.SkipTest("exr_read_dump or oiiotool missing")
        cls.dir = tempfile.mkdtemp(prefix="exr_reader_test_")
        cls.src = os.path.join(cls.dir, "src.exr")
        write_source(cls.src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def oiiotool(self, out, *args):
        p = subprocess.run(["oiiotool", self.src] + list(args) + ["-o", out], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())

    def check(self, path, size=(W, H)):
        prefix = os.path.join(self.dir, os.path.basename(path) + "_")
        rc, lines = dump(path, prefix)
        self.assertEqual(rc, 0, "\n".join(lines))
        fw, fh = size
        self.assertEqual(lines[0], "resolution %d %d 1" % (fw, fh))
        channels = [l.split(" ", 4) for l in lines if l.startswith("channel ")]
        layers = {c[4]: (int(c[2]), int(c[3])) for c in channels}
        # OpenEXR sorts channel names bytewise, so the layers come in this order.
        self.assertEqual([c[4] for c in channels], ["Alpha", "RGB", "Z", "coverage", "diffuse", "normal", "uv"])
        self.assertEqual(layers, {"Alpha": (2, 125), "RGB": (2, 126), "Z": (1, 117), "coverage": (1, 1000),
                                  "diffuse": (2, 1000), "normal": (5, 1000), "uv": (3, 1000)})
        want = oiio_channels(path)
        comps = {"Alpha": ["A", "A", "A"], "RGB": ["R", "G", "B"], "Z": ["Z"], "coverage": ["coverage"],
                 "diffuse": ["diffuse.R", "diffuse.G", "diffuse.B"], "normal": ["normal.X", "normal.Y", "normal.Z"],
                 "uv": ["uv.x", "uv.y"]}
        regions = [l.split() for l in lines if l.startswith("region ")]
        self.assertEqual(len(regions), 7)
        for r in regions:
            index = int(r[1])
            name = channels[index][4]
            self.assertEqual(r[2:6], ["0", "0", str(fw), str(fh)])
            got = np.fromfile(prefix + "%d.raw" % index, dtype="<f4").reshape(fh, fw, len(comps[name]))
            for k, cname in enumerate(comps[name]):
                self.assertTrue(np.array_equal(got[:, :, k], want[cname]), "%s component %d" % (name, k))

    def test_float_layers(self):
        out = os.path.join(self.dir, "float.exr")
        self.oiiotool(out, "-d", "float", "--compression", "zip")
        self.check(out)

    def test_half_layers_piz(self):
        out = os.path.join(self.dir, "half.exr")
        self.oiiotool(out, "-d", "half", "--compression", "piz")
        self.check(out)

    def test_data_window_narrower_than_the_image(self):
        out = os.path.join(self.dir, "crop.exr")
        self.oiiotool(out, "--crop", "30x%d+6+0" % H, "-d", "half")
        self.check(out)
        want = oiio_channels(out)
        self.assertTrue(np.all(want["R"][:, :6] == 0))

    def test_data_window_missing_rows_reads_them_empty(self):
        out = os.path.join(self.dir, "rows.exr")
        self.oiiotool(out, "--crop", "%dx10+0+5" % W)
        self.check(out)
        want = oiio_channels(out)
        self.assertTrue(np.all(want["R"][:5] == 0) and np.all(want["R"][15:] == 0))
        self.assertTrue(np.any(want["R"][5:15] != 0))

    def test_data_window_beyond_the_display_window_is_kept(self):
        # Overscan: the image reaches from the display window's corner to the data window's.
        out = os.path.join(self.dir, "outside.exr")
        self.oiiotool(out, "--origin", "+5-3", "--fullsize", "%dx%d+0+0" % (W, H))
        self.check(out, size=(W + 5, H + 3))

    def test_display_window_not_at_the_origin(self):
        out = os.path.join(self.dir, "shifted.exr")
        self.oiiotool(out, "--origin", "+20+10", "--fullpixels")
        self.check(out)
        region = [l for l in dump(out, os.path.join(self.dir, "shifted_"))[1] if l.startswith("region ")]
        self.assertEqual(region[0].split()[2:6], ["0", "0", str(W), str(H)])

    def layers_of(self, path):
        prefix = os.path.join(self.dir, os.path.basename(path) + "_")
        rc, lines = dump(path, prefix)
        self.assertEqual(rc, 0, "\n".join(lines))
        channels = [l.split(" ", 4) for l in lines if l.startswith("channel ")]
        out = {}
        for c in channels:
            index, kind, alias, name = int(c[1]), int(c[2]), int(c[3]), c[4]
            comps = {1: 1, 2: 3, 3: 2, 5: 3}[kind]
            out[name] = (kind, alias, np.fromfile(prefix + "%d.raw" % index, dtype="<f4").reshape(H, W, comps))
        return out

    def test_every_part_of_a_multi_part_file(self):
        # oiiotool writes each subimage as a part named by its subimage name.
        out = os.path.join(self.dir, "parts.exr")
        p = subprocess.run(["oiiotool", self.src, "--ch", "R,G,B,A", "--attrib", "oiio:subimagename", "beauty",
                            self.src, "--ch", "normal.X,normal.Y,normal.Z", "--chnames", "X,Y,Z",
                            "--attrib", "oiio:subimagename", "worldNormals",
                            self.src, "--ch", "coverage", "--attrib", "oiio:subimagename", "coverage",
                            "--siappend", "--siappend", "-o", out], stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        layers = self.layers_of(out)
        self.assertEqual({n: l[:2] for n, l in layers.items()},
                         {"Alpha": (2, 125), "RGB": (2, 126), "worldNormals": (5, 145), "coverage": (1, 1000)})
        want = [oiio_channels(out, i) for i in range(3)]
        for k, c in enumerate("RGB"):
            self.assertTrue(np.array_equal(layers["RGB"][2][:, :, k], want[0][c]))
        for k, c in enumerate("XYZ"):
            self.assertTrue(np.array_equal(layers["worldNormals"][2][:, :, k], want[1][c]))
        self.assertTrue(np.array_equal(layers["coverage"][2][:, :, 0], want[2]["coverage"]))

    def test_layer_names_with_dots(self):
        # What Blender writes as a multilayer file: view layer, pass, component.
        out = os.path.join(self.dir, "layered.exr")
        self.oiiotool(out, "--ch", "R,G,B,A,Z,normal.X,normal.Y,normal.Z", "--chnames",
                      "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A,"
                      "ViewLayer.Depth.Z,ViewLayer.Normal.X,ViewLayer.Normal.Y,ViewLayer.Normal.Z")
        layers = self.layers_of(out)
        self.assertEqual({n: l[:2] for n, l in layers.items()},
                         {"ViewLayer.Combined": (2, 126), "ViewLayer.Combined.A": (1, 1000),
                          "ViewLayer.Depth": (1, 1000), "ViewLayer.Normal": (5, 1000)})
        want = oiio_channels(out)
        self.assertTrue(np.array_equal(layers["ViewLayer.Depth"][2][:, :, 0], want["ViewLayer.Depth.Z"]))
        for k, c in enumerate("RGB"):
            self.assertTrue(np.array_equal(layers["ViewLayer.Combined"][2][:, :, k], want["ViewLayer.Combined." + c]))
        self.assertTrue(np.array_equal(layers["ViewLayer.Normal"][2][:, :, 2], want["ViewLayer.Normal.Z"]))

    def test_damaged_files(self):
        data = open(self.src, "rb").read()
        for name, blob in {"empty": b"", "magic": b"\0\0\0\0" + data[4:], "half": data[: len(data) // 2],
                           "header": data[:40]}.items():
            with self.subTest(case=name):
                path = os.path.join(self.dir, "bad_%s.exr" % name)
                open(path, "wb").write(blob)
                rc, lines = dump(path, os.path.join(self.dir, "bad_"))
                self.assertEqual(rc, 1, "\n".join(lines))
        # Windows of absurd size in the header, and bytes flipped all over the
        # file: an error or a reading, never a crash.
        import random
        import struct
        rng = random.Random(5)
        path = os.path.join(self.dir, "flip.exr")
        for key in (b"dataWindow\0box2i\0", b"displayWindow\0box2i\0"):
            at = data.find(key) + len(key) + 4
            for window in ((0, 0, 40, 2 ** 30), (-2 ** 30, 0, 40, 28), (0, 0, 2 ** 30, 2 ** 30)):
                blob = bytearray(data)
                struct.pack_into("<4i", blob, at, *window)
                open(path, "wb").write(bytes(blob))
                rc, lines = dump(path, os.path.join(self.dir, "flip_"))
                self.assertEqual(rc, 1, "\n".join(lines))
        # An attribute whose stated length runs far past the end of the file.
        at = data.find(b"compression\0compression\0") + len(b"compression\0compression\0")
        blob = bytearray(data)
        struct.pack_into("<i", blob, at, 0x7FFF0000)
        open(path, "wb").write(bytes(blob))
        rc, lines = dump(path, os.path.join(self.dir, "flip_"))
        self.assertEqual(rc, 1)
        self.assertTrue(any(l.startswith("open [ExrFileDataBase::open] Error opening OpenExr file") for l in lines))
        for _ in range(40):
            blob = bytearray(data)
            for _ in range(8):
                blob[rng.randrange(len(blob))] ^= rng.randrange(1, 256)
            open(path, "wb").write(bytes(blob))
            rc, lines = dump(path, os.path.join(self.dir, "flip_"))
            self.assertIn(rc, (0, 1), "\n".join(lines))
        rc, lines = dump(os.path.join(self.dir, "missing.exr"), os.path.join(self.dir, "m_"))
        self.assertEqual(rc, 1)
        self.assertTrue(any(l.startswith("open [ExrFileDataBase::open] Error opening OpenExr file") for l in lines))


if __name__ == "__main__":
    unittest.main(verbosity=2)
