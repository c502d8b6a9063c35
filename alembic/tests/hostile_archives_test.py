"""Hostile Alembic archives through ply2klmesh and abc2json: archives of a few kilobytes made here from
polymesh_static.abc (ogawa_edit.py) that reach one object along billions of paths, nest deeper than
any real archive or repeat one stored sample millions of times. Each is refused with its reason, and
the run's peak memory follows the bytes the archive holds, not the paths through them."""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KELO_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("KELO_BIN_DIR") or os.path.join(SOURCE, "build", "bin")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))

import ogawa_edit  # noqa: E402
from limited_run import run_limited, sanitized  # noqa: E402

PLY2KLMESH = os.path.join(BIN, "ply2klmesh")
ABC2JSON = os.path.join(BIN, "abc2json")


class HostileArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="hostile_archives_")
        with open(os.path.join(HERE, "data", "polymesh_static.abc"), "rb") as f:
            cls.source = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, args, code, reason, limit_mb):
        rc, out, err, peak = run_limited(args, limit_mb, cwd=self.dir, timeout=300)
        self.assertEqual(rc, code, out + err)
        self.assertIn(reason, out + err)
        self.assertLess(peak, limit_mb, "peak resident MB")

    def test_archives_that_repeat_what_they_hold_are_refused(self):
        # (archive, reason, address space in MB for the conversion and for the listing; the address
        # sanitizer's own memory counts in the peak)
        cases = [
            # 40 objects, each listing the one below twice: 2^40 paths to one mesh in 7 KB
            ("shared_objects.abc", ogawa_edit.shared_children(self.source, 40), "listed by more than one parent", 300,
             300),
            # the same with compound properties
            ("shared_compounds.abc", ogawa_edit.shared_compounds(self.source, 40), "listed by more than one parent",
             300, 300),
            # 16 objects, each holding four instance references to the next: 4^16 paths, every group stored
            # once; the walk stops after 65536 objects shown through references
            ("instances.abc", ogawa_edit.instance_fan(self.source, 16), "nstance references show more than 65536",
             1200, 1200),
            # 300 objects, each the only child of the one above
            ("deep.abc", ogawa_edit.deep_objects(self.source, 300), "objects nested more than 256 deep", 300, 300),
        ]
        for name, data, reason, convert_mb, list_mb in cases:
            path = self.write(name, data)
            with self.subTest(name=name, tool="ply2klmesh"):
                self.check([PLY2KLMESH, path, "out.klmesh"], 256 - 4, reason, convert_mb)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))
            with self.subTest(name=name, tool="abc2json"):
                self.check([ABC2JSON, path], 1, reason, list_mb)

    def test_a_sample_repeated_millions_of_times_is_not_listed_without_end(self):
        # A 1 MiB sample that the header repeats 4,000,000 times: 4 TB of listing.
        path = self.write("samples.abc", ogawa_edit.repeated_samples(self.source, 4000000))
        self.check([ABC2JSON, path], 1, "the listing grows past 268435456 bytes", 1200)

    def test_counts_follow_the_samples_the_archive_holds(self):
        # polymesh_anim.abc with its 24 fps sampling stretched to 1e12 s per cycle: five
        # samples would be 96 trillion frames (ten million before, 11 GB of output).
        with open(os.path.join(HERE, "data", "polymesh_anim.abc"), "rb") as f:
            anim = f.read()
        path = self.write("long_cycle.abc", ogawa_edit.time_per_cycle(anim, 1, 1e12))
        reason = "The samples span 4e+12 s, more than 60 s for each of the 17 samples the archive holds"
        self.check([PLY2KLMESH, path, "-info"], 256 - 3, reason, 200)
        self.check([PLY2KLMESH, path, "out.klmesh"], 256 - 4, reason, 200)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))
        # Stretched to 15 s per cycle the frames are many but bounded, and each is read.
        path = self.write("slow_cycle.abc", ogawa_edit.time_per_cycle(anim, 1, 15.0))
        rc, out, err, _peak = run_limited([PLY2KLMESH, path, "-info"], 200, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 0, err)
        # From the marker's one sample at 0 to the wave's last at 1/24 + 4 * 15 s.
        self.assertEqual(out.count("Number of frames: 1442\n"), 1, out[:2000])
        # A sample count that the stored samples do not back: two billion claimed, one stored.
        path = self.write("unstored.abc", ogawa_edit.unstored_samples(self.source, 2000000000))
        self.check([ABC2JSON, path], 1, "2000000000 samples, but only 1 stored of the 2000000000 they need", 200)

    def test_out_of_memory_is_a_failure_with_its_reason(self):
        # The listing of a sample repeated millions of times outgrows 150 MB of address
        # space before its own bound: the program says so and fails, never SIGABRT.
        if sanitized(ABC2JSON):
            self.skipTest("the address sanitizer runs without an address-space limit")
        path = self.write("samples_oom.abc", ogawa_edit.repeated_samples(self.source, 4000000))
        rc, _out, err, _peak = run_limited([ABC2JSON, path], 150, cwd=self.dir, timeout=300)
        self.assertEqual(rc, 1, err)
        self.assertIn("abc2json: out of memory", err)


if __name__ == "__main__":
    unittest.main()
