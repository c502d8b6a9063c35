""".klmesh files that lie about what they hold, through every use ply2klmesh makes of one: listing
(-info), converting (also with -mergeVoxels), merging and appending. The files are made here with the
independent writer of klmesh_format.py: a table that lists one large voxel 500 times, and a three-frame
file cut at the boundaries of its tables. Each is refused with its reason; the peak memory of the run
follows the bytes of the file, not the entries of its tables."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ply_fixtures as pf  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "utils", "tests"))
from limited_run import run_limited  # noqa: E402

kf = pf.kf
BOX = (0.0, 0.0, 0.0, 1.0, 1.0, 0.0)


def triangles(count, shift=0.0):
    """A payload of `count` triangles over three vertices: a few kilobytes of zlib for any count."""
    vertices = struct.pack("<9f", shift, 0, 0, 1 + shift, 0, 0, shift, 1, 0)
    return kf.payload_bytes([(0, 1, kf.F_PER_VERTEX, 12, 3, vertices),
                             (1, 0, kf.F_INDEX, 12, count, struct.pack("<3i", 0, 1, 2) * count)], level=9)


def repeated_voxel(count, triangle_count):
    """One table listing one payload `count` times."""
    head = kf.MAGIC + struct.pack("<Iq", kf.VERSION, 0)
    body = bytearray(head) + triangles(triangle_count)
    struct.pack_into("<q", body, 11, len(body))
    body += struct.pack("<I", count)
    for _ in range(count):
        body += struct.pack("<q6fI", len(head), *BOX, 1)
    return bytes(body)


class HostileKlmesh(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostile_klmesh_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, data):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)

    def write_input(self, data):
        """The file as in.klmesh, and as the second of two files to merge (the first a good one)."""
        self.write("in.klmesh", data)
        self.write("m_a.klmesh", kf.file_bytes([[(triangles(1), BOX, 1)]]))
        self.write("m_b.klmesh", data)

    def run_tool(self, args, limit_mb=300):
        rc, out, err, peak = run_limited([pf.PLY2KLMESH, *args], limit_mb, cwd=self.dir, timeout=300)
        self.assertLess(peak, limit_mb, "peak resident MB")
        return rc, out + err

    # Every way ply2klmesh reads a .klmesh input; the output name is out.klmesh.
    USES = (("in.klmesh", "-info"), ("in.klmesh", "out.klmesh"), ("in.klmesh", "out.klmesh", "-mergeVoxels"),
            ("m_*.klmesh", "out.klmesh", "-mergeFiles"))

    def test_a_table_that_lists_one_payload_many_times_is_refused(self):
        # 2,000,000 triangles listed 500 times: a billion triangles from 60 KB.
        self.write_input(repeated_voxel(500, 2000000))
        for use in self.USES:
            with self.subTest(use=use):
                rc, out = self.run_tool(list(use))
                self.assertEqual(rc, 256 - 4, out)
                self.assertIn('klmesh": voxel 1 of table 0 names the payload of voxel 0 of table 0 again', out)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))

    def test_a_multi_frame_file_cut_at_its_tables_is_refused(self):
        # Three frames of two voxels: each table takes 4 + 2 * 36 = 76 bytes, then the 4-byte end mark.
        whole = kf.file_bytes([[(triangles(1, f), BOX, 1), (triangles(1, f + 0.5), BOX, 2)] for f in range(3)])
        self.write("whole.klmesh", whole)
        rc, out = self.run_tool(["whole.klmesh", "-info"])
        self.assertEqual(rc, 0, out)
        with open(os.path.join(HERE, "..", "examples", "cube.ply"), "rb") as f:
            self.write("cube.ply", f.read())
        # Cut inside or before the end mark, inside the third table's count or right after the second
        # table, inside the second table's count or right after the first table (a file of one table
        # whose payloads stop short of it: the later frames' payloads lie between).
        for cut in (1, 2, 3, 4, 77, 78, 79, 80, 153, 154, 155, 156):
            data = whole[:-cut]
            self.write_input(data)
            for use in self.USES:
                with self.subTest(cut=cut, use=use):
                    rc, out = self.run_tool(list(use))
                    self.assertEqual(rc, 256 - 4, out)
                    self.assertRegex(out, r'"(in|m_b)\.klmesh": ')
                    self.assertIn("cut short", out)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))
            with self.subTest(cut=cut, use="-append"):
                rc, out = self.run_tool(["cube.ply", "in.klmesh", "-append"])
                self.assertNotEqual(rc, 0, out)
                with open(os.path.join(self.dir, "in.klmesh"), "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_damaged_parts_of_a_voxel_fail_every_use(self):
        faces = struct.pack("<3i", 0, 1, 2) * 18
        # A mesh-sets blob that says it holds 1000 UV set names and holds none.
        bad_sets = struct.pack("<I", 1000)
        cases = {
            "empty vertices": kf.payload_bytes([(0, 1, kf.F_PER_VERTEX, 12, 0, None),
                                                (1, 0, kf.F_INDEX, 12, 18, faces)]),
            "broken sets": kf.payload_bytes([(0, 1, kf.F_PER_VERTEX, 12, 3, struct.pack("<9f", 0, 0, 0, 1, 0, 0,
                                                                                        0, 1, 0)),
                                             (1, 0, kf.F_INDEX, 12, 18, faces),
                                             (8, 0, kf.F_MESH_SETS, len(bad_sets), 1, bad_sets)]),
        }
        with open(os.path.join(HERE, "..", "examples", "cube.ply"), "rb") as f:
            self.write("cube.ply", f.read())
        for label, payload in cases.items():
            data = kf.file_bytes([[(payload, BOX, 1), (triangles(1), BOX, 2)]])
            self.write_input(data)
            for use in self.USES:
                with self.subTest(label=label, use=use):
                    rc, out = self.run_tool(list(use))
                    self.assertEqual(rc, 253 if "-info" in use else 250, out)
                    self.assertIn("is damaged", out)
                    self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))
            with self.subTest(label=label, use="-append"):
                # Appended to a good file, the damaged input fails and the file stays as it was.
                rc, out = self.run_tool(["cube.ply", "good.klmesh"])
                self.assertEqual(rc, 0, out)
                with open(os.path.join(self.dir, "good.klmesh"), "rb") as f:
                    before = f.read()
                rc, out = self.run_tool(["in.klmesh", "good.klmesh", "-append"])
                self.assertEqual(rc, 250, out)
                with open(os.path.join(self.dir, "good.klmesh"), "rb") as f:
                    self.assertEqual(f.read(), before)


if __name__ == "__main__":
    unittest.main()
