"""klimg2exr -info: the listing of render images written by the project's own
writer (klimg_sample) and by the independent Python writer of the format tests,
whole listings compared line for line, and damaged files that must give their
messages (never a crash or a hang) while a batch goes on to the next file."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "imagefiles", "tests"))
import klimg_format as kf  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", "")
TOOL = os.path.join(BIN, "klimg2exr")
SAMPLE = os.path.join(BIN, "klimg_sample")


def run(*args):
    p = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def camera_payload():
    matrix = struct.pack("<16f", *range(16))
    return matrix + struct.pack("<I9f", 2, 36.0, 0.5, 200.0, 1.0, 1000.0, 0.25, 10000.0, 35.0, 8.0)


CAMERA_LINES = [
    "  Camera information:",
    "    Transformation: ...",
    "    Projection type: 2",
    "    Film gate: 36",
    "    FOV: 0.5",
    "    Target distance: 200",
    "    Near range: 1",
    "    Far range: 1000",
    "    Near clip: 0.25",
    "    Far clip: 10000",
    "    Lens focal length: 35",
    "    Aperture f-number: 8",
]


def full_image():
    w = kf.Writer(compressed=False)
    w.resolution(64, 32, 1.5)
    w.resolution(64, 32, 1.5)  # a repeated resolution is shown once
    w.channels([(2, 101, 0, b"Diffuse"), (1, 125, 0, b"A"), (4, 1001, 0, b"mine"), (9, 5, 0, b"odd")])
    w.tag(kf.CAMERA, camera_payload())
    w.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, 0, 0, 64, 32))   # whole frame: hidden
    w.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, 10, 2, 30, 20))  # shown
    w.scene_info(3723500, b"")
    w.note(b"first comment")
    w.note(b"a comment")  # a later comment replaces the earlier one
    w.blob(kf.STAMP_TEXT, b"stamp without end")  # no NUL: ends with its tag
    # The band reader takes the pairs from before the pixel data, where writers put them.
    w.info_pairs([(b"renderer", b"kelo"), (b"frame", b"12")])
    w.region(2, 0, 0, 2, 1, 0, bytes(24))
    w.close()
    return w.bytes()


def unclosed(data):
    """The image as a writer leaves it that never closed: no table, and offset 0 in the header."""
    offset = struct.unpack_from("<Q", data, 12)[0]
    out = bytearray(data[:offset])
    struct.pack_into("<Q", out, 12, 0)
    return bytes(out)


FULL_LISTING = "\n".join([
    'File "%s":',
    "  Resolution: 64 x 32",
    "  Pixel aspect: 1.5",
    "  Number of channels: 4",
    '    "Diffuse";  type: RGB color;  alias: Diffuse',
    '    "A";  type: float;  alias: Alpha',
    '    "mine";  type: integer;  alias: REG_CHAN_USER',
    '    "odd";  type: unknown;  alias: unknown',
] + CAMERA_LINES + [
    "  Render region information:",
    "    Left: 10",
    "    Top: 2",
    "    Width: 30",
    "    Height: 20",
    "  Scene name: N/A",
    "  Render time: 1h 2m 3.5s",
    "  Kelo information:",
    "%s",
    "  Comment: a comment",
    "  Stamp text: stamp without end",
    "",
    "",
])


class Klimg2ExrInfoTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in (TOOL, SAMPLE):
            if not os.path.exists(prog):
                raise unittest.SkipTest("not built: " + prog)
        cls.dir = tempfile.mkdtemp(prefix="klimg2exr_info_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def listing(self, path, status=0):
        rc, out, err = run(TOOL, path, "-info")
        self.assertEqual(rc, status, out + err)
        # A listing converts nothing and says nothing about conversions.
        self.assertNotIn("converted", out)
        return out

    def test_python_written_image_lists_every_tag(self):
        path = self.write("full.klimg", full_image())
        got = self.listing(path)
        # The pairs come in the map's order, which the listing does not fix.
        pairs = sorted(["    renderer: kelo", "    frame: 12"])
        lines = got.split("\n")
        start = lines.index("  Kelo information:") + 1
        self.assertEqual(sorted(lines[start:start + 2]), pairs)
        lines[start:start + 2] = ["PAIRS"]
        self.assertEqual("\n".join(lines), FULL_LISTING % (path, "PAIRS"))

    def test_sample_image_from_the_project_writer(self):
        path = os.path.join(self.dir, "sample.klimg")
        rc, out, err = run(SAMPLE, path, "-size", 20, 10, "-channels", 4)
        self.assertEqual(rc, 0, out + err)
        want = "\n".join([
            'File "%s":' % path,
            "  Resolution: 20 x 10",
            "  Pixel aspect: 1",
            "  Number of channels: 4",
            '    "RGB color";  type: RGB color;  alias: Color',
            '    "Alpha";  type: RGB color;  alias: Alpha',
            '    "ZDepth";  type: float;  alias: ZDepth',
            '    "Normals";  type: 3D vector;  alias: Normal',
            "  Camera information:",
            "    Transformation: ...",
            "    Projection type: 1",
            "    Film gate: 36",
            "    FOV: 0.785398",
            "    Target distance: 200",
            "    Near range: 1",
            "    Far range: 1000",
            "    Near clip: 0.1",
            "    Far clip: 10000",
            "    Lens focal length: 35",
            "    Aperture f-number: 8",
            "  Kelo information:",
            "    renderTime: 12.5",
            "    sceneName: sample scene",
            "", ""])
        self.assertEqual(self.listing(path), want)

    def test_short_files_and_summaries(self):
        unclosed = kf.Writer(compressed=False).resolution(8, 4).scene_info(1000, b"shot")
        bad_entry = kf.Writer(compressed=False).resolution(8, 4).tag(kf.CHANNEL_LIST, bytes(90), (1, 90)).close()
        cases = {
            # A resolution stored without its aspect (0) has square pixels, as the independent
            # reader of klimg_format.py and the conversion take it (it was listed as 0).
            "unclosed": (unclosed.bytes(), [
                "  Resolution: 8 x 4", "  Pixel aspect: 1", "  Scene name: shot", "  Render time: 0h 0m 1.0s",
                "  No channel information present.",
                "  File was not closed properly (no index tag present).", "", ""]),
            "entry_size": (bad_entry.bytes(), [
                "  Resolution: 8 x 4", "  Pixel aspect: 1", "  Incorrect channel info structure size.", "", ""]),
            # a count beyond the entries the tag holds: refused, not read from the tags after it
            "short_entries": (kf.Writer(compressed=False).tag(kf.CHANNEL_LIST, bytes(80), (3, 80)).bytes(), [
                "  Error reading channel info: the channel list holds 1 channels, not 3.", ""]),
        }
        for name, (data, lines) in cases.items():
            with self.subTest(case=name):
                path = self.write(name + ".klimg", data)
                self.assertEqual(self.listing(path, 255 if name == "short_entries" else 0),
                                 "\n".join(['File "%s":' % path] + lines))

    def test_damaged_files_in_one_batch_are_each_listed(self):
        good = full_image()
        folder = os.path.join(self.dir, "batch")
        os.makedirs(folder)
        cases = {
            "a_magic": (b"XXXX" + good[4:], ' Invalid magic number.'),
            "b_header": (good[:20], ' Error reading header.'),
            # a closed file cut inside a tag, or between two tags, no longer ends with its table
            "c_cut_tag": (good[:32 + 40 + 20], '  Error reading file: the file is cut short or damaged'),
            "c_cut_between_tags": (good[:32 + 40], '  Error reading file: the file is cut short or damaged'),
            # a file never closed: cut inside a tag header, or inside a tag's data
            "c_open_cut_header": (unclosed(good)[:32 + 40 + 20], '  Error reading tag: the file is cut short.'),
            "c_open_cut_data": (unclosed(good)[:-10], '  Error reading tag: the file is cut short.'),
            "d_zero_size_tag": (good[:32] + struct.pack("<10I", 0x100, 0, 1, 1, 0, 0, 0, 0, 0, 0) + good[72:],
                                '  Error reading tag.'),
            "e_good": (good, '  Stamp text: stamp without end'),
            "f_huge_counts": (kf.Writer(compressed=False).tag(kf.CHANNEL_LIST, b"", (0xFFFFFFFF, 80))
                              .tag(kf.NOTE, b"x", size=0xFFFFFFF0).bytes(),
                              "  Error reading channel info: the channel list holds 0 channels, not 4294967295."),
        }
        for name, (data, _) in cases.items():
            with open(os.path.join(folder, name + ".klimg"), "wb") as f:
                f.write(data)
        rc, out, err = run(TOOL, os.path.join(folder, "*.klimg"), "-info")
        self.assertEqual(rc, 255, out + err)  # a file that could not be listed whole is a failure
        self.assertNotIn("AddressSanitizer", err)
        for name, (_, line) in cases.items():
            with self.subTest(case=name):
                path = os.path.join(folder, name + ".klimg")
                if name in ("a_magic", "b_header"):
                    # A file that is no render image at all is an error with its name, not a listing.
                    self.assertIn('File "%s":%s\n' % (path, line), err)
                    self.assertNotIn(path, out)
                    continue
                start = out.index('File "%s":' % path)
                self.assertIn(line, out[start:].split('File "')[1])

    def test_missing_file_and_two_name_form(self):
        path = os.path.join(self.dir, "missing.klimg")
        rc, out, err = run(TOOL, path, "-info")
        self.assertEqual(rc, 10)  # the pattern matches nothing
        self.assertIn('No files match "%s"' % path, err)
        rc, out, err = run(TOOL, self.write("x.klimg", full_image()), os.path.join(self.dir, "x.exr"), "-info")
        self.assertEqual((rc, out, err), (255, "", "Option -info not supported in this mode\n"))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.exr")))


if __name__ == "__main__":
    unittest.main()
