"""ply2klmesh on PLY files that are written in ways the format allows but that are easy to
get wrong: numbers written loosely, lists of types the converter does not know, corners
that are not numbers, and the axis flips as the usage text describes them."""

import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

NAN = float("nan")


def triangles_listed(out):
    m = re.search(r"Total number of triangles: (\d+)", out)
    return int(m.group(1)) if m else None


class Reading(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ply2klmesh_reading_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def convert(self, *args, expect=0):
        rc, out = pf.run(args, cwd=self.dir)
        self.assertEqual(rc, expect, out)
        return out

    def triangles(self, name):
        return sorted(t for _box, chs in pf.pieces(pf.read_klmesh(self.path(name)))
                      for t in pf.piece_triangles(chs))

    def test_loosely_written_numbers_and_unknown_list_types(self):
        reference = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                     b"property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                     b"0 0 0\n150 0 0\n0 1 0\n3 0 1 2\n")
        self.write("reference.ply", reference)
        self.convert("reference.ply")
        expected = self.triangles("reference.klmesh")
        # An element after the faces that the converter reads over, with lists of an item
        # type it does not know (their items read nothing).
        unknown_after = (b"element material 2\nproperty list uchar string name\nend_header\n")
        binary_head = (b"ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\n"
                       b"property float y\nproperty float z\nelement face 1\n"
                       b"property list uchar int vertex_indices\n")
        binary_body = (struct.pack("<9f", 0, 0, 0, 150, 0, 0, 0, 1, 0) + b"\x03" + struct.pack("<3i", 0, 1, 2))
        cases = [
            ("signed version", reference.replace(b"ascii 1.0", b"ascii +1.0")),
            ("blank after the exponent marker", reference.replace(b"150 0 0", b"1.5e 2 0 0")),
            ("blank after the exponent marker and a signed exponent", reference.replace(b"150 0 0", b"1500e -1 0 0")),
            ("integers written as decimals", reference.replace(b"3 0 1 2", b"3.0 0.0 1 2.0")),
            ("integers with an exponent", reference.replace(b"3 0 1 2", b"3 0 1e0 2")),
            ("unknown list item type, ascii", reference.replace(b"end_header\n", unknown_after) + b"0\n0\n"),
            ("unknown list item type, binary", binary_head + unknown_after + binary_body + b"\x02\x05"),
        ]
        for label, data in cases:
            with self.subTest(label):
                self.write("case.ply", data)
                self.convert("case.ply")
                self.assertEqual(self.triangles("case.klmesh"), expected)
        # The checks stay: a count that does not fit, and words that are no numbers.
        refused = [
            ("unknown count type", reference.replace(b"list uchar int", b"list text int"), "Unknown type"),
            ("a word for an integer", reference.replace(b"3 0 1 2", b"3 0 one 2"), "\"one\" is not a number"),
            ("an exponent that is no number", reference.replace(b"150 0 0", b"1.5e x 0 0"), "is not a number"),
            ("a fraction for a huge count", reference.replace(b"3 0 1 2", b"3.0e12 0 1 2"), "claims"),
        ]
        for label, data, message in refused:
            with self.subTest(label):
                self.write("case.ply", data)
                out = self.convert("case.ply", expect=253)
                self.assertIn(message, out)

    def test_triangles_with_corners_that_are_not_numbers_are_kept(self):
        vertices = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (NAN, NAN, NAN), (NAN, NAN, NAN), (NAN, NAN, NAN),
                    (5, NAN, 5)]
        faces = [[0, 1, 2], [3, 4, 5], [0, 1, 6]]
        for encoding in ("ascii", "binary_little_endian"):
            for per_voxel in ("1", "100"):
                with self.subTest(encoding=encoding, facesPerVoxel=per_voxel):
                    data = pf.ply_bytes(encoding, pf.mesh_elements(vertices, faces))
                    if encoding == "ascii":
                        self.assertIn(b"nan", data)
                    self.write("nan.ply", data)
                    self.convert("nan.ply", "nan.klmesh", "-facesPerVoxel", per_voxel)
                    self.assertEqual(triangles_listed(self.convert("nan.klmesh", "-info")), 3)
                    self.assertEqual(len(self.triangles("nan.klmesh")), 3)

    def test_axis_flips_do_what_the_usage_says(self):
        usage = self.convert(expect=64)
        self.assertIn("  -flipYZ - the Y coordinate becomes -Z and the Z coordinate becomes Y.\n", usage)
        self.assertIn("  -flipYPosZ - swap the Y and Z axes.\n", usage)
        self.assertIn("  -flipXPosZ - swap the X and Z axes.\n", usage)
        self.write("p.ply", pf.ply_bytes("ascii", pf.mesh_elements([(1, 2, 3), (1, 2, 3), (1, 2, 3)], [[0, 1, 2]])))
        for option, corner in (("-flipYZ", (1.0, 3.0, -2.0)), ("-flipYPosZ", (1.0, 3.0, 2.0)),
                               ("-flipXPosZ", (3.0, 2.0, 1.0))):
            with self.subTest(option):
                self.convert("p.ply", "p.klmesh", option)
                corners, _colours, _bits = self.triangles("p.klmesh")[0]
                self.assertEqual(corners[0], corner)


if __name__ == "__main__":
    unittest.main()
