"""A small Photoshop file writer for the tests (standard library and zlib):
header, colour-mode data, alpha-channel names, layer records with groups,
"luni" names, masks, clipping, fill opacity and blend keys, channel data raw,
run-length, zip or zip with prediction, optionally inside an "Lr16" block,
and the merged image raw or run-length."""

import struct
import zlib


def packbits_row(row):
    """Literal runs only: a valid PackBits stream for any row."""
    out = bytearray()
    for i in range(0, len(row), 128):
        chunk = row[i:i + 128]
        out.append(len(chunk) - 1)
        out += chunk
    return bytes(out)


def encode_plane(plane, width, height, compression, depth=8):
    """Channel data (without its compression field) of one plane."""
    if compression == 0:
        return bytes(plane)
    if compression == 1:
        row_bytes = width * depth // 8
        rows = [packbits_row(plane[y * row_bytes:(y + 1) * row_bytes]) for y in range(height)]
        return b"".join(struct.pack(">H", len(r)) for r in rows) + b"".join(rows)
    data = bytearray(plane)
    if compression == 3:
        if depth == 8:
            for y in range(height):
                row = data[y * width:(y + 1) * width]
                for x in range(width - 1, 0, -1):
                    row[x] = (row[x] - row[x - 1]) & 0xFF
                data[y * width:(y + 1) * width] = row
        else:
            for y in range(height):
                values = list(struct.unpack(">%dH" % width, bytes(data[y * width * 2:(y + 1) * width * 2])))
                deltas = [values[0]] + [(values[x] - values[x - 1]) & 0xFFFF for x in range(1, width)]
                data[y * width * 2:(y + 1) * width * 2] = struct.pack(">%dH" % width, *deltas)
    return zlib.compress(bytes(data))


def pascal(name, align):
    raw = name.encode("latin-1")[:255]
    block = bytes([len(raw)]) + raw
    while len(block) % align:
        block += b"\0"
    return block


def layer_record(layer, depth):
    """(record bytes, channel data bytes) of one layer dictionary."""
    top, left, bottom, right = layer.get("rect", (0, 0, 0, 0))
    width, height = right - left, bottom - top
    compression = layer.get("compression", 0)
    channel_data = b""
    table = b""
    for cid, plane in layer.get("channels", []):
        if cid == -2:
            mt, ml, mb, mr = layer["mask"]["rect"]
            data = encode_plane(plane, mr - ml, mb - mt, compression, depth)
        else:
            data = encode_plane(plane, width, height, compression, depth)
        table += struct.pack(">hI", cid, len(data) + 2)
        channel_data += struct.pack(">H", compression) + data
    flags = 2 if layer.get("hidden") else 0
    extra = b""
    mask = layer.get("mask")
    if mask:
        bits = (2 if mask.get("disabled") else 0) | (4 if mask.get("inverted") else 0)
        body = struct.pack(">4iBB", *mask["rect"], mask.get("default", 0), bits) + b"\0\0"
        extra += struct.pack(">I", len(body)) + body
    else:
        extra += struct.pack(">I", 0)
    extra += struct.pack(">I", 0)  # blending ranges
    extra += pascal(layer.get("name", ""), 4)
    name = layer.get("name", "")
    luni = struct.pack(">I", len(name)) + b"".join(struct.pack(">H", ord(c)) for c in name)
    if len(luni) % 2:
        luni += b"\0"
    extra += b"8BIMluni" + struct.pack(">I", len(luni)) + luni
    if "fill" in layer:
        extra += b"8BIMiOpa" + struct.pack(">I", 4) + bytes([layer["fill"], 0, 0, 0])
    if "section" in layer:
        if "section_key" in layer:
            extra += b"8BIMlsct" + struct.pack(">II", 12, layer["section"]) + b"8BIM" + layer["section_key"]
        else:
            extra += b"8BIMlsct" + struct.pack(">II", 4, layer["section"])
    record = struct.pack(">4i", top, left, bottom, right)
    record += struct.pack(">H", len(layer.get("channels", []))) + table
    record += b"8BIM" + layer.get("key", b"norm")
    record += bytes([layer.get("opacity", 255), layer.get("clipping", 0), flags, 0])
    record += struct.pack(">I", len(extra)) + extra
    return record, channel_data


def layer_info(layers, depth):
    records, data = b"", b""
    for layer in layers:
        r, d = layer_record(layer, depth)
        records += r
        data += d
    body = struct.pack(">h", len(layers)) + records + data
    if len(body) % 4:
        body += b"\0" * (4 - len(body) % 4)
    return struct.pack(">I", len(body)) + body


def psd(width, height, planes, mode=3, depth=8, layers=None, alpha_names=(), palette=None, merged_compression=0,
        lr16=False, version=1, resources=b""):
    """planes: the merged image's channels (bytes each, rows of width samples
    of depth bits; Bitmap: rows of (width + 7) / 8 bytes)."""
    out = b"8BPS" + struct.pack(">H", version) + b"\0" * 6
    out += struct.pack(">HIIHH", len(planes), height, width, depth, mode)
    cmd = palette if palette is not None else b""
    out += struct.pack(">I", len(cmd)) + cmd
    res = resources
    if alpha_names:
        data = b""
        for n in alpha_names:
            data += struct.pack(">I", len(n) + 1) + b"".join(struct.pack(">H", ord(c)) for c in n) + b"\0\0"
        res += b"8BIM" + struct.pack(">H", 1045) + b"\0\0" + struct.pack(">I", len(data)) + data
        if len(data) % 2:
            res += b"\0"
    out += struct.pack(">I", len(res)) + res
    if layers is not None:
        info = layer_info(layers, depth)
        if lr16:
            section = struct.pack(">I", 0) + struct.pack(">I", 0) + b"8BIMLr16" + info
        else:
            section = info + struct.pack(">I", 0)
        out += struct.pack(">I", len(section)) + section
    else:
        out += struct.pack(">I", 0)
    out += struct.pack(">H", merged_compression)
    if merged_compression == 1:
        row_bytes = (width + 7) // 8 if mode == 0 else width * depth // 8
        rows = []
        for p in planes:
            rows += [packbits_row(p[y * row_bytes:(y + 1) * row_bytes]) for y in range(height)]
        out += b"".join(struct.pack(">H", len(r)) for r in rows) + b"".join(rows)
    elif merged_compression == 0:
        out += b"".join(bytes(p) for p in planes)
    return out
