"""Compressed scene files against independent gzip programs: files that Python's gzip
module writes (one member or two) read back through the stream, with tell and seek on
the payload's scale; files the stream writes decompress with Debian's `gzip -dc` to the
header and the written bytes."""

import gzip
import os
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KELO_BUILD_DIR", "build")
PROBE = os.path.join(BUILD, "tests", "scenelang_probe")
HEADER = b"PZFILESTREAM\0"


def probe(*args):
    run = subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=60)
    return run.returncode, run.stdout.strip()


class CompressedStreamTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PROBE):
            raise AssertionError("test program not built: " + PROBE)
        self.tmp = tempfile.TemporaryDirectory(prefix="pzstream-")
        self.dir = self.tmp.name
        self.payload = bytes((i * 7 + i // 300) % 256 for i in range(200000))

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_python_gzip_files_read_back_with_seek(self):
        one = self.write("one.gz", gzip.compress(HEADER + self.payload))
        half = len(self.payload) // 2
        two = self.write("two.gz", gzip.compress(HEADER + self.payload[:half]) + gzip.compress(self.payload[half:]))
        for name in (one, two):
            for seek in (None, 0, 100, 150000, len(self.payload)):
                with self.subTest(file=os.path.basename(name), seek=seek):
                    args = ["pz-read", name, self.path("out")] + ([] if seek is None else [str(seek)])
                    code, out = probe(*args)
                    self.assertEqual(code, 0, out)
                    start = seek or 0
                    self.assertEqual(out, "tell 0 %d end %d" % (start, len(self.payload)))
                    self.assertEqual(self.read("out"), self.payload[start:])
            self.assertEqual(probe("is-pz", name), (0, "1"))

    def test_files_written_by_the_stream_decompress_with_gzip(self):
        data = self.write("data", self.payload)
        out = self.path("s.klscene")
        self.assertEqual(probe("pz-write", out, data)[0], 0)
        plain = subprocess.run(["gzip", "-dc", out], capture_output=True, check=True).stdout
        self.assertEqual(plain, HEADER + self.payload)
        more = self.write("more", b"appended text")
        self.assertEqual(probe("pz-write", out, more, "append")[0], 0)
        plain = subprocess.run(["gzip", "-dc", out], capture_output=True, check=True).stdout
        self.assertEqual(plain, HEADER + self.payload + b"appended text")
        self.assertEqual(gzip.decompress(self.read("s.klscene")), plain)

    def test_other_files_are_not_compressed_streams(self):
        cases = {
            "no_header.gz": gzip.compress(b"plain gzip text"),
            "plain.klscene": b"Node n {}",
            "short.gz": gzip.compress(HEADER[:12]),
            "empty": b"",
        }
        for name, data in cases.items():
            with self.subTest(name):
                path = self.write(name, data)
                self.assertEqual(probe("is-pz", path), (0, "0"))
                self.assertEqual(probe("pz-read", path, self.path("out")), (1, "open failed"))
        self.assertEqual(probe("is-pz", self.path("missing")), (0, "0"))
        plain = self.write("plain_with_header", HEADER + b"raw")
        self.assertEqual(probe("pz-read", plain, self.path("out"), "1")[1], "tell 0 1 end 3")
        self.assertEqual(self.read("out"), b"aw")

    def test_append_never_creates(self):
        data = self.write("data", b"x")
        code, out = probe("pz-write", self.path("absent.klscene"), data, "append")
        self.assertEqual((code, out), (1, "create failed"))
        self.assertFalse(os.path.exists(self.path("absent.klscene")))


if __name__ == "__main__":
    unittest.main()
