"""The benchmarks' grid of quads (bench/ply_grid_writer.py), read back by assimp: n x n quads
cut into two triangles each, every triangle a true one (three distinct corners, an area),
all facing the same way about the up axis, and together covering the n x n square once, so a
benchmark of it converts the mesh it claims to."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
WRITER = os.path.join(SOURCE, "bench", "ply_grid_writer.py")


def read_obj(path):
    vertices, faces = [], []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == "v":
                vertices.append(tuple(float(v) for v in parts[1:4]))
            elif parts and parts[0] == "f":
                faces.append([vertices[int(p.split("/")[0]) - 1] for p in parts[1:]])
    return faces


def cross(a, b, c):
    u = [b[k] - a[k] for k in range(3)]
    v = [c[k] - a[k] for k in range(3)]
    return (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])


class PlyGridWriter(unittest.TestCase):
    def test_every_triangle_is_one_and_the_grid_is_covered_once(self):
        with tempfile.TemporaryDirectory() as folder:
            for triangles, n in ((2, 1), (18, 3), (200, 10)):
                for up in ("z", "y"):
                    with self.subTest(triangles=triangles, up=up):
                        ply, obj = os.path.join(folder, "grid.ply"), os.path.join(folder, "grid.obj")
                        subprocess.run([sys.executable, WRITER, ply, str(triangles), up], check=True,
                                       capture_output=True)
                        subprocess.run(["assimp", "export", ply, obj], check=True, capture_output=True)
                        faces = read_obj(obj)
                        self.assertEqual(len(faces), 2 * n * n)
                        # The ground plane's axes: x and the axis that is not up.
                        ground = 2 if up == "y" else 1
                        normal_axis = 1 if up == "y" else 2
                        covered = 0.0
                        signs = set()
                        for f in faces:
                            self.assertEqual(len(f), 3)
                            self.assertEqual(len(set(f)), 3, "a corner repeats: %r" % (f,))
                            c = cross(*f)
                            self.assertGreater(sum(x * x for x in c), 1e-12, "no area: %r" % (f,))
                            # The area seen from above, signed by the way the triangle runs.
                            a, b, d = ((p[0], p[ground]) for p in f)
                            flat = ((b[0] - a[0]) * (d[1] - a[1]) - (b[1] - a[1]) * (d[0] - a[0])) / 2
                            self.assertAlmostEqual(abs(flat), 0.5, places=5)
                            signs.add(flat > 0)
                            covered += abs(flat)
                            self.assertNotEqual(c[normal_axis], 0.0)
                        self.assertEqual(len(signs), 1, "triangles run both ways")
                        self.assertAlmostEqual(covered, n * n, places=4)
                        xs = sorted({p[0] for f in faces for p in f})
                        self.assertEqual(xs, [float(i) for i in range(n + 1)])


if __name__ == "__main__":
    unittest.main()
