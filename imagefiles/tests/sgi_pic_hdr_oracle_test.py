"""SGI, Softimage PIC and Radiance HDR files through the bitmap library (the
image_dump helper): real files nobody here wrote and variants made by outside
tools (netpbm, ImageMagick, Pillow, oiiotool, pfstools) give OpenImageIO's
pixels; PIC files from a small generator written from the format's layout give
what OpenImageIO's Softimage reader gives; our writers' files read back in
OpenImageIO and pfstools; damaged files give their error codes and messages."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import assert_full_disk_keeps_old_file, assert_load_code, load, oiio_read, run_dump, to_rgba  # noqa: E402

MAGICK = "/usr/bin/convert"
FOREST = "/usr/share/blender/datafiles/studiolights/world/forest.exr"
BRICK = "/usr/share/inventor/data/textures/brick.rgb"
DEFAULT_TEXTURE = "/usr/share/inventor/data/demos/defaultTexture.rgb"


def run(*args, **kw):
    subprocess.run(list(args), check=True, stdout=kw.get("stdout", subprocess.DEVNULL),
                   stderr=subprocess.DEVNULL, stdin=kw.get("stdin"))


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def pillow(script):
    # Pillow of the system's Python (the test may run under another one).
    subprocess.run(["/usr/bin/python3", "-c", script], check=True)


# --- Softimage PIC generator -------------------------------------------------

CHANNEL_BITS = [(0x80, 0), (0x40, 1), (0x20, 2), (0x10, 3)]  # red, green, blue, alpha -> RGBA index


def pic_pixel(px, channels):
    return bytes(int(px[i]) for bit, i in CHANNEL_BITS if channels & bit)


def pic_encode(row, channels, kind):
    """One scanline of one packet: kind 0 raw, 1 pure run-length, 2 mixed."""
    px = [pic_pixel(p, channels) for p in row]
    out = bytearray()
    if kind == 0:
        for p in px:
            out += p
        return bytes(out)
    i = 0
    while i < len(px):
        r = 1
        while i + r < len(px) and px[i + r] == px[i]:
            r += 1
        if kind == 1:
            r = min(r, 255)
            out += bytes([r]) + px[i]
            i += r
        elif r >= 2:
            if r <= 128:
                out += bytes([r + 127]) + px[i]
            else:
                r = min(r, 65535)
                out += bytes([128]) + struct.pack(">H", r) + px[i]
            i += r
        else:
            n = 1
            while i + n < len(px) and n < 128 and (i + n + 1 >= len(px) or px[i + n] != px[i + n + 1]):
                n += 1
            out += bytes([n - 1]) + b"".join(px[i:i + n])
            i += n
    return bytes(out)


def pic_file(rgba, packets):
    """rgba: h x w x 4 uint8; packets: list of (type, channel bits)."""
    h, w, _ = rgba.shape
    head = struct.pack(">I", 0x5380F634) + b"\0" * 4 + b"made by a test".ljust(80, b"\0") + b"PICT"
    head += struct.pack(">HHfHH", w, h, 1.0, 3, 0)
    for k, (kind, channels) in enumerate(packets):
        head += bytes([1 if k + 1 < len(packets) else 0, 8, kind, channels])
    body = bytearray()
    for y in range(h):
        for kind, channels in packets:
            body += pic_encode(rgba[y], channels, kind)
    return head + bytes(body)


class SgiPicHdrOracleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.src = os.path.join(self.tmp, "src.png")
        run(MAGICK, "-size", "37x23", "gradient:red-blue", "(", "-size", "37x23", "gradient:white-black", ")",
            "-compose", "copy_opacity", "-composite", "-depth", "8", "PNG32:" + self.src)
        self.rgb = os.path.join(self.tmp, "rgb.png")
        run(MAGICK, self.src, "-alpha", "off", "-depth", "8", "PNG24:" + self.rgb)

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def path(self, name):
        return os.path.join(self.tmp, name)

    def assert_equal_oiio(self, path, high_byte=False, tol=0.5 / 255):
        rc, line, ours = load(path, self.tmp)
        self.assertEqual(rc, 0, line)
        _, data = oiio_read(path)
        expected = to_rgba(data)
        if high_byte:  # 16-bit values keep their high byte
            expected = np.floor(np.round(expected * 65535) / 256) / 255
        self.assertEqual(ours.shape, expected.shape)
        self.assertLessEqual(np.abs(ours - expected).max(), tol, path)
        return ours

    # --- SGI ---------------------------------------------------------------

    def test_real_sgi_textures(self):
        for path in (BRICK, DEFAULT_TEXTURE):
            with self.subTest(path=path):
                with open(path, "rb") as f:
                    self.assertEqual(f.read(3), b"\x01\xda\x01")  # run-length
                self.assert_equal_oiio(path)

    def test_sgi_variants(self):
        ppm = self.path("src.ppm")
        run(MAGICK, self.rgb, ppm)
        with open(self.path("pnm_rle.sgi"), "wb") as out:
            run("pnmtosgi", "-rle", ppm, stdout=out)
        with open(self.path("pnm_verbatim.sgi"), "wb") as out:
            run("pnmtosgi", "-verbatim", ppm, stdout=out)
        for name, opts in [("im_rle.sgi", ["-depth", "8", "-compress", "RLE"]),
                           ("im_verbatim.sgi", ["-depth", "8", "-compress", "None"]),
                           ("im16_rle.sgi", ["-depth", "16", "-compress", "RLE"]),
                           ("im16_verbatim.sgi", ["-depth", "16", "-compress", "None"]),
                           ("im_grey.sgi", ["-colorspace", "gray", "-depth", "8"])]:
            run(MAGICK, self.rgb, *opts, self.path(name))
        run(MAGICK, self.src, "-depth", "8", self.path("im_alpha.sgi"))
        pillow("from PIL import Image\nim = Image.open(%r)\n"
               "im.convert('RGB').save(%r)\nim.convert('L').save(%r)\nim.save(%r)\nim.convert('RGB').save(%r, bpc=2)"
               % (self.src, self.path("pil_rgb.sgi"), self.path("pil_l.sgi"), self.path("pil_rgba.sgi"),
                  self.path("pil16.sgi")))
        expected_z = {"im_grey.sgi": 1, "pil_l.sgi": 1, "im_alpha.sgi": 4, "pil_rgba.sgi": 4}
        for name in sorted(os.listdir(self.tmp)):
            if not name.endswith(".sgi"):
                continue
            with self.subTest(name=name):
                path = self.path(name)
                head = read_file(path)[:12]
                bpc = head[3]
                self.assertEqual(struct.unpack(">H", head[10:12])[0], expected_z.get(name, 3))
                self.assert_equal_oiio(path, high_byte=bpc == 2)
                rc, line, _ = run_dump("-header", path)
                self.assertEqual(rc, 0, line)
                self.assertEqual(line.split()[2:], [str(expected_z.get(name, 3)),
                                                    str(expected_z.get(name, 3) * bpc * 8), "0"])
        # verbatim and run-length files of one picture load alike
        a = load(self.path("pnm_rle.sgi"), self.tmp)[2]
        b = load(self.path("pnm_verbatim.sgi"), self.tmp)[2]
        self.assertTrue(np.array_equal(a, b))

    def test_two_channel_sgi_is_grey_and_alpha(self):
        # oiiotool writes a grey + alpha picture as a two-channel SGI file (8 and 16 bits,
        # verbatim and run-length); OpenImageIO reads its grey and its alpha.
        ga = self.path("ga.png")
        run(MAGICK, self.src, "-colorspace", "gray", "PNG:" + ga)
        for name, opts in [("ga8.sgi", []), ("ga16.sgi", ["-d", "uint16"]),
                           ("ga_rle.sgi", ["--compression", "rle"])]:
            with self.subTest(name=name):
                path = self.path(name)
                run("oiiotool", ga, *opts, "-o", path)
                self.assertEqual(struct.unpack(">H", read_file(path)[10:12])[0], 2)
                ours = self.assert_equal_oiio(path, high_byte=name == "ga16.sgi")
                self.assertLess(ours[:, :, 3].min(), 0.1)
                self.assertGreater(ours[:, :, 0].max(), 0.1)

    # --- Softimage PIC -----------------------------------------------------

    def test_pic_generator_files_equal_openimageio(self):
        rng = np.random.default_rng(7)
        h, w = 9, 300
        rgba = np.zeros((h, w, 4), dtype=np.uint8)
        rgba[:, :, 0] = (np.arange(w) // 40 * 30)[None, :]   # long runs
        rgba[:, :, 1] = (np.arange(h) * 25)[:, None]
        rgba[:, :, 2] = rng.integers(0, 256, (h, w))          # literals
        rgba[2:5, :, 2] = 77                                   # rows of one value (a 300-run)
        rgba[:, :, 3] = np.where(np.arange(w) % 3 == 0, 255, 40)[None, :]
        cases = {
            "raw": [(0, 0xF0)],
            "pure": [(1, 0xF0)],
            "mixed": [(2, 0xF0)],
            "split": [(2, 0x80), (0, 0x60), (1, 0x10)],
            "split_mixed": [(2, 0x80), (2, 0x60), (2, 0x10)],
            "rgb_only": [(2, 0xE0)],
        }
        # OpenImageIO 2.4 misreads uncompressed packets and aborts on pure
        # run-length ones: there the generator's pixels are the only oracle.
        oiio_reads = ("mixed", "split_mixed", "rgb_only")
        loaded = {}
        for name, packets in cases.items():
            with self.subTest(name=name):
                path = self.path(name + ".pic")
                write_file(path, pic_file(rgba, packets))
                rc, line, ours = load(path, self.tmp)
                self.assertEqual(rc, 0, line)
                expected = rgba.astype(np.float32) / 255
                if name == "rgb_only":
                    expected[:, :, 3] = 1  # a file without alpha is opaque
                self.assertLessEqual(np.abs(ours - expected).max(), 1e-6)
                if name in oiio_reads:
                    _, data = oiio_read(path)
                    self.assertLessEqual(np.abs(ours[:, :, :data.shape[2]] - data).max(), 0.5 / 255)
                loaded[name] = ours
        self.assertTrue(np.array_equal(loaded["split"], loaded["mixed"]))
        self.assertTrue(np.array_equal(loaded["split_mixed"], loaded["raw"]))

    # --- Radiance HDR --------------------------------------------------------

    def test_real_hdr_from_two_writers(self):
        small = self.path("forest.exr")
        run("oiiotool", FOREST, "--resize", "256x128", "-o", small)
        run("oiiotool", small, "-o", self.path("oiio.hdr"))
        with open(self.path("pfs.hdr"), "wb") as out:
            p = subprocess.Popen(["pfsinexr", small], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            run("pfsoutrgbe", "-", stdin=p.stdout, stdout=out)
            p.wait()
        for name in ("oiio.hdr", "pfs.hdr"):
            with self.subTest(name=name):
                data = read_file(self.path(name))
                self.assertIn(b"\n\n-Y 128 +X 256\n\x02\x02\x01\x00", data)  # run-length scanlines
                self.assert_equal_oiio(self.path(name), tol=0)

    def test_hdr_writers_read_back(self):
        exr = self.path("forest.exr")
        run("oiiotool", FOREST, "--resize", "64x32", "-o", exr)
        _, source = oiio_read(exr)
        out = self.path("ours.hdr")
        rc, line, _ = run_dump("-savef", out, exr)
        self.assertEqual(rc, 0, line)
        self.assertTrue(read_file(out).startswith(
            b"#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 32 +X 64\n"))
        _, back = oiio_read(out)
        source = np.maximum(source, 0)  # the resize rings below 0; RGBE keeps 0 there
        largest = source[:, :, :3].max(axis=2, keepdims=True)
        # RGBE keeps 8 bits of mantissa against the largest component
        self.assertTrue((np.abs(back - source[:, :, :3]) <= largest / 128 + 1e-30).all())
        # pfstools' own RGBE reader agrees with OpenImageIO's
        roundtrip = self.path("pfs.exr")
        p = subprocess.Popen(["pfsinrgbe", out], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        run("pfsoutexr", "--float", roundtrip, stdin=p.stdout)
        p.wait()
        _, pfs = oiio_read(roundtrip)
        self.assertLessEqual(np.abs(pfs[:, :, :3] - back).max() / back.max(), 1e-5)
        # the pixel-buffer writer from an 8-bit picture
        out = self.path("pb.hdr")
        rc, line, _ = run_dump("-savepb", out, self.src, "8", "1")
        self.assertEqual(rc, 0, line)
        _, back = oiio_read(out)
        _, _, expected = load(self.src, self.tmp)
        self.assertLessEqual(np.abs(back - expected[:, :, :3]).max(), 1 / 128)

    def test_hdr_codec_edge_cases(self):
        def pixels(n, value=(128, 64, 32, 129)):
            return bytes(value) * n

        fmt = b"FORMAT=32-bit_rle_rgbe\n\n"
        rle_head = bytes([2, 2, 0, 8])
        cases = [
            # name, bytes, code, "width height", message on standard error
            ("x_first", b"#?RGBE\n" + fmt + b"+X 6 -Y 4\n" + pixels(24), 0, "4 6", ""),
            ("no_program", fmt + b"-Y 2 +X 2\n" + pixels(4), 0, "2 2", ""),
            ("flat_wide", b"#?RGBE\n" + fmt + b"-Y 2 +X 8\n" + pixels(16), 0, "8 2", ""),
            ("width7_flat", b"#?RGBE\n" + fmt + b"-Y 1 +X 7\n" + bytes([2, 2, 0, 7]) + pixels(6), 0, "7 1", ""),
            ("long_line", b"#?RGBE\n# " + b"c" * 300 + b"\n" + fmt + b"-Y 1 +X 1\n" + pixels(1), 0, "1 1", ""),
            ("line_126", b"#?RGBE\n" + b"c" * 126 + b"\n" + fmt + b"-Y 1 +X 1\n" + pixels(1), 0, "1 1", ""),
            # a 127-character line: its line feed arrives alone and ends the header
            ("line_127", b"#?RGBE\n" + b"c" * 127 + b"\n" + fmt + b"-Y 1 +X 1\n" + pixels(1), 3, None,
             "RGBE bad file format: missing image size specifier"),
            ("run_past", b"#?RGBE\n" + fmt + b"-Y 1 +X 8\n" + rle_head + bytes([128 + 9, 1]) + bytes(32), 2, None,
             "RGBE bad file format: bad scanline data"),
            ("zero_count", b"#?RGBE\n" + fmt + b"-Y 1 +X 8\n" + rle_head + bytes([0, 1]) + bytes(32), 2, None,
             "RGBE bad file format: bad scanline data"),
            ("wrong_width", b"#?RGBE\n" + fmt + b"-Y 1 +X 8\n" + bytes([2, 2, 0, 9]) + bytes(32), 2, None,
             "RGBE bad file format: wrong scanline width"),
            # too short for the pixels the header claims: refused before the codec runs
            ("short", b"#?RGBE\n" + fmt + b"-Y 2 +X 2\n" + pixels(3), 2, None, ""),
            ("nul_line", b"#?RGBE\n\0bad\n" + fmt + b"-Y 1 +X 1\n", 3, None,
             "RGBE bad file format: no FORMAT specifier found"),
            ("no_size", b"#?RGBE\n" + fmt + b"size 4 4\n", 3, None,
             "RGBE bad file format: missing image size specifier"),
            ("negative", b"#?RGBE\n" + fmt + b"-Y -4 +X 4\n", 3, None, ""),
            ("absurd", b"#?RGBE\n" + fmt + b"-Y 100000 +X 100000\n", 3, None, ""),
            ("no_header_end", b"#?RGBE\n" + b"FORMAT=32-bit_rle_rgbe\n", 3, None, "RGBE read error"),
        ]
        for name, data, code, size, message in cases:
            with self.subTest(name=name):
                path = self.path(name + ".hdr")
                write_file(path, data)
                out = self.path("px.raw")
                rc, line, err = run_dump(path, out)
                self.assertEqual(rc, code, line + err)
                if size:
                    self.assertEqual(" ".join(line.split()[:2]), size)
                    got = np.fromfile(out, dtype="<f4").reshape(-1, 4)
                    if name not in ("width7_flat",):
                        self.assertTrue(np.allclose(got[-1], [1.0, 0.5, 0.25, 1.0]), got[-1])
                if message:
                    self.assertIn(message, err)
        # "+X 640 -Y 480": 640 rows of 480
        path = self.path("big.hdr")
        write_file(path, b"#?RGBE\n" + fmt + b"+X 640 -Y 480\n")
        rc, line, _ = run_dump("-header", path)
        self.assertEqual((rc, line.split()[:2]), (0, ["480", "640"]))

    # --- writers and bad input, all three --------------------------------------

    def test_writers_read_back_in_openimageio(self):
        _, _, expected = load(self.src, self.tmp)
        for name in ("out.sgi", "out.rgb", "out.pic"):
            with self.subTest(name=name):
                out = self.path(name)
                rc, line, _ = run_dump("-save", out, self.src)
                self.assertEqual(rc, 0, line)
                _, data = oiio_read(out)
                self.assertLessEqual(np.abs(to_rgba(data) - expected).max(), 0.5 / 255)
                rc, line, ours = load(out, self.tmp)
                self.assertEqual(rc, 0, line)
                self.assertTrue(np.array_equal(ours, expected))
        for name, bits, alpha in [("pb8.sgi", "8", "1"), ("pb16.sgi", "16", "0"), ("pb.pic", "8", "1")]:
            with self.subTest(name=name):
                out = self.path(name)
                rc, line, _ = run_dump("-savepb", out, self.src, bits, alpha)
                self.assertEqual(rc, 0, line)
                _, data = oiio_read(out)
                got = to_rgba(data)
                n = 4 if alpha == "1" else 3
                self.assertLessEqual(np.abs(got[:, :, :n] - expected[:, :, :n]).max(), 0.5 / 255)
        for ext in ("sgi", "pic", "hdr"):
            with self.subTest(ext=ext):
                assert_full_disk_keeps_old_file(self, "-savef" if ext == "hdr" else "-save", self.path("full." + ext),
                                                self.src)

    def test_damaged_files(self):
        sgi_rle = read_file(BRICK)
        verbatim = self.path("v.sgi")
        run(MAGICK, self.rgb, "-depth", "8", "-compress", "None", verbatim)
        sgi_v = read_file(verbatim)
        rgba = np.zeros((4, 20, 4), dtype=np.uint8)
        rgba[:, 5:, 0] = 9
        pic = pic_file(rgba, [(2, 0xF0)])
        pic_pure = pic_file(rgba, [(1, 0xF0)])

        def patch(data, at, value):
            return data[:at] + value + data[at + len(value):]

        cases = [
            ("sgi", sgi_v[:300], 3), ("sgi", sgi_v[:-5], 2), ("sgi", sgi_rle[:-40], 2),
            ("sgi", sgi_rle[:2000], 2),
            ("sgi", patch(sgi_v, 10, struct.pack(">H", 5)), 3), ("sgi", patch(sgi_v, 10, struct.pack(">H", 0)), 3),
            ("sgi", patch(sgi_v, 3, b"\x03"), 3), ("sgi", patch(sgi_v, 2, b"\x02"), 3),
            ("sgi", patch(sgi_v, 6, struct.pack(">H", 0)), 3),
            ("sgi", patch(sgi_v, 6, struct.pack(">HH", 65535, 65535)), 3),
            # a table of 65535 x 4 offsets in a short file
            ("sgi", patch(sgi_rle, 8, struct.pack(">H", 65535)), 2),
            # the first row's offset points past the file
            ("sgi", patch(sgi_rle, 512, struct.pack(">I", 1 << 30)), 2),
            # the first row's first packet runs past the row
            ("sgi", patch(sgi_rle, struct.unpack(">I", sgi_rle[512:516])[0], b"\x7f"), 2),
            ("sgi", b"\x01\xdb" + sgi_v[2:], None),
            ("pic", pic[:50], 2), ("pic", pic[:110], 2), ("pic", pic[:-3], 2),
            ("pic", patch(pic, 88, b"PICX"), 3), ("pic", patch(pic, 0, b"\x53\x80\xf6\x35"), None),
            ("pic", patch(pic, 105, b"\x09"), 5), ("pic", patch(pic, 106, b"\x13"), 5),
            ("pic", patch(pic, 106, b"\x03"), 5), ("pic", patch(pic, 107, b"\xf1"), 5),
            ("pic", patch(pic, 92, b"\0\0"), 3),
            # a packet longer than the scanline
            ("pic", patch(pic, 108, b"\xff"), 2), ("pic", patch(pic_pure, 108, b"\xff"), 2),
            ("pic", patch(pic, 108, b"\x80\xff\xff"), 2),
            # a chain of packets that never ends
            ("pic", pic[:104] + b"\x01\x08\x00\x00" * 40, 5),
        ]
        for i, (ext, data, code) in enumerate(cases):
            with self.subTest(case=i, ext=ext):
                path = self.path("bad%d.%s" % (i, ext))
                write_file(path, data)
                assert_load_code(self, path, code, self.tmp)


if __name__ == "__main__":
    unittest.main()
