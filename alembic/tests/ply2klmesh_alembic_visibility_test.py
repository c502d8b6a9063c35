"""ply2klmesh on meshes with a visibility written by the reference Alembic library
(abc_reference_generate): a mesh hidden by its own value, or by a parent transform's when its
own is deferred or absent, gives no triangle in the frames it is hidden in, and a warning names
it; an explicit "visible" below a hidden parent shows it. Hidden in every frame, the conversion
is refused with that warning. The converter read no visibility: hidden meshes were written."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "meshimport", "tests"))

import ply_fixtures as pf  # noqa: E402
import valid_files_generator as gen  # noqa: E402

TRIANGLE = "P 9 0 0 0 1 0 0 0 1 0\ncounts 1 3\nindices 3 0 1 2\n"
PARENT = "object xform top\nmatrix 32 %s\n" % " ".join(["1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"] * 2)


def mesh(visible=None, parent=True):
    return ("object mesh m\n" + ("parent top\n" if parent else "") + TRIANGLE +
            ("visible 2 %d %d\n" % visible if visible else ""))


# (what, description of two samples, triangles written in frames 1 and 2)
CASES = [
    ("no visibility", "samples 2\n" + PARENT + mesh(), [1, 1]),
    ("its own: hidden, then visible", "samples 2\n" + PARENT + mesh((0, 1)), [0, 1]),
    ("its own deferred, the parent's hidden then visible", "samples 2\n" + PARENT + "visible 2 0 1\n" +
     mesh((-1, -1)), [0, 1]),
    ("no own, the parent's visible then hidden", "samples 2\n" + PARENT + "visible 2 1 0\n" + mesh(), [1, 0]),
    ("its own visible under a hidden parent", "samples 2\n" + PARENT + "visible 2 0 0\n" + mesh((1, 1)), [1, 1]),
]


@unittest.skipUnless(os.access(gen.ABC_GENERATE, os.X_OK), "the reference Alembic library's writer is not built")
class AlembicVisibility(pf.ConverterTest):
    prefix = "abcvisibility_"

    def archive(self, description):
        self.write("d.txt", description)
        w = subprocess.run([gen.ABC_GENERATE, self.path("d.txt"), self.path("d.abc")], capture_output=True)
        self.assertEqual(w.returncode, 0, w.stderr)
        return self.path("d.abc")

    def test_hidden_frames_hold_no_triangles(self):
        for what, description, expected in CASES:
            with self.subTest(what):
                self.archive(description)
                out = self.convert("d.abc", "d.klmesh", "-subdivisionLevel", "0")
                triangles = [0, 0]
                for frame, flags, _box, chs in pf.read_klmesh(self.path("d.klmesh"))["voxels"]:
                    if flags == 1:
                        triangles[frame] += pf.channel_map(chs)[1].count
                self.assertEqual(triangles, expected)
                self.assertEqual("/top/m is hidden in some frames" in out, 0 in expected, out)
                # -info of the archive counts the frames' triangles as the file holds them.
                shown = [gen.info_figures(self.path(n), ["-subdivisionLevel", "0"])[1] for n in ("d.abc", "d.klmesh")]
                self.assertEqual([f for f in shown[0] if f[0] == "Total number of triangles"],
                                 [f for f in shown[1] if f[0] == "Total number of triangles"])

    def test_curves_and_points_hide_alike(self):
        self.archive("samples 2\n" + PARENT + "visible 2 0 1\nobject curves c\nparent top\nP 9 0 0 0 1 0 0 2 0 0\n"
                     "counts 1 3\nobject points p\nP 6 0 5 0 1 5 0\nvisible 2 1 0\n")
        self.convert("d.abc", "d.klmesh", "-previewHairs", "0")
        held = {}
        for frame, flags, _box, _chs in pf.read_klmesh(self.path("d.klmesh"))["voxels"]:
            if flags in (4, 16):
                held.setdefault(frame, set()).add({4: "hair", 16: "particles"}[flags])
        self.assertEqual(held, {0: {"particles"}, 1: {"hair"}})

    def test_hidden_in_every_frame_is_refused(self):
        self.archive("samples 2\n" + PARENT + "visible 2 0 0\n" + mesh((-1, -1)))
        out = self.convert("d.abc", "d.klmesh", expect=253)
        self.assertIn("/top/m is hidden in some frames", out)
        self.assertFalse(os.path.exists(self.path("d.klmesh")))


if __name__ == "__main__":
    unittest.main()
