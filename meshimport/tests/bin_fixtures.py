"""Writer of particle-fluid .bin mesh files from their byte layout, and readers of the
real meshes of Debian's libcgal-demo data archive (OFF files) used as outside input."""

import io
import os
import struct
import tarfile

FILE_ID = 0xDADADADA
END = 0xDEDEDEDE
MESH = 0xCCCCCCCC
UV = 0xCCCCCC00
VELOCITY = 0xCCCCCC11

CGAL_DATA = "/usr/share/doc/libcgal-dev/data.tar.gz"


def mesh_chunk(vertices, faces):
    out = [struct.pack("<Ii", MESH, len(vertices))]
    out += [struct.pack("<3f", *v) for v in vertices]
    out.append(struct.pack("<i", len(faces)))
    out += [struct.pack("<3i", *f) for f in faces]
    return b"".join(out)


def uv_chunk(uvws, k=1, filler=0x55555555):
    """k values per vertex in the file: k - 1 skipped words, then u v w."""
    out = [struct.pack("<Ii", UV, k)]
    skip = struct.pack("<I", filler) * max(k - 1, 0)
    out += [skip + struct.pack("<3f", *t) for t in uvws]
    return b"".join(out)


def velocity_chunk(velocities):
    return struct.pack("<I", VELOCITY) + b"".join(struct.pack("<3f", *v) for v in velocities)


def bin_bytes(*chunks, version=4, end=True, file_id=FILE_ID):
    head = struct.pack("<Ii", file_id, version)
    return head + b"".join(chunks) + (struct.pack("<I", END) if end else b"")


def mesh_bin(vertices, faces, uvws=None, velocities=None):
    chunks = [mesh_chunk(vertices, faces)]
    if uvws is not None:
        chunks.append(uv_chunk(uvws))
    if velocities is not None:
        chunks.append(velocity_chunk(velocities))
    return bin_bytes(*chunks)


def parse_off(text):
    """(vertices, triangles) of an OFF file; polygons are fanned."""
    words = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            words.extend(line.split())
    if words[0].upper() != "OFF":
        raise ValueError("not an OFF file")
    nv, nf = int(words[1]), int(words[2])
    pos = 4
    vertices = []
    for _ in range(nv):
        vertices.append(tuple(float(w) for w in words[pos:pos + 3]))
        pos += 3
    faces = []
    for _ in range(nf):
        n = int(words[pos])
        poly = [int(w) for w in words[pos + 1:pos + 1 + n]]
        pos += 1 + n
        for k in range(1, n - 1):
            faces.append((poly[0], poly[k], poly[k + 1]))
    return vertices, faces


def cgal_mesh(name):
    """A mesh of the libcgal-demo data archive, e.g. "bunny00.off"."""
    with tarfile.open(CGAL_DATA) as tar:
        member = tar.getmember("data/meshes/" + name)
        return parse_off(tar.extractfile(member).read().decode("ascii"))


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]
