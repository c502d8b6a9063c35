"""Writes a large Ogawa archive for the Alembic reading benchmark: one polygon mesh, a wavy grid
of quads (two triangles each) animated over several samples at 24 fps.

Only for speed: the reader's correctness is tested against archives written by the reference
library. Usage: alembic_bench_writer.py OUT.abc [triangles] [samples]
"""
import hashlib
import math
import struct
import sys

import numpy as np

DATA_BIT = 1 << 63


class Writer:
    def __init__(self, f):
        self.f = f
        self.pos = 16
        f.write(b"\0" * 16)

    def data(self, payload):
        if not payload:
            return DATA_BIT
        at = self.pos
        self.f.write(struct.pack("<Q", len(payload)))
        self.f.write(payload)
        self.pos += 8 + len(payload)
        return at | DATA_BIT

    def group(self, children):
        if not children:
            return 0
        at = self.pos
        self.f.write(struct.pack("<Q%dQ" % len(children), len(children), *children))
        self.pos += 8 + 8 * len(children)
        return at

    def finish(self, root):
        self.f.seek(0)
        self.f.write(b"Ogawa\xff\x00\x01" + struct.pack("<Q", root))


def keyed(raw):
    return hashlib.md5(raw).digest() + raw


def prop_header(kind, name, pod, extent, samples, all_same, sampling, meta=b""):
    # 4-byte sizes, inline metadata; a time sampling index always follows.
    info = kind | (2 << 2) | (pod << 4) | 0x100 | (0x800 if all_same else 0) | (extent << 12) | (0xFF << 20)
    return (struct.pack("<IIII", info, samples, sampling, len(name)) + name +
            struct.pack("<I", len(meta)) + meta)


def main():
    out = sys.argv[1]
    triangles = int(sys.argv[2]) if len(sys.argv) > 2 else 3000000
    samples = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    n = max(1, math.ceil(math.sqrt(triangles / 2)))
    xs, zs = np.meshgrid(np.arange(n + 1, dtype=np.float32), np.arange(n + 1, dtype=np.float32))
    a = (np.arange(n)[None, :] + np.arange(n)[:, None] * (n + 1)).ravel().astype("<i4")
    indices = np.stack([a, a + n + 1, a + n + 2, a + 1], axis=1).ravel().astype("<i4").tobytes()
    counts = np.full(n * n, 4, dtype="<i4").tobytes()
    with open(out, "wb") as f:
        w = Writer(f)
        p_samples, bounds = [], []
        for s in range(samples):
            ys = (np.sin(xs * 0.05 + s * 0.3) * np.cos(zs * 0.03) * 10).astype(np.float32)
            points = np.stack([xs.ravel(), ys.ravel(), zs.ravel()], axis=1).astype("<f4")
            p_samples += [w.data(keyed(points.tobytes())), DATA_BIT]
            lo, hi = points.min(axis=0), points.max(axis=0)
            bounds.append(w.data(keyed(struct.pack("<6d", *lo, *hi))))
        p = w.group(p_samples)
        bnds = w.group(bounds)
        face_indices = w.group([w.data(keyed(indices)), DATA_BIT])
        face_counts = w.group([w.data(keyed(counts)), DATA_BIT])
        headers = (prop_header(1, b".selfBnds", 11, 6, samples, False, 1, b"interpretation=box") +
                   prop_header(2, b"P", 10, 3, samples, False, 1, b"geoScope=vtx;interpretation=point") +
                   prop_header(2, b".faceIndices", 6, 1, samples, True, 1) +
                   prop_header(2, b".faceCounts", 6, 1, samples, True, 1))
        geom = w.group([bnds, p, face_indices, face_counts, w.data(headers)])
        geom_header = struct.pack("<I", 0 | (2 << 2) | (0xFF << 20)) + struct.pack("<I", 5) + b".geom"
        schema = b"schema=AbcGeom_PolyMesh_v1;schemaBaseType=AbcGeom_GeomBase_v1"
        geom_header += struct.pack("<I", len(schema)) + schema
        props = w.group([geom, w.data(geom_header)])
        mesh = w.group([props, w.data(b"\x11" * 32)])
        obj_header = struct.pack("<I", 4) + b"mesh" + b"\xff" + struct.pack("<I", len(schema)) + schema
        top = w.group([0, mesh, w.data(obj_header + b"\x22" * 32)])
        times = struct.pack("<IdId", 1, 1.0, 1, 0.0) + struct.pack("<IdId", samples, 1 / 24, 1, 0.0)
        root = w.group([w.data(struct.pack("<i", 0)), w.data(struct.pack("<i", 10808)), top,
                        w.data(b"_ai_Application=alembic_bench_writer"), w.data(times), DATA_BIT])
        w.finish(root)
    print("%d points, %d triangles, %d samples" % ((n + 1) ** 2, 2 * n * n, samples))


if __name__ == "__main__":
    main()
