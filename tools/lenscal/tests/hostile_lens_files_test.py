"""Hostile inputs of the lens readers through lensprobe: .kllens profiles, lensfun XML files,
focal-length lists and measured lens profiles, each made here by a small generator. A file cut
anywhere, empty, of the other kind or holding a value that does not read must fail with its reason
(lensprobe prints "error CODE TEXT" and exits 1), never give identity values or part of its
lenses with exit 0; files of many tiny records cost memory in proportion to what they hold
(each run's peak is measured under an address-space limit, utils/tests/limited_run.py)."""

import os
import shutil
import struct
import sys
import tempfile
import unittest

BIN = os.environ.get("KELO_BIN_DIR", "")
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
PROBE = os.path.join(BIN, "lensprobe")
sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))
import limited_run  # noqa: E402


def block(i, focal, k1, flags=1):
    return ("# Calibration photo #%d begin\ncalibrationPhotoFile=p%d.jpg\nfocalLength=%.3f\nk0=1.0000000\n"
            "k1=%.7f\nk2=0.0000000\nsqueeze=1.0000000\nlambda_x=0.0000000\nlambda_y=0.0000000\nflags=%d\n"
            "# Calibration photo #%d end\n\n" % (i, i, focal, k1, flags, i))


PROFILE = "version 0.2\n" + block(0, 24, 0.05) + block(1, 70, -0.02)

LENSFUN = ('<?xml version="1.0"?>\n<lensdatabase version="1">\n'
           + "".join('  <lens>\n    <maker>Maker%d</maker>\n    <model>Zoom %d</model>\n    <mount>M</mount><cropfactor>1</cropfactor>\n'
                     '    <calibration>\n      <distortion model="poly3" focal="%d" k1="-0.0%d"/>\n'
                     '      <distortion model="ptlens" focal="%d" a="0" b="0.01" c="0"/>\n    </calibration>\n'
                     '  </lens>\n' % (i, i, 18 + i, i + 1, 40 + i) for i in range(5))
           + "</lensdatabase>\n")

MEASURED = ("LensProfile of a test\nFormat: 0 0 400 300\nData: X Y scrPosX scrPosY dstPosX dstPosY\n"
            + "".join("%d %d %d %d %d %d\n" % (c, r, 200 + 40 * c, 150 + 40 * r, 200 + 40 * c, 150 + 40 * r)
                      for r in (-1, 0, 1) for c in (-1, 0, 1)))


class HostileLensFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PROBE):
            raise unittest.SkipTest("not built: " + PROBE)
        cls.dir = tempfile.mkdtemp(prefix="hostile_lens_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def probe(self, *args, limit_mb=400):
        return limited_run.run_limited([PROBE, *args], limit_mb, cwd=self.dir)

    def assertFails(self, run, text):
        # The failure line goes to standard error.
        self.assertEqual(run.returncode, 1, run)
        self.assertTrue(run.stderr.startswith("error "), run)
        self.assertIn(text, run.stderr, run)

    def test_profiles_cut_empty_or_unreadable_are_refused(self):
        # Whole only just after an end mark (with or without its line end and the blank line
        # after it); a cut anywhere else fails, also inside the next block's mark (every
        # length is tried by distortion_profile_file_test; here the lines' ends and a few more).
        whole = set()
        for mark in ("# Calibration photo #0 end", "# Calibration photo #1 end"):
            at = PROFILE.index(mark) + len(mark)
            whole |= {at, at + 1, at + 2}
        line_ends = {i + 1 for i, c in enumerate(PROFILE) if c == "\n"}
        cuts = sorted(whole | line_ends | {n + 3 for n in whole if n + 3 < len(PROFILE)})
        for n in cuts:
            with self.subTest(cut=n):
                run = self.probe("select", self.write("cut.kllens", PROFILE[:n]), 50)
                self.assertEqual(run.returncode, 0 if n in whole else 1, run)
        cases = [
            ("", "error 105 ", "is empty"),
            ("version 0.2\n", "error 105 ", "holds no calibration photo"),
            (PROFILE[:PROFILE.index("# Calibration photo #1 end")], "error 104 ",
             "ends inside the block of calibration photo #1 begun on line 13"),
            (PROFILE.replace("k1=0.0500000", "k1=abc"), "error 103 ", "line 5: the value of k1 is not a number"),
            (PROFILE.replace("focalLength=70.000", "focalLength=nan"), "error 103 ", "the value of focalLength"),
            (LENSFUN, "error 102 ", "Unsupported .kllens file format"),  # a document of the other kind
        ]
        for text, code, reason in cases:
            with self.subTest(text=text[:40]):
                run = self.probe("select", self.write("bad.kllens", text), 50)
                self.assertFails(run, code)
                self.assertIn(reason, run.stdout + run.stderr)
        # The whole profile selects between its two entries.
        run = self.probe("select", self.write("good.kllens", PROFILE), 24)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout.split()[1], "0.05")

    def test_a_cut_profile_corrects_no_photo(self):
        from PIL import Image
        photo = os.path.join(self.dir, "photo.png")
        Image.new("RGB", (64, 48), (90, 120, 200)).save(photo)
        out = os.path.join(self.dir, "corrected.png")
        cut = self.write("cut.kllens", PROFILE[:PROFILE.index("k2=", PROFILE.index("#1 begin"))])
        self.assertFails(self.probe("correct", cut, 50, 1, 1, photo, out), "error 104 ")
        self.assertFalse(os.path.exists(out))
        self.assertFails(self.probe("correct", self.write("empty.kllens", ""), 50, 1, 1, photo, out), "error 105 ")
        self.assertFalse(os.path.exists(out))

    def test_many_empty_photo_blocks_cost_what_they_hold(self):
        # 60,000 blocks of two lines each: an entry each, in time and memory for what is there
        text = "version 0.2\n" + "# Calibration photo #0 begin\n# Calibration photo #0 end\n" * 60000
        run = self.probe("select", self.write("many.kllens", text), 50, limit_mb=300)
        self.assertEqual(run.returncode, 0, run)
        self.assertLess(run.peak_mb, 300)

    def test_lensfun_files_cut_or_of_another_kind_offer_no_lens(self):
        # Five lenses cut at byte 200 once gave one lens with exit 0.
        run = self.probe("lensfun-list", self.write("cut200.xml", LENSFUN[:200]))
        self.assertFails(run, "error 3 ")
        self.assertIn("cut200.xml: the text ends inside a tag begun on line 8", run.stdout + run.stderr)
        # Cut after each lens, and one byte before the root's end (every length: xml_document_test).
        root_end = LENSFUN.index("</lensdatabase>") + len("</lensdatabase>")
        for n in [i + len("</lens>") for i in range(len(LENSFUN)) if LENSFUN.startswith("</lens>", i)] + [root_end - 1]:
            with self.subTest(cut=n):
                self.assertFails(self.probe("lensfun-list", self.write("cut.xml", LENSFUN[:n])), "error 3 ")
                self.assertFails(self.probe("lensfun-import", self.write("cut.xml", LENSFUN[:n]), 1,
                                            os.path.join(self.dir, "imported_cut.kllens")), "error 3 ")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "imported_cut.kllens")))
        run = self.probe("lensfun-list", self.write("whole.xml", LENSFUN))
        self.assertEqual((run.returncode, len(run.stdout.splitlines())), (0, 5), run)
        cases = [
            ("", "no element"),
            (PROFILE, "no element"),  # a .kllens given as a lensfun file
            (LENSFUN.replace("</lens>", "</len>", 1), "the end tag </len> in element <lens> on line 11"),
            (LENSFUN.replace('k1="-0.01"', 'k1=-0.01'), 'attribute "k1" of <distortion> without a quoted value on line 8'),
            ("<a>" * 300000, "the text ends inside element <a> begun on line 1"),  # deep, and cut
        ]
        for text, reason in cases:
            with self.subTest(text=text[:40]):
                run = self.probe("lensfun-list", self.write("bad.xml", text))
                self.assertFails(run, "error 3 ")
                self.assertIn(reason, run.stdout + run.stderr)

    def test_lensfun_values_that_do_not_read_are_named(self):
        for value in ("abc", "nan", "1e999", ""):
            with self.subTest(value=value):
                text = LENSFUN.replace('k1="-0.01"', 'k1="%s"' % value)
                out = os.path.join(self.dir, "imported.kllens")
                run = self.probe("lensfun-import", self.write("values.xml", text), 1, out)
                self.assertFails(run, 'error 4 lens "Maker0 - Zoom 0", distortion at focal 18: attribute k1="%s" '
                                      "is not a number" % value)
                self.assertFalse(os.path.exists(out))

    def test_lensfun_files_of_many_tiny_elements_cost_a_small_multiple_of_their_size(self):
        # 4 MB of 9-byte elements with an attribute each, and a million nested elements
        tiny = "<lensdatabase>" + '<a b=""/>' * 450000 + "</lensdatabase>"
        deep = "<a>" * 1000000 + "</a>" * 1000000
        for name, text in (("tiny.xml", tiny), ("deep.xml", deep)):
            with self.subTest(name=name):
                run = self.probe("lensfun-list", self.write(name, text), limit_mb=350)
                self.assertEqual((run.returncode, run.stdout), (0, ""), run)
                if not limited_run.sanitized(PROBE):
                    self.assertLess(run.peak_mb, 350)

    def test_lensfun_files_of_empty_elements_cost_less_than_their_nodes_could(self):
        # Empty elements of 4 bytes each: a million read in a small multiple of what they are
        # (once 53 times their size); six million, more than the memory limit holds, end in
        # the reason, not in an uncaught std::bad_alloc.
        cases = [(1000000, 350, 0, ""), (6000000, 300, 1, "needs more memory than there is")]
        for count, limit, code, reason in cases:
            with self.subTest(count=count):
                if code and limited_run.sanitized(PROBE):
                    continue  # no address-space limit under the address sanitizer
                path = self.write("empty.xml", "<lensdatabase>" + "<b/>" * count + "</lensdatabase>")
                run = self.probe("lensfun-list", path, limit_mb=limit)
                self.assertEqual(run.returncode, code, run)
                self.assertIn(reason, run.stdout + run.stderr, run)
                if not limited_run.sanitized(PROBE):
                    self.assertLess(run.peak_mb, 40 * count * 4 / limited_run.MB + 60, run)

    def test_focal_length_lists(self):
        from PIL import Image
        images = []
        for i in range(2):
            images.append(os.path.join(self.dir, "noexif%d.png" % i))
            Image.new("RGB", (32, 24), (10 * i, 50, 90)).save(images[-1])
        profile = self.write("two.kllens", PROFILE)
        outdir = os.path.join(self.dir, "out")
        os.makedirs(outdir, exist_ok=True)
        cases = [
            ('"noexif0.png" 35\n"noexif1.png" 50\n', 0, "done 2 failed 0"),
            ('"noexif0.png" 35\n"noexif1.png" nan\n', 1, "Cannot load the focal length file! Bad syntax on line 2"),
            ('"noexif0.png" 35\n\n"noexif1.png" 50\n', 1, "Bad syntax on line 2"),
            ('"noexif0.png" 35\n"noexif1.png" 1e999\n', 1, "Bad syntax on line 2"),
            ('"noexif0.png" 35\n"noexif1.pn', 1, "Bad syntax on line 2"),  # cut
            ("", 1, "Insufficient data in file. There are 2 unknown images,\nbut only data for 0"),
            ('"noexif0.png" 35\n"noexif0.png" 50\n', 1, "but only data for 1 of them"),
        ]
        for text, code, line in cases:
            with self.subTest(text=text):
                path = self.write("focals.txt", text)
                run = self.probe("batch", profile, outdir, "--no-exif", "file:" + path, *images)
                self.assertEqual(run.returncode, code, run)
                self.assertIn(line, run.stdout + run.stderr)
        run = self.probe("batch", profile, outdir, "--no-exif", "file:" + os.path.join(self.dir, "none.txt"), *images)
        self.assertIn("none.txt: No such file or directory", run.stdout + run.stderr)

    def test_measured_profiles(self):
        lines = MEASURED.splitlines(True)
        cases = [
            (MEASURED[:-4], "expected 6 doubles, got"),  # cut inside the last data line
            ("", "Short read"),
            ("".join(lines[:3]), "Too little data points given"),  # cut after the header
            (MEASURED.replace("200 150 200 150", "200 nan 200 150", 1), "Bad floating-point number at line #8"),
            (MEASURED.replace("Format: 0 0 400 300", "Format: 0 0 400"), "Bad format of `Format:' line"),
            (LENSFUN, "Format not recognized"),  # a document of the other kind
        ]
        for text, reason in cases:
            with self.subTest(text=text[:40]):
                self.assertFails(self.probe("measured", self.write("m.txt", text)), reason)
        self.assertEqual(self.probe("measured", self.write("m.txt", MEASURED)).returncode, 0)

    def test_exif_directories_reached_many_times_are_read_once(self):
        # A TIFF whose first directory holds only Exif pointers, all to one directory: once
        # 4000 pointers to 4000 entries listed 16 million entries (std::bad_alloc), and
        # pointers to one long chain of empty directories walked it again for each.
        def tiff(pointers, sub_entries, chain):
            sub = 8 + 2 + 12 * pointers + 4
            data = b"II*\0" + struct.pack("<IH", 8, pointers)
            data += struct.pack("<HHII", 0x8769, 4, 1, sub) * pointers + struct.pack("<I", 0)
            data += struct.pack("<H", sub_entries) + struct.pack("<HHII", 0x920A, 3, 1, 7) * sub_entries
            at = sub + 2 + 12 * sub_entries + 4
            data += struct.pack("<I", at if chain else 0)
            for i in range(chain):
                data += struct.pack("<HI", 0, at + 6 * (i + 1) if i + 1 < chain else 0)
            return data

        for pointers, sub_entries, chain in ((4000, 4000, 0), (2000, 0, 15000)):
            with self.subTest(pointers=pointers, chain=chain):
                run = self.probe("exif", self.write("shared.tif", tiff(pointers, sub_entries, chain)), limit_mb=300)
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(len(run.stdout.splitlines()), 1 + sub_entries, run.stdout[:200])
                if not limited_run.sanitized(PROBE):
                    self.assertLess(run.peak_mb, 150, run)

    def test_inputs_that_are_pipes_or_devices_are_refused_at_once(self):
        # Every kind of input lensprobe reads: a pipe would hold the read until a writer came,
        # /dev/zero (also behind a link, as an unpacked archive holds it) would be read without
        # end. Each is refused with the reason; the timeout turns a wait into a failure.
        fifo = os.path.join(self.dir, "pipe")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        link = os.path.join(self.dir, "zero-link")
        if not os.path.lexists(link):
            os.symlink("/dev/zero", link)
        profile = self.write("inputs.kllens", PROFILE)
        photo = os.path.join(self.dir, "photo.png")
        from PIL import Image
        Image.new("RGB", (32, 24), (10, 50, 90)).save(photo)
        outdir = os.path.join(self.dir, "inputs-out")
        os.makedirs(outdir, exist_ok=True)
        out = lambda name: os.path.join(self.dir, name)  # noqa: E731
        for bad in (fifo, "/dev/zero", link):
            commands = [
                ("select", bad, 50),
                ("lensfun-list", bad),
                ("lensfun-import", bad, 1, out("i.kllens")),
                ("lensfun-export", bad, out("e.xml"), "a", "b", 1, 2, 1),
                ("measured", bad),
                ("fit", bad),
                ("edges", bad),
                ("analyze", bad),
                ("correct", profile, 50, 1, 1, bad, out("c.png")),
                ("correct", bad, 50, 1, 1, photo, out("c.png")),
                ("distortion-map", profile, bad, out("m.exr")),
                ("exif", bad),
                ("trace", bad, 1, 1, 5, 5),
                ("edges", bad, out("edges.png")),
                ("batch", bad, outdir, photo),
                ("batch", profile, outdir, "--no-exif", "file:" + bad, photo),
            ]
            for args in commands:
                with self.subTest(bad=bad, args=args[:2]):
                    run = limited_run.run_limited([PROBE, *args], 400, cwd=self.dir, timeout=20)
                    self.assertEqual(run.returncode, 1, run)
                    self.assertIn("not a regular file", run.stdout + run.stderr, run)
            # A pipe among a batch's photos fails as that photo, with the reason; the others are done.
            with self.subTest(bad=bad, args="batch photos"):
                run = limited_run.run_limited([PROBE, "batch", profile, outdir, "--no-exif", "focal:50", bad, photo],
                                              400, cwd=self.dir, timeout=20)
                self.assertEqual(run.returncode, 1, run)
                self.assertIn("failed %s: " % bad, run.stdout + run.stderr, run)
                self.assertIn("not a regular file", run.stdout + run.stderr, run)
                self.assertTrue(run.stdout.endswith("done 2 failed 1\n"), run)

    def test_command_line_mistakes_are_refused_and_make_no_file(self):
        # An operand that begins with "-" is no file name, a focal length is a positive number a
        # float holds, a missing photo is a failure with its reason, and --help after a command
        # is the usage.
        profile = self.write("cli.kllens", PROFILE)
        photo = os.path.join(self.dir, "cli.png")
        from PIL import Image
        Image.new("RGB", (32, 24), (10, 50, 90)).save(photo)
        outdir = os.path.join(self.dir, "cli-out")
        os.makedirs(outdir, exist_ok=True)
        refused = [
            (("chart", "4:3", "-out.ps"), 'unknown option "-out.ps"', "-out.ps"),
            (("correct", profile, 50, 1, 1, photo, "-c.png"), 'unknown option "-c.png"', "-c.png"),
            (("distortion-map", profile, photo, "-m.exr"), 'unknown option "-m.exr"', "-m.exr"),
            (("lensfun-export", profile, "-l.xml", "a", "b", 1, 2, 1), 'unknown option "-l.xml"', "-l.xml"),
            (("exif", "-bogus"), 'unknown option "-bogus"', None),
            (("corect", profile, 50, 1, 1, photo, "c.png"), 'unknown command "corect"', "c.png"),
            (("exif", os.path.join(self.dir, "missing.jpg")), "No such file or directory", None),
        ]
        for focal in ("1e39", "-5", "0", "nan"):
            refused.append((("correct", profile, focal, 1, 1, photo, "c%s.png" % focal), "FOCAL must be a positive",
                            "c%s.png" % focal))
            refused.append((("batch", profile, outdir, "--no-exif", "focal:" + focal, photo), "--no-exif takes", None))
            refused.append((("select", profile, focal), "FOCAL must be a positive", None))
        refused.append((("batch", profile, outdir, "--no-exif", "file:", photo), "--no-exif takes", None))
        refused.append((("batch", profile, outdir, "--threads=0", photo), "--threads 0: is out of its range", None))
        for args, reason, made in refused:
            with self.subTest(args=args):
                self.assertFails(self.probe(*map(str, args)), reason)
                if made:
                    self.assertFalse(os.path.exists(os.path.join(self.dir, made)))
        self.assertEqual(os.listdir(outdir), [])
        for args in (("exif", "--help"), ("correct", profile, "--help")):
            with self.subTest(args=args):
                run = self.probe(*args)
                self.assertEqual((run.returncode, run.stderr), (0, ""), run)
                self.assertTrue(run.stdout.startswith("Usage:"), run)


if __name__ == "__main__":
    unittest.main()
