"""Hostile Ogawa archives made from a small one by appending groups: the original bytes stay
as they are, new groups and data blocks go after them (every group after its children, as
writers store them) and the header is pointed at a new root group.

Run as a program it writes one of them: ogawa_edit.py shared|deep|compound|instances|samples SOURCE OUT LEVELS."""

import struct
import sys

DATA_BIT = 1 << 63


class Archive:
    def __init__(self, data):
        self.data = bytearray(data)
        self.root = struct.unpack_from("<Q", self.data, 8)[0]

    def group(self, pos):
        n = struct.unpack_from("<Q", self.data, pos)[0]
        return list(struct.unpack_from("<%dQ" % n, self.data, pos + 8))

    def block(self, value):
        pos = value & ~DATA_BIT
        n = struct.unpack_from("<Q", self.data, pos)[0]
        return bytes(self.data[pos + 8:pos + 8 + n])

    def add_group(self, children):
        pos = len(self.data)
        self.data += struct.pack("<Q%dQ" % len(children), len(children), *children)
        return pos

    def add_block(self, payload):
        pos = len(self.data)
        self.data += struct.pack("<Q", len(payload)) + payload
        return pos | DATA_BIT

    def set_top(self, top):
        """A new root group that names `top` as the top object; the header points at it."""
        children = self.group(self.root)
        children[2] = top
        self.root = self.add_group(children)
        self.data[8:16] = struct.pack("<Q", self.root)
        return bytes(self.data)

    def top(self):
        return self.group(self.root)[2]


def child_headers(children):
    """The headers block of an object: (name, metadata index or inline text) per child, then two
    digests."""
    out = b""
    for name, meta in children:
        out += struct.pack("<I", len(name)) + name
        out += bytes([meta]) if isinstance(meta, int) else b"\xff" + struct.pack("<I", len(meta)) + meta
    return out + bytes(32)


def mesh_group(archive):
    """The group of the first polygon mesh below the top of polymesh_static.abc and its
    metadata index."""
    xform = archive.group(archive.top())[1]
    xform_children = archive.group(xform)
    headers = archive.block(xform_children[-1])
    name_length = struct.unpack_from("<I", headers, 0)[0]
    return xform_children[1], headers[4 + name_length]


def shared_children(source, levels, fan_out=2):
    """`levels` objects, each listing the one below `fan_out` times (fan_out ** levels paths to one
    mesh)."""
    archive = Archive(source)
    below, meta = mesh_group(archive)
    for _ in range(levels):
        names = [(b"c%d" % i, meta) for i in range(fan_out)]
        below = archive.add_group([0] + [below] * fan_out + [archive.add_block(child_headers(names))])
        meta = 0
    top = archive.add_group([0, below, archive.add_block(child_headers([(b"top", 0)]))])
    return archive.set_top(top)


def instance_fan(source, levels, fan_out=4):
    """Objects /l0 .. /l<levels-1> below the top, each holding `fan_out` instance references to
    the next one, the last ones to /mesh: fan_out ** levels paths to one mesh, every group stored
    once."""
    archive = Archive(source)
    mesh, meta = mesh_group(archive)
    scalar_string = 1 | 12 << 4 | 0x800 | 1 << 12  # a constant string scalar, 1-byte sizes
    name = b".instanceSource"
    header = struct.pack("<I", scalar_string) + bytes([1, len(name)]) + name
    levels_made = []
    for level in reversed(range(levels)):
        target = b"/l%d" % (level + 1) if level + 1 < levels else b"/mesh"
        references = []
        for _ in range(fan_out):
            sample = archive.add_group([archive.add_block(bytes(16) + target + b"\0")])
            properties = archive.add_group([sample, archive.add_block(header)])
            references.append(archive.add_group([properties, archive.add_block(child_headers([]))]))
        names = [(b"r%d" % i, b"isInstance=1") for i in range(fan_out)]
        levels_made.insert(0, archive.add_group([0] + references + [archive.add_block(child_headers(names))]))
    names = [(b"l%d" % i, 0) for i in range(levels)] + [(b"mesh", meta)]
    top = archive.add_group([0] + levels_made + [mesh, archive.add_block(child_headers(names))])
    return archive.set_top(top)


def deep_objects(source, levels):
    """A chain of `levels` plain objects, each the only child of the one above."""
    archive = Archive(source)
    below = 0
    for _ in range(levels):
        below = archive.add_group([0, below, archive.add_block(child_headers([(b"o", 0)]))]) if below else \
            archive.add_group([0])
    top = archive.add_group([0, below, archive.add_block(child_headers([(b"o", 0)]))])
    return archive.set_top(top)


def property_headers(names):
    """The headers block of a compound: compound property headers (kind 0, no metadata)."""
    out = b""
    for name in names:
        out += struct.pack("<I", 0) + bytes([len(name)]) + name
    return out


def shared_compounds(source, levels, fan_out=2):
    """A top object whose property tree nests `levels` compounds, each listing the one below
    `fan_out` times."""
    archive = Archive(source)
    below = archive.add_group([archive.add_block(b"")])
    for _ in range(levels):
        below = archive.add_group([below] * fan_out +
                                  [archive.add_block(property_headers([b"p%d" % i for i in range(fan_out)]))])
    properties = archive.add_group([below, archive.add_block(property_headers([b"props"]))])
    top = archive.add_group([properties, archive.add_block(child_headers([]))])
    return archive.set_top(top)


def repeated_samples(source, samples, values=1 << 18):
    """A top object with one float array property of `samples` samples, all the same stored
    one of `values` floats."""
    archive = Archive(source)
    array_float = 2 | 2 << 2 | 10 << 4 | 0x800 | 1 << 12  # every sample the same, 4-byte sizes
    header = struct.pack("<III", array_float, samples, 1) + b"a"
    stored = archive.add_group([archive.add_block(bytes(16) + bytes(4 * values)), archive.add_block(b"")])
    properties = archive.add_group([stored, archive.add_block(header)])
    top = archive.add_group([properties, archive.add_block(child_headers([]))])
    return archive.set_top(top)


def unstored_samples(source, samples):
    """A top object with one float array property that claims `samples` samples, every one
    different, while one is stored."""
    archive = Archive(source)
    array_float = 2 | 2 << 2 | 10 << 4 | 1 << 12  # 4-byte sizes
    header = struct.pack("<III", array_float, samples, 1) + b"a"
    stored = archive.add_group([archive.add_block(bytes(16) + bytes(4)), archive.add_block(b"")])
    properties = archive.add_group([stored, archive.add_block(header)])
    top = archive.add_group([properties, archive.add_block(child_headers([]))])
    return archive.set_top(top)


def time_per_cycle(source, index, seconds):
    """The archive with the time per cycle of time sampling `index` set to `seconds` (the
    bytes are changed in place)."""
    archive = Archive(source)
    value = archive.group(archive.root)[4]
    pos = (value & ~DATA_BIT) + 8
    for _ in range(index):
        count = struct.unpack_from("<I", archive.data, pos + 12)[0]
        pos += 16 + 8 * count
    archive.data[pos + 4:pos + 12] = struct.pack("<d", seconds)
    return bytes(archive.data)


if __name__ == "__main__":
    kind, source, out, levels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(source, "rb") as f:
        data = f.read()
    make = {"shared": shared_children, "deep": deep_objects, "compound": shared_compounds,
            "instances": instance_fan, "samples": repeated_samples}[kind]
    with open(out, "wb") as f:
        f.write(make(data, levels))
