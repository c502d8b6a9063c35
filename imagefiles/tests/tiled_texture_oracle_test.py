"""Mip-mapped textures loaded tile by tile (image_dump -tiles): every level
assembled from its tiles must equal what outside readers give for that level.
EXR: exrmaketiled -m of real pictures of blender-data, against OpenImageIO's
mip levels. TIFF: levels as further directories marked by tag 33302, written
by tifffile (8/16-bit, float, planar, LZW/zip, a palette and CMYK, which goes
through libtiff's RGBA tile reader), against tifffile's own read of each
directory. Damaged files give result codes."""

import glob
import os
import subprocess
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "bin", "image_dump")
BLENDER = "/usr/share/blender/datafiles/studiolights"


def tiles(path, level=None, out=None):
    args = [DUMP, "-tiles", path] + ([str(level), out] if out else [])
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode().splitlines(), p.stderr.decode()


def levels_of(lines):
    return [tuple(int(v) for v in line.split()[1:]) for line in lines if line.startswith("level ")]


def tifffile(script):
    subprocess.run(["/usr/bin/python3", "-c", "import numpy as np, tifffile\n" + script], check=True)


class TiledTextureTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def level(self, path, level, shape):
        out = os.path.join(self.tmp, "level.raw")
        rc, lines, err = tiles(path, level, out)
        self.assertEqual(rc, 0, "\n".join(lines) + err)
        return np.fromfile(out, dtype="<f4").reshape(shape[0], shape[1], 4)

    def test_exr_levels_against_openimageio(self):
        pictures = sorted(glob.glob(os.path.join(BLENDER, "world", "*.exr")))[:1]
        self.assertTrue(pictures)
        for picture in pictures:
            for tile, rounding in ((64, "-d"), (100, "-u")):
                with self.subTest(picture=os.path.basename(picture), tile=tile):
                    path = os.path.join(self.tmp, "t.exr")
                    subprocess.run(["exrmaketiled", "-m", rounding, "-t", str(tile), str(tile), picture, path],
                                   check=True, stdout=subprocess.DEVNULL)
                    rc, lines, err = tiles(path)
                    self.assertEqual(rc, 0, err)
                    head = [int(v) for v in lines[0].split()]
                    self.assertEqual(head[:3], [1, tile, tile])
                    self.assertEqual(head[4], 1 if rounding == "-u" else 0)
                    inp = oiio.ImageInput.open(path)
                    levels = levels_of(lines)
                    self.assertEqual(len(levels), head[3])
                    for lv in (0, 1, len(levels) - 1):
                        self.assertTrue(inp.seek_subimage(0, lv))
                        d = inp.spec()
                        _, nx, ny, w, h = levels[lv]
                        self.assertEqual((w, h), (d.width, d.height))
                        self.assertEqual((nx, ny), (-(-w // tile), -(-h // tile)))
                        expected = np.asarray(inp.read_image(oiio.FLOAT)).reshape(h, w, d.nchannels)
                        got = self.level(path, lv, (h, w))
                        np.testing.assert_array_equal(got[:, :, :3], expected[:, :, :3])
                        np.testing.assert_array_equal(got[:, :, 3], 1.0)
                    inp.close()

    def test_exr_one_level_is_not_mip_mapped(self):
        picture = sorted(glob.glob(os.path.join(BLENDER, "world", "*.exr")))[0]
        path = os.path.join(self.tmp, "one.exr")
        subprocess.run(["exrmaketiled", "-o", "-t", "64", "64", picture, path], check=True,
                       stdout=subprocess.DEVNULL)
        rc, lines, _ = tiles(path)
        self.assertEqual(rc, 0)
        self.assertEqual(lines[0].split()[:4], ["0", "0", "0", "0"])
        self.assertEqual(lines[-1], "tiles 0")

    def write_levels(self, path, kind, **options):
        """A tiled TIFF of 200 x 120 and its halved levels down to 1 x 1 (tifffile)."""
        tifffile(f"""
rng = np.random.RandomState(7)
kind = {kind!r}
options = {options!r}
h, w = 120, 200
y, x = np.mgrid[0:h, 0:w]
if kind == 'float':
    base = (np.stack([x / w, y / h, (x * y) % 7 / 7.0], -1) * 3 - 1).astype(np.float32)
elif kind == 'u16':
    base = (rng.rand(h, w, 4) * 65535).astype(np.uint16)
elif kind == 'palette':
    base = ((x + y) % 16).astype(np.uint8)
elif kind == 'cmyk':
    base = (rng.rand(h, w, 4) * 255).astype(np.uint8)
else:
    base = (rng.rand(h, w, 3) * 255).astype(np.uint8)
levels = [base]
while levels[-1].shape[0] > 1 or levels[-1].shape[1] > 1:
    a = levels[-1]
    levels.append(a[::2, ::2][:max(1, a.shape[0] // 2), :max(1, a.shape[1] // 2)].copy())
with tifffile.TiffWriter({path!r}) as t:
    for i, a in enumerate(levels):
        kw = dict(tile=(32, 32), **options)
        if kind == 'u16':
            kw.update(photometric='rgb', extrasamples=['unassalpha'])
        if kind == 'palette':
            cmap = (np.stack([np.arange(256) * 257, (255 - np.arange(256)) * 257, np.full(256, 30000)])).astype(np.uint16)
            kw.update(photometric='palette', colormap=cmap)
        if kind == 'cmyk':
            kw.update(photometric='separated')
        if kind in ('u8', 'float') and a.ndim == 3:
            kw.update(photometric='rgb')
        if i == 0:
            kw['extratags'] = [(33302, 's', 0, 'Plain Texture', True)]
        if options.get('planarconfig') == 'separate':
            a = np.moveaxis(a, -1, 0).copy()
        t.write(a, **kw)
""")

    def tifffile_level(self, path, level, planar=False):
        out = os.path.join(self.tmp, "expected.npy")
        tifffile(f"np.save({out!r}, tifffile.imread({path!r}, key={level}))")
        a = np.load(out)
        return np.moveaxis(a, 0, -1) if planar else a

    def test_tiff_levels_against_tifffile(self):
        cases = [
            ("u8", {}, lambda a: a / 255.0),
            ("u8", {"compression": "zlib", "planarconfig": "separate"}, lambda a: a / 255.0),
            ("u16", {"compression": "zlib"}, lambda a: a / 65535.0),
            ("float", {}, lambda a: a),
            ("float", {"planarconfig": "separate"}, lambda a: a),
        ]
        for kind, options, scale in cases:
            with self.subTest(kind=kind, options=options):
                path = os.path.join(self.tmp, "m.tif")
                self.write_levels(path, kind, **options)
                rc, lines, err = tiles(path)
                self.assertEqual(rc, 0, "\n".join(lines) + err)
                levels = levels_of(lines)
                self.assertEqual(len(levels), 8)  # 200 halves seven times before 0
                for lv in (0, 2, 7):
                    _, nx, ny, w, h = levels[lv]
                    planar = options.get("planarconfig") == "separate"
                    expected = scale(self.tifffile_level(path, lv, planar).astype(np.float64))
                    self.assertEqual(expected.shape[:2], (h, w))
                    got = self.level(path, lv, (h, w))
                    n = expected.shape[2] if expected.ndim == 3 else 1
                    np.testing.assert_allclose(got[:, :, :n], expected.reshape(h, w, n), rtol=0, atol=1e-6)
                    if n == 3:
                        np.testing.assert_array_equal(got[:, :, 3], 1.0)

    def test_tiff_palette_and_rgba_reader(self):
        path = os.path.join(self.tmp, "p.tif")
        self.write_levels(path, "palette")
        got = self.level(path, 1, (60, 100))
        index = self.tifffile_level(path, 1)
        ramp = np.arange(256)
        np.testing.assert_allclose(got[:, :, 0], (ramp * 257 / 65535.0)[index], atol=1e-6)
        np.testing.assert_allclose(got[:, :, 1], ((255 - ramp) * 257 / 65535.0)[index], atol=1e-6)
        # CMYK: libtiff's RGBA tile reader, 8-bit values times 1/256.
        path = os.path.join(self.tmp, "c.tif")
        self.write_levels(path, "cmyk")
        for lv, shape in ((0, (120, 200)), (3, (15, 25))):
            got = self.level(path, lv, shape)
            cmyk = self.tifffile_level(path, lv).astype(np.float64)
            k = 255 - cmyk[:, :, 3]
            rgb = np.stack([np.floor(k * (255 - cmyk[:, :, c]) / 255) for c in range(3)], -1)
            np.testing.assert_allclose(got[:, :, :3], rgb / 256.0, atol=1.5 / 256)
            np.testing.assert_allclose(got[:, :, 3], 255 / 256.0)

    def test_damaged_tiff(self):
        path = os.path.join(self.tmp, "m.tif")
        self.write_levels(path, "u8")
        with open(path, "rb") as f:
            data = f.read()
        cut = os.path.join(self.tmp, "cut.tif")
        for size in (len(data) // 2, len(data) - 500, 100, 0):
            with self.subTest(size=size):
                with open(cut, "wb") as f:
                    f.write(data[:size])
                # A cut that loses the later directories leaves one level and
                # no tiles; any other damage is a result code. Never a crash,
                # never libtiff's messages.
                rc, lines, err = tiles(cut)
                self.assertIn(rc, (0, 1, 2, 3), "\n".join(lines))
                self.assertEqual(err, "")
        # Cut inside a later directory (a level the first one's chain names): refused with the
        # directory named, never read as a texture of fewer levels.
        import struct
        order = "<" if data[:2] == b"II" else ">"
        offsets, at = [], struct.unpack(order + "I", data[4:8])[0]
        while at and at not in offsets:
            offsets.append(at)
            n = struct.unpack(order + "H", data[at:at + 2])[0]
            at = struct.unpack(order + "I", data[at + 2 + 12 * n:at + 6 + 12 * n])[0]
        self.assertGreater(len(offsets), 2)
        checked = 0
        for k in (1, len(offsets) - 1):
            with self.subTest(directory=k + 1):
                if offsets[k] < offsets[0]:
                    continue
                with open(cut, "wb") as f:
                    f.write(data[:offsets[k] + 10])
                rc, lines, err = tiles(cut)
                self.assertNotEqual(rc, 0, "\n".join(lines))
                self.assertIn("directory %d (mip-map level %d) cannot be read" % (k + 1, k), "\n".join(lines))
                checked += 1
        self.assertGreater(checked, 0)


if __name__ == "__main__":
    unittest.main()
