"""An independent reader of .klmesh proxy mesh files, from the byte layout alone.

It knows the header (full and short form), voxel payloads (channel headers, raw and
zlib-compressed data blocks, channel sums), voxel tables in single- and multi-frame form,
the channel registry, and the mesh-sets and object-list blobs. `validate` checks a whole
file and raises FormatError with the first problem it finds.
"""

import struct
import zlib

MAGIC = b"klmesh\x00"
VERSION = 0x1000

F_PER_VERTEX, F_INDEX, F_PLAIN, F_FACE_INFO = 0x1, 0x2, 0x4, 0x8
F_COMPRESSED, F_MESH_SETS, F_POINT_CLOUD, F_LEVELS = 0x10, 0x20, 0x40, 0x80
F_OWNED, F_PER_STRAND, F_STRAND_COUNTS, F_PER_PARTICLE = 0x400, 0x800, 0x1000, 0x2000

# id -> (element size or None, allowed dependent ids or None, allowed flags without 0x10/0x400)
REGISTRY = {
    0: (12, {1}, {F_PER_VERTEX}),
    1: (12, {0}, {F_INDEX}),
    4: (12, {1, 5}, {F_PER_VERTEX}),
    5: (12, {0}, {F_INDEX}),
    6: (12, {0}, {F_FACE_INFO}),
    7: (12, {1}, {F_PER_VERTEX}),
    8: (None, {0}, {F_MESH_SETS}),
    9: (4, {0}, {F_PLAIN}),
    10: (28, {0}, {F_LEVELS}),
    12: (None, {0}, {F_PLAIN}),
    13: (None, {0}, {F_PLAIN}),
    14: (12, {15}, {F_PER_VERTEX}),
    15: (4, {0}, {F_INDEX, F_STRAND_COUNTS}),
    16: (4, {15}, {F_PER_VERTEX}),
    17: (12, {15}, {F_PER_VERTEX}),
    20: (4, {0}, {F_PLAIN}),
    21: (4, {0}, {F_PER_STRAND}),
    30: (12, {0}, {F_PER_PARTICLE}),
    31: (4, {0}, {F_PER_PARTICLE}),
    32: (12, {0}, {F_PER_PARTICLE}),
    33: (12, {0}, {F_PER_PARTICLE}),
    34: (4, {0}, {F_PLAIN}),
    35: (4, {0}, {F_PER_PARTICLE}),
    36: (None, {0}, {F_PLAIN}),
    37: (None, {0}, {F_PLAIN}),
    39: (None, {0}, {F_PLAIN}),
    45: (4, {0}, {F_PLAIN}),
    47: (64, {0}, {F_PLAIN}),
    48: (4, {0}, {F_PLAIN}),
    49: (4, {0}, {F_PLAIN}),
}


class FormatError(Exception):
    pass


def registry_entry(cid):
    if cid in REGISTRY:
        return REGISTRY[cid]
    if 100 <= cid < 200:
        return (32, {0}, {F_POINT_CLOUD})
    if 200 <= cid < 300:
        return (12, {0}, {F_POINT_CLOUD})
    if 300 <= cid < 400:
        return (4, {0}, {F_POINT_CLOUD})
    if 1000 <= cid < 1100:
        return (12, {cid + 1000, 1}, {F_PER_VERTEX})
    if 2000 <= cid < 2100:
        return (12, {0}, {F_INDEX})
    if cid >= 3000:
        return (48, {0}, {F_POINT_CLOUD})
    return None


def channel_sum(cid, dep, flags, esize, count, data):
    """The channel sum: header fields, little-endian words, then the remaining bytes."""
    if data is None:
        return 0
    total = (cid + dep + flags + esize + count) & 0xFFFFFFFF
    n = (esize * count) & 0xFFFFFFFF
    words = n // 4
    if words:
        total += sum(struct.unpack_from("<%dI" % words, data, 0))
    total += sum(data[4 * words:n])
    return total & 0xFFFFFFFF


class Channel:
    def __init__(self, esize, count, cid, dep, flags):
        self.esize, self.count, self.id, self.dep, self.flags = esize, count, cid, dep, flags
        self.data = None
        self.packed = None
        self.stored_sum = None

    @property
    def size(self):
        return self.esize * self.count


class Reader:
    def __init__(self, data):
        self.data = data

    def u32(self, pos):
        if pos + 4 > len(self.data):
            raise FormatError("read of 4 bytes at %d runs past the end (%d)" % (pos, len(self.data)))
        return struct.unpack_from("<I", self.data, pos)[0]

    def u64(self, pos):
        if pos + 8 > len(self.data):
            raise FormatError("read of 8 bytes at %d runs past the end" % pos)
        return struct.unpack_from("<q", self.data, pos)[0]

    def bytes(self, pos, n):
        if n < 0 or pos + n > len(self.data):
            raise FormatError("read of %d bytes at %d runs past the end" % (n, pos))
        return self.data[pos:pos + n]


def read_header(r):
    """(table offset, position of the table-offset field)."""
    if r.bytes(0, 4) == b"kelo":
        return r.u64(4), 4
    if r.bytes(0, 7) != MAGIC:
        raise FormatError("bad magic %r" % r.bytes(0, 7))
    version = r.u32(7)
    if version > VERSION:
        raise FormatError("version 0x%x above 0x1000" % version)
    return r.u64(11), 11


def read_payload(r, pos):
    """Channels of the payload at pos and the position just after it."""
    count = r.u32(pos)
    pos += 4
    channels = []
    for _ in range(count):
        esize, n = r.u32(pos), r.u32(pos + 4)
        cid, dep = struct.unpack_from("<HH", r.data, pos + 8)
        flags = r.u32(pos + 12)
        channels.append(Channel(esize, n, cid, dep, flags))
        pos += 16
    for c in channels:
        if c.size > 0x7FFFFFFF:
            raise FormatError("channel %d declares %d bytes" % (c.id, c.size))
        if c.flags & F_COMPRESSED:
            c.packed = r.u32(pos)
            blob = r.bytes(pos + 4, c.packed)
            pos += 4 + c.packed
            try:
                raw = zlib.decompress(blob)
            except zlib.error as e:
                raise FormatError("channel %d does not inflate: %s" % (c.id, e))
            if len(raw) != c.size:
                raise FormatError("channel %d inflates to %d bytes, expected %d" % (c.id, len(raw), c.size))
            c.data = raw
        else:
            c.data = r.bytes(pos, c.size)
            pos += c.size
    for c in channels:
        c.stored_sum = r.u32(pos)
        pos += 4
    return channels, pos


def check_sum(c):
    want = channel_sum(c.id, c.dep, c.flags, c.esize, c.count, c.data)
    # An empty channel sums to 0 when its writer had no buffer for it.
    if c.stored_sum != want and not (c.size == 0 and c.stored_sum == 0):
        raise FormatError("channel %d: stored sum %d, computed %d" % (c.id, c.stored_sum, want))


def check_registry(c, writer_marks=True):
    if writer_marks and not c.flags & F_COMPRESSED:
        raise FormatError("channel %d written without the compressed bit" % c.id)
    entry = registry_entry(c.id)
    if entry is None or c.count == 0:
        return
    esize, deps, flags = entry
    if esize is not None and c.esize != esize:
        raise FormatError("channel %d has element size %d, expected %d" % (c.id, c.esize, esize))
    if 1000 <= c.id < 1100 and c.flags & ~(F_COMPRESSED | F_OWNED) == F_PER_PARTICLE and c.dep == 0:
        return  # a particle voxel's map channel: one value per particle, no faces
    if deps is not None and c.dep not in deps:
        raise FormatError("channel %d has dependent id %d" % (c.id, c.dep))
    plain = c.flags & ~(F_COMPRESSED | F_OWNED)
    if plain not in flags:
        raise FormatError("channel %d has flags 0x%x" % (c.id, c.flags))


def check_indices(channels):
    by_id = {c.id: c for c in channels}
    for c in channels:
        if not c.flags & F_PER_VERTEX or c.dep == 0 or c.dep not in by_id:
            continue
        f = by_id[c.dep]
        if f.id == 15:
            counts = struct.unpack("<%di" % f.count, f.data)
            if min(counts, default=0) < 0 or sum(counts) != c.count:
                raise FormatError("strand counts of channel %d do not add up to %d" % (c.id, c.count))
        elif f.esize == 12 and f.count:
            idx = struct.unpack("<%di" % (3 * f.count), f.data)
            if min(idx) < 0 or max(idx) >= c.count:
                raise FormatError("channel %d indexes past the %d elements of channel %d" % (f.id, c.count, c.id))


def read_tables(r, pos):
    """Frames (lists of (offset, box, flags)), whether the list ended with 0, and the end."""
    frames = []
    terminated = False
    while True:
        if pos + 4 > len(r.data):
            break
        n = r.u32(pos)
        pos += 4
        if n == 0:
            terminated = True
            break
        entries = []
        for _ in range(n):
            off = r.u64(pos)
            box = struct.unpack_from("<6f", r.bytes(pos + 8, 24))
            flags = r.u32(pos + 32)
            entries.append((off, box, flags))
            pos += 36
        frames.append(entries)
    return frames, terminated, pos


def validate(data, writer_marks=True):
    """Checks the whole file; returns a summary dict of what it holds."""
    r = Reader(data)
    tables, _field = read_header(r)
    header_size = 4 + 8 if data[:4] == b"kelo" else 19
    if not header_size <= tables <= len(data):
        raise FormatError("table offset %d outside the file" % tables)
    frames, terminated, end = read_tables(r, tables)
    # An incremental save without any voxel writes its empty table and then the end mark.
    if terminated and not frames and data[end:] == b"\x00" * 4:
        end += 4
    if end != len(data):
        raise FormatError("%d bytes after the tables" % (len(data) - end))
    spans = []
    voxels = []
    for f, entries in enumerate(frames):
        for off, box, flags in entries:
            if not header_size <= off < tables:
                raise FormatError("frame %d: payload offset %d outside the payload area" % (f, off))
            channels, stop = read_payload(r, off)
            if stop > tables:
                raise FormatError("frame %d: payload at %d runs into the tables" % (f, off))
            for c in channels:
                check_sum(c)
                check_registry(c, writer_marks)
            check_indices(channels)
            spans.append((off, stop))
            voxels.append((f, flags, box, channels))
    # Payloads never overlap (the same payload may be listed twice).
    spans = sorted(set(spans))
    for (a0, a1), (b0, b1) in zip(spans, spans[1:]):
        if b0 < a1:
            raise FormatError("payloads at %d and %d overlap" % (a0, b0))
    return {"frames": frames, "terminated": terminated, "voxels": voxels, "tables": tables}


def read_mesh_sets(blob):
    """(uv names, colour names, shader names) of a mesh-sets blob."""
    r = Reader(blob)
    pos = 0
    lists = []
    for _ in range(2):
        n = r.u32(pos)
        pos += 4
        names = []
        for _ in range(n):
            length = r.u32(pos)
            names.append(r.bytes(pos + 4, length))
            pos += 4 + length
        lists.append(names)
    shaders = []
    if r.u32(pos):
        n = r.u32(pos + 4)
        pos += 8
        for _ in range(n):
            length = r.u32(pos)
            shaders.append(r.bytes(pos + 4, length))
            pos += 4 + length
    else:
        pos += 4
    if pos != len(blob):
        raise FormatError("mesh sets blob has %d bytes left over" % (len(blob) - pos))
    return lists[0], lists[1], shaders


def read_object_list(blob):
    """(header of five ints, [(id, name, six ints)]) of an object-list blob."""
    r = Reader(blob)
    header = struct.unpack_from("<5i", r.bytes(0, 20))
    n = r.u32(20)
    pos = 24
    objects = []
    for _ in range(n):
        oid = struct.unpack_from("<i", r.bytes(pos, 4))[0]
        length = r.u32(pos + 4)
        if length > 1024:
            raise FormatError("object name of %d bytes" % length)
        name = r.bytes(pos + 8, length)
        rest = struct.unpack_from("<6i", r.bytes(pos + 8 + length, 24))
        objects.append((oid, name, rest))
        pos += 32 + length
    if pos != len(blob):
        raise FormatError("object list blob has %d bytes left over" % (len(blob) - pos))
    return header, objects


def payload_bytes(channels, compress=True, level=6):
    """A voxel payload from (id, dep, flags, element size, count, data) tuples; data None
    means no buffer. Compressed channels get the 0x10 bit and a zlib stream."""
    head = struct.pack("<I", len(channels))
    blocks = b""
    sums = b""
    for cid, dep, flags, esize, count, data in channels:
        if compress:
            flags |= F_COMPRESSED
        head += struct.pack("<IIHHI", esize, count, cid, dep, flags)
        raw = data if data is not None else b""
        if compress:
            packed = zlib.compress(raw, level)
            blocks += struct.pack("<I", len(packed)) + packed
        else:
            blocks += raw
        sums += struct.pack("<I", channel_sum(cid, dep, flags, esize, count, data))
    return head + blocks + sums


def file_bytes(frames, short_header=False, multi_frame=True, terminate=True, version=VERSION):
    """A whole file from frames of (payload bytes, box, flags) voxels."""
    head = b"kelo" + struct.pack("<q", 0) if short_header else MAGIC + struct.pack("<Iq", version, 0)
    field = 4 if short_header else 11
    body = bytearray(head)
    tables = []
    for voxels in frames:
        entries = []
        for payload, box, flags in voxels:
            entries.append((len(body), box, flags))
            body += payload
        tables.append(entries)
    struct.pack_into("<q", body, field, len(body))
    for entries in tables:
        body += struct.pack("<I", len(entries))
        for off, box, flags in entries:
            body += struct.pack("<q6fI", off, *box, flags)
        if not multi_frame:
            break
    if multi_frame and terminate:
        body += struct.pack("<I", 0)
    return bytes(body)
