"""The preview window of kdenoise on a virtual X server (xvfb-run): it takes
the first image's size, shows the result, and leaves the output unchanged;
without a usable display the run goes on headless, and a display that goes
away in the middle of a run takes only the preview with it. A screenshot of the
preview is kept under the build folder's test-artifacts for a person to see."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import denoise_scenes as ds  # noqa: E402
import oiio_read  # noqa: E402  (from the image tests' folder, which denoise_scenes puts on the path)

BUILD = os.environ.get("KELO_BUILD_DIR", "")
KDENOISE = os.path.join(BUILD, "bin", "kdenoise")
W, H = 96, 64
# xvfb-run on a display no other test holds.
XVFB_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "xvfb-run-free.sh")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def xvfb(args, depth=24, timeout=300):
    cmd = [XVFB_RUN, "-s", "-screen 0 640x480x%d" % depth] + args
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode(errors="replace")


def send_close(name):
    """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
    import ctypes
    info = subprocess.run(["xwininfo", "-name", name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    window = int(info.split(b"Window id: ")[1].split()[0], 16)
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x.XOpenDisplay(None)
    ev = ClientMessage()
    ev.type = 33   # ClientMessage
    ev.window = window
    ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def destroy_window(name):
    """Destroys the window from another client, as a task manager or `xdotool windowclose` does."""
    import ctypes
    info = subprocess.run(["xwininfo", "-name", name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    window = int(info.split(b"Window id: ")[1].split()[0], 16)
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(None)
    x.XDestroyWindow(dpy, window)
    x.XSync(dpy, 0)
    x.XCloseDisplay(dpy)


# The worker's output goes into a pipe of one page that the close check fills itself.
PIPE_BYTES = 4096
F_SETPIPE_SZ, F_GETPIPE_SZ = 1031, 1032


def fill_pipe(w):
    """Fills the pipe of write end w. The filling goes through an open file description of its own:
    the one behind w is also the program's standard output, which must stay blocking, so that the
    program waits at its next line instead of losing it."""
    fd = os.open("/proc/self/fd/%d" % w, os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"\0")
    except BlockingIOError:
        pass
    finally:
        os.close(fd)


def window_exists(name):
    return subprocess.run(["xwininfo", "-name", name], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def held_run(pattern, meanwhile):
    """Runs kdenoise over the sequence while its worker is held in the middle of the run.

    kdenoise's output goes into a pipe of one page. Once the first file is written the check
    stops reading and fills the pipe, so the worker waits at its next line of output, at most
    a page of output further on; only then does `meanwhile` run. The output is read again
    afterwards; prints the exit status and what kdenoise wrote."""
    import fcntl
    import select
    r, w = os.pipe()
    fcntl.fcntl(w, F_SETPIPE_SZ, PIPE_BYTES)
    print("PIPE %d" % fcntl.fcntl(w, F_GETPIPE_SZ))
    p = subprocess.Popen([KDENOISE, "-inputFile=" + pattern, "-frameBlend=0"], stdout=w, stderr=w)
    seen = b""
    marker = b"File written successfully.\n"
    # Byte by byte, so that nothing past the marker is taken out of the pipe.
    while marker not in seen:
        if select.select([r], [], [], 0.5)[0]:
            seen += os.read(r, 1)
        elif p.poll() is not None:
            break
    fill_pipe(w)
    if p.poll() is None:
        meanwhile()
    os.close(w)
    rest = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        rest += chunk
    os.close(r)
    p.wait(timeout=300)
    print("STATUS %d" % p.returncode)
    print((seen + rest).replace(b"\0", b"").decode(errors="replace"))


def inner_close_check(pattern, destroy=False):
    """Runs under xvfb-run: the window closed (or destroyed by another client) while the worker is
    held in the middle of the run. The worker goes on once the window has gone, and must stop after
    the file it is in (the sequence is longer than a page of output can reach)."""
    def close():
        (destroy_window if destroy else send_close)("KDenoise")
        # The deadline only guards against a hang; the window goes as soon as the close is handled.
        deadline = time.monotonic() + 120
        while window_exists("KDenoise") and time.monotonic() < deadline:
            time.sleep(0.05)
    held_run(pattern, close)


def inner_lost_display_check(pattern):
    """Runs under xvfb-run: the display's server ends while the worker is held in the middle of
    the run. The window goes with the display; the worker must go on to the end of the run."""
    display = int(os.environ["DISPLAY"].lstrip(":").split(".")[0])
    lock = "/tmp/.X%d-lock" % display
    with open(lock) as f:
        server = int(f.read().strip())

    def end_server():
        # The server of this run's own display (xvfb-run started it for this check alone).
        os.kill(server, 15)
        # The deadline only guards against a hang; the server removes its lock as it ends.
        deadline = time.monotonic() + 120
        while os.path.exists(lock) and time.monotonic() < deadline:
            time.sleep(0.05)
        print("SERVER GONE %s" % (not os.path.exists(lock)))
    held_run(pattern, end_server)


def expected_screen(src):
    """The denoised image as the preview encodes it (sRGB, 8 bits), from the output file."""
    name = src.replace(".klimg", "_denoised.klimg")
    if not os.path.exists(name):
        name = src.replace(".klimg", "_denoised_ocl.klimg")
    out = ds.read_klimg(name)["RGB color"]
    return np.clip(np.floor(np.clip(ds.linear_to_srgb(out), 0, None) * 256.0), 0, 255) / 255.0


def inner_window_check(src, shot, width=W, height=H):
    """Runs under xvfb-run: the window while it stays open after the work. A window of another
    size than width x height is compared with the image sampled as the preview scales it."""
    p = subprocess.Popen([KDENOISE, "-inputFile=" + src, "-useGpu=2", "-useCpu=0"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    size = None
    # Waits on conditions only; the deadline guards against a hang (the caller's own limit is longer).
    deadline = time.monotonic() + 240
    try:
        # -useGpu=2 -useCpu=0 asks for OpenCL: the output is named after the engine that ran.
        outs = [src.replace(".klimg", s) for s in ("_denoised.klimg", "_denoised_ocl.klimg")]
        while time.monotonic() < deadline:
            info = subprocess.run(["xwininfo", "-name", "KDenoise"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.decode()
            fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
            if any(os.path.exists(o) for o in outs) and fields.get("Map State") == "IsViewable":
                size = (int(fields["Width"]), int(fields["Height"]))
                break
            time.sleep(0.1)
        # The last repaint reaches the window thread after the output is written: the screen is
        # taken again until it shows the result (the test then compares what was taken last).
        want = expected_screen(src) if size else None
        if want is not None and size != (width, height):
            rows = np.arange(size[1]) * height // size[1]
            cols = np.arange(size[0]) * width // size[0]
            want = want[rows][:, cols]
        crop = size or (width, height)
        while True:
            subprocess.run(["import", "-window", "root", "-crop", "%dx%d+0+0" % crop, shot], check=True)
            if want is None or time.monotonic() >= deadline:
                break
            seen = oiio_read.read_pixels(shot)[..., :3]
            if seen.shape == want.shape and np.abs(seen - want).max() < 1.5 / 255.0:
                break
            time.sleep(0.1)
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
        for suffix in ("_denoised.klimg", "_denoised_ocl.klimg"):
            out = self.src.replace(".klimg", suffix)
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
        seen = oiio_read.read_pixels(shot)[..., :3]
        want = expected_screen(self.src)
        self.assertLess(np.abs(seen - want).max(), 1.5 / 255.0)

    def test_an_image_larger_than_the_screen_is_shown_whole_scaled_down(self):
        # 960 x 640 on a 640 x 480 screen: fitted to the screen less room for a frame, proportions kept.
        src = os.path.join(self.tmp, "large.klimg")
        ds.write_klimg(src, ds.add_noise(ds.scene(960, 640, "coffee"), np.random.default_rng(3), strength=0.1))
        folder = os.path.join(BUILD or self.tmp, "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        shot = os.path.join(folder, "kdenoise_preview_large.png")
        try:
            rc, text = xvfb([sys.executable, os.path.abspath(__file__), "--inner", src, shot, "960", "640"])
            self.assertEqual(rc, 0, text)
            size = eval(text.split("SIZE ", 1)[1].splitlines()[0])
            self.assertIsNotNone(size, text)
            self.assertLessEqual(size[0], 640 - 16)
            self.assertLessEqual(size[1], 480 - 48)
            self.assertAlmostEqual(size[0] / size[1], 960 / 640, delta=0.01)
            # ... and as large as it fits: one side fills its room.
            self.assertTrue(size[0] >= 640 - 16 - 1 or size[1] >= 480 - 48 - 1, size)
            # The screen shows the whole denoised image, each shown pixel the one it falls on.
            seen = oiio_read.read_pixels(shot)[..., :3]
            want = expected_screen(src)[np.arange(size[1]) * 640 // size[1]][:, np.arange(size[0]) * 960 // size[0]]
            self.assertLess(np.abs(seen - want).max(), 1.5 / 255.0)
        finally:
            for suffix in ("_denoised.klimg", "_denoised_ocl.klimg"):
                out = src.replace(".klimg", suffix)
                if os.path.exists(out):
                    os.remove(out)

    def sequence(self, name):
        """A folder of more files than a page of the worker's output can get through: each one
        prints at least the lines naming its input and its temporary output."""
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        first = os.path.join(folder, "s_0001.klimg")
        ds.write_klimg(first, ds.add_noise(ds.scene(48, 32, "coffee"), np.random.default_rng(1), strength=0.15))
        per_file = len('Reading file "%s"\n' % first) + len('Writing image file "%s/.~1~s_denoised_0001.klimg"\n' % folder)
        count = PIPE_BYTES // per_file + 2
        for i in range(2, count + 1):
            shutil.copyfile(first, os.path.join(folder, "s_%04d.klimg" % i))
        return folder, count

    def test_closing_the_window_stops_after_the_current_file(self):
        self.check_closed_midway("--close")

    def test_a_window_destroyed_by_another_client_counts_as_closed(self):
        # Xlib's own error handler ended the run at the next drawing request ("BadDrawable", exit 1).
        self.check_closed_midway("--destroy")

    def check_closed_midway(self, how):
        folder, count = self.sequence(how.strip("-"))
        rc, text = xvfb([sys.executable, os.path.abspath(__file__), how, os.path.join(folder, "s_*.klimg")])
        self.assertEqual(rc, 0, text)
        self.assertIn("PIPE %d" % PIPE_BYTES, text)
        # Files left undone: the run is no success, says how many, and asks nobody to close
        # the window that is gone.
        self.assertIn("STATUS 4", text)
        outputs = sorted(n for n in os.listdir(folder) if "denoised" in n)
        self.assertIn("s_denoised_0001.klimg", outputs)
        self.assertLess(len(outputs), count, text)
        self.assertIn("The window was closed: %d file(s) were not denoised." % (count - len(outputs)), text)
        self.assertNotIn("Close the denoiser window to exit.", text)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".")], [])
        for n in outputs:   # every output is whole
            self.assertEqual(ds.read_klimg(os.path.join(folder, n))["RGB color"].shape, (32, 48, 3))

    def test_a_display_that_goes_away_takes_only_the_preview(self):
        folder, count = self.sequence("lost")
        # xvfb-run's own status fails as it finds its server already gone; the check's lines tell.
        _, text = xvfb([sys.executable, os.path.abspath(__file__), "--lose", os.path.join(folder, "s_*.klimg")])
        self.assertIn("SERVER GONE True", text)
        self.assertIn("STATUS 0", text)
        self.assertIn("The display went away; the files are denoised without the preview window.", text)
        self.assertNotIn("Close the denoiser window to exit.", text)
        outputs = sorted(n for n in os.listdir(folder) if "denoised" in n)
        self.assertEqual(outputs, ["s_denoised_%04d.klimg" % i for i in range(1, count + 1)], text)
        self.assertEqual([n for n in os.listdir(folder) if n.startswith(".") or n.endswith(".part")], [])
        for n in outputs:   # every output is whole
            self.assertEqual(ds.read_klimg(os.path.join(folder, n))["RGB color"].shape, (32, 48, 3))

    def test_a_run_that_shows_no_image_ends_without_waiting_for_the_window(self):
        # The window is put on the screen with the first image: a run that reaches none said
        # "Close the denoiser window to exit." and waited for ever on a window nobody could see.
        damaged = os.path.join(self.tmp, "damaged.klimg")
        with open(damaged, "wb") as f:
            f.write(read_bytes(self.src)[:2000])
        done = self.src.replace(".klimg", "_denoised.klimg")
        with open(done, "wb") as f:
            f.write(self.headless)
        cases = [
            ("unreadable input", [KDENOISE, "-inputFile=" + damaged], 4),
            ("every output there", [KDENOISE, "-inputFile=" + self.src, "-skipExisting=1"], 0),
        ]
        try:
            for what, cmd, status in cases:
                with self.subTest(what):
                    # A wide bound: the run itself takes a fraction of a second. A run that waits
                    # is ended with its server, so that nothing is left behind.
                    p = subprocess.Popen([XVFB_RUN, "-s", "-screen 0 640x480x24"] + cmd, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, start_new_session=True)
                    try:
                        text = p.communicate(timeout=120)[0].decode(errors="replace")
                    except subprocess.TimeoutExpired:
                        os.killpg(p.pid, signal.SIGTERM)
                        text = p.communicate()[0].decode(errors="replace")
                        self.fail("still waiting after 120 s:\n" + text)
                    self.assertEqual(p.returncode, status, text)
                    self.assertNotIn("Close the denoiser window to exit.", text)
        finally:
            os.remove(damaged)

    def test_window_that_cannot_be_made_goes_on_headless(self):
        rc, text = xvfb([KDENOISE, "-inputFile=" + self.src, "-autoClose=1"], depth=16)
        self.assertEqual(rc, 0, text)
        self.assertIn("Could not create the preview window, not using display.", text)
        self.assertEqual(read_bytes(self.src.replace(".klimg", "_denoised.klimg")), self.headless)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner_window_check(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 6 and sys.argv[1] == "--inner":
        inner_window_check(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 3 and sys.argv[1] == "--close":
        inner_close_check(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--destroy":
        inner_close_check(sys.argv[2], destroy=True)
    elif len(sys.argv) == 3 and sys.argv[1] == "--lose":
        inner_lost_display_check(sys.argv[2])
    else:
        unittest.main()
