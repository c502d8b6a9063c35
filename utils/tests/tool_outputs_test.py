"""Every command-line writer, from outside: an existing output that is no regular
file (a pipe, a link to a device) is refused at once and left as it is; a save that
runs out of room (a file-size limit, set in the child only) fails and keeps the old
file byte for byte with nothing left beside it; and a report whose standard output
cannot be written is a failure."""

import os
import resource
import signal
import subprocess
import tempfile
import unittest

BIN = os.environ.get("KELO_BIN_DIR") or os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin")

# A small lensfun database of one lens with three calibrated focal lengths.
LENSFUN_XML = b"""<lensdatabase>
  <lens>
    <maker>Maker</maker>
    <model>Lens 35-70</model>
    <mount>Generic</mount>
    <cropfactor>1</cropfactor>
    <calibration>
      <distortion model="poly5" focal="35" k1="0.01" k2="0.001"/>
      <distortion model="poly5" focal="50" k1="0.02" k2="0.002"/>
      <distortion model="poly5" focal="70" k1="0.03" k2="0.003"/>
    </calibration>
  </lens>
</lensdatabase>
"""
PLY = (b"ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
       b"element face 1\nproperty list uchar int vertex_indices\nend_header\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")


def run(args, limit=None, stdout=subprocess.PIPE, cwd=None):
    def child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    # A refused output never waits on a pipe: the timeout only turns a hang into a failure.
    return subprocess.run(args, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd,
                          preexec_fn=child if limit is not None else None, timeout=120)


class ToolOutputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.ply = self.path("in.ply")
        with open(self.ply, "wb") as f:
            f.write(PLY)
        self.lensfun = self.path("lenses.xml")
        with open(self.lensfun, "wb") as f:
            f.write(LENSFUN_XML)
        self.klimg = self.path("in.klimg")
        subprocess.run([os.path.join(BIN, "klimg_sample"), self.klimg, "-size", "64", "48"], check=True,
                       stdout=subprocess.DEVNULL)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def writers(self):
        """(name, command for an output path, size limit that cuts its output)"""
        b = lambda tool: os.path.join(BIN, tool)  # noqa: E731
        return [
            ("ply2klmesh", lambda out: [b("ply2klmesh"), self.ply, out], 256),
            ("klimg2exr", lambda out: [b("klimg2exr"), self.klimg, out], 512),
            ("lensprobe lensfun-import", lambda out: [b("lensprobe"), "lensfun-import", self.lensfun, "1", out], 256),
            ("lensprobe chart", lambda out: [b("lensprobe"), "chart", "4:3", out], 256),
        ]

    def test_an_output_that_is_no_regular_file_is_refused(self):
        targets = [("pipe", lambda p: os.mkfifo(p))]
        device = self.path("device")
        try:
            os.mknod(device, 0o666 | 0o020000, os.makedev(1, 3))
            targets.append(("link to a device", lambda p: os.symlink(device, p)))
        except PermissionError:
            pass  # not root: the pipe stands for every kind
        for name, command, _ in self.writers():
            for kind, make in targets:
                with self.subTest(writer=name, target=kind):
                    out = self.path("out-" + name.replace(" ", "-"))
                    make(out)
                    p = run(command(out))
                    self.assertNotEqual(p.returncode, 0, p.stdout)
                    self.assertIn(b"not a regular file", p.stdout + p.stderr)
                    st = os.stat(out)
                    self.assertFalse(os.path.isfile(out), "the output became a file")
                    self.assertTrue(st.st_mode & 0o170000 in (0o010000, 0o020000))
                    os.unlink(out)

    def test_a_save_that_runs_out_of_room_keeps_the_old_file(self):
        for name, command, limit in self.writers():
            with self.subTest(writer=name):
                # The old file is one the tool wrote itself (some tools write only over their own kind).
                out = self.path("old-" + name.replace(" ", "-"))
                p = run(command(out))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                with open(out, "rb") as f:
                    old = f.read()
                self.assertGreater(len(old), limit)
                os.chmod(out, 0o640)
                before = sorted(os.listdir(self.dir))
                p = run(command(out), limit=limit)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                # Without the limit the same save replaces it and keeps its permissions.
                p = run(command(out))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        klmesh = self.path("x.klmesh")
        self.assertEqual(run([os.path.join(BIN, "ply2klmesh"), self.ply, klmesh]).returncode, 0)
        reports = [
            [os.path.join(BIN, "ply2klmesh"), klmesh, "-info"],
            [os.path.join(BIN, "klimg2exr"), self.klimg, "-info"],
            [os.path.join(BIN, "lensprobe"), "select", self.path("p.kllens"), "50"],
            # Its console lines say which files were written and which skipped.
            [os.path.join(BIN, "kdenoise"), "-inputFile=" + self.klimg, "-display=0", "-threshold=0.05"],
        ]
        self.assertEqual(run([os.path.join(BIN, "lensprobe"), "lensfun-import", self.lensfun, "1",
                              self.path("p.kllens")]).returncode, 0)
        for args in reports:
            with self.subTest(report=args[1:]):
                self.assertEqual(run(args).returncode, 0)
                with open("/dev/full", "wb") as full:
                    p = run(args, stdout=full)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(b"Cannot write the output: No space left on device\n", p.stderr)


if __name__ == "__main__":
    unittest.main()
