"""Buffer texts against an independent encoder and decoder written here from the format's
description (Python's zlib and base64, and base-41): texts made in Python decode exactly
in C++, texts the C++ encoders write decode in Python, and KELO_WRITE_OLD_STYLE_BUFFERS
chooses the form (each setting in its own process, as the switch is read once)."""

import base64
import os
import random
import struct
import subprocess
import tempfile
import unittest
import zlib

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
PROBE = os.path.join(BUILD, "tests", "scenelang_probe")
DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcde"


def base41_encode(data):
    out = []
    for i in range(0, len(data) - 1, 2):
        v = data[i] | data[i + 1] << 8
        out += [DIGITS[v % 41], DIGITS[v // 41 % 41], DIGITS[v // 1681]]
    if len(data) % 2:
        b = data[-1]
        out += [DIGITS[b % 41], DIGITS[b // 41], "A"]
    return "".join(out)


def base41_decode(text):
    def value(ch):
        if "A" <= ch <= "Z":
            return ord(ch) - 65
        if "0" <= ch <= "9":
            return ord(ch) - 48 + 26
        if "a" <= ch <= "z":
            return ord(ch) - 61
        return 0
    out = bytearray()
    for i in range(0, len(text), 3):
        v = (value(text[i]) + 41 * value(text[i + 1]) + 1681 * value(text[i + 2])) % 65536
        out += struct.pack("<H", v)
    return bytes(out)


def header(tag, u, c):
    return tag + struct.pack("<I", u).hex().upper() + struct.pack("<I", c).hex().upper()


def encode(data, tag):
    packed = zlib.compress(data)
    payload = base64.b64encode(packed).decode() if tag == "ZIPC" else base41_encode(packed)
    return header(tag, len(data), len(packed)) + payload


def decode(text):
    if text[:4] in ("ZIPB", "ZIPC"):
        u, c = struct.unpack("<II", bytes.fromhex(text[4:20]))
        payload = text[20:]
        packed = base64.b64decode(payload) if text[:4] == "ZIPC" else base41_decode(payload)
        data = zlib.decompress(packed[:c])
        assert len(data) == u
        return data
    return bytes.fromhex(text[: len(text) // 2 * 2])


class ListBufferTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PROBE):
            raise AssertionError("test program not built: " + PROBE)
        self.tmp = tempfile.TemporaryDirectory(prefix="listbuffer-")
        self.dir = self.tmp.name
        rng = random.Random(5)
        self.samples = [b"", b"\x01", bytes(range(256)), struct.pack("<100f", *[i * 0.5 for i in range(100)]),
                        bytes(rng.randrange(256) for _ in range(5001)), b"\0" * 70000]

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def probe(self, *args, env=None):
        full = dict(os.environ)
        full.pop("KELO_WRITE_OLD_STYLE_BUFFERS", None)
        full.update(env or {})
        return subprocess.run([PROBE, *args], capture_output=True, text=True, env=full, timeout=60)

    def cpp_decode(self, text):
        out = os.path.join(self.dir, "decoded")
        run = self.probe("decode", self.file("text", text.encode()), out)
        if run.returncode:
            return run.stdout.strip()
        with open(out, "rb") as f:
            return f.read()

    def test_python_texts_decode_exactly(self):
        for data in self.samples:
            for tag in ("ZIPB", "ZIPC", "hex"):
                with self.subTest(tag=tag, size=len(data)):
                    text = data.hex().upper() if tag == "hex" else encode(data, tag)
                    self.assertEqual(self.cpp_decode(text), data)
        self.assertEqual(self.cpp_decode("0a0B7"), b"\x0a\x0b")

    def test_cpp_texts_decode_in_python(self):
        for env, tag in (({}, "ZIPC"), ({"KELO_WRITE_OLD_STYLE_BUFFERS": "1"}, "ZIPB"),
                         ({"KELO_WRITE_OLD_STYLE_BUFFERS": "0"}, "ZIPB"), ({"KELO_WRITE_OLD_STYLE_BUFFERS": ""}, "ZIPB")):
            for data in self.samples:
                with self.subTest(env=env, size=len(data)):
                    run = self.probe("zip", self.file("data", data), env=env)
                    self.assertEqual(run.returncode, 0, run.stdout)
                    text = run.stdout.strip()
                    self.assertEqual(text[:4], tag)
                    u, c = struct.unpack("<II", bytes.fromhex(text[4:20]))
                    self.assertEqual(u, len(data))
                    self.assertEqual(len(text) - 20, 4 * ((c + 2) // 3) if tag == "ZIPC" else 3 * ((c + 1) // 2))
                    self.assertEqual(decode(text), data)
        hexrun = self.probe("hex", self.file("data", b"\x00\xab\xff"))
        self.assertEqual(hexrun.stdout.strip(), "00ABFF")

    def test_base41_both_ways(self):
        self.assertEqual(base41_encode(b"\x34\x12"), "15C")
        self.assertEqual(base41_encode(b"\x41"), "YBA")
        self.assertEqual(base41_encode(b"\xff\xff"), "Rec")
        rng = random.Random(9)
        for n in (0, 1, 2, 3, 999, 1000):
            data = bytes(rng.randrange(256) for _ in range(n))
            with self.subTest(n=n):
                self.assertEqual(self.probe("base41", self.file("d", data)).stdout.strip(), base41_encode(data))
                text = base41_encode(data) + "zz~"  # characters outside the digits decode too
                out = os.path.join(self.dir, "raw")
                self.assertEqual(self.probe("unbase41", self.file("t", text.encode()), out).returncode, 0)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), base41_decode(text))

    def test_errors_reach_the_caller(self):
        data = bytes(range(200)) * 5
        good = encode(data, "ZIPC")
        c = len(zlib.compress(data))
        # The check compares payload characters with compressed bytes, as the format says.
        self.assertEqual(self.cpp_decode(good[:20 + c - 1]),
                         "error -1 [KUtils::decodeZipBuffer] Specified coded length is larger than given string buffer")
        self.assertEqual(self.cpp_decode(good[:-4]), "error -4 [KUtils::decodeZipBuffer] Zlib error: data is corrupted")
        self.assertEqual(self.cpp_decode(header("ZIPC", 2000, c) + good[20:]),
                         "error -5 [KUtils::decodeZipBuffer] Incorrect number of bytes uncompressed (1000, expected 2000)")
        hostile = self.cpp_decode(header("ZIPC", 0xFFFFFFFF, c) + good[20:])
        self.assertTrue(hostile.startswith("error -5 ") and "4294967295" in hostile, hostile)


if __name__ == "__main__":
    unittest.main()
