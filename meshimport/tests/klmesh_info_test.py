"""ply2klmesh -info on .klmesh files written by the independent writer of the proxy mesh
tests, so that the listing is checked against files this converter did not make."""

import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

kf = pf.kf


def name_list(names):
    return struct.pack("<I", len(names)) + b"".join(struct.pack("<I", len(n)) + n for n in names)


def mesh_sets(uv, colour, shaders):
    return name_list(uv) + name_list(colour) + struct.pack("<I", 1) + name_list(shaders)


def triangle_channels(n, shift=0.0):
    verts = []
    for t in range(n):
        verts += [shift + t, 0, 0, shift + t + 1, 0, 0, shift + t, 1, 2]
    faces = list(range(3 * n))
    return [(0, 1, 1, 12, 3 * n, struct.pack("<%df" % len(verts), *verts)),
            (1, 0, 2, 12, n, struct.pack("<%di" % len(faces), *faces))]


class Listing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="klmesh_info_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_listing_of_a_two_frame_file(self):
        box = (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)
        user = b"u" * 150 + b"\x00"
        mesh0 = kf.payload_bytes(triangle_channels(1200) + [
            (7, 1, 1, 12, 3600, bytes(12 * 3600)),
            (13, 0, 4, len(user), 1, user),
            (1000, 1, 1, 12, 3600, bytes(12 * 3600)),
            (1001, 1, 1, 12, 3600, bytes(12 * 3600)),
        ])
        text = b"Exporter build date: Jan  1 2026;Exporter command line: tool a.ply \x00"
        sets = mesh_sets([b"map1"], [b"Cd"], [b"steel", b"glass"])
        preview = kf.payload_bytes(triangle_channels(2) + [(8, 0, 0x20, len(sets), 1, sets),
                                                           (39, 0, 4, len(text), 1, text)])
        hv = struct.pack("<12f", *([0.0] * 12))
        hair = kf.payload_bytes([(14, 15, 1, 12, 4, hv), (15, 0, 0x1000, 4, 2, struct.pack("<2i", 2, 2))])
        parts = kf.payload_bytes([(30, 0, 0x2000, 12, 3, bytes(36)), (31, 0, 0x2000, 4, 3, bytes(12))])
        frames = [[(mesh0, (-1.0, -2.0, -3.0, 4.0, 5.0, 6.0), 1), (preview, box, 2)],
                  [(kf.payload_bytes(triangle_channels(2)), box, 1), (hair, box, 4), (parts, box, 16)]]
        path = os.path.join(self.dir, "two.klmesh")
        with open(path, "wb") as f:
            f.write(kf.file_bytes(frames))

        rc, out = pf.run(["two.klmesh", "-info"], cwd=self.dir)
        self.assertEqual(rc, 0, out)
        listing = out[out.index("Information for"):]
        # In a pipe the listing holds each line once, as it ends: no count redrawn in place
        # with carriage returns, no blanks that would cover one.
        self.assertNotIn("\r", listing)
        self.assertIn("\n    Reading voxels... done\n", listing)
        lines = [line.rstrip() for line in listing.split("\n")]
        frame0 = lines[:lines.index("  Frame 1")]
        self.assertEqual(frame0, [
            'Information for "two.klmesh"',
            "  Number of frames: 2",
            "  Frame 0",
            "    Number of voxels: 2",
            "    Reading voxels... done",
            "    Exporter build date: Jan  1 2026",
            "    Exporter command line: tool a.ply",
            "    Total number of triangles: 1,200",
            "    Preview triangles: 2",
            "    Channels:",
            "      Vertices",
            "      Faces",
            "      Vertex velocity",
            "      User Attribtues: '%s...'" % ("u" * 100),
            "      Maya info channel (data is valid)",
            "      Number of texture channels: 2",
            "      Texture channels list: 0 - 'map1', 1 - 'Cd'",
            "    Bounding box: [-1.000, -2.000, -3.000] - [4.000, 5.000, 6.000]",
            "      UV sets: 1 ('map1')",
            "      Color sets: 1 ('Cd')",
            "      Shader sets: 2 ('steel', 'glass')",
        ])
        frame1 = lines[lines.index("  Frame 1"):]
        # Channels met in frame 0 are still listed; hairs and particles are counted; a
        # frame without a preview lists no sets.
        self.assertIn("    Total number of hairs: 2", frame1)
        self.assertIn("    Preview hairs: 0", frame1)
        self.assertIn("    Total number of particles: 3", frame1)
        self.assertIn("      Vertex velocity", frame1)
        self.assertIn("    Bounding box: [0.000, 0.000, 0.000] - [1.000, 1.000, 1.000]", frame1)

        rc, out = pf.run(["two.klmesh", "-info", "-frame", "1"], cwd=self.dir)
        self.assertEqual(rc, 0, out)
        self.assertIn("  Frame 1\n", out)
        self.assertNotIn("  Frame 0\n", out)

    def test_each_input_adds_only_its_own_frame_offset(self):
        box = (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)
        for name, offset in (("a", 2.0), ("b", 3.0)):
            preview = kf.payload_bytes(triangle_channels(1) + [(45, 0, 4, 4, 1, struct.pack("<f", offset))])
            frame = [(kf.payload_bytes(triangle_channels(1)), box, 1), (preview, box, 2)]
            with open(os.path.join(self.dir, name + ".klmesh"), "wb") as f:
                f.write(kf.file_bytes([frame] * 8))
        # The stored offset is the file's start frame: frame index i is frame i - offset,
        # in the listing as in -frame. -frame 1 lists index 1 + 2 of a.klmesh and 1 + 3 of
        # b.klmesh, each under the number given.
        rc, out = pf.run(["?.klmesh", "-info", "-frame", "1"], cwd=self.dir)
        self.assertEqual(rc, 0, out)
        a = out[out.index('Information for "a.klmesh"'):out.index('Information for "b.klmesh"')]
        b = out[out.index('Information for "b.klmesh"'):]
        self.assertEqual(re.findall(r"^ +Frame (-?\d+)$", a, re.M), ["1"])
        self.assertEqual(re.findall(r"^ +Frame (-?\d+)$", b, re.M), ["1"])
        rc, out = pf.run(["b.klmesh", "-info"], cwd=self.dir)
        self.assertEqual(re.findall(r"^ +Frame (-?\d+)$", out, re.M), [str(f) for f in range(-3, 5)])
        # Frame 5 of b.klmesh would be index 8 of its 8.
        rc, out = pf.run(["b.klmesh", "-info", "-frame", "5"], cwd=self.dir)
        self.assertEqual(rc, 253, out)
        self.assertIn("Frame 5 is out of range: the input has the frames -3 to 4", out)

    def test_a_damaged_voxel_is_named_with_its_reason_and_fails_the_listing(self):
        box = (0.0, 0.0, 0.0, 1.0, 1.0, 1.0)
        mesh = kf.payload_bytes(triangle_channels(3))
        sets = mesh_sets([], [], [b"steel"])
        preview = kf.payload_bytes(triangle_channels(1) + [(8, 0, 0x20, len(sets), 1, sets)])
        stream = 4 + 16 * 2 + 4  # channel count, two headers, the vertex stream's length
        bad_index = kf.payload_bytes([triangle_channels(3)[0], (1, 0, 2, 12, 1, struct.pack("<3i", 0, 1, 9))])
        cases = (("stream", mesh[:stream + 2] + bytes([mesh[stream + 2] ^ 0xff]) + mesh[stream + 3:],
                  "channel 0 (id 0, 9 elements of 12 bytes) is cut short or its compressed data is damaged"),
                 ("sum", mesh[:-1] + bytes([mesh[-1] ^ 1]), "channel 1 (id 1) does not match its checksum"),
                 ("index", bad_index, "its channels do not fit each other"))
        for label, payload, reason in cases:
            with self.subTest(label):
                with open(os.path.join(self.dir, "bad.klmesh"), "wb") as f:
                    f.write(kf.file_bytes([[(payload, box, 1), (preview, box, 2)]]))
                rc, out = pf.run(["bad.klmesh", "-info"], cwd=self.dir)
                self.assertEqual(rc, 253, out)
                lines = [line.split("\r")[-1].rstrip() for line in out.split("\n")]
                damaged = [line for line in lines if line.startswith("  Damaged voxel: ")]
                self.assertEqual(len(damaged), 1, out)
                self.assertIn("Voxel 0 of frame 0 (at byte ", damaged[0])
                self.assertIn(reason, damaged[0])
                # The rest of the file is still listed.
                self.assertIn("    Shader sets: 1 ('steel')", lines)
                self.assertIn('error: "bad.klmesh" holds damaged voxels', out)

    def test_damaged_files_are_refused(self):
        good = kf.file_bytes([[(kf.payload_bytes(triangle_channels(3)), (0, 0, 0, 1, 1, 1), 1)]])
        for label, data in (("empty", b""), ("bad magic", b"x" + good[1:]), ("cut", good[:-20])):
            with self.subTest(label):
                with open(os.path.join(self.dir, "bad.klmesh"), "wb") as f:
                    f.write(data)
                # The input's reader is made before the listing, as for a conversion, and
                # refuses the file first; its own reason follows the driver's message.
                rc, out = pf.run(["bad.klmesh", "-info"], cwd=self.dir)
                self.assertEqual(rc, 252, out)
                # (It once said "Cannot open .abc file" of a .klmesh input.)
                # Every line names the file (a bare "Cannot open .klmesh file" once came first).
                self.assertIn('error: "bad.klmesh": Cannot open .klmesh file\n', out)
                self.assertNotIn("Cannot open .abc", out)
                self.assertIn("bad.klmesh", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
