"""Shapely as the oracle of the host stand-in's triangulation: faces with several holes, concave
outlines and faces in tilted planes are cut by the stand-in (through its C calls, in
host_mesh_dump) and the triangles must cover the face exactly: every triangle inside the face,
their areas summing to its area, their union equal to the polygon with its holes. The loops
must run counter-clockwise (outline) and clockwise (holes) about the face normal, and every
directed loop edge must be an edge of exactly one triangle, in the same direction."""

import math
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, "/usr/lib/python3/dist-packages")
from shapely.geometry import Polygon  # noqa: E402
from shapely.ops import unary_union  # noqa: E402

DUMP = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "host_mesh_dump")


def star(rng, cx, cy, radius, n, spread):
    """A star-shaped (usually concave) ring, counter-clockwise."""
    angles = sorted(rng.uniform(0, 2 * math.pi) for _ in range(n))
    pts = []
    for a in angles:
        r = radius * rng.uniform(1 - spread, 1)
        pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return pts


def rotation(rng):
    """A random rotation matrix (rows), from a random unit quaternion."""
    q = [rng.gauss(0, 1) for _ in range(4)]
    n = math.sqrt(sum(v * v for v in q))
    w, x, y, z = (v / n for v in q)
    return [
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ]


def apply(m, p, offset):
    return tuple(sum(m[i][j] * p[j] for j in range(3)) + offset[i] for i in range(3))


def back(m, p, offset):
    q = [p[i] - offset[i] for i in range(3)]
    return tuple(sum(m[j][i] * q[j] for j in range(3)) for i in range(3))


def run_dump(outer, holes):
    text = ["outer %d" % len(outer)] + ["%r %r %r" % p for p in outer]
    for h in holes:
        text += ["hole %d" % len(h)] + ["%r %r %r" % p for p in h]
    out = subprocess.run([DUMP], input="\n".join(text) + "\n", capture_output=True, text=True, check=True).stdout
    lines = out.split("\n")
    if lines[0] == "failed":
        return None
    i = 0

    def take():
        nonlocal i
        i += 1
        return lines[i - 1]

    nv = int(take().split()[1])
    verts = [tuple(float(v) for v in take().split()) for _ in range(nv)]
    nt = int(take().split()[1])
    tris = [tuple(int(v) for v in take().split()) for _ in range(nt)]
    nl = int(take().split()[1])
    loops = []
    for _ in range(nl):
        k = int(take().split()[1])
        loops.append([tuple(float(v) for v in take().split()) for _ in range(k)])
    return verts, tris, loops


class TriangulationOracle(unittest.TestCase):
    def check_face(self, outer2, holes2, rng, tilt):
        m = rotation(rng) if tilt else [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
        offset = (rng.uniform(-50, 50), rng.uniform(-50, 50), rng.uniform(-50, 50)) if tilt else (0, 0, 0)
        # Holes go in either direction; the stand-in turns them.
        holes_in = [h if rng.random() < 0.5 else list(reversed(h)) for h in holes2]
        result = run_dump([apply(m, (x, y, 0), offset) for x, y in outer2],
                          [[apply(m, (x, y, 0), offset) for x, y in h] for h in holes_in])
        self.assertIsNotNone(result, "the face could not be cut")
        verts3, tris, loops = result
        verts = [back(m, v, offset)[:2] for v in verts3]
        poly = Polygon(outer2, holes2)
        self.assertTrue(poly.is_valid)
        self.assertEqual(len(verts), len(outer2) + sum(len(h) for h in holes2))
        self.assertEqual(len(tris), len(verts) + 2 * len(holes2) - 2)
        area = 0.0
        shapes = []
        eps = poly.area * 1e-9
        for t in tris:
            self.assertTrue(all(0 <= c < len(verts) for c in t))
            a, b, c = (verts[k] for k in t)
            signed = ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])) / 2
            self.assertGreaterEqual(signed, -eps, "a triangle runs clockwise")
            area += signed
            if signed > eps:
                tri = Polygon([a, b, c])
                shapes.append(tri)
                self.assertLess(tri.difference(poly).area, eps * 10, "a triangle leaves the face")
        self.assertAlmostEqual(area, poly.area, delta=poly.area * 1e-9)
        union = unary_union(shapes)
        self.assertLess(union.symmetric_difference(poly).area, poly.area * 1e-7)

        # Loops: outline counter-clockwise, holes clockwise; each directed loop edge borders
        # exactly one triangle running the same way.
        index = {v: k for k, v in enumerate(verts3)}
        directed = {}
        for t in tris:
            for c in range(3):
                directed[(t[c], t[(c + 1) % 3])] = directed.get((t[c], t[(c + 1) % 3]), 0) + 1
        for n, loop in enumerate(loops):
            pts = [back(m, u[:3], offset)[:2] for u in loop]
            ring_area = sum(pts[k][0] * pts[(k + 1) % len(pts)][1] - pts[(k + 1) % len(pts)][0] * pts[k][1]
                            for k in range(len(pts))) / 2
            if n == 0:
                self.assertGreater(ring_area, 0)
            else:
                self.assertLess(ring_area, 0)
            for u in loop:
                a, b = index[u[:3]], index[u[3:]]
                self.assertEqual(directed.get((a, b), 0), 1, "loop edge %d->%d" % (a, b))

    def test_concave_outlines(self):
        rng = random.Random(11)
        for case in range(40):
            outer = star(rng, 0, 0, 10, rng.randint(3, 40), 0.7)
            if not Polygon(outer).is_valid or Polygon(outer).area < 1e-3:
                continue
            with self.subTest(case=case):
                self.check_face(outer, [], rng, tilt=case % 2 == 1)

    def test_several_holes(self):
        rng = random.Random(23)
        done = 0
        for case in range(200):
            if done >= 40:
                break
            outer = star(rng, 0, 0, 20, rng.randint(5, 30), 0.3)
            poly = Polygon(outer)
            if not poly.is_valid:
                continue
            holes = []
            for _ in range(rng.randint(1, 5)):
                cx, cy = rng.uniform(-12, 12), rng.uniform(-12, 12)
                h = star(rng, cx, cy, rng.uniform(1, 4), rng.randint(3, 9), 0.5)
                hp = Polygon(h)
                if not hp.is_valid or not poly.contains(hp.buffer(0.2)):
                    continue
                if any(Polygon(o).buffer(0.2).intersects(hp) for o in holes):
                    continue
                holes.append(h)
            if not holes:
                continue
            done += 1
            with self.subTest(case=case):
                self.check_face(outer, holes, rng, tilt=case % 2 == 0)
        self.assertGreaterEqual(done, 30)

    def test_wall_with_aligned_openings(self):
        # Openings on one height share the ray of the hole bridge: a wall with a door and windows.
        rng = random.Random(5)
        wall = [(0, 0), (10, 0), (10, 3), (0, 3)]
        openings = [[(1, 1), (2, 1), (2, 2), (1, 2)], [(4, 1), (5, 1), (5, 2), (4, 2)],
                    [(7, 0.5), (8, 0.5), (8, 2.5), (7, 2.5)], [(3, 1), (3.5, 1.5), (3, 2), (2.5, 1.5)]]
        self.check_face(wall, openings, rng, tilt=False)
        self.check_face(wall, openings, rng, tilt=True)

    def test_vertices_on_edges(self):
        # A vertex on a straight stretch of a loop (an edge split where a wall meets it) is
        # a corner of the triangulation like any other: every loop edge borders a triangle.
        rng = random.Random(17)
        square_with_midpoints = [(0, 0), (1, 0), (2, 0), (2, 1), (2, 2), (1, 2), (0, 2), (0, 1)]
        ell = [(0, 0), (1, 0), (2, 0), (3, 0), (3, 1), (2, 1), (1, 1), (1, 2), (1, 3), (0, 3), (0, 2), (0, 1)]
        hole_with_midpoints = [(0.5, 0.5), (1, 0.5), (1.5, 0.5), (1.5, 1.5), (0.5, 1.5)]
        # The bridge of a hole at the height of outline vertices that split an edge.
        wall = [(0, 0), (4, 0), (4, 1), (4, 2), (4, 3), (0, 3)]
        opening = [(1, 1), (2, 1), (2, 2), (1, 2)]
        for tilt in (False, True):
            with self.subTest(tilt=tilt):
                self.check_face(square_with_midpoints, [], rng, tilt)
                self.check_face(ell, [], rng, tilt)
                self.check_face(square_with_midpoints, [hole_with_midpoints], rng, tilt)
                self.check_face(wall, [opening], rng, tilt)


    def test_hole_whose_rightmost_vertex_lies_on_an_edge(self):
        # The ray of the bridge starts on the edge it meets: a hole whose rightmost vertex
        # touches the outline's edge, and one that touches the hole bridged before it. The
        # crossing at exactly the hole's rightmost x is the one the bridge must take. The face
        # lies in its own plane: tilted, rounding moves the vertex off the edge.
        rng = random.Random(29)
        touching_outline = ([(0, 0), (10, 0), (10, 10), (0, 10)], [[(5, 4), (10, 5), (5, 6)]])
        touching_hole = ([(0, 0), (20, 0), (20, 10), (0, 10)],
                         [[(12, 4), (15, 5), (12, 6)], [(5, 4), (12, 5), (5, 6)]])
        for name, (outer, holes) in (("outline", touching_outline), ("hole", touching_hole)):
            with self.subTest(touching=name):
                self.check_face(outer, holes, rng, tilt=False)

if __name__ == "__main__":
    unittest.main()
