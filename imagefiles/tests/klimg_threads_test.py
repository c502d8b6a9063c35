"""Render images written with region data compressed on several threads, read by the
independent reader (klimg_format.py): a lone writer's file is the same byte for byte
with 1, 2 and 8 compression threads (KELO_NUM_THREADS); buckets written by eight
threads at once hold the same pixels as the buckets of one thread."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klimg_format as kf  # noqa: E402
from klimg_format_test import TOOL, pixel_bytes  # noqa: E402


def tool(args, workers):
    env = dict(os.environ, KELO_NUM_THREADS=str(workers))
    proc = subprocess.run([TOOL] + list(args), env=env, capture_output=True, timeout=300)
    if proc.returncode != 0:
        raise AssertionError("%s failed: %s" % (args, proc.stderr.decode()))


class ThreadedWriting(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TOOL), "the dump helper %s is not built" % TOOL)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def written(self, args, workers):
        path = os.path.join(self.tmp.name, "%d.klimg" % workers)
        tool([a.replace("OUT", path) for a in args], workers)
        with open(path, "rb") as f:
            return f.read()

    def test_a_lone_writers_file_does_not_depend_on_the_threads(self):
        for kind in ("saver", "everything", "appended"):
            one = self.written(["write", kind, "OUT"], 1)
            kf.parse(one)
            for workers in (2, 8):
                self.assertEqual(self.written(["write", kind, "OUT"], workers), one, "%s, %d" % (kind, workers))

    def regions(self, data):
        parsed = kf.parse(data)
        out = {}
        for t in parsed["tags"]:
            if t["type"] not in kf.REGION_ELEMENT_SIZE:
                continue
            key = (t["channel"], t["x"], t["y"], t["width"], t["height"])
            self.assertNotIn(key, out)
            out[key] = t["pixels"]
            self.assertEqual(t["pixels"], pixel_bytes(t["channel"], t["channel_type"], t["width"] * t["height"]))
        # The index lists every tag once, in the order they are in the file.
        table = parsed["table"]
        self.assertEqual([e["offset"] for e in table], sorted(e["offset"] for e in table))
        self.assertEqual(len([e for e in table if e["type"] in kf.REGION_ELEMENT_SIZE]), len(out))
        return out

    def test_eight_writers_store_the_same_pixels_as_one(self):
        expected = self.regions(self.written(["buckets", "OUT", "1"], 1))
        self.assertEqual(len(expected), 7 * 6 * 4)
        for workers in (1, 8):
            self.assertEqual(self.regions(self.written(["buckets", "OUT", "8"], workers)), expected)


if __name__ == "__main__":
    unittest.main()
