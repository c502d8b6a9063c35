"""Writes a wavy grid of n x n quads, two triangles each, as binary little-endian PLY.

Usage: ply_grid_writer.py OUT.ply TRIANGLES [UP]
UP is the axis the waves rise along: "z" (default) or "y", the latter matching the
grid of alembic_bench_writer.py so both files hold the same mesh."""
import math
import sys

import numpy as np

path, triangles = sys.argv[1], int(sys.argv[2])
up = sys.argv[3] if len(sys.argv) > 3 else "z"
n = max(1, math.ceil(math.sqrt(triangles / 2)))
xs, ws = np.meshgrid(np.arange(n + 1, dtype=np.float32), np.arange(n + 1, dtype=np.float32))
height = (np.sin(xs * 0.05) * np.cos(ws * 0.03) * 10).astype(np.float32)
columns = [xs, height, ws] if up == "y" else [xs, ws, height]
vertices = np.stack([c.ravel() for c in columns], axis=1).astype("<f4")
a = (np.arange(n)[None, :] + np.arange(n)[:, None] * (n + 1)).ravel().astype(np.int32)
b, c, d = a + 1, a + n + 1, a + n + 2
tris = np.concatenate([np.stack([a, b, d], 1), np.stack([a, d, c], 1)])
faces = np.zeros(len(tris), dtype=[("n", "u1"), ("i", "<i4", 3)])
faces["n"] = 3
faces["i"] = tris
with open(path, "wb") as f:
    f.write(("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
             "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n"
             % (len(vertices), len(faces))).encode())
    f.write(vertices.tobytes())
    f.write(faces.tobytes())
print("%d vertices, %d triangles, %.1f MB" % (len(vertices), len(faces), (12 * len(vertices) + 13 * len(faces)) / 1e6))
