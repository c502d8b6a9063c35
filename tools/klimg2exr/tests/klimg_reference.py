"""A small reader of render images (.klimg) written from the file layout
alone, with the standard library and numpy: the reference that the
converter's EXR output is compared with. It shares no code with the C++
reader."""

import struct
import zlib

import numpy as np

REGION_TAGS = {0x102: 3, 0x103: 2, 0x104: 1, 0x105: 1, 0x10E: 4}
TYPE_COMPONENTS = {1: 1, 2: 3, 3: 2, 4: 1, 5: 3, 6: 4}


class RenderImage:
    def __init__(self, path):
        data = open(path, "rb").read()
        if data[:4] != b"PMKL":
            raise ValueError("not a render image")
        flags = struct.unpack_from("<I", data, 20)[0]
        self.width = self.height = 0
        self.channels = []  # (index, type, alias, name)
        self.pixels = {}
        self.camera = None
        self.info = {}
        pos = 32
        while pos + 40 <= len(data):
            ttype, size, *p = struct.unpack_from("<10I", data, pos)
            body = data[pos + 40 : pos + size]
            if ttype == 0x100:
                self.width, self.height = p[0], p[1]
            elif ttype == 0x106:
                for i in range(p[0]):
                    idx, ctype, alias, _flags = struct.unpack_from("<4I", body, i * 80)
                    name = body[i * 80 + 16 : i * 80 + 80].split(b"\0")[0].decode()
                    self.channels.append((idx, ctype, alias, name))
            elif ttype == 0x108:
                self.camera = struct.unpack_from("<16fI9f", body, 0)
            elif ttype == 0x113:
                parts = body.split(b"\0")
                for k in range(0, len(parts) - 1, 2):
                    if parts[k]:
                        self.info[parts[k].decode()] = parts[k + 1].decode()
            elif ttype in REGION_TAGS:
                comps = REGION_TAGS[ttype]
                raw = zlib.decompress(body) if flags & 1 else body
                dtype = "<u4" if ttype == 0x105 else "<f4"
                x, y, w, h, c = p[1], p[2], p[3], p[4], p[7]
                block = np.frombuffer(raw, dtype=dtype).reshape(h, w, comps)
                if c not in self.pixels:
                    self.pixels[c] = np.zeros((self.height, self.width, comps), dtype=block.dtype)
                self.pixels[c][y : y + h, x : x + w, :] = block
            pos += size

    def channel(self, name):
        for idx, ctype, alias, cname in self.channels:
            if cname == name:
                return ctype, alias, self.pixels[idx]
        raise KeyError(name)
