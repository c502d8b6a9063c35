"""ply2klmesh with .klscene inputs, end to end: scenes written by the independent scene
writer of the scene-language tests, .klmesh files read back by the independent reader."""

import collections
import os
import re
import shutil
import struct
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ply_fixtures as pf  # noqa: E402

sys.path.insert(0, os.path.join(pf.SRC, "scenelang", "tests"))
import scene_mesh_writer as sw  # noqa: E402

kf = pf.kf


def floats(channel):
    return np.frombuffer(channel.data, dtype="<f4").reshape(-1, 3)


def ints(channel):
    return np.frombuffer(channel.data, dtype="<i4").reshape(-1, 3)


def triangles(chs):
    v, f = floats(chs[0]), ints(chs[1])
    return collections.Counter(tuple(tuple(float(c) for c in v[i]) for i in t) for t in f)


def mesh_text(name, vertices, faces, extra="", encoded=False):
    return ("GeomStaticMesh %s {\n  vertices = %s;\n  faces = %s;\n%s}\n"
            % (name, sw.vector_list(vertices, encoded), sw.int_list(faces, encoded), extra))


def node_text(name, geometry, offset=(0, 0, 0), matrix="Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)"):
    return ("Node %s {\n  transform = Transform(Matrix(%s), Vector(%r, %r, %r));\n  geometry = %s;\n}\n"
            % (name, matrix, *offset, geometry))


def grid(n, z=0.0):
    ys, xs = np.mgrid[0:n + 1, 0:n + 1]
    vertices = np.stack([xs * 0.5, ys * 0.25, np.full(xs.shape, z)], axis=-1).reshape(-1, 3).astype(np.float32)
    faces = []
    for y in range(n):
        for x in range(n):
            a, b, c, d = y * (n + 1) + x, y * (n + 1) + x + 1, (y + 1) * (n + 1) + x + 1, (y + 1) * (n + 1) + x
            faces += [a, b, c, a, c, d]
    return vertices, np.array(faces, dtype=np.int32)


class KlsceneConversion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="klscene2klmesh_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def scene(self, name, text, compressed=False):
        return sw.write(self.path(name), text, compressed)

    def convert(self, *args, expect_ok=True):
        rc, out = pf.run(list(args), cwd=self.dir)
        if expect_ok:
            self.assertEqual(rc, 0, out)
        return rc, out

    def read(self, name):
        return pf.read_klmesh(self.path(name))

    def mesh_voxels(self, summary, frame=0):
        return [pf.channel_map(chs) for f, fl, _box, chs in summary["voxels"] if fl == 1 and f == frame]

    def preview(self, summary, frame=0):
        return [pf.channel_map(chs) for f, fl, _box, chs in summary["voxels"] if fl == 2 and f == frame][0]

    def test_list_mode_prints_the_nodes_and_writes_nothing(self):
        v, f = grid(2)
        self.scene("three.klscene", mesh_text("m", v, f) + node_text("alpha", "m") + node_text("beta", "m") +
                   "Light l { }\n" + node_text("gamma", "m"))
        _, out = self.convert("three.klscene", "-klsceneList")
        self.assertIn("Available Nodes in the klscene file: ", out)
        lines = [re.sub(r"^(\[[^\]]*\] )*", "", l) for l in out.splitlines()]
        self.assertEqual([l for l in lines if l.startswith("  ")], ["  alpha", "  beta", "  gamma"])
        self.assertFalse(os.path.exists(self.path("three.klmesh")))
        self.assertNotIn("Output file is", out)

    def test_scene_cut_off_inside_its_compressed_data_is_not_read(self):
        v, f = grid(2)
        text = mesh_text("m", v, f) + "".join(node_text("node%d" % i, "m") for i in range(3000))
        self.scene("whole.klscene", text, compressed=True)
        with open(self.path("whole.klscene"), "rb") as whole:
            data = whole.read()
        for label, keep in (("inside the deflate data", len(data) // 2), ("inside the trailer", len(data) - 3)):
            with self.subTest(label):
                with open(self.path("cut.klscene"), "wb") as cut:
                    cut.write(data[:keep])
                # Listing a scene that cannot be read whole fails with the reason.
                rc, out = self.convert("cut.klscene", "-klsceneList", expect_ok=False)
                self.assertEqual(rc, 2, out)
                self.assertIn('Cannot read from file "%s"' % self.path("cut.klscene"), out)
                lines = [re.sub(r"^(\[[^\]]*\] )*", "", l) for l in out.splitlines()]
                self.assertEqual([l for l in lines if l.startswith("  node")], [])
                rc, out = self.convert("cut.klscene", "-klsceneNodeName", "node0", expect_ok=False)
                self.assertEqual(rc, 2, out)
                self.assertIn('Cannot read from file "%s"' % self.path("cut.klscene"), out)
                self.assertFalse(os.path.exists(self.path("cut.klmesh")))
        _, out = self.convert("whole.klscene", "-klsceneNodeName", "node2999")
        self.assertTrue(os.path.exists(self.path("whole.klmesh")))

    def test_velocities_property_turned_with_the_node(self):
        v, f = grid(2)
        velocities = np.tile(np.array([0, 0, 2], np.float32), (len(v), 1))
        extra = "  velocities = %s;\n" % sw.vector_list(velocities, False)
        # The velocities come before the vertices as well as after them.
        for first in (False, True):
            text = ("GeomStaticMesh m {\n%s  vertices = %s;\n  faces = %s;\n}\n" % (
                extra, sw.vector_list(v, False), sw.int_list(f, False)) if first else mesh_text("m", v, f, extra))
            self.scene("vel.klscene", text + node_text("n", "m", (1, 2, 3),
                                                       "Vector(1, 0, 0), Vector(0, 0, 1), Vector(0, -1, 0)"))
            for args, want in (((), (0, 0, 2)), (("-klsceneApplyTm",), (0, -2, 0))):
                with self.subTest(first=first, args=args):
                    self.convert("vel.klscene", "-klsceneNodeName", "n", *args)
                    chs = self.mesh_voxels(self.read("vel.klmesh"))[0]
                    np.testing.assert_allclose(floats(chs[7]), np.tile(want, (len(v), 1)), atol=1e-6)

    def test_map_channel_number_given_twice_is_refused(self):
        v, f = grid(2)
        uv = np.concatenate([v[:, :2], np.zeros((len(v), 1), np.float32)], axis=1)
        entry = "List(%d, %s, %s)"
        for numbers in ((1, 1), (2, 5, 2)):
            with self.subTest(numbers=numbers):
                channels = ", ".join(entry % (n, sw.vector_list(uv), sw.int_list(f)) for n in numbers)
                self.scene("dup.klscene", mesh_text("m", v, f, "  map_channels = List(%s);\n" % channels) +
                           node_text("n", "m"))
                rc, out = self.convert("dup.klscene", "-klsceneNodeName", "n", expect_ok=False)
                self.assertEqual(rc, 2, out)
                self.assertIn('Property "map_channels": map channel %d is given twice' % numbers[0], out)
                self.assertFalse(os.path.exists(self.path("dup.klmesh")))

    def test_same_triangles_as_ply_in_every_form(self):
        v, f = grid(6)
        ply = pf.ply_bytes("binary_little_endian", pf.mesh_elements([tuple(map(float, p)) for p in v],
                                                                     [list(map(int, f[i:i + 3])) for i in range(0, len(f), 3)]))
        with open(self.path("mesh.ply"), "wb") as out:
            out.write(ply)
        self.convert("mesh.ply", "mesh_ply.klmesh")
        want = collections.Counter()
        for chs in self.mesh_voxels(self.read("mesh_ply.klmesh")):
            want += triangles(chs)
        for encoded in (False, True):
            for compressed in (False, True):
                with self.subTest(encoded=encoded, compressed=compressed):
                    name = "s_%d_%d" % (encoded, compressed)
                    self.scene(name + ".klscene", mesh_text("m", v, f, encoded=encoded) + node_text("n", "m"),
                               compressed)
                    self.convert(name + ".klscene", "-klsceneNodeName", "n")
                    got = collections.Counter()
                    for chs in self.mesh_voxels(self.read(name + ".klmesh")):
                        got += triangles(chs)
                    self.assertEqual(got, want)

    def test_missing_node_and_other_geometry(self):
        v, f = grid(2)
        self.scene("s.klscene", mesh_text("m", v, f) + node_text("n", "m") + "Light lamp { }\n" +
                   node_text("lit", "lamp"))
        rc, out = self.convert("s.klscene", "-klsceneNodeName", "nobody", expect_ok=False)
        self.assertEqual(rc, 256 - 3, out)
        self.assertIn("Requested Node 'nobody' not found!", out)
        _, out = self.convert("s.klscene", "-klsceneNodeName", "lit", expect_ok=False)
        self.assertIn("Only GeomStaticMesh is supported!", out)

    def test_transform_moves_vertices_box_and_turns_normals(self):
        v, f = grid(2)
        tris = len(f) // 3
        normals = np.tile(np.array([0, 0, 1], np.float32), (tris * 3, 1))
        extra = "  normals = %s;\n  faceNormals = %s;\n" % (sw.vector_list(normals, False),
                                                           sw.int_list(np.arange(tris * 3), False))
        # A quarter turn about x and a translation by (1, 2, 3).
        self.scene("t.klscene", mesh_text("m", v, f, extra) +
                   node_text("n", "m", (1, 2, 3), "Vector(1, 0, 0), Vector(0, 0, 1), Vector(0, -1, 0)"))
        self.convert("t.klscene", "-klsceneNodeName", "n", "-klsceneApplyTm")
        chs = self.mesh_voxels(self.read("t.klmesh"))[0]
        turned = np.stack([v[:, 0], -v[:, 2], v[:, 1]], axis=1) + np.array([1, 2, 3], np.float32)
        np.testing.assert_allclose(np.sort(floats(chs[0]), axis=0), np.sort(turned, axis=0), atol=1e-6)
        np.testing.assert_allclose(floats(chs[4]), np.tile([0, -1, 0], (tris * 3, 1)), atol=1e-6)
        box = [b for _f, fl, b, _c in self.read("t.klmesh")["voxels"] if fl == 1][0]
        # The box's lower corner: x from 1, y from 2 - 0.5 (the grid's z is 0, turned to -y).
        self.assertAlmostEqual(box[0], 1.0, places=5)
        self.assertAlmostEqual(box[2], 3.0, places=5)

    def test_velocities_from_the_next_frame(self):
        text = ""
        v, f = grid(3)
        for frame, count in ((0, len(v)), (1, len(v)), (2, len(v) - 4)):
            moved = v + np.array([0, 0, frame], np.float32)
            text += "#time %d\n%s" % (frame, mesh_text("m", moved[:count], f))
        text += node_text("n", "m")
        self.scene("vel.klscene", text)
        self.convert("vel.klscene", "-klsceneNodeName", "n", "-klsceneVelocity")
        chs = self.mesh_voxels(self.read("vel.klmesh"))[0]
        np.testing.assert_array_equal(floats(chs[7]), np.tile([0, 0, 1], (len(v), 1)).astype(np.float32))
        _, out = self.convert("vel.klscene", "-klsceneNodeName", "n", "-klsceneVelocity", "-klsceneFrames", "1-1",
                              "one.klmesh")
        self.assertIn("Mesh frame samples contain different amount of vertices", out)
        chs = self.mesh_voxels(self.read("one.klmesh"), 0)[0]
        velocities = floats(chs[7])
        np.testing.assert_array_equal(velocities[-4:], np.zeros((4, 3), np.float32))

    def test_preview_budget_channels_and_names(self):
        v, f = grid(100)  # 20000 triangles
        f = np.concatenate([f, f[:30000 - len(f)]]) if len(f) < 90000 else f
        uv = np.concatenate([v[:, :2], np.zeros((len(v), 1), np.float32)], axis=1)
        extra = ('  map_channels = List(List(1, %s, %s), List(3, %s, %s));\n'
                 '  map_channels_names = List("first", "second");\n'
                 % (sw.vector_list(uv), sw.int_list(f), sw.vector_list(uv * 2), sw.int_list(f)))
        self.scene("big.klscene", mesh_text("m", v, f, extra, encoded=True) + node_text("n", "m"))
        self.convert("big.klscene", "-klsceneNodeName", "n", "-previewFaces", "9973")
        summary = self.read("big.klmesh")
        preview = self.preview(summary)
        self.assertEqual(preview[1].count, 9973)
        names = kf.read_mesh_sets(preview[8].data)
        self.assertIn("first", str(names))
        self.assertIn("second", str(names))
        ids = set()
        for chs in self.mesh_voxels(summary):
            ids |= set(chs)
        self.assertTrue({1001, 2001, 1003, 2003} <= ids)
        # No face_mtlIDs: no face-info channel.
        self.assertNotIn(6, ids)
        small_v, small_f = grid(5)  # 50 triangles... and 100 with a second copy
        small_f = np.concatenate([small_f, small_f])
        self.scene("small.klscene", mesh_text("m", small_v, small_f) + node_text("n", "m"))
        self.convert("small.klscene", "-klsceneNodeName", "n", "-previewFaces", "9973")
        self.assertEqual(self.preview(self.read("small.klmesh"))[1].count, 100)

    def test_frame_ranges(self):
        text = ""
        v, f = grid(2)
        for frame in range(4, 9):
            text += "#time %d\n%s" % (frame, mesh_text("m", v + np.float32(frame), f))
        self.scene("r.klscene", text + node_text("n", "m"))
        _, out = self.convert("r.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "5-7")
        self.assertIn("Subdividing frame: 6", out)
        self.assertIn("Subdividing frame: 7", out)
        summary = self.read("r.klmesh")
        self.assertEqual(len(summary["frames"]), 3)
        for k, frame in enumerate((5, 6, 7)):
            self.assertEqual(float(floats(self.mesh_voxels(summary, k)[0][0]).min()), float(frame))
        # A range of one frame exports that frame.
        self.convert("r.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "5-5", "five.klmesh")
        self.assertEqual(float(floats(self.mesh_voxels(self.read("five.klmesh"))[0][0]).min()), 5.0)
        # Negative frames are frames of a range too, not a range left out for frame 0 alone.
        text = ""
        for frame in (-2, -1, 0):
            text += "#time %d\n%s" % (frame, mesh_text("m", v + np.float32(frame), f))
        self.scene("neg.klscene", text + node_text("n", "m"))
        self.convert("neg.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "-2--1")
        summary = self.read("neg.klmesh")
        self.assertEqual(len(summary["frames"]), 2)
        for k, frame in enumerate((-2, -1)):
            self.assertEqual(float(floats(self.mesh_voxels(summary, k)[0][0]).min()), float(frame))
        # A range that ends at the largest frame number ends there.
        rc, out = self.convert("r.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "2147483646-2147483647",
                               "last.klmesh")
        self.assertIn("Subdividing frame: 2147483647", out)
        self.assertEqual(len(self.read("last.klmesh")["frames"]), 2)
        # One that ends before it starts is refused, and nothing is written.
        rc, out = self.convert("r.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "7-5", "none.klmesh",
                               expect_ok=False)
        self.assertEqual(rc, 64, out)
        self.assertFalse(os.path.exists(self.path("none.klmesh")))
        # A frame of the range that fails keeps the file that was there, whole.
        bad = f.copy()
        bad[4] = len(v) + 10
        self.scene("d.klscene", "#time 5\n%s#time 6\n%s" % (mesh_text("m", v, f), mesh_text("m", v, bad))
                   + node_text("n", "m"))
        with open(self.path("r.klmesh"), "rb") as old:
            old = old.read()
        names = sorted(os.listdir(self.dir))
        rc, out = self.convert("d.klscene", "-klsceneNodeName", "n", "-klsceneFrames", "5-6", "r.klmesh",
                               expect_ok=False)
        self.assertNotEqual(rc, 0)
        self.assertIn("uses vertex %d" % (len(v) + 10), out)
        with open(self.path("r.klmesh"), "rb") as now:
            self.assertEqual(now.read(), old)
        self.assertEqual(sorted(os.listdir(self.dir)), names)

    def test_errors_are_printed_and_bad_indices_refused(self):
        v, f = grid(2)
        # A property the mesh does not use is printed and passed over.
        self.scene("e.klscene", mesh_text("m", v, f, '  bad = 1 + "x";\n') + node_text("n", "m"))
        _, out = self.convert("e.klscene", "-klsceneNodeName", "n")
        self.assertIn('Property "bad": Unable to sum.', out)
        self.assertEqual(len(self.mesh_voxels(self.read("e.klmesh"))), 1)
        # One the mesh is read from that does not evaluate, or names what the scene lacks, would
        # leave normals, materials or channels out: the frame is refused.
        vl, il = sw.vector_list(v), sw.int_list(f)
        cases = (
            ("normals = missingPlugin;", '"normals": the value is not a list of vectors'),
            ("normals = %s;\n  faceNormals = %s;\n  face_mtlIDs = nowhere::ids;" % (vl, il),
             '"face_mtlIDs": the value is not a list of integers'),
            ('face_mtlIDs = 1 + "x";', '"face_mtlIDs": Unable to sum.'),
            ("velocities = 2;", '"velocities": the value is not a list of vectors'),
            ("map_channels = List(List(1000, %s, %s));" % (vl, il), '"map_channels": map channel number 1000'),
            # 100 made channel 1100, which -info does not list as a texture channel.
            ("map_channels = List(List(100, %s, %s));" % (vl, il), '"map_channels": map channel number 100 is outside'),
            ("map_channels = List(List(1, %s));" % vl, '"map_channels": map channel entry 0 has 2 items'),
            ("map_channels = List(List(1, %s, missing));" % vl, '"map_channels": map channel entry 0 does not hold'),
        )
        for extra, message in cases:
            with self.subTest(extra=extra[:40]):
                self.scene("r.klscene", mesh_text("m", v, f, "  %s\n" % extra) + node_text("n", "m"))
                rc, out = self.convert("r.klscene", "-klsceneNodeName", "n", expect_ok=False)
                self.assertEqual(rc, 2, out)
                self.assertIn("Frame 0: Property " + message, out)
                self.assertFalse(os.path.exists(self.path("r.klmesh")))
        self.scene("g.klscene", node_text("n", "nothing"))
        rc, out = self.convert("g.klscene", "-klsceneNodeName", "n", expect_ok=False)
        self.assertEqual(rc, 2, out)
        self.assertIn('Property "geometry": it names an object that the scene does not hold', out)
        bad = f.copy()
        bad[4] = len(v) + 10
        self.scene("i.klscene", mesh_text("m", v, bad) + node_text("n", "m"))
        rc, out = self.convert("i.klscene", "-klsceneNodeName", "n", expect_ok=False)
        self.assertNotEqual(rc, 0)
        self.assertIn("uses vertex %d" % (len(v) + 10), out)
        self.assertFalse(os.path.exists(self.path("i.klmesh")))
        # Face lists that do not cover the triangles one for one are damaged as well.
        cases = (("t", mesh_text("m", v, f[:-1]), "%d face indices are not whole triangles" % (len(f) - 1)),
                 ("c", mesh_text("m", v, f, "  map_channels = List(List(1, %s, %s));\n"
                                 % (sw.vector_list(v), sw.int_list(f[:-3]))),
                  "map channel 1 has %d face indices for %d face indices" % (len(f) - 3, len(f))),
                 # Lists of another length than the vertices or triangles they belong to: a short
                 # velocity list once emptied the mesh voxel (exit 0), a long one was cut, material
                 # IDs of another count and normals without their face indices were left out, and
                 # a channel without faces was written empty.
                 ("vs", mesh_text("m", v, f, "  velocities = %s;\n" % sw.vector_list(v[:1])),
                  "1 velocities for %d vertices" % len(v)),
                 ("vl", mesh_text("m", v, f, "  velocities = %s;\n" % sw.vector_list(np.concatenate([v, v[:1]]))),
                  "%d velocities for %d vertices" % (len(v) + 1, len(v))),
                 ("id", mesh_text("m", v, f, "  face_mtlIDs = %s;\n" % sw.int_list([1] * (len(f) // 3 + 1))),
                  "%d material IDs for %d triangles" % (len(f) // 3 + 1, len(f) // 3)),
                 ("nf", mesh_text("m", v, f, "  normals = %s;\n" % sw.vector_list(v)),
                  "0 normal face indices for %d face indices" % len(f)),
                 ("ce", mesh_text("m", v, f, "  map_channels = List(List(1, %s, ListInt()));\n" % sw.vector_list(v)),
                  "map channel 1 has 0 face indices for %d face indices" % len(f)))
        for name, text, message in cases:
            with self.subTest(name=name):
                self.scene(name + ".klscene", text + node_text("n", "m"))
                rc, out = self.convert(name + ".klscene", "-klsceneNodeName", "n", expect_ok=False)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, out)
                self.assertFalse(os.path.exists(self.path(name + ".klmesh")))
        # A parse error leaves no scene: the run fails with it, and with no node said to be
        # missing; listing the nodes fails likewise.
        self.scene("p.klscene", mesh_text("m", v, f) + node_text("n", "m") + "Broken { x = ; }\n")
        for args in (["-klsceneNodeName", "n", "-klsceneFrames", "1-2"], ["-klsceneList"]):
            with self.subTest(args=args):
                rc, out = self.convert("p.klscene", *args, expect_ok=False)
                self.assertEqual(rc, 2, out)
                self.assertIn('not recognized as valid token (file "%s", line' % self.path("p.klscene"), out)
                self.assertNotIn("not found", out)
                self.assertFalse(os.path.exists(self.path("p.klmesh")))


if __name__ == "__main__":
    unittest.main()
