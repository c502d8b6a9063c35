"""kdenoise on OpenCL (PoCL's processor device here) against the processor
engine, the strip plan and several devices leaving the result unchanged, and
the ways back to the processor."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
MIN_PSNR_DB = 60.0
MIN_CLOSE_SHARE = 0.999   # of pixels within 1e-3 relative


def run(args, env=None):
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e.update(env or {})
    p = subprocess.run([KDENOISE, "-display=0"] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=e,
                       timeout=600)
    return p.returncode, p.stdout.decode(errors="replace")


def has_opencl():
    try:
        out = subprocess.run(["clinfo", "-l"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return b"Device" in out


@unittest.skipUnless(has_opencl(), "no OpenCL device")
class OpenCLEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kdenoise_ocl_")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write_sequence(self, frames, folder):
        os.makedirs(os.path.join(self.tmp, folder), exist_ok=True)
        names = []
        for i, f in enumerate(frames):
            name = os.path.join(self.tmp, folder, "f_%04d.klimg" % (i + 1) if len(frames) > 1 else "f.klimg")
            ds.write_klimg(name, f)
            names.append(name)
        return names

    def both(self, frames, args, folder):
        """The output of the processor and of OpenCL for the first (or middle) frame."""
        names = self.write_sequence(frames, folder)
        pattern = os.path.join(self.tmp, folder, "f*.klimg")
        extra = ["-frames=%d" % 2] if len(frames) == 3 else []
        outputs = []
        for engine, suffix in (([], "_denoised"), (["-useGpu=1"], "_denoised_ocl")):
            rc, text = run(["-inputFile=" + pattern] + args + extra + engine)
            self.assertEqual(rc, 0, text)
            name = names[1 if len(frames) == 3 else 0]
            # Only the file name changes: the random folder name may hold "f_" too.
            base = os.path.basename(name)
            base = base.replace("f_", "f" + suffix + "_") if len(frames) > 1 else base.replace(".klimg", suffix + ".klimg")
            out = os.path.join(os.path.dirname(name), base)
            outputs.append(ds.read_klimg(out)["RGB color"])
        return outputs

    def assertAgree(self, cpu, gpu, label):
        peak = max(1.0, float(np.abs(cpu).max()))
        psnr = ds.psnr(gpu, cpu, peak=peak)
        close = np.mean(np.abs(gpu - cpu) <= 1e-3 * np.maximum(np.abs(cpu), 1e-3))
        print("%s: PSNR %.1f dB, %.5f of pixels within 1e-3" % (label, psnr, close))
        self.assertGreaterEqual(psnr, MIN_PSNR_DB, label)
        self.assertGreaterEqual(close, MIN_CLOSE_SHARE, label)

    def frame(self, w, h, seed, multipass=False, shift=0.0):
        s = ds.scene(w, h, "coffee", shift)
        ch = ds.add_noise(s, np.random.default_rng(seed), strength=0.15, multipass=multipass)
        ch["defocus"] = np.where(np.arange(w)[None, :] > w // 2, 3.5, 0.0) * np.ones((h, 1))
        ch["refractionFilter"] = np.full((h, w, 3), 0.2)
        return ch

    def test_agreement_with_the_processor(self):
        # 37 x 23: not a multiple of the work-group size.
        cases = [
            ("single pass", [self.frame(37, 23, 1)], ["-radius=4"]),
            ("multipass", [self.frame(37, 23, 2, multipass=True)], ["-radius=4", "-elements=1"]),
            ("auto radius", [self.frame(37, 23, 3)], ["-radius=3", "-autoRadius=1"]),
        ]
        bare = self.frame(37, 23, 4)
        for missing in ("normals", "positions", "noise", "defocus", "diffuseFilter", "reflectionFilter"):
            del bare[missing]
        cases.append(("without features", [bare], ["-radius=4", "-threshold=0.01"]))
        seq = [self.frame(37, 23, 10 + i, shift=0.02 * i) for i in range(3)]
        del seq[0]["normals"]
        del seq[2]["noise"]
        cases.append(("three frames", seq, ["-radius=3"]))
        cases.append(("three frames multipass", [self.frame(37, 23, 20 + i, multipass=True) for i in range(3)],
                      ["-radius=3", "-elements=1"]))
        for i, (label, frames, args) in enumerate(cases):
            with self.subTest(label):
                cpu, gpu = self.both(frames, args, "case%d" % i)
                self.assertAgree(cpu, gpu, label)

    def test_strips_and_devices_leave_the_result_unchanged(self):
        src = self.write_sequence([self.frame(64, 150, 5)], "strips")[0]
        out = src.replace(".klimg", "_denoised_ocl.klimg")
        results = {}
        for label, args, env in (("strips 1", ["-strips=1"], {}), ("strips 30", ["-strips=30"], {}),
                                 ("strips 150", ["-strips=150"], {}), ("narrow", ["-memLimit=0.004"], {}),
                                 ("two devices", ["-useGpu=2", "-verboseLevel=4"], {"POCL_DEVICES": "pthread pthread"})):
            rc, text = run(["-inputFile=" + src, "-useGpu=1", "-radius=3"] + args, env)
            self.assertEqual(rc, 0, text)
            self.assertNotIn("Falling back", text)
            results[label] = ds.read_klimg(out)["RGB color"]
            if label == "two devices":
                self.assertEqual(len(re.findall(r"KDenoise: Using device \d+", text)), 2, text)
                picked = [int(i) for i, _ in re.findall(r"region (\d+) picked for device (\d+)", text)]
                self.assertEqual(sorted(picked), list(range(30)))
        for label, img in results.items():
            np.testing.assert_array_equal(img, results["strips 1"], err_msg=label)

    def test_fallbacks(self):
        src = self.write_sequence([self.frame(40, 30, 6)], "fallback")[0]
        rc, text = run(["-inputFile=" + src])
        processor = ds.read_klimg(src.replace(".klimg", "_denoised.klimg"))["RGB color"]
        os.remove(src.replace(".klimg", "_denoised.klimg"))
        empty = os.path.join(self.tmp, "no-vendors")
        os.makedirs(empty)
        # No installable client driver: the processor, and the processor's name.
        rc, text = run(["-inputFile=" + src, "-useGpu=1"], {"OCL_ICD_VENDORS": empty})
        self.assertEqual(rc, 0, text)
        self.assertIn("No OpenCL devices found", text)
        np.testing.assert_array_equal(ds.read_klimg(src.replace(".klimg", "_denoised.klimg"))["RGB color"], processor)
        os.remove(src.replace(".klimg", "_denoised.klimg"))
        # Too little device memory for any strip: the plan's warning, then the
        # processor, whose name the output takes, and a line that says so.
        rc, text = run(["-inputFile=" + src, "-useGpu=1", "-memLimit=0.00011"])
        self.assertEqual(rc, 0, text)
        self.assertIn("KDenoise: Cannot fit any region in memory!", text)
        self.assertIn("Falling back to CPU denoising. The denoising might take longer than usual", text)
        self.assertIn('was denoised on the processor after OpenCL failed; writing "%s"'
                      % src.replace(".klimg", "_denoised.klimg"), text)
        self.assertFalse(os.path.exists(src.replace(".klimg", "_denoised_ocl.klimg")))
        np.testing.assert_array_equal(ds.read_klimg(src.replace(".klimg", "_denoised.klimg"))["RGB color"],
                                      processor)
        os.remove(src.replace(".klimg", "_denoised.klimg"))
        # With -abortOnOpenCLError nothing is written and the run fails.
        for env, args in (({}, ["-memLimit=0.00011"]), ({"OCL_ICD_VENDORS": empty}, [])):
            rc, text = run(["-inputFile=" + src, "-useGpu=1", "-abortOnOpenCLError=1"] + args, env)
            self.assertEqual(rc, 4, text)
            self.assertIn("Aborting CPU fallback, because of -abortOnOpenCLError=1", text)
            self.assertEqual([n for n in os.listdir(os.path.dirname(src)) if "denoised" in n], [])


if __name__ == "__main__":
    unittest.main()
