"""ply2klmesh on a mesh of several face sets written by the reference Alembic library
(abc_reference_generate), in an order other than their names': the sets go by name, as the
library lists them, in the material ids of the faces (a face in several sets has the last
one by name, a face in none set 0's) and in the shader sets -info shows. They went in the order
written, which gave the faces other sets' ids."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import ply_fixtures as pf  # noqa: E402
import valid_files_generator as gen  # noqa: E402

# Four triangles; "zed" holds faces 0 and 2, "b" faces 1 and 2, "a" face 3 only.
MESH = ("samples 1\nobject mesh obj\nP 18 0 0 0 1 0 0 0 1 0 2 0 0 3 0 0 2 1 0\n"
        "counts 4 3 3 3 3\nindices 12 0 1 2 1 3 2 3 4 5 1 3 5\n"
        "faceset zed 2 0 2\nfaceset b 2 1 2\nfaceset a 1 3\n")


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicFaceSets(pf.ConverterTest):
    prefix = "abcfacesets_"

    def test_face_sets_go_by_name(self):
        self.write("d.txt", MESH)
        w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        self.convert("d.abc", "d.klmesh", "-subdivisionLevel", "0")
        ids = {}
        for frame, flags, _box, chs in pf.read_klmesh(self.path("d.klmesh"))["voxels"]:
            if frame == 0 and flags == 1:
                chs = pf.channel_map(chs)
                positions = pf.triples(pf.floats(chs[0]))
                for t, face in enumerate(pf.triples(pf.ints(chs[1]))):
                    # A triangle known by the sum of its x coordinates: 1, 3, 7 and 5 for faces 0 to 3.
                    ids[round(sum(positions[i][0] for i in face))] = pf.ints(chs[6])[3 * t + 2]
        # a = 0, b = 1, zed = 2; face 2 is in b and zed, the later by name.
        self.assertEqual(ids, {1: 2, 3: 1, 7: 2, 5: 0})
        for name in ("d.abc", "d.klmesh"):
            _rc, figures = gen.info_figures(self.path(name), ["-subdivisionLevel", "0"])
            self.assertIn(("Shader sets", "3 ('obja', 'objb', 'objzed')"), figures, name)


if __name__ == "__main__":
    unittest.main()
