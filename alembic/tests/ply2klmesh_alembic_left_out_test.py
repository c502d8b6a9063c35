"""ply2klmesh on archives written by the reference Alembic library (abc_reference_generate) with
what cannot reach the output: velocities of another count than the points, and normals, UVs and
colours of no values. Each is left out with a notice (they were dropped without a word), for
meshes, curves and points; velocities of as many values as points reach the output per frame."""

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


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicLeftOut(pf.ConverterTest):
    prefix = "abcleft2klmesh_"

    def convert_description(self, kind, extra):
        """The converter's output for the object of kind with the description's extra lines."""
        self.write("d.txt", "samples 1\n" + OBJECTS[kind] + extra)
        w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        return self.convert("d.abc", "d.klmesh", "-subdivisionLevel", "0", "-previewHairs", "0")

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


if __name__ == "__main__":
    unittest.main()
