"""The kdenoise program in a subprocess: options, presets, file lists and
sequences, output names and kinds, exit statuses, and failures."""

import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402
import oiio_read  # noqa: E402  (from the image tests' folder, which denoise_scenes puts on the path)
from denoise_scenes import kf  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
KLIMG2EXR = os.path.join(BUILD, "bin", "klimg2exr")


def run(args, env=None, cwd=None):
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e.update(env or {})
    p = subprocess.run([KDENOISE] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=e, cwd=cwd,
                       timeout=300)
    return p.returncode, p.stdout.decode(errors="replace")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def figures(text):
    m = re.search(r"Using radius (\S+), strength (\S+) and threshold (\S+)", text)
    return tuple(float(v) for v in m.groups()) if m else None


def reads(text):
    return [os.path.basename(n) for n in re.findall(r'Reading file "([^"]+)"', text)]


def small_render(path, w=24, h=16, seed=1, noise=True, **extra):
    s = ds.scene(w, h, "coffee")
    ch = ds.add_noise(s, np.random.default_rng(seed), strength=0.15)
    if not noise:
        del ch["noise"]
    ch.update(extra)
    ds.write_klimg(path, ch)
    return ch


class KDenoiseCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kdenoise_cli_")
        self.one = os.path.join(self.tmp, "one.klimg")
        small_render(self.one)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.tmp, *names)

    def sequence(self, count, folder="seq", stem="shot_", ext=".klimg", first=1):
        os.makedirs(self.path(folder), exist_ok=True)
        names = []
        for i in range(count):
            name = self.path(folder, "%s%04d%s" % (stem, first + i, ext))
            small_render(name, seed=i)
            names.append(name)
        return names

    def test_options_and_presets(self):
        base = ["-inputFile=" + self.one, "-display=0", "-frames=999"]
        cases = [
            ([], (10, 1, 0.001)),
            (["-mode=STRONG"], (15, 2, 0.001)),
            (["-mode=mild"], (5, 0.5, 0.001)),
            (["-mode=strong", "-strength=3", "-boost=2"], (15, 6, 0.001)),
            (["-mode=strong", "-radius=7"], (7, 2, 0.001)),
            (["-noiseLevelMultiplier=2", "-boost=1"], (10, 3, 0.001)),
            (["-radius", "7"], (7, 1, 0.001)),
            (["--radius=8"], (8, 1, 0.001)),
            (["-RADIUS=7", "-radius=9"], (9, 1, 0.001)),
            (["-threshold=0.05"], (10, 1, 0.05)),
            (["-mode=other"], (10, 1, 0.001)),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                rc, text = run(base + args)
                self.assertEqual(rc, 0, text)
                self.assertEqual(figures(text), want, text)
                # Another preset name keeps the default, and says so.
                self.assertEqual("-mode=other is not default, strong or mild" in text, args == ["-mode=other"], text)

    def test_statuses(self):
        cases = [
            # A window without extent has no candidates: refused, never a black image.
            (["-inputFile=" + self.one, "-radius=0"], 1, 'kdenoise: -radius "0": must be a number above 0'),
            (["-inputFile=" + self.one, "-radius=-2.5"], 1, 'kdenoise: -radius "-2.5": must be a number above 0'),
            (["-inputFile=" + self.one, "-mode=mild", "-radius=-0"], 1, '-radius "-0": must be a number above 0'),
            # A radius that a float holds as 0 is refused with the command line, not at the image.
            (["-inputFile=" + self.one, "-radius=1e-50"], 1, 'kdenoise: -radius "1e-50": must be a number above 0'),
            # Where 0 is allowed, a value written non-zero is still never taken as the 0 a float
            # holds it as.
            (["-inputFile=" + self.one, "-strength=1e-50"], 1, 'kdenoise: -strength "1e-50": is out of range'),
            (["-inputFile=" + self.one, "-threshold=-1e-50"], 1, 'kdenoise: -threshold "-1e-50": is out of range'),
            (["-inputFile=" + self.one, "-frames=1-x"], 3, 'kdenoise: -frames "1-x": Error in frame range'),
            (["-inputFile=" + self.one, "-frames=0abc"], 3, 'kdenoise: -frames "0abc": Error in frame list at "0abc"'),
            # An empty list would select nothing and end as a success.
            (["-inputFile=" + self.one, "-frames="], 3, 'kdenoise: -frames "": needs a list of frames'),
            # A number option without its value is refused, never left at its default in silence.
            (["-inputFile=" + self.one, "-radius"], 1, 'kdenoise: -radius "": needs a value'),
            (["-inputFile=" + self.one, "-strength="], 1, 'kdenoise: -strength "": needs a value'),
            (["-inputFile=" + self.one, "-threshold="], 1, 'kdenoise: -threshold "": needs a value'),
            (["-inputFile=" + self.one, "-frameBlend"], 1, 'kdenoise: -frameBlend "": needs a value'),
            (["-inputFile=" + self.one, "-useGpu="], 1, 'kdenoise: -useGpu "": needs a value'),
            # A number that does not parse whole is a bad argument that names its option and
            # value, never a value dropped for the default or taken by its prefix.
            (["-inputFile=" + self.one, "-radius=abc"], 1, 'kdenoise: -radius "abc": is not a number'),
            (["-inputFile=" + self.one, "-radius=nan"], 1, 'kdenoise: -radius "nan": is not a number'),
            (["-inputFile=" + self.one, "-radius=2,5"], 1, 'kdenoise: -radius "2,5": is not a number'),
            (["-inputFile=" + self.one, "-radius=5abc"], 1, 'kdenoise: -radius "5abc": is not a number'),
            (["-inputFile=" + self.one, "-radius=0x10"], 1, 'kdenoise: -radius "0x10": is not a number'),
            (["-inputFile=" + self.one, "-threshold=abc"], 1, 'kdenoise: -threshold "abc": is not a number'),
            (["-inputFile=" + self.one, "-threshold=1e999"], 1, 'kdenoise: -threshold "1e999": is out of range'),
            (["-inputFile=" + self.one, "-strength=nan"], 1, 'kdenoise: -strength "nan": is not a number'),
            (["-inputFile=" + self.one, "-memLimit=x"], 1, 'kdenoise: -memLimit "x": is not a number'),
            (["-inputFile=" + self.one, "-memLimit=-1"], 1, 'kdenoise: -memLimit "-1": must be 0 or more gigabytes'),
            (["-inputFile=" + self.one, "-frameBlend=two"], 1, 'kdenoise: -frameBlend "two": is not a whole number'),
            # Past the most neighbours is refused like -1, never cut to 10 in silence.
            (["-inputFile=" + self.one, "-frameBlend=11"], 1,
             'kdenoise: -frameBlend "11": must be a whole number from 0 to 10'),
            (["-inputFile=" + self.one, "-display=no"], 1, 'kdenoise: -display "no": is not a whole number'),
            (["-inputFile=" + self.one, "-display=2"], 1, 'kdenoise: -display "2": must be a whole number from 0 to 1'),
            (["-inputFile=" + self.one, "-elements=1.5"], 1, 'kdenoise: -elements "1.5": is not a whole number'),
            (["-inputFile=" + self.one, "-boost=3"], 1, 'kdenoise: -boost "3": must be a whole number from 0 to 2'),
            (["-inputFile=" + self.one, "-useGpu=01"], 1, 'kdenoise: -useGpu "01": is not a whole number'),
            (["-inputFile=" + self.one, "-strips=0"], 1, 'kdenoise: -strips "0": must be -1 (automatic) or a positive'),
            (["-inputFile=" + self.one, "-verboseLevel=high"], 1, 'kdenoise: -verboseLevel "high": is not a whole '
                                                                   'number'),
            (["-inputFile=" + self.one, "-verboseLevel=5"], 1, 'kdenoise: -verboseLevel "5": must be a whole number '
                                                                'from 0 to 4'),
            # A mistyped name is refused, naming it, not ignored.
            (["-inputFile=" + self.one, "-radiuss=3"], 1, 'kdenoise: unknown option "-radiuss=3"\n\nUsage:'),
            # Named as typed, also where the store has no name for it.
            (["-inputFile=" + self.one, "--"], 1, 'kdenoise: unknown option "--"\n\nUsage:'),
            (["-inputFile=" + self.one, "--Radiuss=3"], 1, 'kdenoise: unknown option "--Radiuss=3"\n\nUsage:'),
            # Items each under the cap but over it together: refused at once, before any
            # frame list of that size is made.
            (["-inputFile=" + self.one, "-frames=" + ";".join("%d-%d" % (k * 10**6, k * 10**6 + 999999)
                                                              for k in range(600))],
             3, 'Too many frames in the frame list at "1000000-1999999"'),
            (["-inputFile=" + self.path("none*.klimg")], 3, 'No files found matching "'),
            (["-help"], 0, "Usage:"),
            (["--help"], 0, "Usage:"),
            (["-h"], 0, "Usage:"),
            (["--version"], 0, "kdenoise 1."),
            (["-inputFile=" + self.one, "stray"], 1, 'kdenoise: "stray" is no option (options are written '
                                                     '-name=value)'),
            (["stray"], 1, "Usage:"),
            (["-display=0"], 2, "kdenoise: no input given (-inputFile=NAME)\n\nUsage:"),
            (["-inputFile=" + self.one, "-display=0", "-frames=5"], 0, "Using radius"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                rc, out = run(args)
                self.assertEqual(rc, status, out)
                self.assertIn(text, out)
                # A refused command line prints nothing on standard output: no banner.
                if status == 1:
                    p = subprocess.run([KDENOISE] + args, capture_output=True, timeout=300,
                                       env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
                    self.assertEqual(p.stdout, b"", args)
        self.assertEqual(glob.glob(self.path("*denoised*")), [])
        rc, out = run(["-help"])
        for name in ("-abortOnOpenCLError", "-memLimit", "where the input files are either .klimg or .exr files.",
                     '"KeloDenoiser"', '"wpp"'):
            self.assertIn(name, out)

    def test_single_file_names_and_skip_existing(self):
        rc, out = run(["-inputFile=" + self.one, "-display=0"])
        self.assertEqual(rc, 0, out)
        self.assertNotIn("file(s), blending", out)
        self.assertTrue(os.path.exists(self.path("one_denoised.klimg")))
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".")], [])
        rc, out = run(["-inputFile=" + self.one, "-display=0", "-skipExisting=1"])
        self.assertEqual(rc, 0, out)
        self.assertIn('Output file "%s" exists, skipping.' % self.path("one_denoised.klimg"), out)
        # Single files: the suffix goes before the extension of the file name only.
        os.makedirs(self.path("out.v2"))
        shutil.copy(self.one, self.path("out.v2", "frame"))
        shutil.copy(self.one, self.path("shot_0012.klimg"))
        for src, want in ((self.path("out.v2", "frame"), self.path("out.v2", "frame_denoised")),
                          (self.path("shot_0012.klimg"), self.path("shot_0012_denoised.klimg"))):
            rc, out = run(["-inputFile=" + src, "-display=0"])
            self.assertEqual(rc, 0, out)
            self.assertTrue(os.path.exists(want), out)

    def test_sequences_neighbours_and_frames(self):
        names = self.sequence(5)
        pattern = self.path("seq", "shot_*.klimg")
        for frame, want in ((1, [1, 2, 3]), (3, [3, 1, 2, 4, 5]), (5, [5, 3, 4])):
            rc, out = run(["-inputFile=" + pattern, "-display=0", "-frameBlend=2", "-frames=%d" % frame])
            self.assertEqual(rc, 0, out)
            self.assertIn("Denoising 5 file(s), blending 5 frame(s).", out)
            self.assertEqual(reads(out), ["shot_%04d.klimg" % i for i in want])
        self.assertEqual(sorted(os.listdir(self.path("seq"))),
                         sorted([os.path.basename(n) for n in names] +
                                ["shot_denoised_%04d.klimg" % i for i in (1, 3, 5)]))
        # Another run takes the outputs of the first for outputs, not inputs.
        before = {n: read_bytes(n) for n in names}
        rc, out = run(["-inputFile=" + pattern, "-display=0", "-frameBlend=10", "-frames=2"])
        self.assertEqual(rc, 0, out)
        self.assertIn("Denoising 5 file(s), blending 21 frame(s).", out)
        self.assertEqual(reads(out), ["shot_%04d.klimg" % i for i in (2, 1, 3, 4, 5)])
        self.assertEqual(before, {n: read_bytes(n) for n in names})
        # Names without digits in a folder with them: the suffix stays in the file name.
        os.makedirs(self.path("frames2"))
        for n in ("a.klimg", "b.klimg"):
            shutil.copy(self.one, self.path("frames2", n))
        rc, out = run(["-inputFile=" + self.path("frames2", "*.klimg"), "-display=0", "-frameBlend=0"])
        self.assertEqual(rc, 0, out)
        self.assertEqual(sorted(os.listdir(self.path("frames2"))),
                         ["a.klimg", "a_denoised.klimg", "b.klimg", "b_denoised.klimg"])

    def test_outputs_of_earlier_runs_in_any_mode_are_no_inputs(self):
        # A lone file's output (shot_0002_denoised), a sequence's (shot_denoised_0002) and the
        # OpenCL engine's names of both: none is taken as a frame by a later run.
        names = self.sequence(3)
        rc, out = run(["-inputFile=" + names[1], "-display=0"])
        self.assertEqual(rc, 0, out)
        self.assertTrue(os.path.exists(self.path("seq", "shot_0002_denoised.klimg")))
        for extra in ("shot_0001_denoised_ocl.klimg", "shot_denoised_ocl_0003.klimg"):
            shutil.copy(self.one, self.path("seq", extra))
        rc, out = run(["-inputFile=" + self.path("seq", "shot_*.klimg"), "-display=0", "-frameBlend=1"])
        self.assertEqual(rc, 0, out)
        self.assertIn("Denoising 3 file(s), blending 3 frame(s).", out)
        self.assertEqual(sorted(set(reads(out))), ["shot_%04d.klimg" % i for i in (1, 2, 3)])
        # Nothing of an earlier run was denoised again.
        self.assertEqual(sorted(n for n in os.listdir(self.path("seq")) if n.count("denoised") > 1), [])
        self.assertEqual(sorted(n for n in os.listdir(self.path("seq")) if n.startswith("shot_denoised_00")),
                         ["shot_denoised_%04d.klimg" % i for i in (1, 2, 3)])

    def test_inputs_that_are_no_files(self):
        # Named: refused at once with the reason. Matched by a pattern: passed over with a word.
        os.makedirs(self.path("odd"))
        os.mkfifo(self.path("odd", "f_0001.exr"))
        os.symlink("/dev/zero", self.path("odd", "f_0002.klimg"))
        shutil.copy(self.one, self.path("odd", "f_0003.klimg"))
        for name in ("f_0001.exr", "f_0002.klimg"):
            with self.subTest(name=name):
                rc, out = run(["-inputFile=" + self.path("odd", name), "-display=0"])
                self.assertEqual(rc, 4, out)
                self.assertIn("not a regular file", out)
        rc, out = run(["-inputFile=" + self.path("odd", "f_*"), "-display=0", "-frameBlend=0"])
        self.assertEqual(rc, 0, out)
        for name in ("f_0001.exr", "f_0002.klimg"):
            self.assertIn('"%s" is passed over: not a regular file.' % self.path("odd", name), out)
        self.assertEqual(reads(out), ["f_0003.klimg"])

    def test_out_of_memory_is_a_failure_with_its_reason(self):
        with open(KDENOISE, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("the address sanitizer reserves more address space than the limit")
        # A valid 2000 x 1500 render under a 400 MB address space: the denoiser's memory
        # cannot be had, and the run says so instead of ending by SIGABRT.
        big = self.path("big.klimg")
        small_render(big, w=2000, h=1500)
        p = subprocess.run([KDENOISE, "-inputFile=" + big, "-display=0"], capture_output=True, timeout=300,
                           preexec_fn=lambda: __import__("resource").setrlimit(
                               __import__("resource").RLIMIT_AS, (400 << 20, 400 << 20)))
        text = (p.stdout + p.stderr).decode(errors="replace")
        self.assertEqual(p.returncode, 4, text)
        self.assertIn("out of memory", text)
        self.assertFalse(os.path.exists(self.path("big_denoised.klimg")))
        # The same for an EXR of 4000 x 4000 whose layer cannot be held: the read fails as out of
        # memory, not as a success without its colour ("no RGB color render element").
        import OpenImageIO as oiio
        exr = self.path("big.exr")
        layout = oiio.ImageSpec(4000, 4000, 3, oiio.FLOAT)
        out = oiio.ImageOutput.create(exr)
        self.assertTrue(out.open(exr, layout))
        rows = np.zeros((500, 4000, 3), np.float32)
        rows[:20] = np.random.default_rng(3).random((20, 4000, 3))
        for y in range(0, 4000, 500):
            self.assertTrue(out.write_scanlines(y, y + 500, 0, rows))
        out.close()
        p = subprocess.run([KDENOISE, "-inputFile=" + exr, "-display=0", "-threshold=0.01"], capture_output=True,
                           timeout=300, preexec_fn=lambda: __import__("resource").setrlimit(
                               __import__("resource").RLIMIT_AS, (400 << 20, 400 << 20)))
        text = (p.stdout + p.stderr).decode(errors="replace")
        self.assertEqual(p.returncode, 4, text)
        self.assertIn("out of memory", text)
        self.assertNotIn("File read successfully", text)
        self.assertFalse(os.path.exists(self.path("big_denoised.exr")))

    def test_outputs_of_render_images_and_exr(self):
        ch = small_render(self.path("r.klimg"), w=30, h=20)
        p = subprocess.run([KLIMG2EXR, self.path("r.klimg"), self.path("r.exr")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout)
        for name in ("r.klimg", "r.exr"):
            rc, out = run(["-inputFile=" + self.path(name), "-display=0"])
            self.assertEqual(rc, 0, out)
        parsed = kf.parse(read_bytes(self.path("r_denoised.klimg")))
        listed = [t for t in parsed["tags"] if "channels" in t][-1]["channels"]
        self.assertEqual([(c["type"], c["alias"], c["name"]) for c in listed], [(2, 126, b"RGB color")])
        header = subprocess.run(["exrheader", self.path("r_denoised.exr")], stdout=subprocess.PIPE).stdout.decode()
        self.assertRegex(header, r"R, 16-bit floating-point")
        self.assertRegex(header, r"G, 16-bit floating-point")
        self.assertRegex(header, r"B, 16-bit floating-point")
        self.assertIn("scanlineimage", header)
        from_klimg = ds.read_klimg(self.path("r_denoised.klimg"))["RGB color"]
        from_exr = oiio_read.read_pixels(self.path("r_denoised.exr")).reshape(20, 30, -1)[..., :3]
        # The EXR input holds the same render elements: the same result, in half precision.
        np.testing.assert_allclose(from_exr, from_klimg, rtol=2e-3, atol=1e-4)
        self.assertGreater(np.abs(from_klimg - ch["color"]).max(), 1e-3)

    def test_exr_parts_windows_and_layer_names_of_other_programs(self):
        # One render as klimg2exr writes it single-part and multi-part, and its colour as
        # oiiotool writes it under another renderer's layer names with the display window
        # moved: every form denoises to the same picture.
        small_render(self.path("r.klimg"), w=30, h=20)
        for args in (["r.exr"], ["multi.exr", "-multiPart"]):
            p = subprocess.run([KLIMG2EXR, self.path("r.klimg"), self.path(args[0])] + args[1:],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            self.assertEqual(p.returncode, 0, p.stdout)
        names = "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B"
        for out, more in (("colour.exr", []), ("layered.exr", ["--chnames", names, "--origin", "+7+3", "--fullpixels"])):
            p = subprocess.run(["oiiotool", self.path("r.exr"), "--ch", "R,G,B"] + more + ["-o", self.path(out)],
                               stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 0, p.stderr)
        outputs = {}
        for name in ("r", "multi", "colour", "layered"):
            rc, out = run(["-inputFile=" + self.path(name + ".exr"), "-display=0", "-threshold=0.05", "-elements=0"])
            self.assertEqual(rc, 0, out)
            outputs[name] = oiio_read.read_pixels(self.path(name + "_denoised.exr")).reshape(20, 30, -1)[..., :3]
        np.testing.assert_array_equal(outputs["multi"], outputs["r"])
        np.testing.assert_array_equal(outputs["layered"], outputs["colour"])
        # And the passes of every part are found: without -threshold the noise level comes from its part.
        rc, out = run(["-inputFile=" + self.path("multi.exr"), "-display=0"])
        self.assertEqual(rc, 0, out)
        self.assertNotIn("does not contain", out)

    def test_exr_outputs_keep_the_inputs_windows(self):
        # oiiotool moves a render's display window, crops its data window inside it and lets
        # it reach beyond it (overscan): each denoised file keeps its input's display and data
        # windows, as OpenImageIO reads them, and its pixels stay where they were.
        small_render(self.path("r.klimg"), w=30, h=20)
        p = subprocess.run([KLIMG2EXR, self.path("r.klimg"), self.path("r.exr")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout)
        variants = {"colour": [], "shifted": ["--origin", "+7+3", "--fullpixels"],
                    "cropped": ["--crop", "20x12+4+5"], "overscan": ["--origin", "-3-2", "--fullsize", "24x16+0+0"]}
        for name, more in variants.items():
            p = subprocess.run(["oiiotool", self.path("r.exr"), "--ch", "R,G,B"] + more + ["-o", self.path(name + ".exr")],
                               stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 0, p.stderr)
        # The cropped picture with black where it has no data, its data window the whole frame.
        p = subprocess.run(["oiiotool", self.path("cropped.exr"), "--croptofull", "-o", self.path("filled.exr")],
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)

        def windows(header):
            return (header.x, header.y, header.width, header.height,
                    header.full_x, header.full_y, header.full_width, header.full_height)

        out = {}
        for name in list(variants) + ["filled"]:
            rc, log = run(["-inputFile=" + self.path(name + ".exr"), "-display=0", "-threshold=0.05", "-elements=0"])
            self.assertEqual(rc, 0, log)
            header, pixels = oiio_read.read_image(self.path(name + "_denoised.exr"))
            out[name] = (header, pixels[..., :3])
            with self.subTest(name=name):
                self.assertEqual(windows(header), windows(oiio_read.read_image(self.path(name + ".exr"))[0]))
        for name in ("shifted", "overscan"):
            np.testing.assert_array_equal(out[name][1], out["colour"][1])
        # A region render is its data window alone: the black around it, which the file does not
        # hold, is neither denoised nor weighed.
        p = subprocess.run(["oiiotool", self.path("r.exr"), "--ch", "R,G,B", "--cut", "20x12+4+5", "-o",
                            self.path("alone.exr")], stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        rc, log = run(["-inputFile=" + self.path("alone.exr"), "-display=0", "-threshold=0.05", "-elements=0"])
        self.assertEqual(rc, 0, log)
        alone = oiio_read.read_image(self.path("alone_denoised.exr"))[1][..., :3]
        np.testing.assert_array_equal(out["cropped"][1], alone)

    def test_region_renders_denoise_only_the_pixels_they_hold(self):
        # A flat colour in a data window inside a larger display window (oiiotool), one far from
        # the display window, and a render image's render region: each comes back flat, the EXR
        # files with their windows, the render image with its resolution and render region.
        cases = {"small": ["--fullsize", "9x9"], "far": ["--origin", "+100000+0", "--fullsize", "9x9+0+0"]}
        for name, more in cases.items():
            with self.subTest(name=name):
                src = self.path(name + ".exr")
                p = subprocess.run(["oiiotool", "--pattern", "constant:color=0.5,1,2", "3x3", "3", "-d", "half"] + more +
                                   ["-o", src], stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 0, p.stderr)
                rc, log = run(["-inputFile=" + src, "-display=0", "-threshold=0.01"])
                self.assertEqual(rc, 0, log)
                header, pixels = oiio_read.read_image(self.path(name + "_denoised.exr"))
                before = oiio_read.read_image(src)[0]
                self.assertEqual((header.x, header.y, header.width, header.height, header.full_width),
                                 (before.x, before.y, before.width, before.height, before.full_width))
                np.testing.assert_allclose(pixels[..., :3], np.broadcast_to([0.5, 1, 2], (3, 3, 3)), atol=1e-3)
        # A render region of a noisy render denoises as the region alone does, and is kept.
        ch = small_render(self.path("alone.klimg"), w=40, h=30)
        region = (5, 7, 21, 13)
        full = {k: np.pad(v[:region[3], :region[2]], ((region[1], 30 - region[1] - region[3]),
                                                      (region[0], 40 - region[0] - region[2]))
                          + ((0, 0),) * (v.ndim - 2)) for k, v in ch.items()}
        ds.write_klimg(self.path("region.klimg"), full, region=region)
        ds.write_klimg(self.path("alone.klimg"), {k: v[:region[3], :region[2]] for k, v in ch.items()})
        for name in ("region", "alone"):
            rc, log = run(["-inputFile=" + self.path(name + ".klimg"), "-display=0"])
            self.assertEqual(rc, 0, log)
        parsed = kf.parse(read_bytes(self.path("region_denoised.klimg")))
        self.assertEqual([t["render_region"][1:] for t in parsed["tags"] if "render_region" in t], [region[:4]])
        self.assertEqual([(t["width"], t["height"]) for t in parsed["tags"] if t["type"] == kf.RESOLUTION], [(40, 30)])
        got = ds.read_klimg(self.path("region_denoised.klimg"))["RGB color"]
        want = ds.read_klimg(self.path("alone_denoised.klimg"))["RGB color"]
        np.testing.assert_array_equal(got[7:20, 5:26], want)

    def test_a_few_pixels_rendered_again_in_a_frame_larger_than_the_storage_floor(self):
        # A render region's file holds the region's pixels only. The pixel storage the read may
        # make is held against those, not against the frame's: one pixel of a 5000 x 5000 frame
        # (300 MB of colour, more than any file of 488 bytes could fill) was refused as damaged.
        # The region before the channel list and after it.
        w = h = 5000
        left, top = 4321, 1234
        for after in (False, True):
            with self.subTest(region_after_channels=after):
                wr = kf.Writer(compressed=False)
                wr.resolution(w, h)
                region = kf.RENDER_REGION.pack(1, left, top, 1, 1)
                if not after:
                    wr.tag(kf.RENDER_REGION_TAG, region)
                wr.channels([(2, 126, 0, b"RGB color")])
                if after:
                    wr.tag(kf.RENDER_REGION_TAG, region)
                wr.region(2, left, top, 1, 1, 0, struct.pack("<3f", 0.5, 0.25, 1.0))
                src = self.path("few.klimg")
                write_bytes(src, wr.close().bytes())
                rc, log = run(["-inputFile=" + src, "-display=0", "-threshold=0.01"])
                self.assertEqual(rc, 0, log)
                parsed = kf.parse(read_bytes(self.path("few_denoised.klimg")))
                self.assertEqual([t["render_region"][1:] for t in parsed["tags"] if "render_region" in t],
                                 [(left, top, 1, 1)])
                self.assertEqual([(t["width"], t["height"]) for t in parsed["tags"] if t["type"] == kf.RESOLUTION],
                                 [(w, h)])

    def test_colour_without_red_green_and_blue_is_refused(self):
        # A bare R, R and G, or x, y, z (oiiotool) is no colour the denoiser can take: refused
        # with the reason, as a file without colour is, and nothing is written.
        for names in ("R", "R,G", "x,y,z"):
            with self.subTest(names=names):
                src = self.path("c.exr")
                n = len(names.split(","))
                p = subprocess.run(["oiiotool", "--pattern", "constant:color=0.3,0.6,0.9", "8x6", str(n), "-d", "half",
                                    "--chnames", names, "-o", src], stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 0, p.stderr)
                rc, log = run(["-inputFile=" + src, "-display=0", "-threshold=0.01"])
                self.assertEqual(rc, 4, log)
                self.assertRegex(log, r"cannot be denoised: its colour has (one|two) components? where red, green and "
                                      r"blue are needed|does not contain an RGB color")
                self.assertFalse(os.path.exists(self.path("c_denoised.exr")))

    def test_colour_of_a_later_part_and_full_resolution_chroma(self):
        # A multi-part file whose first part holds only a depth and whose second part holds the
        # colour; and luminance and chroma at full resolution (Y, RY, BY, none subsampled), whose
        # colour is what OpenEXR's RGBA interface makes of subsampled ones: (RY + 1) Y for red.
        small_render(self.path("r.klimg"), w=30, h=20)
        p = subprocess.run([KLIMG2EXR, self.path("r.klimg"), self.path("r.exr")], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        self.assertEqual(p.returncode, 0, p.stdout)
        p = subprocess.run(["oiiotool", self.path("r.exr"), "--ch", "R,G,B", "-o", self.path("colour.exr")],
                           stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        p = subprocess.run(["oiiotool", "--pattern", "constant:color=1", "30x20", "1", "--chnames", "Z", "--attrib",
                            "oiio:subimagename", "depth", self.path("colour.exr"), "--attrib", "oiio:subimagename",
                            "beauty", "--siappend", "-o", self.path("parts.exr")], stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        outputs = {}
        for name in ("colour", "parts"):
            rc, log = run(["-inputFile=" + self.path(name + ".exr"), "-display=0", "-threshold=0.05", "-elements=0"])
            self.assertEqual(rc, 0, log)
            outputs[name] = oiio_read.read_pixels(self.path(name + "_denoised.exr")).reshape(20, 30, -1)[..., :3]
        np.testing.assert_array_equal(outputs["parts"], outputs["colour"])
        p = subprocess.run(["oiiotool", "--pattern", "constant:color=0.5,0.2,-0.1", "8x6", "3", "--chnames", "Y,RY,BY",
                            "-o", self.path("yc.exr")], stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        rc, log = run(["-inputFile=" + self.path("yc.exr"), "-display=0", "-threshold=0.01"])
        self.assertEqual(rc, 0, log)
        got = oiio_read.read_pixels(self.path("yc_denoised.exr")).reshape(6, 8, -1)[..., :3]
        # Rec. 709 primaries, OpenEXR's default: luminance weights 0.2126, 0.7152, 0.0722.
        r, b = 1.2 * 0.5, 0.9 * 0.5
        g = (0.5 - 0.2126 * r - 0.0722 * b) / 0.7152
        np.testing.assert_allclose(got, np.broadcast_to([r, g, b], (6, 8, 3)), atol=2e-3)

    def test_colour_of_a_later_part_is_framed_by_its_own_data_window(self):
        # The colour in a second part whose data window lies apart from, or across, the first
        # part's (a depth): the frame is the colour's data window, which comes back flat in its
        # own windows, never as black pixels the colour's part does not hold.
        for name, depth_origin in (("apart", "+0+0"), ("across", "+4+4"), ("same", "+6+5")):
            with self.subTest(name=name):
                colour, src = self.path(name + "_colour.exr"), self.path(name + ".exr")
                for args in (["--pattern", "constant:color=0.5,1,2", "4x3", "3", "--origin", "+6+5", "--fullsize",
                              "12x10+0+0", "--attrib", "oiio:subimagename", "beauty", "-o", colour],
                             ["--pattern", "constant:color=1", "4x3", "1", "--chnames", "Z", "--origin", depth_origin,
                              "--fullsize", "12x10+0+0", "--attrib", "oiio:subimagename", "depth", colour,
                              "--siappend", "-o", src]):
                    p = subprocess.run(["oiiotool"] + args, stderr=subprocess.PIPE)
                    self.assertEqual(p.returncode, 0, p.stderr)
                rc, log = run(["-inputFile=" + src, "-display=0", "-threshold=0.01"])
                self.assertEqual(rc, 0, log)
                header, pixels = oiio_read.read_image(self.path(name + "_denoised.exr"))
                self.assertEqual((header.x, header.y, header.width, header.height), (6, 5, 4, 3))
                np.testing.assert_allclose(pixels[..., :3], np.broadcast_to([0.5, 1, 2], (3, 4, 3)), atol=1e-3)

    def test_render_regions_that_cannot_frame_the_pixels_are_refused(self):
        # A render region outside the resolution, across its edge, empty, at the ends of the
        # integers, two that disagree, or one away from the pixels the file holds would make a
        # frame of pixels the file lacks: each is refused with the reason and nothing is written.
        big = 2 ** 31 - 1
        cases = [
            ("outside", [(1, 20, 20, 3, 3)], (3, 3), "does not lie inside its resolution of 9 x 9"),
            ("across", [(1, 7, 7, 5, 5)], (3, 3), "does not lie inside"),
            ("negative", [(1, -2, -2, 5, 5)], (0, 0), "does not lie inside"),
            ("above", [(1, 2, -2, 3, 3)], (0, 0), "does not lie inside"),
            ("int_max", [(1, big, big, big, big)], (3, 3), "does not lie inside"),
            ("int_min", [(1, -big - 1, -big - 1, 5, 5)], (3, 3), "does not lie inside"),
            ("empty", [(1, 3, 3, 0, 0)], (3, 3), "is empty"),
            ("negative_size", [(1, 3, 3, -3, -3)], (3, 3), "is empty"),
            ("two", [(1, 0, 0, 3, 3), (1, 5, 5, 3, 3)], (0, 0), "two render regions that disagree"),
            ("away_from_pixels", [(1, 0, 0, 3, 3)], (5, 5), "reaches past the pixels it holds"),
            ("one_column_right_of_pixels", [(1, 1, 0, 3, 3)], (0, 0), "reaches past the pixels it holds"),
            ("two_heights", [(1, 0, 0, 3, 3), (1, 0, 0, 3, 2)], (0, 0), "two render regions that disagree"),
        ]
        for name, regions, (px, py), reason in cases:
            with self.subTest(name=name):
                wr = kf.Writer(compressed=False)
                wr.resolution(9, 9)
                for r in regions:
                    wr.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(*r))
                wr.channels([(2, 126, 0, b"RGB color")])
                wr.region(2, px, py, 3, 3, 0, np.full((3, 3, 3), 0.5, np.float32).tobytes())
                write_bytes(self.path(name + ".klimg"), wr.close().bytes())
                rc, log = run(["-inputFile=" + self.path(name + ".klimg"), "-display=0"])
                self.assertEqual(rc, 4, log)
                self.assertIn(reason, log)
                self.assertFalse(os.path.exists(self.path(name + "_denoised.klimg")))

    def test_threads_give_identical_outputs(self):
        # Several threads cut the blocks of rows into parts of their columns: wide enough
        # for several runs of columns, with the output added to (elements) and written over
        # (a single pass).
        ch = small_render(self.path("t.klimg"), w=300, h=50)
        for elements in ("1", "0"):
            with self.subTest(elements=elements):
                outputs = []
                for n in ("1", "2", "8"):
                    rc, out = run(["-inputFile=" + self.path("t.klimg"), "-display=0", "-elements=" + elements],
                                  env={"KELO_NUM_THREADS": n})
                    self.assertEqual(rc, 0, out)
                    outputs.append(read_bytes(self.path("t_denoised.klimg")))
                self.assertEqual(outputs[0], outputs[1])
                self.assertEqual(outputs[0], outputs[2])
        del ch

    def test_failures(self):
        names = self.sequence(3)
        data = read_bytes(names[1])
        write_bytes(names[1], data[:len(data) // 2])
        rc, out = run(["-inputFile=" + self.path("seq", "shot_*.klimg"), "-display=0"])
        self.assertEqual(rc, 4, out)
        self.assertIn('Could not read "%s"; it is left out of the blend.' % names[1], out)
        self.assertEqual(sorted(n for n in os.listdir(self.path("seq")) if "denoised" in n),
                         ["shot_denoised_0001.klimg", "shot_denoised_0003.klimg"])

        def one_file(name, channels=None, raw=None):
            path = self.path(name)
            if raw is not None:
                write_bytes(path, raw)
            else:
                ds.write_klimg(path, channels)
            return path

        h, w = 8, 10
        colour = np.full((h, w, 3), 0.3)
        wr = kf.Writer()
        wr.resolution(100000, 100000)
        wr.channels([(2, 126, 0, b"RGB color")])
        int_noise = kf.Writer()
        int_noise.resolution(w, h)
        int_noise.channels([(2, 126, 0, b"RGB color"), (4, 142, 0, b"noiseLevel")])
        int_noise.region(2, 0, 0, w, h, 0, np.zeros((h, w, 3), np.float32).tobytes())
        int_noise.region(4, 0, 0, w, h, 1, np.ones((h, w), np.int32).tobytes())
        cases = [
            ("cut.klimg", dict(raw=data[:len(data) * 2 // 3]), [], "Could not read"),
            ("header.klimg", dict(raw=data[:100]), [], "error: "),
            ("magic.klimg", dict(raw=b"XXXX" + data[4:]), [], "Could not read"),
            ("huge.klimg", dict(raw=wr.close().bytes()), [], "Could not read"),
            ("nocolour.klimg", dict(channels={"noise": np.full((h, w), 0.01)}), [],
             "does not contain an RGB color render element"),
            ("nonoise.klimg", dict(channels={"color": colour}), [], "does not contain a noise level"),
            ("intnoise.klimg", dict(raw=int_noise.close().bytes()), [], "does not contain a noise level"),
            ("truncated.exr", dict(raw=b"v/1\x01" + b"\0" * 40), [], "Could not read"),
        ]
        for name, content, args, message in cases:
            with self.subTest(name=name):
                path = one_file(name, **content)
                rc, out = run(["-inputFile=" + path, "-display=0"] + args)
                self.assertEqual(rc, 4, out)
                self.assertIn(message, out)
                self.assertEqual(glob.glob(self.path("*_denoised*")), [])

        # An output that cannot be written: reported once with its name and the
        # reason, no file left behind.
        os.makedirs(self.path("one_denoised.klimg"))
        rc, out = run(["-inputFile=" + self.one, "-display=0"])
        self.assertEqual(rc, 4, out)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(".")], [])
        errors = [line for line in out.splitlines() if line.startswith("error: ")]
        self.assertEqual(len(errors), 1, out)
        self.assertIn('"%s"' % self.path("one_denoised.klimg"), errors[0])
        self.assertIn("Is a directory", errors[0])
        # ... and before the input is read and denoised (it was refused only when written).
        self.assertNotIn("Reading file", out)
        os.mkfifo(self.path("pipe_denoised.klimg"))
        shutil.copy(self.one, self.path("pipe.klimg"))
        rc, out = run(["-inputFile=" + self.path("pipe.klimg"), "-display=0"])
        self.assertEqual(rc, 4, out)
        self.assertIn('Could not write "%s": not a regular file' % self.path("pipe_denoised.klimg"), out)
        self.assertNotIn("Reading file", out)
        # A name the file system refuses for the output (the input's fits).
        long_name = self.path("n" * (255 - len(".klimg")) + ".klimg")
        shutil.copy(self.one, long_name)
        rc, out = run(["-inputFile=" + long_name, "-display=0"])
        self.assertEqual(rc, 4, out)
        errors = [line for line in out.splitlines() if line.startswith("error: ")]
        self.assertEqual(len(errors), 1, out)
        self.assertIn('"%s"' % long_name.replace(".klimg", "_denoised.klimg"), errors[0])
        self.assertIn("File name too long", errors[0])
        self.assertNotIn("Reading file", out)


if __name__ == "__main__":
    unittest.main()
