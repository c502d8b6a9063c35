"""lenscal's start on a virtual display, each case a process of its own with a
temporary HOME: the command line ("-load", the last one wins, anything else
refused with the usage text), the order in which the preferences, the profile
and the detection thresholds are read, and the numeric locale once the toolkit
has started.

`lenscal` itself is started for what a user sees (the main window by its
title, or an "Error" box and no window); `lensprobe startup` runs the same
start-up with every box answered and prints the boxes' texts, the window and
its entries, so the texts can be compared."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("KELO_BIN_DIR", "build/bin")
LENSCAL = os.path.join(BIN, "lenscal")
LENSPROBE = os.path.join(BIN, "lensprobe")
ARTEFACTS = os.path.join(os.environ.get("KELO_BUILD_DIR", "build"), "test-artefacts", "lenscal")
# xvfb-run on a display no other test holds.
XVFB = [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "xvfb-run-free.sh"),
        "-s", "-screen 0 1280x1024x24"]
TITLE = "Marvane lenscal tool"

PROFILE = """version 0.2
# Calibration photo #0 begin
calibrationPhotoFile={photo}
focalLength={focal}
k0=1.0000000
k1={k1}
k2=0.0000000
squeeze=1.0000000
lambda_x=0.0000000
lambda_y=0.0000000
flags=1
# Calibration photo #0 end

"""

USAGE = ("Usage: lenscal [-load <file.kllens>] [OPTIONS...]\\n\\nAvailable options:\\n"
         "  -debug - Emit more debugging stages when analyzing a photo\\n")

# Run under xvfb-run by the test: starts lenscal, waits for its main window
# or its error box, saves a screenshot, closes what opened and prints
# "main", "error" or "nothing" and lenscal's exit code. Each wait ends on its
# condition; the minute it may last only guards against a hang (a loaded
# machine can take seconds to start or end the program).
DRIVER = r"""
set -u
shot="$1"; shift
"$LENSCAL" "$@" &
pid=$!
seen=nothing
for i in $(seq 1 600); do
  if w=$(xdotool search --name '^Marvane lenscal tool$' 2>/dev/null | head -1) && [ -n "$w" ]; then seen=main; break; fi
  if w=$(xdotool search --name '^Error$' 2>/dev/null | head -1) && [ -n "$w" ]; then seen=error; break; fi
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
sleep 0.5
[ "$seen" != nothing ] && import -window root "$shot" 2>/dev/null
if [ "$seen" = main ]; then
  xdotool search --name '^Error$' >/dev/null 2>&1 && seen=both
  xdotool windowfocus --sync "$w" 2>/dev/null; xdotool key ctrl+q
elif [ "$seen" = error ]; then
  xdotool windowfocus --sync "$w" 2>/dev/null; xdotool key Return
fi
for i in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill $pid 2>/dev/null
wait $pid
echo "$seen $?"
"""


def make_comma_locale(folder):
    """A German locale (decimal comma) built with localedef; None without it."""
    if subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(folder, "de_DE.UTF-8")],
                      capture_output=True).returncode not in (0, 1):
        return None
    return folder if os.path.isdir(os.path.join(folder, "de_DE.UTF-8")) else None


@unittest.skipUnless(shutil.which("xvfb-run") and shutil.which("xdotool"), "xvfb-run and xdotool are needed")
class LenscalStartup(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.a = os.path.join(self.home, "a.kllens")
        self.b = os.path.join(self.home, "b.kllens")
        with open(self.a, "w") as f:
            f.write(PROFILE.format(photo="a.jpg", focal="24.000", k1="-0.1250000"))
        with open(self.b, "w") as f:
            f.write(PROFILE.format(photo="b.jpg", focal="50.000", k1="0.0312500"))
        os.makedirs(ARTEFACTS, exist_ok=True)

    def tearDown(self):
        shutil.rmtree(self.home)

    def probe(self, args, save=None, env=None):
        cmd = XVFB + [LENSPROBE, "startup"] + (["--save", save] if save else []) + ["--"] + args
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, HOME=self.home, **(env or {})), cwd=self.home)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.splitlines()

    def run_lenscal(self, args, shot, env=None):
        r = subprocess.run(XVFB + ["sh", "-c", DRIVER, "driver", os.path.join(ARTEFACTS, shot)] + args,
                           capture_output=True, text=True, errors="replace", timeout=300,
                           env=dict(os.environ, HOME=self.home, LENSCAL=LENSCAL, **(env or {})), cwd=self.home)
        seen, code = r.stdout.split()[-2:]
        if seen == "nothing":
            # What lenscal and the display said, for a start that showed nothing.
            sys.stderr.write("lenscal %s showed nothing; its output:\n%s%s" % (args, r.stdout, r.stderr))
        return seen, int(code)

    def test_command_line_cases(self):
        cases = [
            ([], None, []),
            (["-load", "a.kllens"], None, ["entry a.jpg 24.000 -0.1250000"]),
            (["-load", "a.kllens", "-load", "b.kllens"], None, ["entry b.jpg 50.000 0.0312500"]),
            (["-load"], "Error: -load switch given without a file name to load!", []),
            # -debug, which the usage lists, is a switch of its own beside -load.
            (["-debug"], None, []),
            (["-debug", "-load", "a.kllens"], None, ["entry a.jpg 24.000 -0.1250000"]),
            (["-debug", "-bogus"], "Error: unknown option \"-bogus\"\\n\\n" + USAGE, []),
            (["-LOAD", "a.kllens"], "Error: unknown option \"-LOAD\"\\n\\n" + USAGE, []),
            (["a.kllens"], "Error: unexpected argument \"a.kllens\"\\n\\n" + USAGE, []),
            # Every form of an option, as in every program.
            (["--load=a.kllens", "--debug"], None, ["entry a.jpg 24.000 -0.1250000"]),
            (["-debug=1"], "Error: -debug \"1\": takes no value", []),
            (["-load", "a.kllens", "-load", "missing.kllens"], "Error: Error: Cannot open lens file", []),
        ]
        for args, box, entries in cases:
            with self.subTest(args=args):
                out = self.probe(args)
                boxes = [line[4:] for line in out if line.startswith("box ")]
                windows = [line for line in out if line.startswith("window ")]
                if box is None:
                    self.assertEqual(boxes, [])
                    self.assertEqual(windows, ["window %s size 826 480" % TITLE])
                    self.assertIn("init 1", out)
                    self.assertEqual([line for line in out if line.startswith("entry ")], entries)
                else:
                    self.assertEqual(len(boxes), 1, out)
                    self.assertTrue(boxes[0].startswith(box), boxes[0])  # caption, text
                    self.assertEqual(windows, [])
                    self.assertIn("init 0", out)

    def test_profile_names_are_bytes_in_any_locale(self):
        # The toolkit reads arguments as text of the locale: a Cyrillic name under LC_ALL=C came
        # out as other bytes, a name with a byte that is no UTF-8 was dropped. Both load.
        cyrillic = "\u043f\u0440\u043e\u0444\u0438\u043b\u044c.kllens"
        shutil.copy(self.a, os.path.join(self.home, cyrillic))
        out = self.probe(["-load", cyrillic], env={"LC_ALL": "C"})
        self.assertIn("init 1", out)
        self.assertIn("entry a.jpg 24.000 -0.1250000", out)
        raw = b"bad\xff.kllens"
        shutil.copy(self.b, os.path.join(self.home.encode(), raw))
        self.assertEqual(self.run_lenscal(["-load", raw], "lenscal_startup_bytes.png", env={"LC_ALL": "C.UTF-8"}),
                         ("main", 0))

    def test_help_and_version_need_no_display(self):
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        r = subprocess.run([LENSCAL, "--help"], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, USAGE.replace("\\n", "\n"), ""))
        r = subprocess.run([LENSCAL, "--version"], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^lenscal \d+\.\d+\.\d+\n$")
        # Without a display the command line is still answered, on standard error and with
        # status 1, in place of the toolkit's "Unable to initialize GTK+".
        cases = [
            (["-bogus"], "lenscal: unknown option \"-bogus\"\n\n" + USAGE.replace("\\n", "\n")),
            (["-load"], "lenscal: -load switch given without a file name to load!\n"),
            (["-load", "missing.kllens"], "lenscal: Error: Cannot open lens file `missing.kllens'\n"),
            ([], "lenscal: the window needs a display (DISPLAY is not set)\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = subprocess.run([LENSCAL] + args, capture_output=True, text=True, timeout=60, env=env,
                                   cwd=self.home)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message))

    def test_a_missing_file_names_the_readers_message(self):
        out = self.probe(["-load", "missing.kllens"])
        box = [line for line in out if line.startswith("box ")][0]
        # In the user's words: the reader's message alone, without the functions it went through.
        self.assertEqual(box, "box Error: Error: Cannot open lens file `missing.kllens'")

    def test_preferences_before_the_command_line_and_thresholds_after_it(self):
        with open(os.path.join(self.home, ".lenscal"), "w") as f:
            f.write("et.maxPerspDiff = 5.0\nmf.w = 900\nmf.h = 500\n")
        out = self.probe(["-load", "a.kllens"])
        self.assertIn("window %s size 900 500" % TITLE, out)
        self.assertIn("thresholds 5.000", out)
        # A refused command line ends before the thresholds are read.
        out = self.probe(["-load"])
        self.assertIn("thresholds 2.000", out)
        # A pipe of that name is no preferences file: the start neither waits for a writer
        # nor reads it, and the pipe stays.
        os.unlink(os.path.join(self.home, ".lenscal"))
        os.mkfifo(os.path.join(self.home, ".lenscal"))
        out = self.probe(["-load", "a.kllens"])
        self.assertIn("thresholds 2.000", out)
        # Nor is it written when the window closes: the user is told why.
        self.assertIn('box Lenscal Information: Unable to save the lenscal preferences "%s": not a regular file'
                      % os.path.join(self.home, ".lenscal"), out)
        self.assertTrue(stat.S_ISFIFO(os.stat(os.path.join(self.home, ".lenscal")).st_mode))

    def test_numbers_keep_their_points_under_a_comma_locale(self):
        locales = make_comma_locale(tempfile.mkdtemp(dir=self.home))
        if not locales:
            self.skipTest("no German locale can be built here")
        saved = os.path.join(self.home, "saved.kllens")
        out = self.probe(["-load", "a.kllens"], save=saved, env={"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8"})
        self.assertIn("locale de_DE.UTF-8", out)
        self.assertIn("numeric C", out)
        self.assertIn("entry a.jpg 24.000 -0.1250000", out)
        with open(saved) as f, open(self.a) as g:
            self.assertEqual(f.read(), g.read())

    def test_the_program_shows_its_window_or_its_error_box(self):
        self.assertEqual(self.run_lenscal(["-load", "a.kllens"], "lenscal_startup_main.png"), ("main", 0))
        self.assertEqual(self.run_lenscal([], "lenscal_startup_empty.png"), ("main", 0))
        for args in (["-load"], ["-bogus"], ["-load", "missing.kllens"]):
            with self.subTest(args=args):
                seen, code = self.run_lenscal(args, "lenscal_startup_error.png")
                self.assertEqual(seen, "error")
                self.assertNotEqual(code, 0)
        with open(os.path.join(self.home, ".lenscal")) as f:
            self.assertIn("mf.w = 826", f.read())  # written when the window closed


if __name__ == "__main__":
    unittest.main()
