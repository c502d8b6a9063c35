"""Seeded valid pictures of every form the generator makes (peer_pictures.py), read by the
bitmap library and by their peer, must agree; and the disagreements it found, shrunk to the
smallest file that shows them, stay fixed. `make check-peers` runs thousands of cases."""

import os
import random
import shutil
import sys
import tempfile
import unittest

import numpy as np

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

    def test_shrunk_bmp_layouts_load_their_samples(self):
        # 16-bit 5-5-5 without bit fields, 5-6-5 and 32-bit bit fields (with an alpha mask), the
        # OS/2 core header with 24 bits and with a palette of three-byte entries: refused before.
        for kind in ("rgb555", "bitfields565", "bitfields32", "core24", "core8"):
            for w, h in ((1, 1), (3, 2)):
                with self.subTest(kind=kind, size=(w, h)):
                    path = os.path.join(self.tmp, "%s.bmp" % kind)
                    rng = np.random.default_rng(7)
                    _, want, _ = peer_pictures.make_bmp(rng, random.Random(7), path, w, h, kind)
                    rc, line, ours = load(path, self.tmp)
                    self.assertEqual(rc, 0, line)
                    self.assertLessEqual(np.abs(ours - want).max(), 0.51 / 255)


if __name__ == "__main__":
    unittest.main()
