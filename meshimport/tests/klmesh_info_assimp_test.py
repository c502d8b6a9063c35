"""Real PLY and OBJ models nobody here made (Debian's assimp-testmodels), converted and listed with
ply2klmesh -info, against assimp's own reading of the same files: the triangle count and the bounding
box that -info prints, and the distinct corner positions of the .klmesh read back, match what assimp
exports with its triangulation (every polygon of n corners gives n - 2 triangles either way)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ply_fixtures as pf  # noqa: E402
from ply2klmesh_test import Snapper  # noqa: E402

MODELS = "/usr/share/assimp/models"
CHOSEN = ["PLY/Wuson.ply", "PLY/cube.ply", "PLY/cube_binary.ply", "PLY/cube_uv.ply", "PLY/float-color.ply",
          "OBJ/WusonOBJ.obj", "OBJ/spider.obj", "OBJ/box.obj", "OBJ/concave_polygon.obj", "OBJ/cube_usemtl.obj",
          "OBJ/regr01.obj"]


def assimp_reading(path, tmp):
    """(triangles, box, distinct positions) of assimp's triangulated export of the model."""
    out = os.path.join(tmp, "assimp.obj")
    subprocess.run(["assimp", "export", path, out, "-fobjnomtl", "-tri"], check=True, capture_output=True)
    vertices, used = [], set()
    triangles = 0
    with open(out) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "v":
                vertices.append(tuple(pf.f32(float(x)) for x in w[1:4]))
            elif w[0] == "f":
                corners = [int(c.split("/")[0]) for c in w[1:]]
                triangles += len(corners) - 2
                used.update(vertices[i - 1 if i > 0 else len(vertices) + i] for i in corners)
    lo = [min(p[k] for p in used) for k in range(3)]
    hi = [max(p[k] for p in used) for k in range(3)]
    return triangles, (lo, hi), used


def our_reading(path, tmp):
    """(triangles, box) of -info and the distinct corner positions of the converted file."""
    local = os.path.join(tmp, os.path.basename(path))
    shutil.copy(path, local)
    mtl = os.path.splitext(path)[0] + ".mtl"
    if os.path.exists(mtl):
        shutil.copy(mtl, tmp)
    klmesh = os.path.join(tmp, "ours.klmesh")
    rc, out = pf.run([local, klmesh], cwd=tmp)
    assert rc == 0, out
    rc, info = pf.run([klmesh, "-info"], cwd=tmp)
    assert rc == 0, info
    triangles = int(re.search(r"Total number of triangles: ([\d,]+)", info).group(1).replace(",", ""))
    box = re.search(r"Bounding box: \[([^\]]*)\] - \[([^\]]*)\]", info)
    lo, hi = ([float(x) for x in box.group(k).split(",")] for k in (1, 2))
    used = set()
    for _box, chs in pf.pieces(pf.read_klmesh(klmesh)):
        for corners, _c, _b in pf.piece_triangles(chs):
            used.update(corners)
    return triangles, (lo, hi), used


@unittest.skipUnless(os.path.isdir(MODELS) and shutil.which("assimp"), "assimp-testmodels and assimp-utils")
class InfoAgainstAssimp(unittest.TestCase):
    def test_counts_and_bounds_match_assimp(self):
        tmp = tempfile.mkdtemp(prefix="klmesh_info_assimp_")
        self.addCleanup(shutil.rmtree, tmp, True)
        for name in CHOSEN:
            with self.subTest(name):
                path = os.path.join(MODELS, name)
                want_triangles, (want_lo, want_hi), want_used = assimp_reading(path, tmp)
                triangles, (lo, hi), used = our_reading(path, tmp)
                self.assertEqual(triangles, want_triangles)
                # -info prints three decimals.
                for mine, theirs in zip(lo + hi, want_lo + want_hi):
                    self.assertAlmostEqual(mine, theirs, delta=0.0005 + 1e-6 * abs(theirs))
                # assimp's ascii numbers can be off in their last digit: each position of ours is
                # matched to assimp's within 1e-5, one for one.
                self.assertEqual(len(used), len(want_used))
                snapper = Snapper(want_used)
                self.assertEqual({snapper.snap(p) for p in used}, want_used)


if __name__ == "__main__":
    unittest.main()
