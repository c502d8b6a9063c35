"""Hostile image files through the bitmap loader (the image_dump helper, LoadImageFileSimple): a
header that claims far more than the file's data can fill is refused before the picture is
allocated, and a file whose data is there costs memory for what is used.

Each load runs in a child whose peak resident memory is measured; outside the address sanitizer
(which reserves terabytes of address space) the child also runs under an address-space limit, so
that an allocation made from a header alone fails the test even where it would be left untouched."""

import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "")
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))

from limited_run import run_limited as run_child  # noqa: E402

DUMP = os.path.join(BUILD, "tests", "image_dump")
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
        with gzip.open(os.path.join(DATA, "grey_56_channels_16bit_4096.psd.gz"), "rb") as f:
            with open(os.path.join(cls.tmp, "grey56.psd"), "wb") as out:
                out.write(f.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def check(self, args, code, limit_mb, text=None):
        rc, line, peak = run_limited(args, limit_mb)
        self.assertEqual(rc, code, line)
        if text is not None:
            self.assertIn(text, line)
        self.assertLess(peak, limit_mb, "peak resident MB")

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


if __name__ == "__main__":
    unittest.main()
