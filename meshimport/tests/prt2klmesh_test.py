"""ply2klmesh on PRT particle files written here from the byte layout (struct and zlib), read
back with the independent .klmesh reader."""

import os
import struct
import sys
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

kf = pf.kf

# Data types: (code, struct format, bytes).
INT16, INT32, INT64, HALF, FLOAT, DOUBLE, UINT16, UINT32, UINT64, INT8, UINT8 = range(11)
FORMATS = {HALF: "e", FLOAT: "f", DOUBLE: "d", INT16: "h", INT32: "i", INT64: "q", UINT16: "H", UINT32: "I",
           UINT64: "Q", INT8: "b", UINT8: "B"}


def prt_bytes(count, channels, values, version=1, extra_header=b"", data=None, header_length=None):
    """channels: [(name, type, arity)]; values: {name: [per particle a tuple of arity values]}.
    The record packs the channels in order."""
    definitions = b""
    offset = 0
    layout = []
    for name, t, arity in channels:
        definitions += struct.pack("<32siii", name.encode(), t, arity, offset)
        layout.append((name, t, arity, offset))
        offset += struct.calcsize("<" + FORMATS[t]) * arity
    record = offset
    if data is None:
        raw = bytearray(count * record)
        for name, t, arity, off in layout:
            for j in range(count):
                v = values.get(name, [(0,) * arity] * count)[j]
                struct.pack_into("<%d%s" % (arity, FORMATS[t]), raw, j * record + off, *v)
        data = zlib.compress(bytes(raw))
    hl = header_length if header_length is not None else 56 + len(extra_header)
    head = struct.pack("<8si32siq", b"\xc0PRT\r\n\x1a\n", hl, b"Extensible Particle Format", version, count)
    return head + extra_header + struct.pack("<iii", 4, len(channels), 44) + definitions + data


def unpack(ch, fmt="f"):
    return struct.unpack("<%d%s" % (ch.size // struct.calcsize(fmt), fmt), ch.data)


def triples(values):
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


class PrtConverter(pf.ConverterTest):
    prefix = "prt2klmesh_"

    def read(self, name="p.klmesh"):
        summary = pf.read_klmesh(self.path(name))
        particles = [pf.channel_map(chs) for _f, fl, _b, chs in summary["voxels"] if fl == 16]
        (preview,) = [(box, pf.channel_map(chs)) for _f, fl, box, chs in summary["voxels"] if fl == 2]
        return particles, preview

    def test_channels_precisions_and_skipped_channels(self):
        n = 50
        rng = np.random.default_rng(3)
        pos = rng.uniform(-10, 10, (n, 3))
        vel = rng.uniform(-48, 48, (n, 3))
        size = rng.uniform(0.1, 2, (n, 1))
        col = rng.uniform(0, 1, (n, 3))
        for ptype, vtype, stype, ctype in ((FLOAT, HALF, DOUBLE, HALF), (DOUBLE, FLOAT, HALF, DOUBLE),
                                           (HALF, DOUBLE, FLOAT, FLOAT)):
            channels = [("ID", INT64, 1), ("Position", ptype, 3), ("Age", FLOAT, 2), ("Velocity", vtype, 3),
                        ("Size", stype, 1), ("Color", ctype, 3)]
            values = {"ID": [(j,) for j in range(n)], "Age": [(1.0, 2.0)] * n,
                      "Position": [tuple(v) for v in pos], "Velocity": [tuple(v) for v in vel],
                      "Size": [tuple(v) for v in size], "Color": [tuple(v) for v in col]}
            self.write("p.prt", prt_bytes(n, channels, values))
            self.convert("p.prt", "-fps", "12", "-particleWidthMultiplier", "2", "-particlesPerVoxel", "1000")
            (part,), (_box, preview) = self.read()
            self.assertEqual(list(part), [30, 35, 32, 31, 1000])

            def as_read(a, t):
                return a.astype({HALF: np.float16, FLOAT: np.float32, DOUBLE: np.float64}[t]).astype(np.float32)

            np.testing.assert_array_equal(np.array(unpack(part[30])).reshape(-1, 3), as_read(pos, ptype))
            np.testing.assert_array_equal(np.array(unpack(part[32])).reshape(-1, 3),
                                          as_read(vel, vtype) * np.float32(1 / np.float32(12)))
            np.testing.assert_array_equal(np.array(unpack(part[31])), as_read(size[:, 0], stype) * np.float32(2))
            np.testing.assert_array_equal(np.array(unpack(part[1000])).reshape(-1, 3), as_read(col, ctype))
            self.assertEqual(set(unpack(part[35], "i")), {0})
            self.assertEqual([c for c in preview if c in (30, 31, 12, 8)], [30, 31, 12, 8])
            self.assertEqual(kf.read_mesh_sets(preview[8].data), ([], [b"Color"], [b"default"]))
            header, objects = kf.read_object_list(preview[12].data)
            self.assertEqual([(o[0], o[1]) for o in objects], [(1, b"particles")])
            self.assertIn(50, header)

    def test_preview_thinning_widths_and_boxes(self):
        def positions(n):
            return {"Position": [(float(j), 0.0, 0.0) for j in range(n)]}

        for n, limit, expected in ((1000, 300, [2 + 3 * k for k in range(333)]), (100, 20000, list(range(100))),
                                   (10, 0, [])):
            self.write("p.prt", prt_bytes(n, [("Position", FLOAT, 3)], positions(n)))
            self.convert("p.prt", "-previewParticles", str(limit), "-particleWidthMultiplier", "0.5")
            parts, (_box, preview) = self.read()
            self.assertEqual([p[0] for p in triples(unpack(preview[30]))], [float(j) for j in expected])
            self.assertEqual(set(unpack(preview[31])), {0.5} if expected else set())
            self.assertEqual(sum(p[31].count for p in parts), n)
        # One particle at the origin with Size 0.5 and multiplier 2: the box is -1..1.
        self.write("p.prt", prt_bytes(1, [("Position", FLOAT, 3), ("Size", FLOAT, 1)],
                                      {"Position": [(0.0, 0.0, 0.0)], "Size": [(0.5,)]}))
        self.convert("p.prt", "-particleWidthMultiplier", "2")
        (part,), (box, _preview) = self.read()
        self.assertEqual(unpack(part[31]), (1.0,))
        self.assertEqual(tuple(box), (-1.0, -1.0, -1.0, 1.0, 1.0, 1.0))

    def test_axis_flips_match_the_mesh_readers(self):
        values = {"Position": [(1.0, 2.0, 3.0)], "Velocity": [(24.0, 48.0, 72.0)]}
        self.write("p.prt", prt_bytes(1, [("Position", FLOAT, 3), ("Velocity", FLOAT, 3)], values))
        for option, expected in (("-flipYPosZ", (1.0, 3.0, 2.0)), ("-flipYZ", (1.0, 3.0, -2.0)),
                                 ("-flipXPosZ", (3.0, 2.0, 1.0))):
            self.convert("p.prt", option)
            (part,), _preview = self.read()
            self.assertEqual(unpack(part[30]), expected, option)
            # Per second at the default 24 frames per second: the turned velocity is the position.
            for got, want in zip(unpack(part[32]), expected):
                self.assertAlmostEqual(got, want, places=6, msg=option)

    def test_half_values_follow_float16(self):
        bits = [0x0000, 0x8000, 0x3c00, 0xbc00, 0x7bff, 0x0400, 0x3555, 0x7c00, 0xfc00, 0x0001, 0x83ff, 0x7e00]
        n = len(bits)
        raw = b"".join(struct.pack("<HHH", b, 0, 0) for b in bits)
        self.write("p.prt", prt_bytes(n, [("Position", HALF, 3)], {}, data=zlib.compress(raw)))
        self.convert("p.prt")
        (part,), _preview = self.read()
        got = np.array(unpack(part[30]), dtype=np.float32)[0::3]
        expected = np.frombuffer(struct.pack("<%dH" % n, *bits), dtype=np.float16).astype(np.float32)
        subnormal = np.array([(b & 0x7c00) == 0 and (b & 0x3ff) != 0 for b in bits])
        np.testing.assert_array_equal(got[~subnormal], expected[~subnormal])
        # Subnormals read as zeros of their sign.
        self.assertEqual([(v, np.signbit(v)) for v in got[subnormal]], [(0.0, False), (0.0, True)])

    def test_errors_and_damaged_files(self):
        rng = np.random.default_rng(1)
        good = prt_bytes(200, [("Position", FLOAT, 3)], {"Position": [tuple(v) for v in rng.uniform(-1, 1, (200, 3))]})
        cases = [
            ("no position", prt_bytes(3, [("Size", FLOAT, 1)], {}), "no \"Position\" channel"),
            ("integer position", prt_bytes(3, [("Position", INT32, 3)], {}), "Channel \"Position\" has the data type 1"),
            ("arity 9", prt_bytes(3, [("Position", FLOAT, 9)], {"Position": [(0.0,) * 9] * 3}),
             "Channel \"Position\" has the arity 9"),
            ("arity 2", prt_bytes(3, [("Position", FLOAT, 2)], {"Position": [(0.0,) * 2] * 3}),
             "Channel \"Position\" has the arity 2"),
            ("damaged stream", good[:-30] + b"\x00" * 30, "short or damaged"),
            ("short stream", good[:-12], "short or damaged"),
            ("huge count", prt_bytes(2 ** 31, [("Position", FLOAT, 3)], {}, data=zlib.compress(b"")),
             "Invalid particle count"),
            ("count beyond the data", prt_bytes(2 ** 30, [("Position", FLOAT, 3)], {}, data=zlib.compress(b"")),
             "cannot come from"),
            ("negative count", prt_bytes(-1, [("Position", FLOAT, 3)], {}, data=b""), "Invalid particle count"),
            ("header only", good[:40], "ends inside the header"),
            ("definitions cut", good[:80], "Invalid channel count"),
            # Two definitions of one channel: which values it holds is not known.
            ("position twice", prt_bytes(3, [("Position", FLOAT, 3), ("Position", DOUBLE, 3)], {}),
             "defines the channel \"Position\" twice"),
        ]
        # An offset outside the record.
        bad_offset = bytearray(good)
        struct.pack_into("<i", bad_offset, 56 + 12 + 40, 4)
        cases.append(("offset", bytes(bad_offset), "lies outside the particle record"))
        for label, data, message in cases:
            self.write("bad.prt", data)
            out = self.convert("bad.prt", expect=2)
            self.assertIn(message, out, label)
            self.assertFalse(os.path.exists(self.path("bad.klmesh")), label)
        self.convert("missing.prt", expect=256 - 10)
        # A longer header of a version-1 file is skipped; zero particles are nothing to convert.
        self.write("p.prt", prt_bytes(2, [("Position", FLOAT, 3)], {"Position": [(1.0, 1.0, 1.0)] * 2},
                                      extra_header=b"\xee" * 20))
        self.convert("p.prt")
        os.remove(self.path("p.klmesh"))
        self.write("p.prt", prt_bytes(0, [("Position", FLOAT, 3)], {}))
        self.assertIn("The input holds no faces, hairs or particles", self.convert("p.prt", expect=256 - 3))
        self.assertFalse(os.path.exists(self.path("p.klmesh")))


if __name__ == "__main__":
    unittest.main()
