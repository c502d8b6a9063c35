"""Mesh files whose headers claim far more than their bytes hold, through ply2klmesh: PLY elements whose
records take no bytes, binary-JSON geometry that refers to one large string thousands of times, particle
files whose compressed data is no stream or whose record is larger than any data, and files of many names
(OBJ materials, properties of one scene object) that must be read in time that follows their size.
Each is made here by a small generator; the run's peak memory (measured from wait4 under an
address-space limit) follows the bytes of the file, and whatever the claim, the run ends promptly
with the file refused or, where the records cost nothing to pass over, converted."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ga_fixtures as ga  # noqa: E402
import ply_fixtures as pf  # noqa: E402
import prt2klmesh_test as prt  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "utils", "tests"))
from limited_run import run_limited, sanitized  # noqa: E402

TRIANGLE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]


def ply(header_elements, body=b"", encoding="binary_little_endian"):
    """A PLY file from header lines of elements and properties and the data after them."""
    head = "ply\nformat %s 1.0\n%send_header\n" % (encoding, "".join(line + "\n" for line in header_elements))
    return head.encode() + body


TRIANGLE_ELEMENTS = ["element vertex 3", "property float x", "property float y", "property float z",
                     "element face 1", "property list uchar int vertex_indices"]
TRIANGLE_BODY = b"".join(struct.pack("<3f", *v) for v in TRIANGLE) + b"\x03" + struct.pack("<3i", 0, 1, 2)


class HostileMeshFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="hostile_mesh_files_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def convert(self, name, data, limit_mb=300, options=()):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(data)
        # The time-out ends a run that works for what a file claims rather than for what it holds; the
        # address sanitizer makes every run several times slower.
        timeout = 600 if sanitized(pf.PLY2KLMESH) else 120
        rc, out, err, peak = run_limited([pf.PLY2KLMESH, name, "out.klmesh", *options], limit_mb, cwd=self.dir,
                                         timeout=timeout)
        self.assertLess(peak, limit_mb, "peak resident MB")
        return rc, out + err

    def test_ply_records_of_no_bytes(self):
        faces = ["element face 1", "property list uchar int vertex_indices"]
        face = b"\x03" + struct.pack("<3i", 0, 1, 2)
        refused = [
            # 2e9 vertices without properties in 140 bytes: 24 GB of vertices
            ("binary, no properties", ply(["element vertex 2000000000"] + faces, face)),
            # 5e8 vertices of a type that reads nothing: 6 GB
            ("ascii, unknown types", ply(["element vertex 500000000", "property int64 x", "property int64 y"] + faces,
                                         b"3 0 1 2\n", "ascii")),
        ]
        for what, data in refused:
            with self.subTest(what):
                rc, out = self.convert("v.ply", data)
                self.assertEqual(rc, 256 - 3, out)
                self.assertIn('The element "vertex" claims', out)
                self.assertIn("its records hold no data", out)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))
        # 2^31 - 1 records of sixty properties that read nothing, in front of a triangle: passed over at
        # once (each property of each record took a step before, minutes in all).
        junk = ["element junk 2147483647"] + ["property int64 p%d" % i for i in range(60)]
        rc, out = self.convert("junk.ply", ply(junk + TRIANGLE_ELEMENTS, TRIANGLE_BODY))
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))["voxels"]), 2)

    def test_binary_json_string_referred_to_thousands_of_times(self):
        # One 1 MiB string, defined once and referred to 3000 times: 3 GB when each reference copies it.
        document = ga.document(TRIANGLE, [[0, 1, 2]], [ga.attribute("P", TRIANGLE)],
                               extra_before=["notes", ["x" * (1 << 20)] * 3000])
        data = ga.binary(document)
        self.assertLess(len(data), 1100000)
        rc, out = self.convert("refs.bgeo", data)
        self.assertEqual(rc, 0, out)
        summary = pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))
        self.assertEqual([flags for _f, flags, _box, _chs in summary["voxels"]], [1, 2])

    def test_prt_stream_that_does_not_hold_what_its_header_claims(self):
        # 1 GB of particles claimed over 1 MB that a deflate stream could expand to so much, but which is
        # no stream: memory follows what the stream gives, not the claim.
        data = prt.prt_bytes((1 << 30) // 12, [("Position", prt.FLOAT, 3)], {}, data=b"\xff" * (1 << 20))
        rc, out = self.convert("bad.prt", data)
        self.assertEqual(rc, 2, out)
        self.assertIn('The particle data of "bad.prt" is short or damaged', out)

    def test_prt_record_larger_than_any_data(self):
        # 1024 channels of 2^31 - 1 doubles and a filler make a record of exactly 2^44 bytes: 2^20 such
        # particles multiply to 2^64, which wrapped to 0 bytes of data, so that no data was read and the
        # particles were taken from an empty buffer (a crash). 45 KB of channel definitions.
        channels = [("Position", prt.FLOAT, 3)] + [("c%d" % i, 5, 2**31 - 1) for i in range(1024)]
        channels.append(("filler", 9, 8192 - 12))
        definitions = b"".join(struct.pack("<32siii", name.encode(), t, arity, 0) for name, t, arity in channels)
        head = struct.pack("<8si32siq", b"\xc0PRT\r\n\x1a\n", 56, b"Extensible Particle Format", 1, 1 << 20)
        data = head + struct.pack("<iii", 4, len(channels), 44) + definitions + zlib.compress(b"")
        rc, out = self.convert("wide.prt", data)
        self.assertEqual(rc, 2, out)
        self.assertIn('A particle record of 17179869188 bytes cannot come from the %d bytes of "wide.prt"' % len(data),
                      out)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.klmesh")))

    def test_many_names_are_read_in_time_that_follows_the_file(self):
        # Each new name once cost a pass over all names before it: 2M material names of an OBJ file
        # (30 MB) took many minutes, as did the 300,000 properties of one scene object (6 MB), defined and
        # referred to. The run's time-out ends such a run; each now converts in seconds.
        lines = ["v 0 0 0", "v 1 0 0", "v 0 1 0"]
        for i in range(2000000):
            lines += ["usemtl m%d" % i, "f 1 2 3"]
        count = 300000
        properties = "".join("  q%d = m.q0;\n" % (i + 1) for i in range(count))
        scene = ("GeomStaticMesh m {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0));\n"
                 "  faces = ListInt(0, 1, 2);\n  q0 = 1;\n%s}\nNode n {\n  geometry = m;\n}\n" % properties)
        cases = [("names.obj", "\n".join(lines) + "\n", []),
                 ("many.klscene", scene, ["-klsceneNodeName", "n"])]
        for name, text, options in cases:
            with self.subTest(name):
                rc, out = self.convert(name, text.encode(), limit_mb=1500, options=options)
                self.assertEqual(rc, 0, out)
                flags = [f for _f, f, _box, _chs in pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))["voxels"]]
                self.assertEqual(flags, [1] * (len(flags) - 1) + [2])

    def test_a_scene_list_of_millions_of_numbers(self):
        # A generic List() of 5,000,000 numbers (10 MB) in the geometry of a node: held as its numbers
        # (40 MB) as the typed lists are, where a node and a value per element took 1.6 GB.
        # The same bound for a list the mesh reads: names (numbers, as a broken exporter writes
        # them, are empty names) and a map channel entry, each taken item by item.
        # Names as strings (1,000,000 of them, 4 MB) are held as their texts (100 MB): a value
        # each took 500 MB.
        numbers = ",".join(["1"] * 5000000)
        names = ",".join(['"a"'] * 1000000)
        for prop, items in (("weights", numbers), ("map_channels_names", numbers), ("map_channels_names", names)):
            with self.subTest(prop, items=items[:3]):
                scene = ("GeomStaticMesh m {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), "
                         "Vector(0, 1, 0));\n  faces = ListInt(0, 1, 2);\n  %s = List(%s);\n}\n"
                         "Node n {\n  geometry = m;\n}\n" % (prop, items))
                rc, out = self.convert("list.klscene", scene.encode(), limit_mb=300,
                                       options=["-klsceneNodeName", "n"])
                self.assertEqual(rc, 0, out)
                self.assertEqual(len(pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))["voxels"]), 2)
        scene = ("GeomStaticMesh m {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0));\n"
                 "  faces = ListInt(0, 1, 2);\n  map_channels = List(List(%s));\n}\nNode n {\n  geometry = m;\n}\n"
                 % numbers)
        rc, out = self.convert("list.klscene", scene.encode(), limit_mb=300, options=["-klsceneNodeName", "n"])
        self.assertNotEqual(rc, 0, out)
        self.assertIn("does not hold a list of vectors and a list of integers", out)

    def test_a_scene_list_of_many_small_lists(self):
        # A generic List() of 200,000 map channel entries, each a small list of a number and two typed
        # lists (7 MB), and of as many lists of numbers, texts and vectors nested two deep: held packed
        # (about 40 MB), where a node, a link and a value per element and per entry took 400 MB.
        entries = ", ".join(["List(1, ListVector(), ListInt())"] * 200000)
        nested = ", ".join(['List(List(1, "a"), List(Vector(1, 2, 3), 2), ListFloat(0.5))'] * 100000)
        limit = 1000 if sanitized(pf.PLY2KLMESH) else 150
        for prop, items in (("map_channels", entries), ("weights", nested)):
            with self.subTest(prop):
                scene = ("GeomStaticMesh m {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), "
                         "Vector(0, 1, 0));\n  faces = ListInt(0, 1, 2);\n  %s = List(%s);\n}\n"
                         "Node n {\n  geometry = m;\n}\n" % (prop, items))
                rc, out = self.convert("lists.klscene", scene.encode(), limit_mb=limit,
                                       options=["-klsceneNodeName", "n"])
                if prop == "map_channels":
                    # Read entry by entry up to the second entry of channel 1.
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("map channel 1 is given twice", out)
                else:
                    self.assertEqual(rc, 0, out)

    def test_a_scene_list_of_a_million_vectors(self):
        # A generic List() of 1,000,000 vectors (16 MB) in the geometry of a node: held as their
        # numbers (24 MB), where a value and four nodes per vector took 480 MB.
        vectors = ",".join(["Vector(1, -2, 3.5)"] * 1000000)
        scene = ("GeomStaticMesh m {\n  vertices = ListVector(Vector(0, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0));\n"
                 "  faces = ListInt(0, 1, 2);\n  offsets = List(%s);\n}\nNode n {\n  geometry = m;\n}\n" % vectors)
        # Under the address sanitizer what each element's parse frees (its tokens' text) is held back
        # in the sanitizer's quarantine: its peak says nothing about what is kept.
        limit = 1000 if sanitized(pf.PLY2KLMESH) else 200
        rc, out = self.convert("vectors.klscene", scene.encode(), limit_mb=limit, options=["-klsceneNodeName", "n"])
        self.assertEqual(rc, 0, out)
        self.assertEqual(len(pf.read_klmesh(os.path.join(self.dir, "out.klmesh"))["voxels"]), 2)


if __name__ == "__main__":
    unittest.main()
