"""Checks every kind of file the writer makes with the independent reader in
klmesh_format.py: layout, voxel tables, inflated sizes, sums, the channel registry and
the blobs of the preview; plus golden bytes of the smallest files."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klmesh_format as kf  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
WRITER = os.path.join(BUILD, "tests", "meshfile_klmesh_roundtrip_test")


class Corpus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(WRITER):
            raise AssertionError("writer test program not built: " + WRITER)
        cls.tmp = tempfile.TemporaryDirectory()
        env = dict(os.environ, KLMESH_CORPUS_DIR=cls.tmp.name)
        out = subprocess.run([WRITER, "--gtest_filter=KlmeshCorpus.*"], env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise AssertionError("corpus writer failed:\n" + out.stdout + out.stderr)
        cls.files = {}
        for name in sorted(os.listdir(cls.tmp.name)):
            with open(os.path.join(cls.tmp.name, name), "rb") as f:
                cls.files[name] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_file_validates(self):
        self.assertEqual(len(self.files), 4)
        for name, data in self.files.items():
            with self.subTest(name=name):
                kf.validate(data)

    def test_golden_bytes_of_empty_files(self):
        head = b"klmesh\x00" + struct.pack("<Iq", 0x1000, 19)
        self.assertEqual(self.files["empty_oneshot.klmesh"], head + struct.pack("<I", 0))
        self.assertEqual(self.files["empty_incremental.klmesh"], head + struct.pack("<II", 0, 0))

    def test_single_frame_file(self):
        summary = kf.validate(self.files["oneshot.klmesh"])
        self.assertFalse(summary["terminated"])
        self.assertEqual(len(summary["frames"]), 1)
        flags = [e[2] for e in summary["frames"][0]]
        self.assertEqual(flags, [1, 4, 16, 2, 1])
        # Payloads follow each other in the order they were written, from byte 19 on.
        offsets = [e[0] for e in summary["frames"][0]]
        self.assertEqual(offsets[0], 19)
        self.assertEqual(offsets, sorted(offsets))
        mesh = {c.id: c for c in summary["voxels"][0][3]}
        self.assertEqual(mesh[0].count, 25)
        self.assertEqual(mesh[1].count, 32)
        self.assertEqual(struct.unpack_from("<3f", mesh[0].data, 12 * 6), (1.0, 1.0, 0.0))
        odd = {c.id: c for c in summary["voxels"][4][3]}
        # The text "abc" sums to 6513287 with flags 0x14; the writer stores the in-memory
        # flags word, ownership bit included, and the sum follows the stored word.
        self.assertEqual(odd[13].flags, 0x414)
        self.assertEqual(odd[13].stored_sum, 6513287 + 0x400)
        self.assertEqual(odd[1999].stored_sum, 0)  # no data, no sum
        self.assertEqual((odd[3001].esize, odd[3001].count, odd[3001].data), (0, 0, b""))
        self.assertEqual(odd[3001].data, b"")

    def test_preview_blobs(self):
        summary = kf.validate(self.files["oneshot.klmesh"])
        preview = {c.id: c for c in summary["voxels"][3][3]}
        uv, colours, shaders = kf.read_mesh_sets(preview[8].data)
        self.assertEqual(uv, [b"uvmap1", b"uvmap2"])
        self.assertEqual(colours, [b"Cd"])
        self.assertEqual(shaders, [b"wood", b"", b"metal"])
        header, objects = kf.read_object_list(preview[12].data)
        self.assertEqual(header, (13, 10, 9, 8, 3))
        self.assertEqual([(o[0], o[1]) for o in objects], [(7, b"chair"), (8, b"table")])
        self.assertEqual(objects[1][2], (4, 2, 4, 8, 1, 3))
        self.assertEqual(preview[39].data, b"ply2klmesh;test\x00")
        self.assertEqual(struct.unpack("<f", preview[45].data), (12.5,))
        first = struct.unpack_from("<9f4x3d", preview[47].data, 0)
        self.assertEqual(first, (1, 0, 0, 0, 1, 0, 0, 0, 1, 1.0, 2.0, 3.0))

    def test_multi_frame_file_with_append_and_placeholder(self):
        summary = kf.validate(self.files["frames.klmesh"])
        self.assertTrue(summary["terminated"])
        counts = [len(f) for f in summary["frames"]]
        # Three frames, a placeholder for the empty fourth, the fifth, then the appended one.
        self.assertEqual(counts, [4, 4, 4, 1, 1, 4])
        placeholder = summary["frames"][3][0]
        self.assertEqual(placeholder[2], 2)
        big = struct.unpack("<f", struct.pack("<f", 1e20))[0]
        self.assertEqual(placeholder[1], (big, big, big, -big, -big, -big))
        self.assertEqual(self.files["frames.klmesh"][placeholder[0]:placeholder[0] + 4], b"\x00" * 4)
        # Appended payloads come after the old tables, which stay in the file unused.
        first_appended = summary["frames"][5][0][0]
        self.assertGreater(first_appended, summary["frames"][4][0][0])


def triangle(shift=0.0, bad_index=False):
    vertices = struct.pack("<9f", shift, 0, 0, 1 + shift, 0, 0, shift, 1, 0)
    faces = struct.pack("<3i", 0, 1, 3 if bad_index else 2)
    normals = struct.pack("<9f", 0, 0, 1, 0, 0, 1, 0, 0, 1)
    return [
        (0, 1, kf.F_PER_VERTEX, 12, 3, vertices),
        (1, 0, kf.F_INDEX, 12, 1, faces),
        (4, 1, kf.F_PER_VERTEX | kf.F_OWNED, 12, 3, normals),
        (13, 0, kf.F_PLAIN, 6, 1, b"hello\x00"),
        (1999, 0, 0, 0, 0, None),
    ]


BOX = (0.0, 0.0, 0.0, 1.0, 1.0, 0.0)


class ForeignFiles(unittest.TestCase):
    """Files from this module's own writer, read by the system's reader."""

    def test_reader_reads_what_the_format_allows(self):
        files = {
            "a_short_raw.klmesh": kf.file_bytes([[(kf.payload_bytes(triangle(), compress=False), BOX, 1)]],
                                                short_header=True, multi_frame=False),
            "b_multi_level9.klmesh": kf.file_bytes(
                [[(kf.payload_bytes(triangle(f), level=9), BOX, 1)] for f in range(3)]),
            "c_unterminated.klmesh": kf.file_bytes(
                [[(kf.payload_bytes(triangle(), level=1), BOX, 2)]] * 2, terminate=False),
            "d_bad_index.klmesh": kf.file_bytes([[(kf.payload_bytes(triangle(bad_index=True)), BOX, 1)]]),
            "e_old_version.klmesh": kf.file_bytes([[(kf.payload_bytes(triangle()), BOX, 1)]], version=0x0FFF),
            "f_new_version.klmesh": kf.file_bytes([[(kf.payload_bytes(triangle()), BOX, 1)]], version=0x1001),
            "g_no_frames.klmesh": kf.file_bytes([[]]),
        }
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in files.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)
                if name not in ("d_bad_index.klmesh", "f_new_version.klmesh"):
                    kf.validate(data, writer_marks=False)
            env = dict(os.environ, KLMESH_FOREIGN_DIR=tmp)
            run = subprocess.run([WRITER, "--gtest_filter=KlmeshForeign.*"], env=env, capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            with open(os.path.join(tmp, "summary.txt")) as f:
                summary = f.read().splitlines()

        def expected_channels(channels, compressed):
            lines = []
            for cid, dep, flags, esize, count, data in sorted(channels, key=lambda c: c[0]):
                stored = (flags | (kf.F_COMPRESSED if compressed else 0)) & ~kf.F_OWNED
                crc = zlib.crc32(data) if data else 0
                lines.append("channel %d %d %d %d %d %d" % (cid, dep, stored, esize, count, crc))
            return lines

        want = ["file a_short_raw.klmesh frames 1", "voxel 0 0 1 5"] + expected_channels(triangle(), False)
        want.append("file b_multi_level9.klmesh frames 3")
        for f in range(3):
            want += ["voxel %d 0 1 5" % f] + expected_channels(triangle(f), True)
        # Two tables without the end mark: a multi-frame file that lost its last bytes.
        want.append("file c_unterminated.klmesh refused -4")
        want += ["file d_bad_index.klmesh frames 1", "voxel 0 0 1 refused"]
        want += ["file e_old_version.klmesh frames 1", "voxel 0 0 1 5"] + expected_channels(triangle(), True)
        want += ["file f_new_version.klmesh refused -2", "file g_no_frames.klmesh frames 0"]
        self.assertEqual(summary, want)


class Reference(unittest.TestCase):
    """The reader itself against the examples of the format's description."""

    def test_checksum_example(self):
        self.assertEqual(kf.channel_sum(13, 0, 0x14, 4, 1, b"abc\x00"), 6513287)
        self.assertEqual(kf.channel_sum(13, 0, 0x14, 4, 1, None), 0)

    def test_rejects_damaged_files(self):
        good = b"klmesh\x00" + struct.pack("<Iq", 0x1000, 19) + struct.pack("<I", 0)
        kf.validate(good)
        for bad in (good[:-1], b"klmesx\x00" + good[7:], good[:7] + struct.pack("<I", 0x1001) + good[11:],
                    good[:11] + struct.pack("<q", 400) + good[19:]):
            with self.assertRaises(kf.FormatError):
                kf.validate(bad)

    def test_short_header_form(self):
        data = b"kelo" + struct.pack("<q", 12) + struct.pack("<I", 0)
        self.assertEqual(kf.validate(data)["frames"], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
