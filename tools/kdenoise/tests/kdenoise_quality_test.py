"""Denoising quality against the clean image: synthetic noisy renders of a
scene textured with a sample photograph, denoised by kdenoise, measured with
PSNR (numpy) and SSIM (scikit-image) in 8-bit sRGB as an image viewer shows it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402
import oiio_read  # noqa: E402  (from the image tests' folder, which denoise_scenes puts on the path)

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
KLIMG2EXR = os.path.join(BUILD, "bin", "klimg2exr")
W, H = 128, 96
# What each case must gain at least over the noisy image (PSNR in dB, SSIM);
# measured here: single pass +8.0 dB / +0.24, multipass +3.9 dB / +0.20 (each
# element carries its own noise), three frames +12.0 dB / +0.37.
MARGINS = {"single pass": (6.0, 0.2), "single pass from EXR": (6.0, 0.2), "multipass": (3.0, 0.15),
           "three frames": (9.0, 0.3)}


def display(img):
    return np.round(ds.linear_to_srgb(img) * 255.0) / 255.0


class DenoiseQuality(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kdenoise_quality_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def denoise(self, pattern, *args):
        p = subprocess.run([KDENOISE, "-inputFile=" + pattern, "-display=0", "-verboseLevel=1"] + list(args),
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))

    def assertBetter(self, clean, noisy, denoised, label):
        c, n, d = display(clean), display(noisy), display(denoised)
        before, after = ds.psnr(n, c), ds.psnr(d, c)
        sb, sa = ds.ssim(n, c), ds.ssim(d, c)
        print("%s: PSNR %.2f -> %.2f dB, SSIM %.3f -> %.3f" % (label, before, after, sb, sa))
        gain_db, gain_ssim = MARGINS[label]
        self.assertGreater(after, before + gain_db, label)
        self.assertGreater(sa, sb + gain_ssim, label)

    def test_single_pass_render_image_and_exr(self):
        s = ds.scene(W, H, "astronaut")
        ch = ds.add_noise(s, np.random.default_rng(5), strength=0.15)
        src = os.path.join(self.tmp, "single.klimg")
        ds.write_klimg(src, ch)
        self.denoise(src)
        self.assertBetter(s["clean"], ch["color"], ds.read_klimg(src.replace(".klimg", "_denoised.klimg"))["RGB color"],
                          "single pass")
        exr = os.path.join(self.tmp, "single.exr")
        subprocess.run([KLIMG2EXR, src, exr], check=True, stdout=subprocess.DEVNULL)
        self.denoise(exr)
        out = oiio_read.read_pixels(exr.replace(".exr", "_denoised.exr")).reshape(H, W, -1)[..., :3]
        self.assertBetter(s["clean"], ch["color"], out, "single pass from EXR")

    def test_multipass(self):
        s = ds.scene(W, H, "chelsea")
        ch = ds.add_noise(s, np.random.default_rng(6), strength=0.15, multipass=True)
        src = os.path.join(self.tmp, "multi.klimg")
        ds.write_klimg(src, ch)
        self.denoise(src, "-elements=1")
        self.assertBetter(s["clean"], ch["color"], ds.read_klimg(src.replace(".klimg", "_denoised.klimg"))["RGB color"],
                          "multipass")

    def test_three_frame_sequence(self):
        folder = os.path.join(self.tmp, "seq")
        os.makedirs(folder)
        rng = np.random.default_rng(7)
        scenes = []
        for i in range(3):
            s = ds.scene(W, H, "coffee", shift=0.01 * i)
            ch = ds.add_noise(s, rng, strength=0.15)
            ds.write_klimg(os.path.join(folder, "f_%04d.klimg" % i), ch)
            scenes.append((s, ch))
        self.denoise(os.path.join(folder, "f_*.klimg"), "-frames=1")
        out = ds.read_klimg(os.path.join(folder, "f_denoised_0001.klimg"))["RGB color"]
        self.assertBetter(scenes[1][0]["clean"], scenes[1][1]["color"], out, "three frames")


if __name__ == "__main__":
    unittest.main()
