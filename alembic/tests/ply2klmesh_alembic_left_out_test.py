"""ply2klmesh on archives written by the reference Alembic library (abc_reference_generate) with
what cannot reach the output: velocities of another count than the points, and normals, UVs and
colours of no values, arbitrary parameters of the types no set is made of or of several values an
element, meshes with nothing to draw. Each is left out with a notice (they were dropped without a
word), for meshes, curves and points; velocities of as many values as points reach the output per
frame, and packed scalars of curves and points reach them by their own scope and indices."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import ply_fixtures as pf  # noqa: E402
import valid_files_generator as gen  # noqa: E402

OBJECTS = {
    "mesh": "object mesh obj\nP 12 0 0 0 1 0 0 1 1 0 0 1 0\ncounts 1 4\nindices 4 0 1 2 3\n",
    "curves": "object curves obj\nP 12 0 0 0 1 0 0 1 1 0 0 1 0\ncounts 2 2 2\n",
    "points": "object points obj\nP 12 0 0 0 1 0 0 1 1 0 0 1 0\n",
}
# Velocity channel of each kind of voxel (flags), per frame at 24 frames per second.
VELOCITY_CHANNEL = {1: 7, 4: 17, 16: 32}
# A triangle to draw beside objects that draw nothing.
TRIANGLE = "object mesh solid\nP 9 0 0 5 1 0 5 0 1 5\ncounts 1 3\nindices 3 0 1 2\n"


def typed(name, kind, scope, values, indices=(), array=1):
    """A description line of an arbitrary parameter of the reference library's type `kind`."""
    return "typed %s %s %s %d %d %s %d %s\n" % (name, kind, scope, array, len(values), " ".join(map(str, values)),
                                                len(indices), " ".join(map(str, indices)))


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicLeftOut(pf.ConverterTest):
    prefix = "abcleft2klmesh_"

    def convert_text(self, text, expect=0):
        """The converter's output for the archive of the description, its exit code expect."""
        self.write("d.txt", "samples 1\n" + text)
        w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        return self.convert("d.abc", "d.klmesh", "-subdivisionLevel", "0", "-previewHairs", "0", expect=expect)

    def convert_description(self, kind, extra):
        """The converter's output for the object of kind with the description's extra lines."""
        return self.convert_text(OBJECTS[kind] + extra)

    def velocities(self, kind, values):
        out = self.convert_description(kind, "velocities %d %s\n" % (len(values), " ".join(str(v) for v in values)))
        got = []
        for frame, flags, _box, chs in pf.read_klmesh(self.path("d.klmesh"))["voxels"]:
            chs = pf.channel_map(chs)
            if frame == 0 and flags in VELOCITY_CHANNEL and VELOCITY_CHANNEL[flags] in chs:
                got += pf.triples(pf.floats(chs[VELOCITY_CHANNEL[flags]]))
        return out, sorted(got)

    def test_velocities_of_every_point_and_of_another_count(self):
        for kind in OBJECTS:
            with self.subTest(kind):
                out, got = self.velocities(kind, [24, 0, 0, 0, 48, 0, 0, 0, 24, 24, 24, 24])
                self.assertNotIn("velocities left out", out)
                self.assertEqual(got, sorted([(1.0, 0.0, 0.0), (0.0, 2.0, 0.0), (0.0, 0.0, 1.0), (1.0, 1.0, 1.0)]))
                out, got = self.velocities(kind, [24, 0, 0, 0, 48, 0, 0, 0, 24])
                self.assertIn("/obj: velocities left out: its 3 values fit none of its 4 points", out)
                self.assertEqual(got, [])

    def test_parameters_of_no_values(self):
        # Every scope, indexed (indices into nothing) or not.
        cases = [("mesh", "geom N n3f vtx", "normals"), ("mesh", "geom uv v2f fvr", 'UV set "uv"'),
                 ("mesh", "arb Cd c3f uni", 'colour set "Cd"'), ("curves", "arb Cd c4f con", 'colour set "Cd"'),
                 ("points", "arb Cd c3f vtx", 'colour set "Cd"')]
        for kind, param, what in cases:
            for indices in ("0", "4 0 0 0 0"):
                with self.subTest(kind=kind, param=param, indices=indices):
                    out = self.convert_description(kind, "param %s 0 %s\n" % (param, indices))
                    self.assertIn("/obj: %s left out: it holds no values" % what, out)

    def test_types_no_set_is_made_of_are_named(self):
        # Values for the four points of each object, one element each (constant: the first).
        cases = [("bool", 1, "vtx", "bool_t"), ("string", 1, "con", "string"),
                 ("v2d", 2, "vtx", "float64_t x 2 (vector)"), ("v2i", 2, "uni", "int32_t x 2 (vector)"),
                 ("n2f", 2, "vtx", "float32_t x 2 (normal)"),
                 ("p2f", 2, "fvr", "float32_t x 2 (point)"), ("quatd", 4, "con", "float64_t x 4 (quat)"),
                 ("box3f", 6, "con", "float32_t x 6 (box)"), ("m44f", 16, "con", "float32_t x 16 (matrix)")]
        for kind in OBJECTS:
            for type_name, extent, scope, shown in cases:
                with self.subTest(kind=kind, type=type_name):
                    words = ["a1"] * 4 if type_name == "string" else [1] * (4 * extent)
                    out = self.convert_text(OBJECTS[kind] + typed("p", type_name, scope, words))
                    self.assertIn('/obj: parameter "p" (%s) left out: no set is made of such values' % shown, out)
            with self.subTest(kind=kind, type="v2f notUV"):
                out = self.convert_text(OBJECTS[kind] + typed("p", "v2f-notuv", "vtx", [0.5] * 8))
                self.assertIn('/obj: parameter "p" (float32_t x 2 (vector)) left out: a pair marked notUV', out)
        out = self.convert_text(OBJECTS["points"] + typed("uv2", "v2f", "vtx", [0.5] * 8))
        self.assertIn('/obj: parameter "uv2" (float32_t x 2 (vector)) left out: points keep no UV sets', out)

    def test_several_values_an_element_are_left_out_and_shift_no_packed_set(self):
        # A quad's three scalars: the first of two values an element would have taken the
        # packed set's first component (its 8 values fit no scope, so that component was 0)
        # and pushed the others along.
        out = self.convert_text(OBJECTS["mesh"] + typed("a", "char", "vtx", [1] * 8, array=2) +
                                       typed("b", "double", "uni", [0.25]) + typed("c", "char", "vtx", [5, 6, 7, 8]) +
                                       typed("d", "c3f", "con", [0.5] * 6, array=2))
        self.assertIn('/obj: parameter "a" (int8_t [2]) left out: it holds 2 values an element, a set one', out)
        self.assertIn('/obj: parameter "d" (float32_t x 3 (rgb) [2]) left out: it holds 2 values an element', out)
        got = gen.read_corners(self.path("d.klmesh"))
        self.assertEqual(sorted({c[0]: c[1] for t in got for c in t}.items()),
                         [((0.0, 0.0, 0.0), ((0.25, 5.0, 0.0),)), ((0.0, 1.0, 0.0), ((0.25, 8.0, 0.0),)),
                          ((1.0, 0.0, 0.0), ((0.25, 6.0, 0.0),)), ((1.0, 1.0, 0.0), ((0.25, 7.0, 0.0),))])

    def test_packed_scalars_of_curves_and_points_follow_their_scope_and_indices(self):
        # Per curve (per point for points), one for all, and indexed per point: a count that
        # is not the points' left the component 0 or the set out, and indices were not applied.
        for kind, uniform in (("curves", [3, 4]), ("points", [3, 4, 5, 6])):
            with self.subTest(kind=kind):
                self.convert_text(OBJECTS[kind] + typed("u", "int16", "uni", uniform) +
                                         typed("k", "float", "con", [0.5]) +
                                         typed("i", "uchar", "vtx", [10, 20], indices=[1, 1, 0, 1]))
                got = {p[0]: p[1] for p in gen.read_points(self.path("d.klmesh"))}
                per = uniform if kind == "points" else [3, 3, 4, 4]
                self.assertEqual(
                    [got[p] for p in sorted(got)],
                    [((float(per[i]), 0.5, float(v)),) for i, v in zip((0, 3, 1, 2), (20, 20, 20, 10))])

    def test_meshes_with_nothing_to_draw_say_so(self):
        cases = [("subd", "P 6 0 0 0 1 0 0\ncounts 0\nindices 0\n", "its 2 points left out: no face uses them"),
                 ("mesh", "P 9 0 0 0 1 0 0 0 1 0\ncounts 2 1 2\nindices 3 0 1 2\n",
                  "its 2 faces left out: none has three corners")]
        for kind, body, said in cases:
            with self.subTest(kind):
                out = self.convert_text("object %s empty\n" % kind + body + TRIANGLE)
                self.assertIn("/empty: " + said, out)
                out = self.convert_text("object %s empty\n" % kind + body, expect=253)
                self.assertIn("holds no faces, hairs or particles", out)
        # Nothing at all is nothing lost: no warning.
        out = self.convert_text("object mesh empty\nP 0\ncounts 0\nindices 0\n" + TRIANGLE)
        self.assertNotIn("/empty", out)


if __name__ == "__main__":
    unittest.main()
