"""Writes the scenes a mesh converter reads: a Node with a transform and a geometry
reference, and a GeomStaticMesh whose lists are encoded as the exporters write them
(ZIPC buffers of little-endian data, or plain literal lists). Frames can be written as
"#time" blocks of one file, as per-frame include files, as separate frame files, and
compressed (PZ). Written from the file format's description, independent of the C++ side."""

import base64
import gzip
import os
import struct
import zlib

import numpy as np

PZ_HEADER = b"PZFILESTREAM\0"


def zipc(data):
    packed = zlib.compress(bytes(data))
    head = "ZIPC" + struct.pack("<I", len(data)).hex().upper() + struct.pack("<I", len(packed)).hex().upper()
    return head + base64.b64encode(packed).decode()


def vector_list(array, encoded=True):
    array = np.asarray(array, dtype="<f4").reshape(-1, 3)
    if encoded:
        return 'ListVectorHex("%s")' % zipc(array.tobytes())
    return "ListVector(%s)" % ", ".join("Vector(%r, %r, %r)" % tuple(float(c) for c in v) for v in array)


def int_list(array, encoded=True):
    array = np.asarray(array, dtype="<i4").ravel()
    if encoded:
        return 'ListIntHex("%s")' % zipc(array.tobytes())
    return "ListInt(%s)" % ", ".join(str(int(i)) for i in array)


class MeshFrame:
    """One frame of a moving, waving grid of quads cut into triangles."""

    def __init__(self, frame, size=6, map_channels=(1, 3)):
        n = size + 1
        ys, xs = np.mgrid[0:n, 0:n]
        wave = 0.1 * np.sin(xs * 0.7 + frame * 0.5)
        self.vertices = np.stack([xs * 0.5, ys * 0.25, wave + frame * 1.0], axis=-1).reshape(-1, 3).astype(np.float32)
        faces = []
        for y in range(size):
            for x in range(size):
                a, b, c, d = y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x
                faces += [a, b, c, a, c, d]
        self.faces = np.array(faces, dtype=np.int32)
        tris = len(faces) // 3
        self.mtl_ids = (np.arange(tris, dtype=np.int32) + frame) % 4
        self.normals = np.tile(np.array([0, 0, 1], dtype=np.float32), (tris * 3, 1)) + np.float32(0.01 * frame)
        self.face_normals = np.arange(tris * 3, dtype=np.int32)
        self.velocities = np.tile(np.array([0, 0, 1], dtype=np.float32), (len(self.vertices), 1))
        self.channels = []
        for number in map_channels:
            uvw = np.concatenate([self.vertices[:, :2] * np.float32(number), np.zeros((len(self.vertices), 1),
                                                                                       np.float32)], axis=1)
            self.channels.append((number, uvw.astype(np.float32), self.faces.copy()))
        self.channel_names = ["uv%d" % number for number, _, _ in self.channels]
        self.offset = (0.5 * frame, -1.0, 2.0 + frame)

    def text(self, encoded=True, node="node1", mesh="mesh1"):
        channels = ", ".join("List(%d, %s, %s)" % (number, vector_list(uvw, encoded), int_list(faces, encoded))
                             for number, uvw, faces in self.channels)
        names = ", ".join('"%s"' % name for name in self.channel_names)
        return (
            "Node %s {\n"
            "  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(%r, %r, %r));\n"
            "  geometry = %s;\n"
            "}\n"
            "GeomStaticMesh %s {\n"
            "  vertices = %s;\n"
            "  faces = %s;\n"
            "  face_mtlIDs = %s;\n"
            "  normals = %s;\n"
            "  faceNormals = %s;\n"
            "  velocities = %s;\n"
            "  map_channels = List(%s);\n"
            "  map_channels_names = ListString(%s);\n"
            "}\n" % (node, *self.offset, mesh, mesh, vector_list(self.vertices, encoded),
                     int_list(self.faces, encoded), int_list(self.mtl_ids, encoded),
                     vector_list(self.normals, encoded), int_list(self.face_normals, encoded),
                     vector_list(self.velocities, encoded), channels, names))


def write(path, text, compressed=False):
    data = text.encode("ascii")
    with open(path, "wb") as f:
        f.write(gzip.compress(PZ_HEADER + data) if compressed else data)
    return path


def time_blocks(frames, encoded=True):
    """One file, each frame after its "#time" directive."""
    return "".join("#time %d\n%s" % (f, MeshFrame(f).text(encoded)) for f in frames)


def include_files(folder, frames, encoded=True):
    """A main file that includes one file per frame; each frame file sets its time."""
    lines = []
    for f in frames:
        name = "frame_%04d.klscene" % f
        write(os.path.join(folder, name), "#time %d\n%s" % (f, MeshFrame(f).text(encoded)))
        lines.append('#include "%s"' % name)
    return write(os.path.join(folder, "main.klscene"), "\n".join(lines) + "\n")


def frame_files(folder, frames, encoded=True, compressed=False):
    """Files meant to be parsed in turn into one parser."""
    return [write(os.path.join(folder, "f_%04d.klscene" % f), "#time %d\n%s" % (f, MeshFrame(f).text(encoded)),
                  compressed) for f in frames]
