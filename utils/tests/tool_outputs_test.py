"""Every command-line writer, from outside: an existing output that is no regular
file (a pipe, a link to a device) is refused at once and left as it is; a save that
runs out of room (a file-size limit, set in the child only) fails with the file's name
and the reason and keeps the old file byte for byte with nothing left beside it; an
output that is an input (a symbolic or hard link to it) is refused and the input kept;
a saved file keeps its link, its other names, its owner, group, ACL and extended
attributes, also when another member of its group saves it; a folder that takes no new
file still saves a writable file, and keeps it whole when the save runs out of room; a
name as long as the system allows saves; and a report whose standard output cannot be
written is a failure. The cases about other users run the writer as "nobody" (root
writes through every permission bit) and are skipped where that cannot be done."""

import collections
import os
import resource
import shutil
import signal
import stat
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


def run(args, limit=None, stdout=subprocess.PIPE, cwd=None, user=None, env=None):
    def child():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    # A refused output never waits on a pipe: the timeout only turns a hang into a failure.
    return subprocess.run((user or []) + args, stdout=stdout, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          cwd=cwd, env=env, preexec_fn=child if limit is not None else None, timeout=120)


NOBODY = 65534
DAEMON, USERS = 1, 100
JUNK = b"JUNK AT THE END OF THE OLD FILE"


def as_nobody(*groups):
    """The command prefix that runs a program as "nobody" (with the extra groups), or None
    when that cannot be done."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return None
    return ["setpriv", "--reuid=nobody", "--regid=nogroup",
            "--groups=" + ",".join(str(g) for g in groups) if groups else "--clear-groups"]


def acl_of(path):
    """The ACL as getfacl prints it, or None without the acl tools."""
    if not shutil.which("getfacl"):
        return None
    return subprocess.run(["getfacl", "-cp", path], capture_output=True, check=True).stdout


# A writer: its name, its output for a tag (a name stem; it makes the inputs that depend
# on the name), the command that writes that output, a size limit that cuts its output,
# and the inputs that the output must never replace (None: the one the output is named
# after).
Writer = collections.namedtuple("Writer", "name output command limit inputs")


class ToolOutputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        # Other users reach the inputs.
        os.chmod(self.dir, 0o755)
        self.ply = self.path("in.ply")
        with open(self.ply, "wb") as f:
            f.write(PLY)
        self.lensfun = self.path("lenses.xml")
        with open(self.lensfun, "wb") as f:
            f.write(LENSFUN_XML)
        self.klimg = self.path("in.klimg")
        subprocess.run([os.path.join(BIN, "klimg_sample"), self.klimg, "-size", "64", "48"], check=True,
                       stdout=subprocess.DEVNULL)
        self.exr = self.path("in.exr")
        subprocess.run([os.path.join(BIN, "klimg2exr"), self.klimg, self.exr], check=True, stdout=subprocess.DEVNULL)
        self.profile = self.path("in.kllens")
        subprocess.run([os.path.join(BIN, "lensprobe"), "lensfun-import", self.lensfun, "1", self.profile],
                       check=True, stdout=subprocess.DEVNULL)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def writers(self):
        b = lambda tool: os.path.join(BIN, tool)  # noqa: E731
        plain = lambda ending: lambda tag: self.path(tag + ending)  # noqa: E731
        return [
            Writer("ply2klmesh", plain(".klmesh"), lambda out: [b("ply2klmesh"), self.ply, out], 256, [self.ply]),
            Writer("klimg2exr", plain(".exr"), lambda out: [b("klimg2exr"), self.klimg, out], 512, [self.klimg]),
            Writer("lensprobe lensfun-import", plain(".kllens"),
                   lambda out: [b("lensprobe"), "lensfun-import", self.lensfun, "1", out], 256, [self.lensfun]),
            Writer("lensprobe lensfun-export", plain(".xml"),
                   lambda out: [b("lensprobe"), "lensfun-export", self.profile, out, "Maker", "Lens", "35", "70", "1"],
                   128, [self.profile]),
            Writer("lensprobe chart", plain(".ps"), lambda out: [b("lensprobe"), "chart", "4:3", out], 256, []),
            Writer("lensprobe correct", plain(".png"),
                   lambda out: [b("lensprobe"), "correct", self.profile, "50", "1", "1", self.exr, out], 256,
                   [self.profile, self.exr]),
            # kdenoise names its output after its input: "<tag>.klimg" gives "<tag>_denoised.klimg".
            Writer("kdenoise", self.denoise_output,
                   lambda out: [b("kdenoise"), "-inputFile=" + self.denoise_input(out), "-display=0",
                                "-threshold=0.05"], 4096, None),
        ]

    def denoise_output(self, tag):
        shutil.copyfile(self.klimg, self.path(tag + ".klimg"))
        return self.path(tag + "_denoised.klimg")

    @staticmethod
    def denoise_input(out):
        return out[:-len("_denoised.klimg")] + ".klimg"

    def inputs_of(self, writer, out):
        return writer.inputs if writer.inputs is not None else [self.denoise_input(out)]

    @staticmethod
    def tag(writer, what):
        return what + "-" + writer.name.replace(" ", "-")

    def fresh_output(self, writer, what):
        """The writer's output written once, ending in JUNK: a save that replaces it shows."""
        out = writer.output(self.tag(writer, what))
        p = run(writer.command(out))
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(out, "ab") as f:
            f.write(JUNK)
        return out

    def leftovers(self):
        return [os.path.join(root, n) for root, _, names in os.walk(self.dir) for n in names if n.endswith(".part")]

    def test_an_output_that_is_no_regular_file_is_refused(self):
        targets = [("pipe", lambda p: os.mkfifo(p))]
        device = self.path("device")
        try:
            os.mknod(device, 0o666 | 0o020000, os.makedev(1, 3))
            targets.append(("link to a device", lambda p: os.symlink(device, p)))
        except PermissionError:
            pass  # not root: the pipe stands for every kind
        for writer in self.writers():
            for kind, make in targets:
                with self.subTest(writer=writer.name, target=kind):
                    out = writer.output(self.tag(writer, "odd"))
                    make(out)
                    p = run(writer.command(out))
                    self.assertNotEqual(p.returncode, 0, p.stdout)
                    self.assertIn(b"not a regular file", p.stdout + p.stderr)
                    st = os.stat(out)
                    self.assertFalse(os.path.isfile(out), "the output became a file")
                    self.assertTrue(st.st_mode & 0o170000 in (0o010000, 0o020000))
                    os.unlink(out)

    def test_a_save_that_runs_out_of_room_keeps_the_old_file(self):
        for writer in self.writers():
            with self.subTest(writer=writer.name):
                # The old file is one the tool wrote itself (some tools write only over their own kind).
                out = writer.output(self.tag(writer, "old"))
                command = writer.command(out)
                p = run(command)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                old = self.read(out)
                self.assertGreater(len(old), writer.limit)
                os.chmod(out, 0o640)
                before = sorted(os.listdir(self.dir))
                p = run(command, limit=writer.limit)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                # The message names the file and the system's reason.
                said = p.stdout + p.stderr
                self.assertIn(os.path.basename(out).encode(), said)
                self.assertIn(b"File too large", said)
                self.assertEqual(self.read(out), old)
                self.assertEqual(sorted(os.listdir(self.dir)), before)
                # Without the limit the same save replaces it and keeps its permissions.
                p = run(command)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(os.stat(out).st_mode & 0o777, 0o640)

    def test_an_output_that_is_an_input_is_refused(self):
        for writer in self.writers():
            for kind, make in (("symbolic link", os.symlink), ("hard link", os.link)):
                out = writer.output(self.tag(writer, "same-" + kind.split()[0]))
                for source in self.inputs_of(writer, out):
                    with self.subTest(writer=writer.name, link=kind, input=os.path.basename(source)):
                        make(source, out)
                        old = self.read(source)
                        before = sorted(os.listdir(self.dir))
                        p = run(writer.command(out))
                        self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                        self.assertEqual(self.read(source), old)
                        self.assertEqual(sorted(os.listdir(self.dir)), before)
                        os.unlink(out)

    def test_links_and_other_names_of_the_output_stay(self):
        os.mkdir(self.path("store"))
        for writer in self.writers():
            with self.subTest(writer=writer.name):
                # A symbolic link keeps pointing at the file, which is replaced.
                target = self.fresh_output(writer, "target")
                link = writer.output(self.tag(writer, "link"))
                os.symlink(os.path.basename(target), link)
                p = run(writer.command(link))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(os.readlink(link), os.path.basename(target))
                self.assertFalse(self.read(target).endswith(JUNK), "not saved")
                # A file with a second name keeps it: both names show the new content.
                out = self.fresh_output(writer, "named")
                other = self.path("store", os.path.basename(out))
                os.link(out, other)
                inode = os.stat(out).st_ino
                p = run(writer.command(out))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual((os.stat(out).st_ino, os.stat(out).st_nlink), (inode, 2))
                self.assertFalse(self.read(other).endswith(JUNK), "not saved")
        self.assertEqual(self.leftovers(), [])

    def test_a_group_members_save_keeps_owner_group_acl_and_attributes(self):
        user = as_nobody(USERS)
        if not user:
            self.skipTest("needs root and setpriv to run as another user")
        os.mkdir(self.path("team"))
        os.chmod(self.path("team"), 0o777)
        for writer in self.writers():
            with self.subTest(writer=writer.name):
                out = self.fresh_output(writer, os.path.join("team", "plan"))
                os.chown(out, DAEMON, USERS)
                os.chmod(out, 0o660)
                # A file system without user attributes or ACLs keeps what it has.
                try:
                    os.setxattr(out, "user.kelo.note", b"kept")
                    note = b"kept"
                except OSError:
                    note = None
                if acl_of(out) is not None:
                    subprocess.run(["setfacl", "-m", "u:bin:r", out], stderr=subprocess.DEVNULL)
                acl = acl_of(out)
                inode = os.stat(out).st_ino
                before = sorted(os.listdir(self.path("team")))
                p = run(writer.command(out), user=user)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertFalse(self.read(out).endswith(JUNK), "not saved")
                st = os.stat(out)
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (DAEMON, USERS, 0o660))
                self.assertEqual(st.st_ino, inode)
                if note:
                    self.assertEqual(os.getxattr(out, "user.kelo.note"), note)
                self.assertEqual(acl_of(out), acl)
                self.assertEqual(sorted(os.listdir(self.path("team"))), before)

    def test_a_folder_that_takes_no_new_file(self):
        user = as_nobody()
        if not user:
            self.skipTest("needs root and setpriv to run as another user")
        # The private temporary folders go where a leftover shows.
        private = self.path("private")
        os.mkdir(private)
        os.chmod(private, 0o1777)
        env = dict(os.environ, TMPDIR=private)
        closed = self.path("closed")
        os.mkdir(closed)
        os.chmod(closed, 0o755)
        for writer in self.writers():
            with self.subTest(writer=writer.name):
                out = self.fresh_output(writer, os.path.join("closed", "mine"))
                os.chown(out, NOBODY, NOBODY)
                inode = os.stat(out).st_ino
                before = sorted(os.listdir(closed))
                # A save that runs out of room keeps the old content whole.
                old = self.read(out)
                p = run(writer.command(out), user=user, env=env, limit=writer.limit)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(b"File too large", p.stdout + p.stderr)
                self.assertEqual(self.read(out), old)
                # Without the limit the file is saved, as the same file.
                p = run(writer.command(out), user=user, env=env)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertFalse(self.read(out).endswith(JUNK), "not saved")
                self.assertEqual(os.stat(out).st_ino, inode)
                self.assertEqual(sorted(os.listdir(closed)), before)
                # A new file there is refused at once with the reason.
                new = writer.output(os.path.join("closed", self.tag(writer, "new")))
                p = run(writer.command(new), user=user, env=env)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(b"Permission denied", p.stdout + p.stderr)
                self.assertFalse(os.path.exists(new))
        self.assertEqual([os.path.join(d, n) for d in os.listdir(private) for n in os.listdir(os.path.join(private, d))],
                         [])
        # A TMPDIR the user cannot write is passed over for /tmp, as one that names no folder
        # is: the save works, rather than failing with "Permission denied" on its output.
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(locked, 0o555)
        # (The user's folder in /tmp stays for the user's programs; one these cases made goes.)
        fallback = "/tmp/kelo-%d" % NOBODY
        if not os.path.lexists(fallback):
            self.addCleanup(shutil.rmtree, fallback, True)
        for writer in self.writers():
            with self.subTest(writer=writer.name, tmpdir="not writable"):
                out = self.fresh_output(writer, os.path.join("closed", "locked"))
                os.chown(out, NOBODY, NOBODY)
                before = sorted(os.listdir(closed))
                p = run(writer.command(out), user=user, env=dict(os.environ, TMPDIR=locked))
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertFalse(self.read(out).endswith(JUNK), "not saved")
                self.assertEqual(sorted(os.listdir(closed)), before)
        self.assertEqual(os.listdir(locked), [])

    def test_names_as_long_as_the_system_allows(self):
        longest = os.pathconf(self.dir, "PC_NAME_MAX")
        for writer in self.writers():
            with self.subTest(writer=writer.name):
                ending = os.path.basename(writer.output("x"))[1:]
                out = writer.output("n" * (longest - len(ending)))
                self.assertEqual(len(os.path.basename(out)), longest)
                for _ in range(2):  # a new file, then one replaced
                    p = run(writer.command(out))
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertGreater(os.path.getsize(out), 0)
                # One byte longer is refused with the system's reason.
                names = sorted(os.listdir(self.dir))
                out = writer.output("n" * (longest - len(ending) + 1))
                names += sorted(set(os.listdir(self.dir)) - set(names))  # an input named after it
                p = run(writer.command(out))
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(b"File name too long", p.stdout + p.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))
        self.assertEqual(self.leftovers(), [])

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
