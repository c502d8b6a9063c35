"""DDS textures through the bitmap library (the image_dump helper): real
pictures compressed by nvcompress and ImageMagick decode within a stated
tolerance of nvdecompress and OpenImageIO (their palette arithmetic is 8-bit,
ours float); layouts no tool here writes come from a small writer below,
with expected values from the block and mask formulas."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import assert_load_code, load, oiio_read, run_dump, to_rgba  # noqa: E402

MAGICK = "/usr/bin/convert"
FOREST = "/usr/share/blender/datafiles/studiolights/world/forest.exr"

ALPHAPIXELS, ALPHA, FOURCC, RGB, LUMINANCE = 0x1, 0x2, 0x4, 0x40, 0x20000


def run(*args, cwd=None):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)


def dds(width, height, flags, fourcc=0, bits=0, masks=(0, 0, 0, 0), data=b"", size=124):
    if isinstance(fourcc, str):
        fourcc = struct.unpack("<I", fourcc.encode())[0]
    head = b"DDS " + struct.pack("<IIIIIII", size, 0x1007, height, width, 0, 0, 0) + b"\0" * 44
    head += struct.pack("<IIII4I", 32, flags, fourcc, bits, *masks) + b"\0" * 20
    if fourcc == struct.unpack("<I", b"DX10")[0]:
        head += struct.pack("<5I", 28, 3, 0, 1, 0)
    return head + data


def block565(c0, c1, indices):
    return struct.pack("<HHI", c0, c1, indices)


def unpack565(c):
    return np.array([(c & 0xF800) / 63488, (c & 0x07E0) / 2016, (c & 0x1F) / 31])


class DdsOracleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.png = self.path("src.png")
        run("oiiotool", FOREST, "--resize", "61x37", "--colorconvert", "linear", "sRGB", "--ch",
            "R,G,B,A=1.0", "-d", "uint8", "-o", self.png)
        # an alpha ramp so that the alpha formats have something to keep
        run(MAGICK, self.png, "(", "-size", "61x37", "gradient:white-black", ")", "-compose", "copy_opacity",
            "-composite", "PNG32:" + self.path("alpha.png"))

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def ours(self, path, code=0):
        rc, line, pixels = load(path, self.tmp)
        self.assertEqual(rc, code, "%s: %s" % (path, line))
        return pixels

    def test_outside_compressors(self):
        cases = [("bc1.dds", ["nvcompress", "-bc1"], "png"), ("bc1a.dds", ["nvcompress", "-bc1a"], "alpha"),
                 ("bc2.dds", ["nvcompress", "-bc2"], "alpha"), ("bc3.dds", ["nvcompress", "-bc3"], "alpha"),
                 ("rgb.dds", ["nvcompress", "-rgb"], "alpha")]
        for name, tool, src in cases:
            with self.subTest(name=name):
                source = self.png if src == "png" else self.path("alpha.png")
                run(*tool, source, self.path(name))
                ours = self.ours(self.path(name))
                # nvdecompress writes <name>.tga beside the file
                run("nvdecompress", self.path(name))
                _, nv = oiio_read(self.path(name[:-4] + ".tga"))
                tol = 0.5 / 255 if name == "rgb.dds" else 2.5 / 255
                self.assertLessEqual(np.abs(ours - to_rgba(nv)).max(), tol, name)
                _, data = oiio_read(self.path(name))
                self.assertLessEqual(np.abs(ours - to_rgba(data)).max(), tol, name)
        for comp in ("dxt1", "dxt5", "none"):
            with self.subTest(comp=comp):
                out = self.path("im_%s.dds" % comp)
                run(MAGICK, self.path("alpha.png"), "-define", "dds:compression=" + comp, "-define",
                    "dds:mipmaps=0", out)
                ours = self.ours(out)
                _, data = oiio_read(out)
                expected = to_rgba(data)
                n = 3 if comp == "dxt1" else 4  # ImageMagick's DXT1 keeps one bit of alpha
                self.assertLessEqual(np.abs(ours[:, :, :n] - expected[:, :, :n]).max(),
                                     0.5 / 255 if comp == "none" else 2.5 / 255, comp)

    def test_block_formulas(self):
        red, blue = 0xF800, 0x001F
        # pure red with indices 0; (1/3 red, 0, 2/3 blue) with indices 3
        px = self.ours(self.write("red.dds", dds(4, 4, FOURCC, "DXT1", data=block565(red, blue, 0))))
        self.assertTrue(np.allclose(px.reshape(-1, 4), [1, 0, 0, 1]))
        px = self.ours(self.write("mix.dds", dds(4, 4, FOURCC, "DXT1", data=block565(red, blue, 0xFFFFFFFF))))
        self.assertTrue(np.allclose(px.reshape(-1, 4), [1 / 3, 0, 2 / 3, 1], atol=1e-6))
        # c0 == c1 and index 3: transparent black
        px = self.ours(self.write("clear.dds", dds(4, 4, FOURCC, "DXT1", data=block565(0x1234, 0x1234, 0xFFFFFFFF))))
        self.assertTrue(np.allclose(px.reshape(-1, 4), 0))
        # DXT5 alpha: bytes 255, 0 with indices 2 -> 6/7; bytes 0, 255 with indices 6 and 7 -> 0 and 1
        idx2 = sum(2 << (3 * i) for i in range(16))
        alpha = bytes([255, 0]) + idx2.to_bytes(6, "little")
        px = self.ours(self.write("a67.dds", dds(4, 4, FOURCC, "DXT5", data=alpha + block565(red, red, 0))))
        self.assertTrue(np.allclose(px[:, :, 3], 6 / 7))
        idx67 = sum((6 if i % 2 == 0 else 7) << (3 * i) for i in range(16))
        alpha = bytes([0, 255]) + idx67.to_bytes(6, "little")
        px = self.ours(self.write("a01.dds", dds(4, 4, FOURCC, "DXT5", data=alpha + block565(red, red, 0))))
        self.assertEqual(list(px[0, :2, 3]), [0.0, 1.0])
        # DXT3 explicit alpha and DXT2 premultiplied: alpha 0 keeps the colour, 0.5 doubles it
        half = 0x4210  # (8/31 ... ) a dim grey-ish colour
        c = unpack565(half)
        rows = struct.pack("<4H", 0x0000, 0xFFFF, 0x7777, 0x7777)  # alpha 0, 1, 7/15, 7/15
        px = self.ours(self.write("dxt3.dds", dds(4, 4, FOURCC, "DXT3", data=rows + block565(half, half, 0))))
        self.assertTrue(np.allclose(px[1, :, :3], c, atol=1e-6))
        self.assertTrue(np.allclose(px[:, 0, 3], [0, 1, 7 / 15, 7 / 15], atol=1e-6))
        px = self.ours(self.write("dxt2.dds", dds(4, 4, FOURCC, "DXT2", data=rows + block565(half, half, 0))))
        self.assertTrue(np.allclose(px[0, 0, :3], c, atol=1e-6))
        self.assertTrue(np.allclose(px[2, 0, :3], c / (7 / 15), atol=1e-5))
        # DXT4: interpolated alpha 0.5-ish and premultiplied
        alpha = bytes([128, 128]) + bytes(6)
        px = self.ours(self.write("dxt4.dds", dds(4, 4, FOURCC, "DXT4", data=alpha + block565(half, half, 0))))
        self.assertTrue(np.allclose(px[0, 0, :3], c / (128 / 255), atol=1e-5))
        # 5 x 5 reads 4 blocks and sets 25 pixels; one byte fewer is a format error
        data = b"".join(block565(red if k % 2 else blue, 0, 0) for k in range(4))
        px = self.ours(self.write("five.dds", dds(5, 5, FOURCC, "DXT1", data=data)))
        self.assertEqual(px.shape, (5, 5, 4))
        self.assertTrue(np.allclose(px[4, 4], [1, 0, 0, 1]))
        self.ours(self.write("cut.dds", dds(5, 5, FOURCC, "DXT1", data=data[:-1])), code=3)

    def test_masked_and_wide_formats(self):
        w, h = 3, 2
        rng = np.random.default_rng(5)
        rgb = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        # 24 bits, no alpha flags: alpha 1, bytes / 255
        data = rgb[:, :, ::-1].tobytes()  # blue, green, red in memory for masks 0xFF0000 / 0xFF00 / 0xFF
        px = self.ours(self.write("rgb24.dds", dds(w, h, RGB, 0, 24, (0xFF0000, 0xFF00, 0xFF, 0), data)))
        self.assertTrue(np.allclose(px[:, :, :3], rgb / 255, atol=1e-6))
        self.assertTrue((px[:, :, 3] == 1).all())
        # 8-bit luminance: grey
        grey = rng.integers(0, 256, (h, w), dtype=np.uint8)
        px = self.ours(self.write("lum.dds", dds(w, h, LUMINANCE, 0, 8, (0xFF, 0, 0, 0), grey.tobytes())))
        self.assertTrue(np.allclose(px[:, :, 0], grey / 255) and np.allclose(px[:, :, 2], grey / 255))
        # 16-bit 5:6:5 and 4:4:4:4 masks
        v565 = rng.integers(0, 65536, (h, w), dtype=np.uint16)
        px = self.ours(self.write("m565.dds", dds(w, h, RGB, 0, 16, (0xF800, 0x07E0, 0x1F, 0), v565.tobytes())))
        self.assertTrue(np.allclose(px[:, :, 1], (v565 & 0x7E0) / 0x7E0, atol=1e-6))
        px = self.ours(self.write("m4444.dds", dds(w, h, RGB | ALPHAPIXELS, 0, 16, (0xF00, 0xF0, 0xF, 0xF000),
                                                   v565.tobytes())))
        self.assertTrue(np.allclose(px[:, :, 3], (v565 & 0xF000) / 0xF000, atol=1e-6))
        # 10:10:10:2 with green 0x000FFC00 and alpha 0xC0000000: red and blue masks exchanged
        v = rng.integers(0, 1 << 32, (h, w), dtype=np.uint64).astype(np.uint32)
        px = self.ours(self.write("m1010102.dds", dds(w, h, RGB | ALPHAPIXELS, 0, 32,
                                                      (0x3FF, 0x000FFC00, 0x3FF00000, 0xC0000000), v.tobytes())))
        self.assertTrue(np.allclose(px[:, :, 0], (v & 0x3FF00000) / 0x3FF00000, atol=1e-6))
        self.assertTrue(np.allclose(px[:, :, 2], (v & 0x3FF) / 0x3FF, atol=1e-6))
        # a mask of 0 gives 0, never NaN
        px = self.ours(self.write("m0.dds", dds(w, h, RGB, 0, 24, (0xFF0000, 0, 0xFF, 0), data)))
        self.assertTrue((px[:, :, 1] == 0).all())
        # FourCC 36, 113 and 116
        f = rng.random((h, w, 4)).astype(np.float32) * 4 - 1
        u16 = rng.integers(0, 65536, (h, w, 4), dtype=np.uint16)
        px = self.ours(self.write("w36.dds", dds(w, h, FOURCC, 36, data=u16.tobytes())))
        self.assertTrue(np.allclose(px, u16 / 65535, atol=1e-6))
        px = self.ours(self.write("w113.dds", dds(w, h, FOURCC, 113, data=f.astype(np.float16).tobytes())))
        self.assertTrue(np.array_equal(px, f.astype(np.float16).astype(np.float32)))
        px = self.ours(self.write("w116.dds", dds(w, h, FOURCC, 116, data=f.tobytes())))
        self.assertTrue(np.array_equal(px, f))

    def test_headers_and_refusals(self):
        dx10 = self.write("dx10.dds", dds(8, 4, FOURCC, "DX10", data=bytes(64)))
        rc, line, _ = run_dump("-header", dx10)
        self.assertEqual((rc, line.split()[:2]), (0, ["8", "4"]))
        # DDS cannot be told by its content: through LoadImageFile the DDS
        # loader's own answer stands, not content detection's bare 3
        rc, line, _ = load(dx10, self.tmp)
        self.assertEqual((rc, line), (5, "format is not supported"))
        good = dds(4, 4, FOURCC, "DXT1", data=block565(0xF800, 0, 0))
        cases = [("short", good[:100], 3), ("magic", b"DDX" + good[3:], None), ("size", good[:4] + b"\1" + good[5:], 3),
                 ("pfsize", good[:76] + b"\0" + good[77:], 3),
                 ("huge", good[:12] + struct.pack("<II", 1 << 20, 1 << 20) + good[20:], 3),
                 ("zero", good[:12] + struct.pack("<II", 0, 4) + good[20:], 3),
                 ("no_data", good[:128], 3)]
        for name, data, code in cases:
            with self.subTest(name=name):
                assert_load_code(self, self.write(name + ".dds", data), code, self.tmp)


if __name__ == "__main__":
    unittest.main()
