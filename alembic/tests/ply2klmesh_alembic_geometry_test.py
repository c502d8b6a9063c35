"""ply2klmesh on the Alembic subdivision surfaces, curves and points of the fixtures, read
back with the independent .klmesh reader, against the fixtures' JSON (the reference
library's view)."""

import os
import shutil
import struct
import unittest

import numpy as np

from ply2klmesh_alembic_test import DATA, load_json, pf  # noqa: E402


def geometry(doc, full_name):
    return next(o for o in doc["objects"] if o["fullName"] == full_name)["geometry"]


def values(ch, fmt="f"):
    return np.array(struct.unpack("<%d%s" % (ch.size // 4, fmt), ch.data))


class AlembicGeometry(pf.ConverterTest):
    prefix = "abcgeom2klmesh_"
    # The converter's output with its exit code checked (the name stays free for the
    # conversions below).
    run_tool = pf.ConverterTest.convert

    def convert(self, name, *args):
        """Voxels of frame 0 of the output: (flags, channel map) pairs, the preview last."""
        shutil.copy(os.path.join(DATA, name + ".abc"), os.path.join(self.dir, name + ".abc"))
        for old in os.listdir(self.dir):
            if old.endswith(".klmesh"):
                os.remove(os.path.join(self.dir, old))
        self.run_tool(name + ".abc", "out.klmesh", *args)
        # With -frame the output name carries the frame number.
        outputs = [n for n in os.listdir(self.dir) if n.endswith(".klmesh")]
        self.assertEqual(len(outputs), 1, outputs)
        summary = pf.read_klmesh(os.path.join(self.dir, outputs[0]))
        return [(flags, pf.channel_map(chs)) for f, flags, _b, chs in summary["voxels"] if f == 0]

    def test_subdivision_surfaces_unrefined_keep_their_tags(self):
        doc = load_json("subd")
        cube = geometry(doc, "/subd_cube")["samples"][0]
        voxels = self.convert("subd", "-subdivisionLevel", "0")
        meshes = [chs for flags, chs in voxels if flags == 1]
        self.assertEqual(sum(chs[1].count for chs in meshes), 16)
        chs = next(c for c in meshes if c[1].count == 12)
        # (The crease and corner channels are checked in process: the writer keeps raw
        # channels without their data, as their point numbers do not survive a split.)
        np.testing.assert_allclose(np.sort(values(chs[0]).reshape(-1, 3), axis=0),
                                   np.sort(np.array(cube["positions"], dtype=np.float32), axis=0))
        # The face set "sides" is the cube's one shader set: every face has its first id.
        self.assertEqual(set(values(chs[6], "i").reshape(-1, 3)[:, 2]), {0})
        self.assertNotIn(4, chs)
        info = self.run_tool("out.klmesh", "-info")
        self.assertIn("subd_cubesides", info)

    def test_subdivision_surfaces_are_refined_by_default(self):
        voxels = self.convert("subd")
        counts = sorted(chs[1].count for flags, chs in voxels if flags == 1)
        self.assertEqual(counts, [24, 48])

    def test_smoothing_angle_decides_the_normal_faces(self):
        for angle, with_faces in (("179", True), ("180", False)):
            with self.subTest(angle=angle):
                voxels = self.convert("subd", "-subdivisionLevel", "0", "-smoothNormals", "-smoothAngle", angle)
                for flags, chs in voxels:
                    if flags == 1:
                        self.assertIn(4, chs)
                        self.assertEqual(5 in chs, with_faces)

    def test_curves_become_strands(self):
        doc = load_json("curves")
        voxels = self.convert("curves")
        hairs = [chs for flags, chs in voxels if flags == 4]
        self.assertEqual(len(hairs), 2)
        step = np.float32(1 / 24)
        for name in ("/hair_cubic", "/hair_linear"):
            geom = geometry(doc, name)
            s = geom["samples"][0]
            chs = next(c for c in hairs if list(values(c[15], "i")) == s["nVertices"])
            np.testing.assert_allclose(values(chs[14]).reshape(-1, 3), np.array(s["positions"], dtype=np.float32),
                                       atol=1e-6)
            widths = np.array(geom["widths"]["samples"][0]["values"], dtype=np.float32)
            np.testing.assert_allclose(values(chs[16]), widths * np.float32(0.5), rtol=1e-6)
            vel = np.array(s["velocities"], dtype=np.float32) * step
            np.testing.assert_allclose(values(chs[17]).reshape(-1, 3), vel, rtol=1e-5, atol=1e-7)
            self.assertEqual(len(values(chs[20], "i")), 1)
            self.assertEqual(len(values(chs[21], "i")), len(s["nVertices"]))
        info = self.run_tool("curves.abc", "-info")
        self.assertIn("Number of frames: 2", info)
        # The multiplier scales the radii.
        voxels = self.convert("curves", "-hairWidthMultiplier", "3")
        chs = next(c for flags, c in voxels if flags == 4 and c[15].count == 3 and c[14].count == 15)
        widths = np.array(geometry(doc, "/hair_cubic")["widths"]["samples"][0]["values"], dtype=np.float32)
        np.testing.assert_allclose(values(chs[16]), widths * np.float32(1.5), rtol=1e-6)

    def test_curve_counts_that_miss_the_points_end_the_run(self):
        # The cubic set's vertex counts 4, 6, 5 (15 points) become 4, 6, 7 in place.
        with open(os.path.join(DATA, "curves.abc"), "rb") as f:
            data = f.read()
        at = data.index(struct.pack("<3i", 4, 6, 5))
        # The message names the count that is wrong, not a sum it never reached.
        for counts, message in (((4, 6, 7), "count 17 points, the sample holds 15"),
                                ((4, 6, 1000), "Curve 2 of /hair_cubic counts 1000 points"),
                                ((4, -1, 5), "Curve 1 of /hair_cubic counts -1 points")):
            with self.subTest(counts=counts):
                with open(os.path.join(self.dir, "bad.abc"), "wb") as f:
                    f.write(data[:at] + struct.pack("<3i", *counts) + data[at + 12:])
                out = self.run_tool("bad.abc", "bad.klmesh", expect=256 - 6)
                self.assertIn("hair_cubic", out)
                self.assertEqual(out.count(message), 1, out)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "bad.klmesh")))

    def test_face_counts_that_miss_the_indices_end_the_run(self):
        # The cube's face counts 4 x 6 (24 indices) with one count damaged in place: the
        # mesh cannot be read, and a conversion without it must not report success.
        with open(os.path.join(DATA, "polymesh_static.abc"), "rb") as f:
            data = f.read()
        at = data.index(struct.pack("<6i", *[4] * 6))
        # Counts that fall short of the indices are as damaged as those that run past them,
        # and a negative count is damage even where the others add up to the indices.
        for counts in ((1000, 4, 4, 4, 4, 4), (-1, 4, 4, 4, 4, 4), (4, 4, 4, 4, 4, 1000), (4, 4, -4, 4, 4, 4),
                       (0, 4, 4, 4, 4, 4), (4, 4, 4, 4, 4, 3), (8, -4, 4, 4, 4, 4), (4, 4, 4, 4, 8, -4)):
            with self.subTest(counts=counts):
                with open(os.path.join(self.dir, "bad.abc"), "wb") as f:
                    f.write(data[:at] + struct.pack("<6i", *counts) + data[at + 24:])
                out = self.run_tool("bad.abc", "bad.klmesh", expect=256 - 6)
                self.assertIn("The face counts of /cube_xf/cube do not match its 24 face indices", out)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "bad.klmesh")))

    def test_damaged_meshes_fail_the_conversion_and_the_listing(self):
        # Damage that leaves a mesh with nothing to write must not pass for an empty
        # mesh: the conversion fails and writes nothing, the listing names the voxel and
        # why, and fails too.
        with open(os.path.join(DATA, "polymesh_static.abc"), "rb") as f:
            good = f.read()
        # The points' values block (its size, the 16-byte key, then the 8 points from
        # (-1, -1, 1) on) emptied in place: the points read as none, the faces stay.
        at = good.index(struct.pack("<3f", -1, -1, 1)) - 24
        self.assertEqual(struct.unpack_from("<Q", good, at)[0], 16 + 8 * 12)
        points_empty = good[:at] + struct.pack("<Q", 0) + good[at + 8:]
        first_face = good.index(struct.pack("<4i", 0, 3, 2, 1))
        index_past = good[:first_face] + struct.pack("<4i", 0, 3, 2, 8) + good[first_face + 16:]

        def fixture(name):
            with open(os.path.join(DATA, "damaged", name + ".abc"), "rb") as f:
                return f.read()

        counts_message = "The face counts of /cube_xf/cube do not match its 24 face indices"
        cases = (("facecounts_empty", fixture("facecounts_empty"), counts_message),
                 ("first_count_zero", fixture("first_count_zero"), counts_message),
                 ("facecounts_renamed", fixture("facecounts_renamed"), "/cube_xf/cube has no .faceCounts property"),
                 ("xform_op_damaged", fixture("xform_op_damaged"), "/cube_xf: unknown transform operation 128"),
                 ("points_empty", points_empty, "A face of /cube_xf/cube uses point 0 of 0"),
                 ("index_past", index_past, "A face of /cube_xf/cube uses point 8 of 8"))
        for name, data, message in cases:
            with self.subTest(name=name):
                with open(os.path.join(self.dir, "bad.abc"), "wb") as f:
                    f.write(data)
                out = self.run_tool("bad.abc", "bad.klmesh", expect=256 - 6)
                self.assertIn("Voxel 0 (/cube_xf/cube) cannot be read", out)
                self.assertIn(message, out)
                self.assertNotIn("successfully", out)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "bad.klmesh")))
                out = self.run_tool("bad.abc", "-info", expect=256 - 3)
                self.assertIn("Damaged voxel: [AlembicMeshFile] Voxel 0 (/cube_xf/cube) cannot be read", out)
                self.assertIn(message, out)

    def test_points_become_particles_on_a_cyclic_time_line(self):
        doc = load_json("points")
        geom = geometry(doc, "/particles")
        voxels = self.convert("points", "-frame", "18")
        parts = [chs for flags, chs in voxels if flags == 16]
        self.assertEqual(len(parts), 1)
        chs = parts[0]
        s = geom["samples"][0]
        np.testing.assert_allclose(values(chs[30]).reshape(-1, 3), np.array(s["positions"], dtype=np.float32),
                                   atol=1e-6)
        widths = np.array(geom["widths"]["samples"][0]["values"], dtype=np.float32)
        np.testing.assert_allclose(values(chs[31]), widths * np.float32(0.5), rtol=1e-6)
        vel = np.array(s["velocities"], dtype=np.float32) * np.float32(1 / 24)
        np.testing.assert_allclose(values(chs[32]).reshape(-1, 3), vel, rtol=1e-5, atol=1e-7)
        preview = voxels[-1][1]
        self.assertEqual(values(preview[45])[0], -18.0)
        self.assertEqual(preview[30].count, 100)
        info = self.run_tool("points.abc", "-info")
        self.assertIn("Number of frames: 25", info)
        # Half way between the first two samples: positions blended.
        voxels = self.convert("points", "-frame", "24")
        chs = next(c for flags, c in voxels if flags == 16)
        a, b = (np.array(geom["samples"][i]["positions"], dtype=np.float32) for i in (0, 1))
        np.testing.assert_allclose(values(chs[30]).reshape(-1, 3), (a + b) / 2, atol=1e-5)


if __name__ == "__main__":
    unittest.main()
