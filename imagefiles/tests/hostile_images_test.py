"""Hostile image files through the bitmap loader (the image_dump helper, LoadImageFileSimple): a
header that claims far more than the file's data can fill is refused before the picture is
allocated, and a file whose data is there costs memory for what is used.

Each load runs in a child whose peak resident memory is measured; outside the address sanitizer
(which reserves terabytes of address space) the child also runs under an address-space limit, so
that an allocation made from a header alone fails the test even where it would be left untouched."""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

BUILD = os.environ.get("KELO_BUILD_DIR", "")
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))

from limited_run import run_limited as run_child  # noqa: E402
from limited_run import sanitized  # noqa: E402

DUMP = os.path.join(BUILD, "bin", "image_dump")
DATA = os.path.join(SOURCE, "imagefiles", "tests", "data")


def run_limited(args, limit_mb):
    """(exit code, first output line and the error output, peak resident MB) of image_dump under limit_mb
    of address space."""
    code, out, messages, peak = run_child([DUMP, *args], limit_mb)
    lines = out.strip().splitlines()
    return code, "\n".join(lines[:1] + [messages]), peak


class HostileImagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        subprocess.run([sys.executable, os.path.join(DATA, "header_only_images.py"), "16000", "16000", cls.tmp],
                       check=True)
        subprocess.run([sys.executable, os.path.join(DATA, "sgi_offsets_past_end.py"),
                        os.path.join(cls.tmp, "big.sgi"), "16000", "16000"], check=True)
        # 56 16-bit channels of 4096 x 4096, every run-length row 64 runs of 128 zero bytes
        rows = 56 * 4096
        with open(os.path.join(cls.tmp, "grey56.psd"), "wb") as out:
            out.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 56, 4096, 4096, 16, 1) + b"\0" * 12)
            out.write(struct.pack(">H", 1) + struct.pack(">H", 128) * rows + b"\x81\0" * 64 * rows)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check(self, args, code, limit_mb, text=None):
        rc, line, peak = run_limited(args, limit_mb)
        self.assertEqual(rc, code, line)
        if text is not None:
            self.assertIn(text, line)
        self.assertLess(peak, limit_mb, "peak resident MB")

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_headers_over_missing_data_are_refused_at_once(self):
        # code 2: the data the header promises is not in the file; 3: a table that cannot be right, or
        # (JPEG) data that ends early
        cases = [
            ("big.png", 2, None),  # 16000 x 16000 RGBA over a dozen bytes of deflate
            ("big.jpg", 3, "Premature end"),  # a baseline scan of 16 bytes for four million blocks
            ("big.tif", 3, None),  # one deflate strip of 16 bytes for 768 MB of samples
            ("big.exr", 2, "pixel data missing"),  # an offset table of zeros after its first entry
            ("big.sgi", 2, None),  # every run-length row starts past the end of the file
        ]
        for name, code, text in cases:
            with self.subTest(name=name):
                self.check([os.path.join(self.tmp, name)], code, 300, text)

    def test_tiff_codecs_without_a_bound_decode_before_the_picture_is_made(self):
        # big.tif's one strip of 16 deflate bytes under other compression tags: a codec this
        # libtiff does not have (5), and Zstandard and LZMA, whose output no stored size bounds:
        # the strip must decode before 16000 x 16000 is allocated for it (2)
        with open(os.path.join(self.tmp, "big.tif"), "rb") as f:
            data = f.read()
        at = data.index(struct.pack("<HHIHH", 259, 3, 1, 8, 0))
        for compression, code in ((65528, 5), (50000, 2), (34925, 2)):
            with self.subTest(compression=compression):
                path = os.path.join(self.tmp, "codec_%d.tif" % compression)
                with open(path, "wb") as f:
                    f.write(data[:at] + struct.pack("<HHIHH", 259, 3, 1, compression, 0) + data[at + 12:])
                self.check([path], code, 300)

    def test_damaged_tiff_tables(self):
        cases = [
            # a 1 x 1 picture in one 4096 x 4096 float64 RGBA tile of a few bytes: no 512 MB tile
            ([os.path.join(DATA, "tile_4096_float64_picture_1x1.tif")], 3),
            # strip tables that list 4 of 8 strips (libtiff pads them with zeros), and whole ones
            ([os.path.join(DATA, "strip_table_lists_4_of_8.tif")], 3),
            ([os.path.join(DATA, "strip_table_whole.tif")], 0),
            # a second mip-map level whose tiles claim 2^31 rows: refused, not a write past the tile
            (["-tiles", os.path.join(DATA, "mip_level_tile_2e31_rows.tif")], 3),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.check(args, code, 300)

    def test_photoshop_planes_only_for_what_is_used(self):
        # 56 16-bit channels of 4096 x 4096: the picture uses the grey one
        self.check([os.path.join(self.tmp, "grey56.psd")], 0, 600)

    def test_pieces_that_all_name_one_stored_piece_are_held_to_the_file(self):
        # 8192 x 8192 grey whose strips (TIFF) or rows (SGI) all point at one stored piece:
        # each piece passes alone, the whole picture is held to what the file has (code 3 for
        # TIFF, 2 for SGI), where it once became a 64 MB picture from a few kilobytes
        size, rows_per_strip = 8192, 64
        for name, compression, piece in (("shared_deflate.tif", 8, zlib.compress(bytes(size * rows_per_strip), 9)),
                                         ("shared_raw.tif", 1, bytes(size * rows_per_strip))):
            strips = size // rows_per_strip
            entries = [(256, 4, 1, size), (257, 4, 1, size), (258, 3, 1, 8), (259, 3, 1, compression),
                       (262, 3, 1, 1), (273, 4, strips, 0), (277, 3, 1, 1), (278, 4, 1, rows_per_strip),
                       (279, 4, strips, 0)]
            tables = 8 + 2 + 12 * len(entries) + 4
            data_at = tables + 8 * strips
            out = bytearray(b"II*\0" + struct.pack("<IH", 8, len(entries)))
            for tag, kind, count, value in entries:
                if tag == 273:
                    value = tables
                elif tag == 279:
                    value = tables + 4 * strips
                out += struct.pack("<HHIHH" if kind == 3 else "<HHII", tag, kind, count, value, *([0] if kind == 3 else []))
            out += struct.pack("<I", 0) + struct.pack("<I", data_at) * strips + struct.pack("<I", len(piece)) * strips
            out += piece
            with self.subTest(name=name):
                self.check([self.write(name, bytes(out))], 3, 300)
        # SGI: 8192 run-length rows, every one at the offset of one row of 65 runs of zeros
        header = struct.pack(">hbbHHHHii4s80si404s", 474, 1, 1, 2, size, size, 1, 0, 255, b"\0" * 4, b"\0" * 80, 0,
                             b"\0" * 404)
        row = b"\x7f\0" * (size // 127) + bytes([size % 127, 0, 0])
        at = 512 + 8 * size
        sgi = header + struct.pack(">I", at) * size + struct.pack(">I", len(row)) * size + row
        self.check([self.write("shared.sgi", sgi)], 2, 300)
        # A small file whose rows share within what run-length coding can give still loads.
        small = 64
        header = struct.pack(">hbbHHHHii4s80si404s", 474, 1, 1, 2, small, small, 1, 0, 255, b"\0" * 4, b"\0" * 80, 0,
                             b"\0" * 404)
        row = bytes([small, 9, 0])
        at = 512 + 8 * small
        self.check([self.write("shared_small.sgi", header + struct.pack(">I", at) * small +
                               struct.pack(">I", len(row)) * small + row)], 0, 300)

    def test_progressive_jpeg_scans_are_bounded(self):
        # One AC scan of a progressive picture repeated: each scan costs a pass over the
        # picture, so 20000 such scans of 35 bytes once took 52 s, and 490 scans of a 16384 x
        # 16384 grey picture (1.2 MB) 111 s. Past 500 scans, or past 32 passes over a picture
        # larger than a megapixel or so, the read ends with its reason; a small picture keeps
        # its few hundred scans, a large one the passes of any encoder's progression.
        from PIL import Image
        for mode, size, copies, code, reason in (
                ("RGB", 512, 300, 0, None), ("RGB", 512, 20000, 3, "More than 500 scans"),
                ("L", 2048, 20, 0, None), ("L", 2048, 40, 3, "scans pass over the picture more than 32 times")):
            with self.subTest(mode=mode, size=size, copies=copies):
                buffer = io.BytesIO()
                Image.new(mode, (size, size), (40, 90, 160)[:len(mode)]).save(buffer, "JPEG", progressive=True,
                                                                             quality=90)
                data = buffer.getvalue()
                # the segments: find the scans (SOS, 0xFFDA) and their data up to the next marker
                scans, at = [], 2
                while at < len(data):
                    marker = data[at + 1]
                    if marker == 0xD9:
                        break
                    length = struct.unpack(">H", data[at + 2:at + 4])[0]
                    end = at + 2 + length
                    if marker == 0xDA:
                        while not (data[end] == 0xFF and data[end + 1] not in (0x00,) and
                                   not 0xD0 <= data[end + 1] <= 0xD7):
                            end += 1
                        scans.append(data[at:end])
                    at = end
                ac = [s for s in scans if s[4] == 1 and s[5 + 2 * s[4]] > 0]  # one component, spectral start > 0
                self.assertTrue(ac)
                path = self.write("scans_%s_%d.jpg" % (mode, copies), data[:-2] + ac[-1] * copies + b"\xff\xd9")
                self.check([path], code, 300, reason)

    def test_run_length_rows_of_the_wrong_length_are_refused(self):
        # A Photoshop file whose merged run-length rows decode a byte short or three bytes
        # long loaded sheared (every later row moved along). Such a row is refused, grey (the
        # planes made in memory) and RGB (rows taken from the file) alike. ImageMagick refuses
        # the short row too ("insufficient image data"; a long one it cuts to the row), and
        # reads the whole file as we do.
        width, height = 16, 8

        def psd(mode, channels, rows):
            counts = b"".join(struct.pack(">H", len(r)) for r in rows)
            return (b"8BPS" + struct.pack(">H6xHIIHH", 1, channels, height, width, 8, mode) + b"\0" * 12 +
                    struct.pack(">H", 1) + counts + b"".join(rows))

        def literal(values):
            return bytes([len(values) - 1]) + bytes(values)

        for mode, channels, peer_format in ((1, 1, "gray"), (3, 3, "rgb")):
            rows = [literal([(17 * y + 5 * c + x) % 256 for x in range(width)])
                    for c in range(channels) for y in range(height)]
            for name, bad in (("whole", rows[3]), ("short", rows[3][:-1]), ("long", rows[3] + b"\x02\1\2\3")):
                changed = list(rows)
                changed[3] = bytes([len(bad) - 2]) + bad[1:] if name == "short" else bad
                path = self.write("rows_%d_%s.psd" % (mode, name), psd(mode, channels, changed))
                with self.subTest(mode=mode, row=name):
                    peer = subprocess.run(["/usr/bin/convert", path, "-depth", "8", peer_format + ":-"],
                                          capture_output=True)
                    if name != "long":
                        self.assertEqual(peer.returncode == 0, name == "whole", peer.stderr)
                    if name != "whole":
                        self.check([path], 2, 300)
                        continue
                    out = os.path.join(self.tmp, "rows.f32")
                    self.check([path, out], 0, 300)
                    with open(out, "rb") as f:
                        rgba = struct.unpack("<%df" % (width * height * 4), f.read())
                    ours = bytes(round(rgba[4 * i + c] * 255) for i in range(width * height) for c in range(channels))
                    self.assertEqual(ours, peer.stdout)

    def test_photoshop_layers_are_held_to_their_channel_data(self):
        # 100 layer records of 2048 x 2048 in a group, with no channels or with zip channels of
        # a few bytes: each cost its area in compositing (22 s in all for 13 KB of records). The
        # layers together are held to what their channels hold (code 3); zip data that does not
        # fill its plane fails the picture (code 2).
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import psd_writer
        side = 2048
        tiny = zlib.compress(b"\0" * 16)
        original = psd_writer.encode_plane
        try:
            psd_writer.encode_plane = lambda plane, w, h, c, depth=8: tiny if c == 2 else original(plane, w, h, c, depth)
            for name, count, channels, code in (("empty", 100, [], 3), ("zip", 100, [0, 1, 2, -1], 3),
                                                ("one_zip", 1, [0, 1, 2, -1], 2)):
                layers = ([{"section": 3}] +
                          [{"rect": (0, 0, side, side), "compression": 2, "channels": [(c, b"") for c in channels]}
                           for _ in range(count)] + [{"section": 1, "name": "G"}])
                data = psd_writer.psd(side, side, [bytes(side * side)], mode=1, layers=layers)
                with self.subTest(name=name):
                    self.check(["-select", self.write("layers_%s.psd" % name, data), "G", "Transparency"], code, 300)
        finally:
            psd_writer.encode_plane = original

    def test_inputs_that_are_no_regular_file_are_refused_at_once(self):
        # A pipe nobody writes to, a link to /dev/zero and a folder, under every extension:
        # refused at once ("not a regular file"), nothing waits or reads without end.
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for ext in ("png", "jpg", "tif", "bmp", "tga", "sgi", "pic", "hdr", "exr", "psd", "dds", "xyz"):
            for kind in ("fifo", "zero", "folder"):
                path = os.path.join(self.tmp, "%s.%s" % (kind, ext))
                if kind == "fifo":
                    os.symlink(fifo, path)
                elif kind == "zero":
                    os.symlink("/dev/zero", path)
                else:
                    os.mkdir(path)
                for args in ([path], ["-header", path], ["-array", path]):
                    with self.subTest(args=args):
                        code, out, messages, peak = run_child([DUMP, *args], 300, timeout=60)
                        self.assertGreater(code, 0, out + messages)
                        if kind != "folder":
                            self.assertIn("not a regular file", out + messages)

    def test_out_of_memory_is_a_failure_with_its_reason(self):
        # A valid 8000 x 8000 picture (a few kilobytes of PNG) that the helper cannot hold under
        # the cap: a failure that says so, never SIGABRT.
        if sanitized(DUMP):
            self.skipTest("no address-space limit under the sanitizer")
        from PIL import Image
        path = os.path.join(self.tmp, "large.png")
        Image.new("RGB", (8000, 8000), (10, 20, 30)).save(path)
        code, out, messages, peak = run_child([DUMP, path], 400)
        self.assertGreater(code, 0, out + messages)
        self.assertIn("memory", (out + messages).lower())


if __name__ == "__main__":
    unittest.main()
