"""Seeded valid pictures of every form the generator makes (peer_pictures.py), read by the
bitmap library and by their peer, must agree; and the disagreements it found, shrunk to the
smallest file that shows them, stay fixed. `make check-peers` runs thousands of cases."""

import os
import random
import shutil
import struct
import sys
import tempfile
import unittest

import numpy as np
import tifffile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import load  # noqa: E402
import peer_pictures  # noqa: E402


class PeerPicturesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_seeded_cases_agree_with_their_peers(self):
        table = peer_pictures.run(450, 20261225, peer_pictures.FORMS)
        failures = [line for row in table.values() for line in row[3]]
        self.assertEqual(sum(row[0] for row in table.values()), 450)
        self.assertEqual(failures, [])

    def test_a_few_pixels_rendered_again_in_a_large_frame_convert_and_denoise(self):
        # A render region's file stores the region's pixels only: one pixel of a 2000 x 2000
        # frame is a file of 488 bytes, far less than the frame, and was refused as damaged by
        # klimg2exr and kdenoise. The region before the channel list (a renderer's order) or
        # after it (the denoiser's), compressed or not.
        import subprocess
        import klimg_format as kf
        from bitmap_oracle_test import oiio_read
        cases = [((2000, 2000), (10, 10, 1, 1), False, False), ((1200, 900), (700, 3, 3, 2), True, True)]
        for (w, h), (left, top, rw, rh), after, compressed in cases:
            with self.subTest(frame=(w, h), region=(left, top, rw, rh)):
                colour = np.array([0.5, 0.25, 1.0], np.float32)
                wr = kf.Writer(compressed=compressed)
                wr.resolution(w, h)
                region = kf.RENDER_REGION.pack(1, left, top, rw, rh)
                if not after:
                    wr.tag(kf.RENDER_REGION_TAG, region)
                wr.channels([(2, 126, 0, b"RGB color")])
                if after:
                    wr.tag(kf.RENDER_REGION_TAG, region)
                wr.region(2, left, top, rw, rh, 0, np.broadcast_to(colour, (rh, rw, 3)).tobytes())
                src = os.path.join(self.tmp, "few.klimg")
                with open(src, "wb") as f:
                    f.write(wr.close().bytes())
                denoised = os.path.join(self.tmp, "few_denoised.klimg")
                self.assertIsNone(peer_pictures.run_kdenoise(src))
                for klimg in (src, denoised):
                    out = klimg[:-6] + ".exr"
                    p = subprocess.run([peer_pictures.KLIMG2EXR, klimg, out], capture_output=True, timeout=120)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    _, data = oiio_read(out)
                    self.assertEqual(data.shape, (h, w, 3))
                    want = np.zeros((h, w, 3), np.float32)
                    want[top:top + rh, left:left + rw] = colour
                    np.testing.assert_allclose(data, want, rtol=2e-3, atol=0)

    def test_shrunk_bmp_layouts_load_their_samples(self):
        # 16-bit 5-5-5 without bit fields, 5-6-5 and 32-bit bit fields (with an alpha mask), the
        # OS/2 core header with 24 bits and with a palette of three-byte entries: refused before.
        # 16-bit pixels with an alpha mask (after a 40-byte header, or in a V4 one) and plain 32-bit
        # pixels whose fourth bytes are the alpha.
        for kind in ("rgb555", "bitfields565", "bitfields32", "core24", "core8", "alphabitfields4444", "v4_1555",
                     "rgb32_alpha"):
            for w, h in ((1, 1), (3, 2)):
                with self.subTest(kind=kind, size=(w, h)):
                    path = os.path.join(self.tmp, "%s.bmp" % kind)
                    rng = np.random.default_rng(7)
                    _, want, _ = peer_pictures.make_bmp(rng, random.Random(7), path, w, h, kind)
                    rc, line, ours = load(path, self.tmp)
                    self.assertEqual(rc, 0, line)
                    self.assertLessEqual(np.abs(ours - want).max(), 0.51 / 255)

    def test_shrunk_planar_cmyk_tiffs_load_their_samples(self):
        # Each ink in a plane of its own (and the alpha in a fifth), in strips and in tiles: refused
        # as not supported before (libtiff's RGBA reader takes no planar ink).
        rng = np.random.default_rng(11)
        for kind in (np.uint8, np.uint16):
            for alpha in (False, True):
                for tile in (None, (16, 32)):
                    for w, h in ((1, 1), (3, 2), (17, 33)):
                        with self.subTest(kind=kind.__name__, alpha=alpha, tile=tile, size=(w, h)):
                            path = os.path.join(self.tmp, "cmyk.tif")
                            n = 5 if alpha else 4
                            planes = peer_pictures.pixels(rng, n, h, w, kind)
                            tifffile.imwrite(path, planes, photometric="separated", planarconfig="separate",
                                             extrasamples=[2] if alpha else None, tile=tile)
                            rc, line, ours = load(path, self.tmp)
                            self.assertEqual(rc, 0, line)
                            want = peer_pictures.tifffile_rgba(path)
                            self.assertLessEqual(np.abs(ours - want).max(), 1e-6)

    def test_shrunk_tiffs_with_extra_samples_load_their_colour_and_alpha(self):
        # Extra samples after the colour, the first an alpha or not, interleaved or each in a plane:
        # 8-bit CMYK with more than one went through libtiff's RGBA reader and came back with
        # wrong colours, planar grey with two came back with signed samples read as unsigned,
        # and the other planar ones and deeper CMYK were refused.
        rng = np.random.default_rng(13)
        for photometric, base in (("minisblack", 1), ("rgb", 3), ("separated", 4)):
            for kind in (np.uint8, np.int8, np.uint16, np.float32):
                for extras in ([0], [2, 0], [0, 2], [1, 0, 0]):
                    for planar in ("contig", "separate"):
                        with self.subTest(photometric=photometric, kind=kind.__name__, extras=extras,
                                          planar=planar):
                            path = os.path.join(self.tmp, "extra.tif")
                            data = peer_pictures.pixels(rng, 3, 5, base + len(extras), kind)
                            tifffile.imwrite(path, data if planar == "contig" else np.moveaxis(data, -1, 0),
                                             photometric=photometric, planarconfig=planar, extrasamples=extras)
                            rc, line, ours = load(path, self.tmp)
                            self.assertEqual(rc, 0, line)
                            want = peer_pictures.tifffile_rgba(path)
                            self.assertLessEqual(np.abs(ours - want).max(), 1e-6)

    def test_large_documents_are_refused_as_not_supported(self):
        # A large-document (version 2) Photoshop file: "error in file format" before, as if damaged.
        for w, h in ((1, 1), (4, 3)):
            with self.subTest(size=(w, h)):
                path = os.path.join(self.tmp, "large.psb")
                header = b"8BPS" + struct.pack(">H6xHIIHH", 2, 3, h, w, 8, 3)
                # empty colour-mode data and resources, an empty layer and mask section (eight bytes
                # long in this layout), then the raw merged image
                with open(path, "wb") as f:
                    f.write(header + struct.pack(">IIQH", 0, 0, 0, 0) + bytes(3 * w * h))
                rc, line, _ = load(path, self.tmp)
                self.assertNotEqual(rc, 0, line)
                self.assertIn("format is not supported", line)


if __name__ == "__main__":
    unittest.main()
