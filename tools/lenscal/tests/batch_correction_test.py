"""The correction batch through `lensprobe batch`: the format settings reach
the files as tools that are not ours read them (exrheader, pngcheck, tiffinfo,
ImageMagick identify), corrected outputs equal `lensprobe correct` at the
same focal length, the EXIF focal length is taken in its order of preference
(files written by exiftool), and images without one follow the choice."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("KELO_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")), "imagefiles", "tests"))
import oiio_read  # noqa: E402

LENSPROBE = os.path.join(os.environ.get("KELO_BIN_DIR", "build/bin"), "lensprobe")

ENTRY = """# Calibration photo #{i} begin
calibrationPhotoFile=chart{i}.jpg
focalLength={focal:.3f}
k0={k0:.7f}
k1={k1:.7f}
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #{i} end
"""


def profile(path, entries):
    with open(path, "w") as f:
        f.write("version 0.2\n")
        for i, (focal, k0, k1) in enumerate(entries):
            f.write(ENTRY.format(i=i, focal=focal, k0=k0, k1=k1))


def read(path):
    return oiio_read.read_pixels(path)


def run(args):
    return subprocess.run([LENSPROBE] + args, capture_output=True, text=True, timeout=300)


class Batch(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.out = os.path.join(self.dir, "out")
        os.mkdir(self.out)
        from PIL import Image
        y, x = np.mgrid[0:120, 0:160]
        rgb = np.stack([x * 255 // 160, y * 255 // 120, (x + y) * 255 // 280], axis=2).astype(np.uint8)
        self.png = os.path.join(self.dir, "smooth.png")
        Image.fromarray(rgb).save(self.png)
        self.jpg = os.path.join(self.dir, "smooth.jpg")
        Image.fromarray(rgb).save(self.jpg, quality=95)
        self.one = os.path.join(self.dir, "one.kllens")
        profile(self.one, [(50, 0.97, 0.06)])
        self.zoom = os.path.join(self.dir, "zoom.kllens")
        profile(self.zoom, [(24, 0.95, 0.12), (50, 0.99, -0.05), (100, 1.0, 0.01)])

    def tearDown(self):
        shutil.rmtree(self.dir)

    def batch(self, prof, *args):
        r = run(["batch", prof, self.out] + list(args))
        # A batch in which an image failed does not report success.
        clean = r.stdout.endswith(" failed 0\n")
        self.assertEqual(r.returncode, 0 if clean else 1, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"done \d+ failed \d+\n$")
        return r.stdout

    def test_a_batch_that_cannot_write_is_refused_once_before_any_image(self):
        # The output folder missing or a file, a format the writer does not have, an option
        # mistyped: one failure line with the reason, no image read or written.
        notes = os.path.join(self.dir, "notes.txt")
        open(notes, "w").close()
        cases = [
            ([os.path.join(self.dir, "missing")], 'output folder "%s": No such file or directory'
             % os.path.join(self.dir, "missing")),
            ([notes], "not a folder"),
            ([self.out, "--format", "20"], "--format 20: the formats are 0 (each image's own) to "),
            ([self.out, "--formats", "7"], 'unknown option "--formats"'),
            ([self.out, "--threads", "2x"], "--threads needs a whole number"),
            # Every program's forms: --name=value and -name value name the same option.
            ([self.out, "--threads=2x"], "--threads needs a whole number"),
            ([self.out, "-threads", "0"], "--threads 0: is out of its range"),
            ([self.out, "--map=1"], "--map takes no value"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                r = run(["batch", self.one] + args + [self.png, self.jpg])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("error "), r.stderr)
                self.assertIn(reason, r.stderr)
        self.assertEqual(os.listdir(self.out), [])

    def test_format_settings_reach_the_files(self):
        self.batch(self.one, "--format", "7", "--exr-bits", "32", "--exr-compression", "1", self.png)
        header = subprocess.run(["exrheader", os.path.join(self.out, "smooth_UnDistorted.exr")],
                                capture_output=True, text=True).stdout
        self.assertIn("compression (type compression): none", header)
        for c in "RGBA":
            self.assertIn("    %s, 32-bit floating-point" % c, header)
        self.batch(self.one, "--map", "--format", "7", "--exr-bits", "32", "--exr-compression", "1", self.png)
        header = subprocess.run(["exrheader", os.path.join(self.out, "smooth_DistortionMap.exr")],
                                capture_output=True, text=True).stdout
        self.assertIn("compression (type compression): none", header)
        self.assertIn("    A, 32-bit floating-point", header)
        self.batch(self.one, "--format", "7", "--exr-bits", "16", "--exr-compression", "3", self.png)
        header = subprocess.run(["exrheader", os.path.join(self.out, "smooth_UnDistorted_000.exr")],
                                capture_output=True, text=True).stdout
        self.assertIn("compression (type compression): zip, individual scanlines", header)
        self.assertIn("16-bit floating-point", header)
        for bits in ("8", "16"):
            self.batch(self.one, "--format", "1", "--png-bits", bits, "--png-compression", "0", self.png)
            self.batch(self.one, "--format", "9", "--tiff-bits", bits, self.png)
        pngs = sorted(f for f in os.listdir(self.out) if f.endswith(".png"))
        checks = [subprocess.run(["pngcheck", os.path.join(self.out, f)], capture_output=True, text=True).stdout
                  for f in pngs]
        self.assertIn("32-bit RGB+alpha", checks[0])  # 8 bits a channel
        self.assertIn("64-bit RGB+alpha", checks[1])  # 16 bits a channel
        tifs = sorted(f for f in os.listdir(self.out) if f.endswith(".tif"))
        infos = [subprocess.run(["tiffinfo", os.path.join(self.out, f)], capture_output=True, text=True).stdout
                 for f in tifs]
        self.assertIn("Bits/Sample: 8", infos[0])
        self.assertIn("Bits/Sample: 16", infos[1])
        self.batch(self.one, "--format", "6", "--jpeg-quality", "42", self.png)
        q = subprocess.run(["identify", "-format", "%Q", os.path.join(self.out, "smooth_UnDistorted.jpg")],
                           capture_output=True, text=True).stdout
        self.assertEqual(q.strip(), "42")
        # Out-of-range settings are refused, not passed on.
        r = run(["batch", self.one, self.out, "--quality", "9", self.png])
        self.assertEqual(r.returncode, 1)

    def test_outputs_equal_lensprobe_correct_and_exif_order(self):
        tagged = []
        for name, tags, focal in [
                ("plain", ["-FocalLength=24"], 24),
                ("tag35", ["-FocalLength=24", "-FocalLengthIn35mmFormat=100"], 100),
                # 18 mm on a sensor 4000 px wide at 4000 px per inch: 25.4 mm wide, so about 25.5 mm.
                ("computed", ["-FocalLength=18", "-ExifImageWidth=4000", "-FocalPlaneXResolution=4000",
                              "-FocalPlaneResolutionUnit=inches"], None)]:
            path = os.path.join(self.dir, name + ".jpg")
            shutil.copy(self.jpg, path)
            r = subprocess.run(["exiftool", "-q", "-overwrite_original"] + tags + [path], capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            tagged.append((path, focal))
        out = self.batch(self.zoom, "--format", "7", "--exr-bits", "32", "--threads", "3",
                         *[p for p, _ in tagged])
        self.assertEqual(out, "done 3 failed 0\n")
        computed = float(run(["exif", tagged[2][0]]).stdout.split()[4])  # the reader's computed 35 mm value
        for path, focal in tagged:
            focal = computed if focal is None else focal
            name = os.path.splitext(os.path.basename(path))[0]
            ref = os.path.join(self.dir, name + "_ref.exr")
            r = run(["correct", self.zoom, "%.9g" % focal, "1", "1", path, ref])
            self.assertEqual(r.returncode, 0, r.stdout)
            ours = read(os.path.join(self.out, name + "_UnDistorted.exr"))
            theirs = read(ref)
            self.assertEqual(ours.shape, theirs.shape)
            # The reference is written as half floats, the batch's as 32-bit floats.
            self.assertLess(float(np.abs(ours - theirs).max()), 1e-3, name)

    def test_images_without_exif_follow_the_choice(self):
        a = os.path.join(self.dir, "a.png")
        b = os.path.join(self.dir, "b.png")
        shutil.copy(self.png, a)
        shutil.copy(self.png, b)
        # Skipped as chosen, but named with the reason and counted: the batch did not do all it
        # was given, and does not report success.
        left = "[BatchCorrection::addImages] Left out: the image's EXIF data holds no focal length"
        self.assertEqual(self.batch(self.zoom, a, b), "failed %s: %s\nfailed %s: %s\ndone 0 failed 2\n" % (a, left, b, left))
        self.assertEqual(self.batch(self.zoom, "--no-exif", "skip", a), "failed %s: %s\ndone 0 failed 1\n" % (a, left))
        self.assertEqual(os.listdir(self.out), [])
        self.assertEqual(self.batch(self.zoom, "--no-exif", "focal:50", a), "done 1 failed 0\n")
        focals = os.path.join(self.dir, "focals.txt")
        with open(focals, "w") as f:
            f.write('"a.png" 24\n"%s" 100\n' % b)
        self.assertEqual(self.batch(self.zoom, "--no-exif", "file:" + focals, a, b), "done 2 failed 0\n")
        with open(focals, "w") as f:
            f.write('"a.png" 24\n')
        r = run(["batch", self.zoom, self.out, "--no-exif", "file:" + focals, a, b])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Cannot load the focal length file!", r.stderr)
        # One fitted entry: no EXIF is needed at all.
        self.assertEqual(self.batch(self.one, a), "done 1 failed 0\n")
        # Keep-format output of a Photoshop file is refused before reading it.
        psd = os.path.join(self.dir, "layers.psd")
        open(psd, "w").close()
        out = self.batch(self.one, psd)
        self.assertTrue(out.endswith("done 1 failed 1\n"), out)  # a failed image is done too
        self.assertIn("failed %s: " % psd, out)
        self.assertIn("Photoshop (*.psd) is not supported for writing", out)

    def test_files_that_are_no_pictures_fail_with_their_reason_in_every_choice(self):
        # An empty file and a text named like photos are no images without a focal length:
        # each fails, named, whatever the choice for images without one, and the batch does
        # not report success.
        a = os.path.join(self.dir, "a.png")
        shutil.copy(self.png, a)
        empty = os.path.join(self.dir, "empty.jpg")
        open(empty, "w").close()
        text = os.path.join(self.dir, "text.jpg")
        with open(text, "w") as f:
            f.write("hello\n")
        focals = os.path.join(self.dir, "focals.txt")
        with open(focals, "w") as f:
            f.write('"a.png" 50\n')
        for choice in ([], ["--no-exif", "skip"], ["--no-exif", "focal:50"], ["--no-exif", "file:" + focals]):
            with self.subTest(choice=choice):
                out = self.batch(self.zoom, *choice, empty, a, text)
                lines = [l for l in out.splitlines() if l.startswith("failed ")]
                failed = sorted(l.split(": ")[0] for l in lines if "Left out: " not in l)
                left = [l.split(": ")[0] for l in lines if "Left out: " in l]
                self.assertEqual(failed, ["failed " + empty, "failed " + text], out)
                # The picture without a focal length is left out, named, when the choice skips it.
                self.assertEqual(left, ["failed " + a] if choice in ([], ["--no-exif", "skip"]) else [], out)
                self.assertTrue(out.endswith(" failed %d\n" % (2 + len(left))), out)

    def test_real_camera_jpegs_mixed_with_images_without_exif(self):
        import json
        import exif_oracle_test as eo
        if not eo.SAMPLES:
            self.skipTest("goexif samples are not installed")
        cameras = os.path.join(self.dir, "cameras")
        os.mkdir(cameras)
        jpegs = eo.whole_jpegs(cameras)  # each sample's EXIF in a small whole JPEG
        r = subprocess.run(["exiftool", "-j", "-n", "-FocalLength", "-FocalLengthIn35mmFormat"] + jpegs,
                           capture_output=True, text=True)
        focal = {os.path.basename(e["SourceFile"]) for e in json.loads(r.stdout)
                 if max(float(e.get("FocalLength", 0) or 0), float(e.get("FocalLengthIn35mmFormat", 0) or 0)) > 0}
        self.assertGreater(len(focal), 10)
        self.assertLess(len(focal), len(jpegs))
        # Images without a focal length (the generated ones, and cameras that
        # wrote none) are left out, each named; the others are corrected.
        out = self.batch(self.zoom, "--threads", "4", self.png, *jpegs, self.jpg)
        # (A sample whose EXIF segment the JPEG decoder cannot get past fails to load; one that
        # is damaged before its picture starts is no picture without a focal length, and fails
        # with its reason too, whatever exiftool finds in it.)
        lines = [l for l in out.splitlines() if l.startswith("failed ")]
        left = {os.path.basename(l[len("failed "):].split(": ")[0]) for l in lines if "Left out: " in l}
        failed = {os.path.basename(l[len("failed "):].split(": ")[0]) for l in lines if "Left out: " not in l}
        self.assertLessEqual(len(failed), 2)
        inputs = {os.path.basename(p) for p in [self.png, self.jpg] + jpegs}
        self.assertEqual(left, inputs - focal - failed)
        self.assertEqual(out.splitlines()[-1],
                         "done %d failed %d" % (len(focal | failed), len(failed) + len(left)))
        written = {f.replace("_UnDistorted", "") for f in os.listdir(self.out)}
        self.assertEqual(written | failed, focal | failed)
        self.assertFalse(written & failed)


if __name__ == "__main__":
    unittest.main()
