"""The EXIF reader (`lensprobe exif`) against tools that are not ours, on real
camera EXIF data nobody here wrote (the sample folder of Debian's goexif
package): the entries of IFD0, the Exif IFD and IFD1 agree with `exiv2 -pv`
in tag, type, count and value, and the focal values with `exiftool -j -n`.
Then focal-length cases on files written with exiftool, and the package's
corrupt samples.

The samples hold only the start-of-image marker and the camera's EXIF
segment (the picture was cut off to keep the package small). exiv2 and
exiftool refuse such files, so each segment is put, unchanged, into a small
whole JPEG for the comparison; our reader gets the same file."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")
GOEXIF = "/usr/share/gocode/src/github.com/rwcarlsen/goexif"
SAMPLES = sorted(glob.glob(os.path.join(GOEXIF, "exif/samples/*.jpg")) + [os.path.join(GOEXIF, "exif/sample1.jpg")])
# exiv2's names of the directories we read.
GROUPS = {"Image", "Photo", "Thumbnail"}
PADDING = {0xEA1C, 0xEA1D}
# Entries exiv2 does not list as they stand in the file (checked by hand):
# geodegrees: IFD1 holds a second Make, which exiv2 folds into IFD0's key;
# 2012-06-02: Panasonic's title entries 0xC6D2/0xC6D3 (undefined) are not
# listed; 2007-08-15: exiv2 drops the entries from CustomRendered (0xA401)
# on of that camera's Exif directory.
EXIV2_GAPS = {
    "geodegrees_as_string.jpg": {0x010F, 0x0110},
    "2012-06-02-10-12-28-sep-2012-06-02-10-12-28.jpg": {0xC6D2, 0xC6D3},
    "2007-08-15-14-42-46-sep-2007-08-15-14-42-46a.jpg": set(range(0xA401, 0xA40D)),
}
TYPES = {"Byte": 1, "Ascii": 2, "Short": 3, "Long": 4, "Rational": 5, "Undefined": 7, "SLong": 9, "SRational": 10}


def ours(path):
    r = subprocess.run([LENSPROBE, "exif", path], capture_output=True, text=True, errors="replace", timeout=60)
    lines = r.stdout.split("\n")
    head = lines[0].split()
    entries = []
    for line in lines[1:]:
        if not line:
            continue
        tag, typ, count, text = line.split(" ", 3)
        entries.append((int(tag, 16), int(typ), int(count), text))
    return int(head[0]), int(head[1]), [float(v) for v in head[2:]], entries


def exiv2_entries(path):
    r = subprocess.run(["exiv2", "-pv", path], capture_output=True, text=True, errors="replace", timeout=60)
    out = []
    for line in r.stdout.split("\n"):
        parts = line.split(None, 5)
        if len(parts) < 5 or parts[1] not in GROUPS or parts[3] not in TYPES:
            continue
        tag = int(parts[0], 16)
        if tag == 0x8769:  # the Exif pointer itself is not an entry of ours
            continue
        out.append((tag, TYPES[parts[3]], int(parts[4]), parts[5] if len(parts) > 5 else ""))
    return out


def values_of(typ, text):
    """Our entry text as comparable values."""
    text = text.strip()
    if text.startswith("{ ") and text.endswith(" }"):
        text = text[2:-2]
    if typ in (5, 10):
        return [item.split(" ")[0] for item in text.split(", ") if item != "..."]
    return [item for item in text.split(", ") if item != "..."]


def exiv2_values(typ, text):
    if typ in (5, 10):
        return text.split()
    return text.split()


def app1_segments(data):
    """The APP1 segments of a JPEG's header part, as whole segments (marker included)."""
    out, i = [], 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker, length = data[i + 1], (data[i + 2] << 8) | data[i + 3]
        if marker == 0xE1:
            out.append(data[i:i + 2 + length])
        if marker == 0xDA:
            break
        i += 2 + length
    return out


def whole_jpegs(folder):
    """Each sample's EXIF segment inside a small complete JPEG."""
    from PIL import Image
    import io
    buf = io.BytesIO()
    Image.new("RGB", (8, 8), (128, 128, 128)).save(buf, format="JPEG")
    carrier = buf.getvalue()
    paths = []
    for path in SAMPLES:
        with open(path, "rb") as f:
            segments = app1_segments(f.read())
        if not segments:
            continue
        out = os.path.join(folder, os.path.basename(path))
        with open(out, "wb") as f:
            f.write(carrier[:2] + b"".join(segments) + carrier[2:])
        paths.append(out)
    return paths


class ExifAgainstExiv2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="lenscal-exif-samples-")
        cls.files = whole_jpegs(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_entries_agree_with_exiv2(self):
        self.assertGreater(len(self.files), 50)
        compared = values_checked = 0
        for path in self.files:
            with self.subTest(os.path.basename(path)):
                _, _, _, mine = ours(path)
                theirs = exiv2_entries(path)
                if not theirs:
                    continue
                # exiv2 lists a directory's entries in its own order and hides
                # Microsoft's padding entries; compare the sets of entries.
                skip = PADDING | EXIV2_GAPS.get(os.path.basename(path), set())
                mine = sorted(e for e in mine if e[0] not in skip)
                theirs = sorted(e for e in theirs if e[0] not in skip)
                self.assertEqual([e[:3] for e in mine], [e[:3] for e in theirs])
                for (tag, typ, count, text), (_, _, _, value) in zip(mine, theirs):
                    compared += 1
                    if typ in (3, 4, 5, 9, 10) and count <= 31:
                        self.assertEqual(values_of(typ, text), exiv2_values(typ, value), hex(tag))
                        values_checked += 1
                    elif typ == 2 and text.startswith('"') and '"' in text[1:]:
                        first = text.split('"')[1]
                        self.assertEqual(first.strip(), value.strip(), hex(tag))
                        values_checked += 1
        self.assertGreater(compared, 1000)
        self.assertGreater(values_checked, 700)

    def test_focal_values_agree_with_exiftool(self):
        r = subprocess.run(["exiftool", "-j", "-n", "-FocalLength", "-FocalLengthIn35mmFormat"] + self.files,
                           capture_output=True, text=True, timeout=300)
        reference = {os.path.basename(d["SourceFile"]): d for d in json.loads(r.stdout)}
        with_focal = 0
        for path in self.files:
            with self.subTest(os.path.basename(path)):
                opened, flags, (focal, focal35, _), _ = ours(path)
                ref = reference[os.path.basename(path)]
                if "FocalLength" in ref and flags & 1:
                    self.assertAlmostEqual(focal, float(ref["FocalLength"]), places=3)
                    with_focal += 1
                if "FocalLengthIn35mmFormat" in ref:
                    self.assertTrue(flags & 2)
                    self.assertEqual(focal35, float(ref["FocalLengthIn35mmFormat"]))
        self.assertGreater(with_focal, 30)


@unittest.skipUnless(shutil.which("exiftool"), "exiftool is not installed")
class ExiftoolFixtures(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="lenscal-exif-")
        self.addCleanup(self.tmp.cleanup)

    def fixture(self, name, *tags):
        from PIL import Image
        path = os.path.join(self.tmp.name, name)
        Image.new("RGB", (16, 16), (90, 120, 150)).save(path, quality=90)
        subprocess.run(["exiftool", "-q", "-overwrite_original"] + list(tags) + [path], check=True)
        return path

    def test_focal_length_cases(self):
        cases = [
            (["-FocalLength=50", "-FocalLengthIn35mmFormat=75"], 3, 50.0, 75.0, None),
            (["-FocalLength=18", "-ExifImageWidth=4000", "-FocalPlaneXResolution=4000",
              "-FocalPlaneResolutionUnit#=2"], 5, 18.0, None, 18 * 36 / 25.4),
            (["-FocalLength=18", "-ExifImageWidth=4000", "-FocalPlaneXResolution=4375",
              "-FocalPlaneResolutionUnit#=2"], 5, 18.0, None, 18 * 36 / 22.2),
            (["-FocalLength=18", "-ExifImageWidth=4000", "-FocalPlaneXResolution=4000",
              "-FocalPlaneResolutionUnit#=1", "-FocalLengthIn35mmFormat=27"], 3, 18.0, 27.0, None),
        ]
        for tags, flags, focal, focal35, computed in cases:
            with self.subTest(tags=tags):
                opened, got_flags, values, _ = ours(self.fixture("f.jpg", *tags))
                self.assertEqual((opened, got_flags), (1, flags))
                self.assertAlmostEqual(values[0], focal, places=4)
                if focal35 is not None:
                    self.assertEqual(values[1], focal35)
                if computed is not None:
                    self.assertAlmostEqual(values[2], computed, places=3)

    def test_big_endian_tiff(self):
        path = os.path.join(self.tmp.name, "mm.tif")
        little = os.path.join(self.tmp.name, "ii.tif")
        subprocess.run(["convert", "-size", "8x8", "xc:gray", little], check=True)
        subprocess.run(["tiffcp", "-B", little, path], check=True)  # libtiff-tools: big-endian copy
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-XResolution=300.5", "-Make=Tester", path],
                       check=True)
        with open(path, "rb") as f:
            self.assertEqual(f.read(2), b"MM")
        opened, _, _, entries = ours(path)
        self.assertEqual(opened, 1)
        res = [e for e in entries if e[0] == 0x011A]
        self.assertEqual(res[0][3].split(" ")[0], "601/2")
        self.assertIn('"Tester"', [e[3].split(",")[0] for e in entries if e[0] == 0x010F])

    def test_tiff_whose_directories_follow_the_picture(self):
        # libtiff writes the picture first and its directories after it: past the reader's
        # first 256 KiB in any photo of some size. The Exif directory before IFD0 (as a
        # custom directory is written) and after it, in both byte orders; and IFD0 before
        # the picture with the Exif directory after it (exiv2's ReaganLargeTiff.tiff, GIMP).
        import struct
        for order, layout in (("<", "exif-first"), ("<", "ifd0-then-exif"), (">", "exif-first"),
                              ("<", "ifd0-before-picture"), (">", "ifd0-before-picture")):
            with self.subTest(order=order, layout=layout):
                width, height = 768, 512
                pixels = bytes(range(256)) * (width * height // 256)

                def directory(entries, at, data_at):
                    out, data = struct.pack(order + "H", len(entries)), b""
                    for tag, typ, count, value in entries:
                        if isinstance(value, bytes):
                            out += struct.pack(order + "HHII", tag, typ, count, data_at + len(data))
                            data += value
                        else:
                            out += struct.pack(order + "HHI", tag, typ, count) + (
                                struct.pack(order + "HH", value, 0) if typ == 3 else struct.pack(order + "I", value))
                    return out + struct.pack(order + "I", 0) + data

                exif = [(0x920A, 5, 1, struct.pack(order + "II", 50, 1)), (0xA405, 3, 1, 75)]
                exif_size = 2 + 12 * len(exif) + 4 + 8
                base = 8 + len(pixels)
                exif_at, ifd0_at = (base, base + exif_size) if layout == "exif-first" else (None, base)
                strips = 8

                def ifd0(exif_offset):
                    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 8), (259, 3, 1, 1),
                               (262, 3, 1, 1), (273, 4, 1, strips), (277, 3, 1, 1), (278, 3, 1, height),
                               (279, 4, 1, len(pixels)), (0x8769, 4, 1, exif_offset)]
                    return directory(entries, ifd0_at, ifd0_at + 2 + 12 * len(entries) + 4)

                if layout == "ifd0-before-picture":
                    ifd0_at = 8
                    size0 = len(ifd0(0))
                    strips = 8 + size0
                    exif_at = strips + len(pixels)
                    body = ifd0(exif_at) + pixels + directory(exif, exif_at, exif_at + 2 + 12 * len(exif) + 4)
                else:
                    if layout == "exif-first":
                        tail = directory(exif, exif_at, exif_at + 2 + 12 * len(exif) + 4) + ifd0(exif_at)
                    else:
                        size0 = len(ifd0(0))
                        exif_at = ifd0_at + size0
                        tail = ifd0(exif_at) + directory(exif, exif_at, exif_at + 2 + 12 * len(exif) + 4)
                    body = pixels + tail
                magic = b"II*\0" if order == "<" else b"MM\0*"
                path = os.path.join(self.tmp.name, "after.tif")
                with open(path, "wb") as f:
                    f.write(magic + struct.pack(order + "I", ifd0_at) + body)
                reference = json.loads(subprocess.run(["exiftool", "-j", "-n", "-FocalLength",
                                                       "-FocalLengthIn35mmFormat", path], capture_output=True,
                                                      text=True, check=True).stdout)[0]
                self.assertEqual((reference["FocalLength"], reference["FocalLengthIn35mmFormat"]), (50, 75))
                opened, flags, values, _ = ours(path)
                self.assertEqual((opened, flags), (1, 3))
                self.assertEqual(values[:2], [50.0, 75.0])

    def test_a_jpeg_cut_short_keeps_the_exif_of_its_whole_segments(self):
        # Cut inside its picture (the end marker missing, or half its data gone): the EXIF
        # segment is whole and read, as exiftool reads it; the picture's loader says what is
        # missing. Cut inside the EXIF segment itself: not opened, the entries read stay.
        path = self.fixture("cut.jpg", "-FocalLength=35")
        with open(path, "rb") as f:
            data = f.read()
        scan = data.index(b"\xff\xda")
        for keep in (len(data) - 2, (scan + len(data)) // 2):
            with self.subTest(keep=keep):
                with open(path, "wb") as f:
                    f.write(data[:keep])
                reference = json.loads(subprocess.run(["exiftool", "-j", "-n", "-FocalLength", path],
                                                      capture_output=True, text=True, check=True).stdout)[0]
                self.assertEqual(reference["FocalLength"], 35)
                opened, flags, values, entries = ours(path)
                self.assertEqual(opened, 1)
                self.assertTrue(entries)
                self.assertEqual((flags, values[0]), (1, 35.0))
        app1 = data.index(b"Exif\0\0")
        with open(path, "wb") as f:
            f.write(data[:app1 + 20])
        opened, _, _, _ = ours(path)
        self.assertEqual(opened, 0)


class CorruptSamples(unittest.TestCase):
    def test_corrupt_samples_end_without_a_crash(self):
        for path in sorted(glob.glob(os.path.join(GOEXIF, "exif/corrupt/*.jpg"))):
            with self.subTest(os.path.basename(path)):
                r = subprocess.run([LENSPROBE, "exif", path], capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 0)


if __name__ == "__main__":
    unittest.main()
