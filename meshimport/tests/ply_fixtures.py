"""PLY files for the converter's tests, written from element descriptions in any of the
three encodings, and the triangles that a .klmesh file holds, read back through the
independent .klmesh reader of the proxy mesh tests."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SRC = os.environ.get("KELO_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("KELO_BIN_DIR") or os.path.join(SRC, "build", "bin")
sys.path.insert(0, os.path.join(SRC, "meshfile", "tests"))

import klmesh_format as kf  # noqa: E402

PLY2KLMESH = os.path.join(BIN, "ply2klmesh")

CODES = {"char": "b", "int8": "b", "uchar": "B", "uint8": "B", "short": "h", "int16": "h",
         "ushort": "H", "uint16": "H", "int": "i", "int32": "i", "uint": "I", "uint32": "I",
         "float": "f", "float32": "f", "double": "d", "float64": "d"}

ENCODINGS = ("ascii", "binary_little_endian", "binary_big_endian")


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def ascii_value(t, v):
    if CODES[t] == "f":
        return repr(f32(v))
    if CODES[t] == "d":
        return repr(float(v))
    return str(int(v))


def ply_bytes(encoding, elements, header_lines=(), property_comments=False):
    """elements: [(name, props, rows)]; a prop is (type, name) or ("list", count type,
    item type, name); a row holds one value per prop (a sequence for a list)."""
    head = ["ply", "format %s 1.0" % encoding]
    head += list(header_lines)
    for name, props, rows in elements:
        head.append("element %s %d" % (name, len(rows)))
        for k, p in enumerate(props):
            if property_comments and k == 1:
                head.append("comment a comment among the properties")
                head.append("obj_info and an obj_info line")
            head.append("property " + " ".join(p))
    head.append("end_header")
    out = bytearray(("\n".join(head) + "\n").encode())
    order = "<" if encoding == "binary_little_endian" else ">"
    for name, props, rows in elements:
        for row in rows:
            if encoding == "ascii":
                words = []
                for p, v in zip(props, row):
                    if p[0] == "list":
                        words.append(ascii_value(p[1], len(v)))
                        words += [ascii_value(p[2], x) for x in v]
                    else:
                        words.append(ascii_value(p[0], v))
                out += (" ".join(words) + "\n").encode()
            else:
                for p, v in zip(props, row):
                    if p[0] == "list":
                        out += struct.pack(order + CODES[p[1]], len(v))
                        out += struct.pack(order + CODES[p[2]] * len(v), *v)
                    else:
                        out += struct.pack(order + CODES[p[0]], v)
    return bytes(out)


def mesh_elements(vertices, faces, colours=None, index_type="int", count_type="uchar", name="vertex_indices"):
    props = [("float", "x"), ("float", "y"), ("float", "z")]
    rows = [list(v) for v in vertices]
    if colours is not None:
        props += [("uchar", "red"), ("uchar", "green"), ("uchar", "blue")]
        rows = [r + list(c) for r, c in zip(rows, colours)]
    return [("vertex", props, rows),
            ("face", [("list", count_type, index_type, name)], [[list(f)] for f in faces])]


def fan(polygon):
    """Triangles of a polygon fanned around its first corner, each with the visibility
    bits of its edges (1: corner 0-1, 2: 1-2, 4: 2-0)."""
    n = len(polygon)
    out = []
    for k in range(1, n - 1):
        bits = 2 | (1 if k == 1 else 0) | (4 if k + 2 == n else 0)
        out.append(((polygon[0], polygon[k], polygon[k + 1]), bits))
    return out


def run(args, cwd=None):
    """Exit code and output of the converter; carriage returns are kept as written."""
    p = __import__("subprocess").run([PLY2KLMESH] + list(args), cwd=cwd, capture_output=True, timeout=600)
    return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")


class ConverterTest(unittest.TestCase):
    """A scratch folder per test, files written into it and the converter run inside it."""
    prefix = "ply2klmesh_"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.prefix)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        with open(self.path(name), "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return self.path(name)

    def convert(self, *args, expect=0, env=None, cwd=None):
        """The converter's output; its exit code must be expect (as the shell sees it)."""
        p = subprocess.run([PLY2KLMESH] + list(args), cwd=cwd or self.dir, capture_output=True, timeout=600,
                           env=env)
        out = (p.stdout + p.stderr).decode("utf-8", "replace")
        self.assertEqual(p.returncode, expect, out)
        return out


def floats(ch):
    return struct.unpack("<%df" % (ch.size // 4), ch.data)


def ints(ch):
    return struct.unpack("<%di" % (ch.size // 4), ch.data)


def triples(values):
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def corner_values(chs, value_id, face_id=1):
    """Per triangle of a face channel the three values its corners index."""
    values = triples(floats(chs[value_id]))
    return [tuple(values[i] for i in t) for t in triples(ints(chs[face_id]))]


def channel_map(channels):
    return {c.id: c for c in channels}


def read_klmesh(path):
    with open(path, "rb") as f:
        return kf.validate(f.read())


def pieces(summary, flags=1):
    return [(box, channel_map(chs)) for _f, fl, box, chs in summary["voxels"] if fl == flags]


def piece_triangles(chs):
    """[(corner positions, corner colours or None, visibility bits)] of one voxel."""
    v = chs[0]
    pos = struct.unpack("<%df" % (3 * v.count), v.data)
    idx = struct.unpack("<%di" % (3 * chs[1].count), chs[1].data)
    col = None
    if 1000 in chs:
        col = struct.unpack("<%df" % (3 * chs[1000].count), chs[1000].data)
    bits = None
    if 6 in chs:
        bits = struct.unpack("<%di" % (3 * chs[6].count), chs[6].data)[1::3]
    out = []
    for t in range(chs[1].count):
        corners = tuple(tuple(pos[3 * i:3 * i + 3]) for i in idx[3 * t:3 * t + 3])
        colours = tuple(tuple(col[3 * i:3 * i + 3]) for i in idx[3 * t:3 * t + 3]) if col else None
        out.append((corners, colours, bits[t] if bits else 7))
    return out
