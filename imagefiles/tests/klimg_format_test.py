"""The C++ render-image writer and reader against an independent reader and
writer of the same layout (klimg_format.py, standard library only).

Every file that the C++ writer makes must parse here, tag by tag, with the
expected content; what the C++ reader delivers for it (through the dump
helper) must equal what this reader decodes, bit for bit. Fixtures written
here, including unclosed and uncompressed files, must read back the same way
through the C++ reader, single- and multi-threaded.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import klimg_format as kf  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
TOOL = os.path.join(BUILD, "tests", "imagefiles_klimg_tool")
WIDTH, HEIGHT = 37, 23


def pixel_bytes(channel, ctype, count):
    """The deterministic content the C++ test writer puts in channel `channel`."""
    if ctype == 4:
        return struct.pack("<%di" % count, *[channel * 100000 + i for i in range(count)])
    comps = kf.CHANNEL_LAYOUT[ctype][1] // 4
    values = []
    for i in range(count):
        for k in range(comps):
            values.append((channel * 100000 + i * 4 + k) * 0.5)
    return struct.pack("<%df" % len(values), *values)


def run_tool(*args):
    proc = subprocess.run([TOOL] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise AssertionError("%s failed: %s" % (args, proc.stderr.decode()))
    return proc.stdout.decode().splitlines()


class FormatTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TOOL), "the dump helper %s is not built" % TOOL)
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def written(self, kind):
        path = self.path(kind + ".klimg")
        run_tool("write", kind, path)
        with open(path, "rb") as f:
            return path, f.read()

    def assert_reader_agrees(self, path, data, threads=("1", "2", "8")):
        parsed = kf.parse(data)
        expected = kf.callback_trace(parsed) + ["result 0", "readInfoTags 0"] + kf.table_trace(parsed)
        for n in threads:
            got = run_tool("dump", path, n)
            if n != "1":
                # Regions decoded on workers arrive in any order among themselves.
                self.assertEqual(sorted(got), sorted(expected), "threads %s" % n)
            else:
                self.assertEqual(got, expected)
        return parsed

    def assert_closed_table(self, parsed):
        """The table is the last tag, the header points at it, and it lists
        exactly the indexed tags in writing order with their own headers."""
        tags = parsed["tags"]
        self.assertEqual(tags[-1]["type"], kf.INFO_TABLE)
        self.assertEqual(parsed["table_offset"], tags[-1]["offset"])
        table = parsed["table"]
        by_offset = {t["offset"]: t for t in tags}
        for entry in table:
            tag = by_offset[entry["offset"]]
            self.assertEqual(entry["type"], tag["type"])
            self.assertEqual(entry["size"], tag["size"])
            self.assertEqual(entry["params"], tag["params"])
        # Writing order, and nothing the writer does not index.
        self.assertEqual([e["offset"] for e in table], sorted(e["offset"] for e in table))
        self.assertTrue(all(e["type"] in kf.INDEXED for e in table))

    def assert_regions_match_rule(self, parsed):
        channels = next(t["channels"] for t in parsed["tags"] if "channels" in t)
        for t in parsed["tags"]:
            if t["type"] not in kf.REGION_ELEMENT_SIZE:
                continue
            self.assertEqual(kf.CHANNEL_LAYOUT[t["channel_type"]][0], t["type"])
            n = t["width"] * t["height"]
            self.assertEqual(t["pixels"], pixel_bytes(t["channel"], t["channel_type"], n),
                             "region of channel %d" % t["channel"])
            self.assertLess(t["channel"], len(channels))

    def test_saver_order(self):
        path, data = self.written("saver")
        parsed = self.assert_reader_agrees(path, data)
        self.assertEqual(parsed["version"], (1, 3))
        self.assertEqual(parsed["flags"], 1)
        self.assertEqual(parsed["reserved"], b"\0" * 8)
        order = [t["type"] for t in parsed["tags"]]
        regions = [kf.REGION_3F, kf.REGION_1F, kf.REGION_4F, kf.REGION_3F, kf.REGION_INT,
                   kf.REGION_2F, kf.REGION_1F, kf.REGION_3F]
        self.assertEqual(order, [kf.RESOLUTION, kf.RENDER_REGION_TAG, kf.TILE_INFO,
                                 kf.CHANNEL_LIST, kf.CAMERA, kf.SCENE_INFO]
                         + regions[1:] + [kf.INFO_PAIRS, kf.INFO_TABLE])
        # Channels are written from the last to the first; the one without
        # pixels is left out but stays in the list.
        self.assertEqual([t["channel"] for t in parsed["tags"] if "pixels" in t],
                         [7, 5, 4, 3, 2, 1, 0])
        self.assert_regions_match_rule(parsed)
        self.assert_closed_table(parsed)
        # The channel list written from descriptions, the camera, the render
        # region, the scene info and the pairs are not indexed.
        table_types = [e["type"] for e in parsed["table"]]
        self.assertEqual(table_types, [kf.RESOLUTION, kf.TILE_INFO] + regions[1:])
        chans = parsed["tags"][3]["channels"]
        self.assertEqual(len(chans), 8)
        self.assertEqual(chans[7]["name"], (b"ZDepth channel with a name much longer than the "
                                            b"sixty-three characters kept")[:63])
        self.assertEqual([c["flags"] for c in chans], [0, 0, 2, 0, 0, 0, 0, 8])
        self.assertEqual([c["index"] for c in chans], list(range(8)))
        scene = parsed["tags"][5]
        self.assertEqual((scene["render_time"], scene["scene_name"]), (12345, b"Living room"))
        pairs = parsed["tags"][-2]["pairs"]
        self.assertEqual(pairs, {b"renderer": b"Kelo 4", b"empty": b"", b"samples": b"256"})

    def test_denoiser_order(self):
        path, data = self.written("denoiser")
        parsed = self.assert_reader_agrees(path, data)
        self.assertEqual([t["type"] for t in parsed["tags"]],
                         [kf.RESOLUTION, kf.CHANNEL_LIST, kf.RENDER_REGION_TAG, kf.REGION_3F,
                          kf.INFO_TABLE])
        self.assertEqual(parsed["tags"][2]["render_region"], (0, 0, 0, WIDTH, HEIGHT))
        self.assert_regions_match_rule(parsed)
        # The channel list written from region data is indexed.
        self.assertEqual([e["type"] for e in parsed["table"]],
                         [kf.RESOLUTION, kf.CHANNEL_LIST, kf.REGION_3F])
        self.assert_closed_table(parsed)

    def test_every_tag_type(self):
        path, data = self.written("everything")
        parsed = self.assert_reader_agrees(path, data)
        tags = {}
        for t in parsed["tags"]:
            tags.setdefault(t["type"], []).append(t)
        self.assertEqual(set(tags), {kf.RESOLUTION, kf.TILE_INFO, kf.CHANNEL_LIST, kf.REGION_3F,
                                     kf.REGION_2F, kf.REGION_1F, kf.REGION_INT, kf.REGION_4F,
                                     kf.CAMERA, kf.RENDER_REGION_TAG, kf.PREVIEW, kf.SCENE_INFO,
                                     kf.STAMP, kf.NOTE, kf.STAMP_TEXT, kf.OVERLAY_TEXTS,
                                     kf.KELO_SETTINGS, kf.COLOR_CORRECTIONS, kf.INFO_PAIRS,
                                     kf.INFO_TABLE})
        res = tags[kf.RESOLUTION][0]
        self.assertEqual((res["width"], res["height"], res["aspect"]), (WIDTH, HEIGHT, 1.5))
        self.assertEqual(tags[kf.TILE_INFO][0]["params"][:3], [32, 12, 1])
        self.assertEqual(tags[kf.SCENE_INFO][0]["size"], 45)
        self.assertEqual(tags[kf.SCENE_INFO][0]["scene_name"], b"")
        self.assertEqual(tags[kf.NOTE][0]["size"], 1064)
        self.assertEqual(tags[kf.NOTE][0]["note"], b"A note about this render.")
        self.assertEqual(tags[kf.STAMP][0]["blob"], b"stamp-bytes\0x")
        self.assertEqual(tags[kf.STAMP_TEXT][0]["stamp_text"], b"Frame %frame")
        self.assertEqual(tags[kf.COLOR_CORRECTIONS][0]["blob"], b"cc\0\0\x7f")
        self.assertEqual(tags[kf.RENDER_REGION_TAG][0]["render_region"], (-1, 3, 4, 20, 10))
        self.assertEqual(tags[kf.PREVIEW][0]["preview"],
                         bytes((i * 7) & 255 for i in range(6 * 4 * 3)))
        self.assertEqual(tags[kf.INFO_PAIRS][0]["pairs"],
                         {b"n" * 256: b"cut name", b"host": b"render-node-3"})
        camera = struct.unpack("<16fI9f", tags[kf.CAMERA][0]["camera"])
        self.assertEqual(camera[:16], tuple(0.25 * i - 1.0 for i in range(16)))
        self.assertEqual(camera[16:], (3, 36.0, struct.unpack("<f", struct.pack("<f", 0.785))[0],
                                       200.0, 1.0, 1000.0, struct.unpack("<f", struct.pack("<f", 0.1))[0],
                                       1e6, 50.0, 8.0))
        # Region bands: p5/p6 pass through, and the two bands cover the image.
        bands = [t for t in parsed["tags"] if t["type"] in kf.REGION_ELEMENT_SIZE and t["width"] == WIDTH]
        self.assertEqual({(t["y"], t["height"], t["p5"], t["p6"]) for t in bands},
                         {(0, 12, 7, 9), (12, 11, 0, 0)})
        small = [t for t in parsed["tags"] if t["type"] in kf.REGION_ELEMENT_SIZE and t["width"] == 5]
        self.assertEqual([(t["channel_type"], t["channel"], t["x"], t["y"], t["p5"], t["p6"]) for t in small],
                         [(1, 1, 30, 17, 1, 2), (3, 2, 30, 17, 0, 0), (4, 3, 30, 17, 0, 0),
                          (5, 4, 30, 17, 0, 0), (2, 0, 0, 0, 0, 0)])
        for t in parsed["tags"]:
            if t["type"] in kf.REGION_ELEMENT_SIZE:
                self.assertEqual(t["pixels"], pixel_bytes(t["channel"], t["channel_type"],
                                                           t["width"] * t["height"]))
        self.assert_closed_table(parsed)

    def test_unclosed_file_is_walked(self):
        path, data = self.written("unclosed")
        parsed = self.assert_reader_agrees(path, data)
        self.assertEqual(parsed["table_offset"], 0)
        self.assertNotEqual(parsed["tags"][-1]["type"], kf.INFO_TABLE)

    def test_appended_file(self):
        _, before = self.written("everything")
        path, data = self.written("appended")
        parsed = self.assert_reader_agrees(path, data)
        old = kf.parse(before)
        # The old tags stay in place; the old table is replaced by a new one
        # that lists the old entries first, then the note and the region.
        self.assertEqual(data[32:old["table_offset"]], before[32:old["table_offset"]])
        self.assertEqual(parsed["table"][:len(old["table"])], old["table"])
        self.assertEqual([e["type"] for e in parsed["table"][len(old["table"]):]],
                         [kf.NOTE, kf.REGION_3F])
        self.assertEqual([t["note"] for t in parsed["tags"] if t["type"] == kf.NOTE],
                         [b"A note about this render.", b"appended note"])
        # The region appended after reopening follows the file's compression.
        last = [t for t in parsed["tags"] if t["type"] in kf.REGION_ELEMENT_SIZE][-1]
        self.assertEqual((last["x"], last["y"], last["width"], last["height"]), (1, 2, 3, 2))
        self.assertEqual(last["pixels"], pixel_bytes(0, 2, 6))
        self.assert_closed_table(parsed)

    def test_appending_to_files_of_either_compression(self):
        """The C++ writer appends to a Python-made file: closed or not,
        compressed or not, the new region follows the file's own flag."""
        for compressed in (True, False):
            for close in (True, False):
                w = self.python_written(compressed)
                if close:
                    w.close()
                path, before = self.fixture("append_%d_%d.klimg" % (compressed, close), w)
                run_tool("append", path)
                with open(path, "rb") as f:
                    data = f.read()
                with self.subTest(compressed=compressed, closed=close):
                    parsed = self.assert_reader_agrees(path, data)
                    self.assertEqual(parsed["flags"], 1 if compressed else 0)
                    old = kf.parse(before)
                    end = old["table_offset"] or len(before)
                    self.assertEqual(data[:end][32:], before[32:end])
                    last = [t for t in parsed["tags"] if t["type"] in kf.REGION_ELEMENT_SIZE][-1]
                    self.assertEqual(last["pixels"], pixel_bytes(0, 2, 6))
                    raw = data[last["offset"] + 40:last["offset"] + last["size"]]
                    self.assertEqual(raw == pixel_bytes(0, 2, 6), not compressed)
                    # The new table lists the old index (or the rebuilt one)
                    # first, then the note and the region.
                    self.assertEqual([e["type"] for e in parsed["table"][-2:]],
                                     [kf.NOTE, kf.REGION_3F])
                    self.assertEqual(parsed["table"][:-2], kf.parse(before).get("table") or [
                        {"type": t["type"], "size": t["size"], "params": t["params"],
                         "offset": t["offset"]} for t in old["tags"]])

    def fixture(self, name, writer):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(writer.bytes())
        return path, writer.bytes()

    def python_written(self, compressed):
        w = kf.Writer(compressed=compressed)
        w.resolution(8, 6, 2.0)
        w.channels([(2, 126, 0, b"RGB color"), (4, 114, 0, b"RenderID"), (6, 1005, 2, b"beauty")])
        w.region(2, 0, 0, 8, 3, 0, pixel_bytes(0, 2, 24))
        w.region(2, 0, 3, 8, 3, 0, pixel_bytes(0, 2, 24), p5=4, p6=5)
        w.region(4, 2, 2, 3, 3, 1, pixel_bytes(1, 4, 9))
        w.region(6, 0, 0, 8, 6, 2, pixel_bytes(2, 6, 48))
        w.tag(kf.CAMERA, bytes(range(104)))
        w.tag(kf.RENDER_REGION_TAG, struct.pack("<5i", 1, 2, 3, 4, 2))
        w.tag(kf.PREVIEW, bytes(range(4 * 3 * 3)), (4, 3))
        w.scene_info(777, b"scene name")
        w.blob(kf.STAMP, b"\0\1\2")
        w.note(b"x" * 2000)
        w.tag(kf.STAMP_TEXT, b"stamp text\0")
        w.blob(kf.OVERLAY_TEXTS, b"")
        w.blob(kf.KELO_SETTINGS, b"settings")
        w.blob(kf.COLOR_CORRECTIONS, b"cc")
        w.info_pairs([(b"a", b"1"), (b"a", b"2"), (b"b", b"")])
        w.tag(0x114, b"future tag")
        w.tag(0x50, b"")
        return w

    def test_python_fixtures_read_back(self):
        for compressed in (True, False):
            for close in (True, False):
                w = self.python_written(compressed)
                if close:
                    w.close()
                name = "py_%d_%d.klimg" % (compressed, close)
                path, data = self.fixture(name, w)
                with self.subTest(compressed=compressed, closed=close):
                    parsed = self.assert_reader_agrees(path, data)
                    self.assertEqual([t["note"] for t in parsed["tags"] if "note" in t], [b"x" * 1023])
                    pairs = next(t["pairs"] for t in parsed["tags"] if "pairs" in t)
                    self.assertEqual(pairs, {b"a": b"1", b"b": b""})

    def test_header_only_and_odd_tags(self):
        cases = {
            "header_only": kf.Writer(),
            "aspect_zero": kf.Writer().resolution(4, 4),
            "channel_list_entry_size_64": kf.Writer().tag(kf.CHANNEL_LIST, b"\0" * 128, (2, 64)),
            "scene_without_name": kf.Writer().scene_info(5, None),
            "empty_pairs": kf.Writer().info_pairs([]),
            "lone_name": kf.Writer().tag(kf.INFO_PAIRS, b"a\0" + b"1\0" + b"b\0"),
        }
        for name, w in cases.items():
            with self.subTest(name):
                path, data = self.fixture(name + ".klimg", w)
                self.assert_reader_agrees(path, data)

    def test_truncated_files_fail_cleanly(self):
        """Every cut of a written file gives a clean result: the tags before
        the cut, then 0 (cut in a header) or a negative code; never a crash."""
        w = self.python_written(True).close()
        data = w.bytes()
        for cut in list(range(0, 40)) + list(range(40, len(data), 97)):
            path = self.path("cut.klimg")
            with open(path, "wb") as f:
                f.write(data[:cut])
            for n in ("1", "3"):
                lines = run_tool("dump", path, n)
                result = int(next(l for l in lines if l.startswith("result")).split()[1])
                if cut < 32:
                    self.assertEqual(result, -2 if n == "1" else -107)
                else:
                    self.assertLessEqual(result, 0)


if __name__ == "__main__":
    unittest.main()
