"""What ply2klmesh does to the file it writes: links, permissions, folders it may not
write, runs that fail or are ended, and names that are not proxy mesh files. Every case
runs the tool as a user does; the cases about permissions run it as the unprivileged user
"nobody", since root writes through every permission bit."""

import glob
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ply_fixtures as pf  # noqa: E402

TRIANGLE = pf.ply_bytes("ascii", pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [[0, 1, 2]]))
SQUARE = pf.ply_bytes("binary_little_endian",
                      pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2], [1, 3, 2]]))
# A face that names a vertex the file does not have: the header and the vertices read
# well, so the damage shows only while the output is written.
BROKEN_BODY = pf.ply_bytes("binary_little_endian",
                           pf.mesh_elements([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], [[0, 1, 2], [1, 9, 2]]))


def as_nobody():
    """The command prefix that runs a program as "nobody", or None when that cannot be done."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def big_ply(faces):
    """A binary PLY of `faces` triangles, made quickly from packed arrays."""
    n = faces + 2
    head = ("ply\nformat binary_little_endian 1.0\nelement vertex %d\nproperty float x\nproperty float y\n"
            "property float z\nelement face %d\nproperty list uchar int vertex_indices\nend_header\n" % (n, faces))
    coords = []
    for i in range(n):
        coords += [float(i % 1000), float(i // 1000), float((i * 7) % 13)]
    body = struct.pack("<%df" % len(coords), *coords)
    tri = b"".join(b"\x03" + struct.pack("<3i", i, i + 1, i + 2) for i in range(faces))
    return head.encode() + body + tri


class OutputFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ply2klmesh_output_")
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        for root, dirs, _files in os.walk(self.dir):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data, mode=None):
        p = self.path(name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(p, mode)
        return p

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def run_tool(self, *args, user=None):
        cmd = (user or []) + [pf.PLY2KLMESH] + list(args)
        p = subprocess.run(cmd, cwd=self.dir, capture_output=True, timeout=600)
        return p.returncode, (p.stdout + p.stderr).decode("utf-8", "replace")

    def leftovers(self):
        return [os.path.relpath(p, self.dir) for p in glob.glob(self.path("**", "*.part"), recursive=True)]

    def frames(self, name):
        return len(pf.read_klmesh(self.path(name))["frames"])

    def test_links_and_modes_of_the_output(self):
        self.write("m.ply", TRIANGLE)
        self.write("store/old.klmesh", b"", 0o640)
        os.symlink("store/old.klmesh", self.path("link.klmesh"))
        os.symlink(self.path("store", "new.klmesh"), self.path("dangling.klmesh"))
        os.symlink("link.klmesh", self.path("chain.klmesh"))
        cases = [
            # name given, the file that must receive the data, its mode afterwards
            ("link.klmesh", "store/old.klmesh", 0o640),
            ("dangling.klmesh", "store/new.klmesh", 0o666 & ~self.umask()),
            ("chain.klmesh", "store/old.klmesh", 0o640),
        ]
        for name, target, mode in cases:
            with self.subTest(name):
                before = os.readlink(self.path(name))
                rc, out = self.run_tool("m.ply", name)
                self.assertEqual(rc, 0, out)
                self.assertTrue(os.path.islink(self.path(name)), "the link was replaced by a file")
                self.assertEqual(os.readlink(self.path(name)), before)
                self.assertEqual(self.frames(target), 1)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(target)).st_mode), mode)
                self.assertEqual(self.leftovers(), [])
        # A plain file keeps unusual permissions too.
        self.write("plain.klmesh", b"", 0o604)
        rc, out = self.run_tool("m.ply", "plain.klmesh")
        self.assertEqual(rc, 0, out)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("plain.klmesh")).st_mode), 0o604)

    def umask(self):
        mask = os.umask(0)
        os.umask(mask)
        return mask

    def test_permissions_as_an_unprivileged_user(self):
        nobody = as_nobody()
        if not nobody:
            self.skipTest("needs root and setpriv to run as nobody")
        self.write("m.ply", TRIANGLE, 0o644)
        rc, out = self.run_tool("m.ply", "first.klmesh")
        self.assertEqual(rc, 0, out)
        good = self.read("first.klmesh")

        # A read-only output in a folder that nobody may write.
        os.makedirs(self.path("open"))
        os.chown(self.path("open"), 65534, 65534)
        self.write("open/readonly.klmesh", good, 0o444)
        os.chown(self.path("open", "readonly.klmesh"), 65534, 65534)
        rc, out = self.run_tool("m.ply", "open/readonly.klmesh", user=nobody)
        self.assertNotEqual(rc, 0, out)
        self.assertIn('Cannot create file "open/readonly.klmesh"', out)
        self.assertEqual(self.read("open/readonly.klmesh"), good)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("open", "readonly.klmesh")).st_mode), 0o444)
        self.assertEqual(self.leftovers(), [])

        # A writable output in a folder that takes no new file is written in place.
        os.makedirs(self.path("closed"))
        self.write("closed/mine.klmesh", b"", 0o664)
        os.chown(self.path("closed", "mine.klmesh"), 65534, 65534)
        rc, out = self.run_tool("m.ply", "closed/mine.klmesh", user=nobody)
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.frames("closed/mine.klmesh"), 1)
        self.assertEqual(os.stat(self.path("closed", "mine.klmesh")).st_uid, 65534)

        # A new output in that folder still fails as an open would.
        rc, out = self.run_tool("m.ply", "closed/new.klmesh", user=nobody)
        self.assertNotEqual(rc, 0, out)
        self.assertIn('Cannot create file "closed/new.klmesh"', out)
        self.assertEqual(self.leftovers(), [])

    def test_a_run_that_is_ended_leaves_no_temporary_file(self):
        self.write("big.ply", big_ply(300000))
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                p = subprocess.Popen([pf.PLY2KLMESH, "big.ply", "out.klmesh"], cwd=self.dir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.time() + 120
                while not self.leftovers() and p.poll() is None and time.time() < deadline:
                    time.sleep(0.002)
                seen = bool(self.leftovers())
                p.send_signal(sig)
                p.wait(timeout=120)
                self.assertEqual(self.leftovers(), [])
                if not seen or p.returncode == 0:
                    # The run ended before the signal came: nothing to check but the above.
                    if os.path.exists(self.path("out.klmesh")):
                        os.remove(self.path("out.klmesh"))
                    continue
                self.assertEqual(p.returncode, -sig)
                self.assertFalse(os.path.exists(self.path("out.klmesh")))

    def test_appends_at_once_each_add_their_frame(self):
        # Each append reads the file's tables, adds its voxels and writes new tables: run at
        # once, each must see the frames of those that finished before it.
        self.write("big.ply", big_ply(60000))
        rc, out = self.run_tool("big.ply", "out.klmesh")
        self.assertEqual(rc, 0, out)
        runs = [subprocess.Popen([pf.PLY2KLMESH, "big.ply", "out.klmesh", "-append"], cwd=self.dir,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(4)]
        for p in runs:
            _, err = p.communicate(timeout=600)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.frames("out.klmesh"), 5)
        self.assertEqual(self.leftovers(), [])

    def test_a_failed_input_leaves_the_output_as_it_was(self):
        self.write("a.ply", SQUARE)
        self.write("b.ply", BROKEN_BODY)
        rc, out = self.run_tool("a.ply", "out.klmesh")
        self.assertEqual(rc, 0, out)
        one_frame = self.read("out.klmesh")
        cases = [
            ("append", ["b.ply", "out.klmesh", "-append"], True),
            ("replace", ["b.ply", "out.klmesh"], True),
            # a.ply is converted again (its command line goes into the file), then b.ply
            # is appended and fails
            ("pattern", ["*.ply", "out.klmesh"], False),
        ]
        for label, args, same_bytes in cases:
            with self.subTest(label):
                self.write("out.klmesh", one_frame)
                rc, out = self.run_tool(*args)
                self.assertEqual(rc, 253, out)
                self.assertIn("Wrong .ply format", out)
                self.assertIn("uses vertex 9", out)
                # No success line follows the input that failed.
                tail = out[out.index('file "b.ply"'):]
                self.assertNotIn("successfully subdivided", tail)
                if same_bytes:
                    self.assertEqual(self.read("out.klmesh"), one_frame)
                self.assertEqual(self.frames("out.klmesh"), 1)
                self.assertEqual(self.leftovers(), [])
        # Without an earlier output there is none afterwards.
        os.remove(self.path("out.klmesh"))
        rc, out = self.run_tool("b.ply", "out.klmesh", "-append")
        self.assertEqual(rc, 253, out)
        self.assertFalse(os.path.exists(self.path("out.klmesh")))

    def test_an_existing_file_of_another_kind_is_not_overwritten(self):
        # What the shell makes of an unquoted `ply2klmesh *.ply` with two files.
        self.write("a.ply", TRIANGLE)
        self.write("b.ply", SQUARE)
        self.write("notes.klmesh", b"my notes\n")
        cases = [("b.ply", SQUARE), ("notes.klmesh", b"my notes\n")]
        for name, content in cases:
            for extra in ([], ["-append"]):
                with self.subTest(name=name, extra=extra):
                    rc, out = self.run_tool("a.ply", name, *extra)
                    self.assertEqual(rc, 254, out)
                    self.assertIn('The output file "%s" exists and is not a .klmesh file' % name, out)
                    self.assertEqual(self.read(name), content)
        # An empty file, and a proxy mesh file, may be written over.
        self.write("empty.ply", b"")
        rc, out = self.run_tool("a.ply", "empty.ply")
        self.assertEqual(rc, 0, out)
        rc, out = self.run_tool("b.ply", "empty.ply")
        self.assertEqual(rc, 0, out)
        self.assertEqual(self.frames("empty.ply"), 1)


if __name__ == "__main__":
    unittest.main()
