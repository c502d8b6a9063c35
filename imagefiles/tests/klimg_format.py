"""An independent reader and writer of the render-image (.klimg) layout.

Written from the byte layout alone, with nothing but the standard library, so
that the C++ writer and reader can be checked against a second implementation:
every file the C++ writer makes must parse here, and the fixtures made here
must read back identically through the C++ reader.
"""

import struct
import zlib

MAGIC = b"PMKL"
HEADER = struct.Struct("<4sIIQI8s")          # 32 bytes
TAGHEADER = struct.Struct("<10I")            # 40 bytes
INFOTAG = struct.Struct("<10IQ")             # 48 bytes
CHANNEL = struct.Struct("<4I64s")            # 80 bytes
CAMERA_SIZE = 104
RENDER_REGION = struct.Struct("<5i")         # 20 bytes

RESOLUTION, TILE_INFO = 0x100, 0x101
REGION_3F, REGION_2F, REGION_1F, REGION_INT, REGION_4F = 0x102, 0x103, 0x104, 0x105, 0x10E
CHANNEL_LIST, INFO_TABLE, CAMERA, RENDER_REGION_TAG = 0x106, 0x107, 0x108, 0x109
PREVIEW, SCENE_INFO, STAMP, NOTE = 0x10A, 0x10B, 0x10C, 0x10D
STAMP_TEXT, OVERLAY_TEXTS, KELO_SETTINGS, COLOR_CORRECTIONS, INFO_PAIRS = (
    0x10F, 0x110, 0x111, 0x112, 0x113)

REGION_ELEMENT_SIZE = {REGION_3F: 12, REGION_2F: 8, REGION_1F: 4, REGION_INT: 4, REGION_4F: 16}
# channel type id -> (region tag, bytes per pixel)
CHANNEL_LAYOUT = {1: (REGION_1F, 4), 2: (REGION_3F, 12), 3: (REGION_2F, 8),
                  4: (REGION_INT, 4), 5: (REGION_3F, 12), 6: (REGION_4F, 16)}
# Tags that the writer lists in the info-tag table (its indexed header path).
INDEXED = {RESOLUTION, TILE_INFO, REGION_3F, REGION_2F, REGION_1F, REGION_INT, REGION_4F,
           CHANNEL_LIST, PREVIEW, STAMP, NOTE, STAMP_TEXT, OVERLAY_TEXTS, KELO_SETTINGS,
           COLOR_CORRECTIONS}


class FormatError(Exception):
    pass


def _cstr(data, limit=None):
    """The text up to the first NUL (or all of it), scanning at most `limit` bytes."""
    window = data if limit is None else data[:limit]
    end = window.find(b"\0")
    return window if end < 0 else window[:end]


def parse(data):
    """Walks a whole file; returns a dict with the header and the decoded tags.

    Raises FormatError for anything the layout does not allow. Unlike the
    tolerant C++ reader this is strict: it is an oracle, not a user-facing tool.
    """
    if len(data) < HEADER.size:
        raise FormatError("short header")
    magic, v1, v2, table_offset, flags, reserved = HEADER.unpack_from(data, 0)
    if magic != MAGIC:
        raise FormatError("bad magic")
    result = {"version": (v1, v2), "table_offset": table_offset, "flags": flags,
              "reserved": reserved, "tags": [], "length": len(data)}
    pos = HEADER.size
    while pos < len(data):
        if pos + TAGHEADER.size > len(data):
            result["trailing"] = len(data) - pos
            break
        fields = TAGHEADER.unpack_from(data, pos)
        ttype, size, params = fields[0], fields[1], list(fields[2:])
        if size < TAGHEADER.size:
            raise FormatError("tag size %d below its header at %d" % (size, pos))
        if pos + size > len(data):
            raise FormatError("tag at %d runs past the end" % pos)
        payload = data[pos + TAGHEADER.size:pos + size]
        tag = {"type": ttype, "size": size, "params": params, "offset": pos,
               "header": data[pos:pos + TAGHEADER.size]}
        tag.update(_decode(ttype, params, payload, flags))
        result["tags"].append(tag)
        pos += size
    if result["table_offset"]:
        result["table"] = _table_at(data, result["table_offset"])
    return result


def _table_at(data, offset):
    fields = TAGHEADER.unpack_from(data, offset)
    if fields[0] != INFO_TABLE:
        raise FormatError("header offset does not point at the info-tag table")
    count = fields[2]
    if fields[1] != TAGHEADER.size + count * INFOTAG.size:
        raise FormatError("info-tag table size does not match its count")
    entries = []
    for i in range(count):
        f = INFOTAG.unpack_from(data, offset + TAGHEADER.size + i * INFOTAG.size)
        entries.append({"type": f[0], "size": f[1], "params": list(f[2:10]), "offset": f[10]})
    return entries


def _decode(ttype, p, payload, flags):
    if ttype == RESOLUTION:
        aspect = struct.unpack("<f", struct.pack("<I", p[2]))[0] if p[2] else 1.0
        return {"width": p[0], "height": p[1], "aspect_bits": p[2] or 0x3F800000,
                "aspect": aspect}
    if ttype in REGION_ELEMENT_SIZE:
        esize = REGION_ELEMENT_SIZE[ttype]
        n = p[3] * p[4]
        if flags & 1:
            pixels = zlib.decompress(payload)
        else:
            pixels = payload
        if len(pixels) != n * esize:
            raise FormatError("region holds %d bytes, expected %d" % (len(pixels), n * esize))
        return {"channel_type": p[0], "x": p[1], "y": p[2], "width": p[3], "height": p[4],
                "p5": p[5], "p6": p[6], "channel": p[7], "pixels": pixels}
    if ttype == CHANNEL_LIST:
        if p[1] != CHANNEL.size:
            return {"ignored": True}
        if len(payload) < p[0] * CHANNEL.size:
            raise FormatError("channel list shorter than its count")
        channels = []
        for i in range(p[0]):
            index, ctype, alias, cflags, name = CHANNEL.unpack_from(payload, i * CHANNEL.size)
            if b"\0" not in name:
                raise FormatError("channel name without a terminator")
            channels.append({"index": index, "type": ctype, "alias": alias, "flags": cflags,
                             "name": _cstr(name)})
        return {"channels": channels}
    if ttype == CAMERA:
        if len(payload) != CAMERA_SIZE:
            raise FormatError("camera tag of %d bytes" % len(payload))
        return {"camera": payload}
    if ttype == RENDER_REGION_TAG:
        return {"render_region": RENDER_REGION.unpack_from(payload, 0)}
    if ttype == PREVIEW:
        if len(payload) != p[0] * p[1] * 3:
            raise FormatError("preview size")
        return {"preview": payload}
    if ttype == SCENE_INFO:
        (render_time,) = struct.unpack_from("<I", payload, 0)
        return {"render_time": render_time, "scene_name": _cstr(payload[4:])}
    if ttype in (STAMP, OVERLAY_TEXTS, KELO_SETTINGS, COLOR_CORRECTIONS):
        if p[0] != len(payload):
            raise FormatError("blob size %d in a tag of %d data bytes" % (p[0], len(payload)))
        return {"blob": payload}
    if ttype == NOTE:
        if len(payload) != 1024:
            raise FormatError("note of %d bytes" % len(payload))
        return {"note": _cstr(payload)}
    if ttype == STAMP_TEXT:
        return {"stamp_text": _cstr(payload)}
    if ttype == INFO_PAIRS:
        return {"pairs": parse_info_pairs(payload)}
    return {}


def parse_info_pairs(payload):
    """Name/value pairs as readers take them: each text whole to its NUL (writers cut
    names to 256 characters, values never), the first value of a repeated name, a
    trailing lone name dropped."""
    pairs = {}
    pos = 0
    while pos < len(payload):
        name = _cstr(payload[pos:])
        pos += len(name) + 1
        if pos >= len(payload):
            break
        value = _cstr(payload[pos:])
        pos += len(value) + 1
        pairs.setdefault(name, value)
    return pairs


def callback_trace(parsed):
    """The callback calls a reader makes for a parsed file, in the text form
    that the C++ dump helper prints (one call a line)."""
    lines = []
    for t in parsed["tags"]:
        ttype = t["type"]
        if ttype == RESOLUTION:
            lines.append("resolution %d %d %08x" % (t["width"], t["height"], t["aspect_bits"]))
        elif ttype in REGION_ELEMENT_SIZE:
            lines.append("region %d %d %d %d %d %d %d %d %s" % (
                t["width"] * t["height"], t["channel"], t["x"], t["y"], t["width"],
                t["height"], t["p5"], t["p6"], t["pixels"].hex()))
        elif ttype == CHANNEL_LIST and "channels" in t:
            lines.append("channelCount %d" % len(t["channels"]))
            for c in t["channels"]:
                lines.append("channelInfo %d %d %d %s" % (c["index"], c["type"], c["alias"],
                                                          c["name"].hex()))
        elif ttype == CAMERA:
            lines.append("cameraInfo %s" % t["camera"].hex())
        elif ttype == RENDER_REGION_TAG:
            lines.append("renderRegion %d %d %d %d %d" % t["render_region"])
        elif ttype == PREVIEW:
            lines.append("preview %d %d %d %s" % (t["params"][0] * t["params"][1],
                                                  t["params"][0], t["params"][1],
                                                  t["preview"].hex()))
        elif ttype == SCENE_INFO:
            lines.append("sceneInfo %d %s" % (t["render_time"], t["scene_name"].hex()))
        elif ttype in (STAMP, OVERLAY_TEXTS, KELO_SETTINGS, COLOR_CORRECTIONS):
            name = {STAMP: "stamp", OVERLAY_TEXTS: "overlayTexts", KELO_SETTINGS: "keloSettings",
                    COLOR_CORRECTIONS: "colorCorrections"}[ttype]
            lines.append("%s %s" % (name, t["blob"].hex()))
        elif ttype == NOTE:
            lines.append("note %s" % t["note"].hex())
        elif ttype == INFO_PAIRS:
            items = sorted(t["pairs"].items())
            lines.append("keloInfo %d%s" % (len(items), "".join(
                " %s=%s" % (k.hex(), v.hex()) for k, v in items)))
    return lines


def table_trace(parsed):
    """The info-tag table as the C++ dump prints it: the loaded table of a
    closed file, or the index that a scan of an unclosed file rebuilds."""
    if parsed["table_offset"]:
        entries = parsed["table"]
    else:
        entries = [{"type": t["type"], "size": t["size"], "params": t["params"],
                    "offset": t["offset"]} for t in parsed["tags"]]
    lines = ["infoTags %d" % len(entries)]
    for e in entries:
        lines.append("infoTag %x %d %s %d" % (e["type"], e["size"],
                                              " ".join(str(v) for v in e["params"]), e["offset"]))
    return lines


class Writer:
    """Builds a render image in memory, tag by tag, the way a writer lays it out."""

    def __init__(self, compressed=True):
        self.flags = 1 if compressed else 0
        self.body = bytearray(HEADER.pack(MAGIC, 1, 3, 0, self.flags, b"\0" * 8))
        self.index = []

    def tag(self, ttype, payload=b"", params=(), size=None, indexed=None):
        params = list(params) + [0] * (8 - len(params))
        if size is None:
            size = TAGHEADER.size + len(payload)
        header = TAGHEADER.pack(ttype, size, *params)
        if indexed if indexed is not None else ttype in INDEXED:
            self.index.append(header + struct.pack("<Q", len(self.body)))
        self.body += header + payload
        return self

    def resolution(self, width, height, aspect=None):
        bits = 0 if aspect is None else struct.unpack("<I", struct.pack("<f", aspect))[0]
        return self.tag(RESOLUTION, params=(width, height, bits))

    def channels(self, entries):
        payload = b"".join(CHANNEL.pack(i, t, a, f, n.ljust(64, b"\0")[:63] + b"\0")
                           for i, (t, a, f, n) in enumerate(entries))
        return self.tag(CHANNEL_LIST, payload, (len(entries), 80))

    def region(self, ctype, x, y, w, h, channel, pixels, p5=0, p6=0):
        ttype, bpp = CHANNEL_LAYOUT[ctype]
        assert len(pixels) == w * h * bpp
        data = zlib.compress(pixels, 9) if self.flags & 1 else pixels
        return self.tag(ttype, data, (ctype, x, y, w, h, p5, p6, channel))

    def note(self, text):
        raw = text[:1023] + b"\0"
        return self.tag(NOTE, raw.ljust(1024, b"\0"))

    def scene_info(self, ms, name):
        return self.tag(SCENE_INFO, struct.pack("<I", ms) + (name or b"") + b"\0")

    def blob(self, ttype, data):
        return self.tag(ttype, data, (len(data),))

    def info_pairs(self, pairs):
        return self.tag(INFO_PAIRS, b"".join(k[:256] + b"\0" + v + b"\0" for k, v in pairs))

    def close(self):
        """Appends the info-tag table and stores its offset in the header."""
        offset = len(self.body)
        n = len(self.index)
        self.body += TAGHEADER.pack(INFO_TABLE, 40 + n * 48, n, 0, 0, 0, 0, 0, 0, 0)
        self.body += b"".join(self.index)
        struct.pack_into("<Q", self.body, 12, offset)
        return self

    def bytes(self):
        return bytes(self.body)
