"""The preview window of kdenoise on a virtual X server (xvfb-run): it takes
the first image's size, shows the result, and leaves the output unchanged;
without a usable display the run goes on headless. A screenshot of the
preview is kept under the build folder's test-artifacts for a person to see."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
W, H = 96, 64


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def xvfb(args, depth=24, timeout=300):
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 640x480x%d" % depth] + args
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


def inner_window_check(src, shot):
    """Runs under xvfb-run: the window while it stays open after the work."""
    p = subprocess.Popen([KDENOISE, "-inputFile=" + src, "-useGpu=2", "-useCpu=0"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    size = None
    try:
        out = src.replace(".klimg", "_denoised.klimg")
        for _ in range(600):
            info = subprocess.run(["xwininfo", "-name", "KDenoise"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.decode()
            fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            if os.path.exists(out) and fields.get("Map State") == "IsViewable":
                size = (int(fields["Width"]), int(fields["Height"]))
                break
            time.sleep(0.1)
        time.sleep(0.5)
        subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % (W, H), shot], check=True)
    finally:
        p.terminate()
        text = p.communicate(timeout=60)[0].decode(errors="replace")
    print("SIZE %s" % (size,))
    print(text)


class PreviewWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kdenoise_preview_")
        s = ds.scene(W, H, "astronaut")
        cls.noisy = ds.add_noise(s, np.random.default_rng(2), strength=0.15)
        cls.src = os.path.join(cls.tmp, "p.klimg")
        ds.write_klimg(cls.src, cls.noisy)
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        p = subprocess.run([KDENOISE, "-inputFile=" + cls.src], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           env=env)
        cls.headless_text = p.stdout.decode(errors="replace")
        cls.headless_status = p.returncode
        cls.headless = read_bytes(cls.src.replace(".klimg", "_denoised.klimg"))
        os.remove(cls.src.replace(".klimg", "_denoised.klimg"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tearDown(self):
        out = self.src.replace(".klimg", "_denoised.klimg")
        if os.path.exists(out):
            os.remove(out)

    def test_without_display_runs_headless(self):
        self.assertEqual(self.headless_status, 0, self.headless_text)
        self.assertIn("Could not register window class, not using display.", self.headless_text)

    def test_auto_close_writes_the_same_file(self):
        rc, text = xvfb([KDENOISE, "-inputFile=" + self.src, "-display=1", "-autoClose=1"])
        self.assertEqual(rc, 0, text)
        self.assertIn("Forcing CPU implementation.", text)
        self.assertNotIn("not using display", text)
        self.assertEqual(read_bytes(self.src.replace(".klimg", "_denoised.klimg")), self.headless)

    def test_window_takes_the_image_size(self):
        folder = os.path.join(BUILD or self.tmp, "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        shot = os.path.join(folder, "kdenoise_preview.png")
        rc, text = xvfb([sys.executable, os.path.abspath(__file__), "--inner", self.src, shot])
        self.assertEqual(rc, 0, text)
        self.assertIn("SIZE (%d, %d)" % (W, H), text)
        self.assertNotIn("Forcing CPU implementation.", text)     # -useCpu=0 after -useGpu=2: OpenCL asked for
        self.assertIn("Close the denoiser window to exit.", text)
        # The screen shows the denoised image as the preview encodes it.
        import OpenImageIO as oiio
        seen = oiio.ImageBuf(shot).get_pixels(oiio.FLOAT).reshape(H, W, -1)[..., :3]
        out = ds.read_klimg(self.src.replace(".klimg", "_denoised.klimg"))["RGB color"]
        want = np.clip(np.floor(np.clip(ds.linear_to_srgb(out), 0, None) * 256.0), 0, 255) / 255.0
        self.assertLess(np.abs(seen - want).max(), 1.5 / 255.0)

    def test_window_that_cannot_be_made_goes_on_headless(self):
        rc, text = xvfb([KDENOISE, "-inputFile=" + self.src, "-autoClose=1"], depth=16)
        self.assertEqual(rc, 0, text)
        self.assertIn("Could not create the preview window, not using display.", text)
        self.assertEqual(read_bytes(self.src.replace(".klimg", "_denoised.klimg")), self.headless)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner_window_check(sys.argv[2], sys.argv[3])
    else:
        unittest.main()
