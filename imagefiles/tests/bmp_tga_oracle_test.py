"""BMP and TGA files through the bitmap library (the image_dump helper):
real textures nobody here wrote and variants made by ImageMagick must give
OpenImageIO's pixels; our writers' files must read back in OpenImageIO;
damaged files give their error codes."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import assert_full_disk_keeps_old_file, assert_load_code, load, oiio_read, package_files, run_dump, to_rgba  # noqa: E402

MAGICK = "/usr/bin/convert"


def magick(*args):
    subprocess.run([MAGICK, *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def bmp_bits(path):
    with open(path, "rb") as f:
        head = f.read(54)
    core = struct.unpack("<I", head[14:18])[0] == 12  # the OS/2 core header
    return struct.unpack("<H", head[24:26] if core else head[28:30])[0]


class BmpTgaOracleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        # a busy 37 x 23 picture with an alpha ramp, the source of the variants
        self.src = os.path.join(self.tmp, "src.png")
        magick("-size", "37x23", "gradient:red-blue", "(", "-size", "37x23", "gradient:white-black", ")",
               "-compose", "copy_opacity", "-composite", "-depth", "8", "PNG32:" + self.src)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def assert_equal_oiio(self, path, alpha=True, tolerance=0.5 / 255):
        rc, line, ours = load(path, self.tmp)
        self.assertEqual(rc, 0, line)
        _, data = oiio_read(path)
        expected = to_rgba(data)
        self.assertEqual(ours.shape, expected.shape)
        n = 4 if alpha else 3
        diff = np.abs(ours[:, :, :n] - expected[:, :, :n]).max()
        self.assertLessEqual(diff, tolerance, path)
        return ours

    def test_real_files_equal_openimageio(self):
        files = package_files("assimp-testmodels", "*.bmp") + package_files("assimp-testmodels", "*.tga")
        self.assertGreater(len(files), 5)
        for path in files:
            with self.subTest(path=path):
                # palette files whose fourth bytes are all zero load opaque, as in OpenImageIO
                self.assert_equal_oiio(path)

    def test_bmp_variants(self):
        # BMP3 has the 40-byte info header; ImageMagick's default BMP has the
        # 124-byte V5 one (108-byte V4 for some), the palette after it
        cases = [("bmp24", ["-alpha", "off", "-type", "TrueColor"], "BMP3", (40,)),
                 ("bmp8", ["-alpha", "off", "-type", "Palette"], "BMP3", (40,)),
                 ("bmp4", ["-alpha", "off", "-colors", "16", "-type", "Palette"], "BMP3", (40,)),
                 ("bmp1", ["-alpha", "off", "-monochrome", "-type", "Bilevel"], "BMP3", (40,)),
                 ("bmp8", ["-alpha", "off", "-type", "Palette"], "BMP", (108, 124)),
                 ("bmp4", ["-alpha", "off", "-colors", "16", "-type", "Palette"], "BMP", (108, 124)),
                 ("bmp1", ["-alpha", "off", "-monochrome", "-type", "Bilevel"], "BMP", (108, 124)),
                 ("bmp24", ["-alpha", "off", "-type", "TrueColor"], "BMP", (108, 124)),
                 # BMP2 has the OS/2 core header, three-byte palette entries
                 ("bmp24", ["-alpha", "off", "-type", "TrueColor"], "BMP2", (12,)),
                 ("bmp8", ["-alpha", "off", "-type", "Palette"], "BMP2", (12,)),
                 ("bmp1", ["-alpha", "off", "-monochrome", "-type", "Bilevel"], "BMP2", (12,)),
                 # 16 bits in bit fields
                 ("bmp16", ["-alpha", "off", "-define", "bmp:subtype=RGB565"], "BMP", (40, 56, 108, 124)),
                 ("bmp16", ["-alpha", "off", "-define", "bmp:subtype=RGB555"], "BMP", (40, 56, 108, 124)),
                 ]
        for name, opts, fmt, info_size in cases:
            with self.subTest(name=name, fmt=fmt):
                path = os.path.join(self.tmp, name + fmt + ".bmp")
                magick(self.src, *opts, "-compress", "None", fmt + ":" + path)
                with open(path, "rb") as f:
                    self.assertIn(struct.unpack("<I", f.read(18)[14:18])[0], info_size)
                self.assertEqual(bmp_bits(path), int(name[3:]))
                # alpha too: a palette of zero fourth bytes is opaque. 5- and 6-bit components
                # are scaled to 8 bits rounded, where OpenImageIO may truncate.
                self.assert_equal_oiio(path, tolerance=(1.01 if name == "bmp16" else 0.5) / 255)

    def test_palette_alpha_kept_when_used(self):
        # an 8-bit file whose palette's fourth bytes are not all zero keeps them as alpha
        pal = os.path.join(self.tmp, "pal.bmp")
        magick(self.src, "-alpha", "off", "-colors", "4", "-type", "Palette", "-compress", "None", "BMP3:" + pal)
        data = bytearray(open(pal, "rb").read())
        colours = struct.unpack("<I", data[46:50])[0] or 256
        for i in range(colours):
            data[54 + 4 * i + 3] = 0 if i == 0 else 128
        open(pal, "wb").write(bytes(data))
        _, _, ours = load(pal, self.tmp)
        alphas = set(np.round(ours[:, :, 3] * 255).astype(int).flatten())
        self.assertTrue(alphas <= {0, 128} and 128 in alphas, alphas)

    def test_32_bit_bmp_fourth_byte_is_alpha_unless_all_zero(self):
        # ImageMagick writes 32-bit BMPs only with bit fields; these plain (BI_RGB) ones are built
        # from the source's pixels. Their fourth byte is reserved: all zero (what most writers leave)
        # is an opaque picture, any non-zero one makes it alpha. ImageMagick reads them so (OpenImageIO
        # 2.4 shows the all-zero one fully transparent).
        _, _, src = load(self.src, self.tmp)
        h, w, _ = src.shape
        px = np.round(src * 255).astype(np.uint8)
        ramp = (np.arange(w) * 7 % 256).astype(np.uint8)[None, :]  # 0 included
        one = np.zeros((h, w), np.uint8)
        one[5, 9] = 1
        for name, fourth, channels in [("ramp", ramp, 4), ("one", one, 4), ("zero", np.zeros((h, w), np.uint8), 3)]:
            with self.subTest(name):
                stored = px.copy()
                stored[:, :, 3] = fourth
                bgra = stored[::-1][:, :, [2, 1, 0, 3]].tobytes()
                head = b"BM" + struct.pack("<IHHI", 54 + len(bgra), 0, 0, 54)
                head += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, 0, 0, 0, 0, 0)
                path = os.path.join(self.tmp, "a32%s.bmp" % name)
                open(path, "wb").write(head + bgra)
                peer = subprocess.run([MAGICK, path, "-depth", "8", "RGBA:-"], check=True, stdout=subprocess.PIPE).stdout
                peer = np.frombuffer(peer, np.uint8).reshape(h, w, 4)
                rc, line, ours = load(path, self.tmp)
                self.assertEqual(rc, 0, line)
                self.assertEqual(int(line.split()[2]), channels, line)
                self.assertTrue(np.array_equal(np.round(ours * 255).astype(np.uint8), peer))
                if name == "zero":
                    from PIL import Image
                    with Image.open(path) as im:
                        self.assertEqual(im.mode, "RGB")
                        self.assertTrue(np.array_equal(np.asarray(im), px[:, :, :3]))

    def test_top_down_equals_bottom_up(self):
        path = os.path.join(self.tmp, "up.bmp")
        magick(self.src, "-alpha", "off", "BMP3:" + path)
        raw = bytearray(open(path, "rb").read())
        w, h = struct.unpack("<ii", raw[18:26])
        off = struct.unpack("<I", raw[10:14])[0]
        row = (w * 3 + 3) // 4 * 4
        rows = [raw[off + i * row: off + (i + 1) * row] for i in range(h)]
        down = raw[:off] + b"".join(reversed(rows))
        down[22:26] = struct.pack("<i", -h)
        path2 = os.path.join(self.tmp, "down.bmp")
        open(path2, "wb").write(down)
        _, _, a = load(path, self.tmp)
        _, _, b = load(path2, self.tmp)
        self.assertTrue(np.array_equal(a, b))

    def test_tga_variants(self):
        cases = [("t2_32", ["-type", "TrueColorAlpha", "-compress", "None"]),
                 ("t10_32", ["-type", "TrueColorAlpha", "-compress", "RLE"]),
                 ("t2_24", ["-alpha", "off", "-type", "TrueColor", "-compress", "None"]),
                 ("t10_24", ["-alpha", "off", "-type", "TrueColor", "-compress", "RLE"]),
                 ("t3", ["-alpha", "off", "-type", "Grayscale", "-compress", "None"]),
                 ("t11", ["-alpha", "off", "-type", "Grayscale", "-compress", "RLE"]),
                 ("t1", ["-alpha", "off", "-type", "Palette", "-compress", "None"]),
                 ("t9", ["-alpha", "off", "-type", "Palette", "-compress", "RLE"])]
        for name, opts in cases:
            with self.subTest(name=name):
                path = os.path.join(self.tmp, name + ".tga")
                magick(self.src, *opts, path)
                self.assert_equal_oiio(path)

    def test_two_byte_tga_pixels(self):
        # 16- and 15-bit colour (5-5-5, plain and run-length), 16- and 15-bit colour-map
        # entries, and 16-bit grey + alpha (as oiiotool writes a grey picture with
        # transparency): OpenImageIO's pixels.
        rng = np.random.default_rng(3)
        w, h = 7, 5

        def head(kind, depth, attr, cmap=None):
            m = (1, 0, len(cmap[0]) // 2, cmap[1]) if cmap else (0, 0, 0, 0)
            return struct.pack("<BBBHHBHHHHBB", 0, m[0], kind, m[1], m[2], m[3], 0, 0, w, h, depth,
                               attr | 0x20) + (cmap[0] if cmap else b"")

        px = rng.integers(0, 65536, (h, w), dtype=np.uint16)
        rle = b"".join(bytes([0x82]) + struct.pack("<H", int(px[y, 0])) + bytes([w - 4]) +
                       px[y, 3:].astype("<u2").tobytes() for y in range(h))
        entries = rng.integers(0, 65536, 16, dtype=np.uint16)
        index = rng.integers(0, 16, (h, w), dtype=np.uint8).tobytes()
        files = {
            "c16.tga": head(2, 16, 1) + px.astype("<u2").tobytes(),
            "c15.tga": head(2, 15, 0) + (px & 0x7FFF).astype("<u2").tobytes(),
            "c16_rle.tga": head(10, 16, 1) + rle,
            "map16.tga": head(1, 8, 1, (entries.astype("<u2").tobytes(), 16)) + index,
            "map15.tga": head(1, 8, 0, ((entries & 0x7FFF).astype("<u2").tobytes(), 15)) + index,
            "ga16.tga": head(3, 16, 8) + rng.integers(0, 256, (h, w, 2), dtype=np.uint8).tobytes(),
        }
        for name, data in files.items():
            with self.subTest(name=name):
                path = os.path.join(self.tmp, name)
                open(path, "wb").write(data)
                ours = self.assert_equal_oiio(path)
                self.assertGreater(ours[:, :, :3].max(), 0.5)
        ga = os.path.join(self.tmp, "ga.png")
        magick(self.src, "-colorspace", "gray", "PNG:" + ga)
        path = os.path.join(self.tmp, "oiio_ga.tga")
        subprocess.run(["oiiotool", ga, "-o", path], check=True)
        self.assertEqual(open(path, "rb").read(17)[16], 16)
        ours = self.assert_equal_oiio(path)
        self.assertLess(ours[:, :, 3].min(), 0.1)

    def test_writers_read_back_in_openimageio(self):
        _, _, expected = load(self.src, self.tmp)
        for name in ("out.bmp", "out.tga"):
            with self.subTest(name=name):
                out = os.path.join(self.tmp, name)
                rc, line, _ = run_dump("-save", out, self.src)
                self.assertEqual(rc, 0, line)
                _, data = oiio_read(out)
                got = to_rgba(data)
                n = 3 if name.endswith(".bmp") else 4
                self.assertLessEqual(np.abs(got[:, :, :n] - expected[:, :, :n]).max(), 0.5 / 255)
                rc, line, ours = load(out, self.tmp)
                self.assertEqual(rc, 0, line)
                self.assertLessEqual(np.abs(ours[:, :, :n] - expected[:, :, :n]).max(), 0.5 / 255)

    def test_one_pixel_bmp_is_58_bytes(self):
        src = os.path.join(self.tmp, "one.png")
        magick("-size", "1x1", "xc:#102030", src)
        out = os.path.join(self.tmp, "one.bmp")
        rc, line, _ = run_dump("-save", out, src)
        self.assertEqual(rc, 0, line)
        data = open(out, "rb").read()
        self.assertEqual(len(data), 58)
        self.assertEqual(data[54:58], b"\x30\x20\x10\x00")

    def test_full_disk_is_code_7(self):
        for name in ("bmp", "tga"):
            with self.subTest(name=name):
                assert_full_disk_keeps_old_file(self, "-save", os.path.join(self.tmp, "full." + name), self.src)

    def test_damaged_files(self):
        bmp = os.path.join(self.tmp, "good.bmp")
        magick(self.src, "-alpha", "off", "-type", "TrueColor", "BMP3:" + bmp)
        good = open(bmp, "rb").read()
        pal = os.path.join(self.tmp, "pal.bmp")
        magick(self.src, "-alpha", "off", "-type", "Palette", "-compress", "None", "BMP3:" + pal)
        pgood = open(pal, "rb").read()
        tga = os.path.join(self.tmp, "good.tga")
        magick(self.src, "-alpha", "off", "-compress", "RLE", tga)
        tgood = open(tga, "rb").read()

        def patch(data, at, value):
            return data[:at] + value + data[at + len(value):]

        cases = [
            ("bmp", good[:10], 2), ("bmp", good[:40], 2), ("bmp", good[:-5], 2),
            ("bmp", b"BX" + good[2:], None),  # not BM: detected as nothing
            ("bmp", patch(good, 18, struct.pack("<i", 0)), 3),
            ("bmp", patch(good, 18, struct.pack("<i", 1 << 30)), 3),
            ("bmp", patch(good, 22, struct.pack("<i", -(1 << 31))), 3),
            ("bmp", patch(pgood, 46, struct.pack("<I", 300)), 3),
            ("bmp", pgood[:80], 2),
            ("bmp", patch(pgood, 10, struct.pack("<I", 54 + 16)), 3),  # palette runs into the pixels
            # read as the OS/2 core header, the 40-byte one's fields give a depth of 0
            ("bmp", patch(pgood, 14, struct.pack("<I", 12)), 5),
            ("bmp", patch(pgood, 14, struct.pack("<I", 1 << 31)), 3),  # the palette beyond the pixels
            ("bmp", patch(good, 30, struct.pack("<I", 1)), 5),
            ("bmp", patch(good, 28, struct.pack("<H", 2)), 5),  # no such depth
            ("tga", tgood[:-7], 2), ("tga", tgood[:30], 2),
            ("tga", patch(tgood, 16, b"\x40"), 3),
            ("tga", patch(tgood, 16, b"\x02"), 3),  # no bytes per pixel
            ("tga", patch(tgood, 12, struct.pack("<h", -5)), 3),
        ]
        for i, (ext, data, code) in enumerate(cases):
            with self.subTest(case=i):
                path = os.path.join(self.tmp, "bad%d.%s" % (i, ext))
                open(path, "wb").write(data)
                assert_load_code(self, path, code, self.tmp)


if __name__ == "__main__":
    unittest.main()
