"""Every command-line program as a process, on the writers of tool_outputs_test.py and a few
more: started with standard input, output or error closed, no output file receives what was
meant for them; ended by a signal or an abort in the middle of a save (held there by a
preloaded library, utils/tests/hold_preload.cpp, so that the moment is exact), the old file
stays and nothing is left beside it; past a file-size limit with SIGXFSZ at its default, the
save fails with its reason; several inputs converted into one output are one save; and a
batch or a sequence interrupted and run again starts clean."""

import os
import resource
import select
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tool_outputs_test as outputs  # noqa: E402

BIN = outputs.BIN
HOLD = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "tests", "libkelo_hold_preload.so")

# How a run is ended while it is held: a signal sent to it, or an order to the hold.
ENDS = [
    ("SIGINT", signal.SIGINT, None),
    ("SIGTERM", signal.SIGTERM, None),
    ("SIGHUP", signal.SIGHUP, None),
    ("SIGQUIT", signal.SIGQUIT, None),
    ("abort", signal.SIGABRT, b"a"),
    # An exception out of a C call: std::terminate and abort, or a failure where the program
    # catches running out of memory.
    ("bad_alloc", signal.SIGABRT, b"b"),
    # The reader of standard output goes away, then the program writes a line to it.
    ("SIGPIPE", signal.SIGPIPE, b"p"),
]


def held(args, at, cwd=None):
    """Starts args with the hold at `at` (see hold_preload.cpp). Returns the process and the
    pipe end for the order once the hold is reached, or (process, None) when the program
    ended without reaching it."""
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    env = dict(os.environ, KELO_HOLD_AT=at, KELO_HOLD_READY=str(ready_w), KELO_HOLD_GO=str(go_r))
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), HOLD]))
    # Under the address sanitizer its runtime is no longer the first library; it need not be.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                         env=env, pass_fds=(ready_w, go_r))
    os.close(ready_w)
    os.close(go_r)
    # The timeout only turns a hang into a failure.
    readable, _, _ = select.select([ready_r], [], [], 120)
    reached = readable and os.read(ready_r, 1) == b"r"
    os.close(ready_r)
    if not reached:
        os.close(go_w)
        return p, None
    return p, go_w


def end_held(p, go, sig, order):
    """Ends a held run as ENDS says; returns (returncode, standard error)."""
    if order == b"p":
        p.stdout.close()
    if order:
        os.write(go, order)
    else:
        p.send_signal(sig)
    err = p.stderr.read()
    p.wait(timeout=120)
    os.close(go)
    if not p.stdout.closed:
        p.stdout.close()
    p.stderr.close()
    return p.returncode, err


def ended_as(rc, sig, order):
    """Whether a held run ended as its end asked: by the signal, or, for an exception that
    the program catches (ply2klmesh reports running out of memory), by a failure it reports."""
    return rc == -sig or (order == b"b" and rc > 0)


def closing(fds):
    def child():
        for fd in fds:
            os.close(fd)
    return child


class ToolProcesses(unittest.TestCase):
    setUp = outputs.ToolOutputs.setUp
    tearDown = outputs.ToolOutputs.tearDown
    path = outputs.ToolOutputs.path

    # The writers' table of tool_outputs_test.py names the denoiser's inputs with these.
    denoise_output = outputs.ToolOutputs.denoise_output
    denoise_input = staticmethod(outputs.ToolOutputs.denoise_input)

    def writers(self):
        """(name, command, output): the writers of tool_outputs_test.py, each with an output
        of its own."""
        rows = []
        for writer in outputs.ToolOutputs.writers(self):
            out = writer.output("out-" + writer.name.replace(" ", "-"))
            rows.append((writer.name, writer.command(out), os.path.basename(out)))
        return rows

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_closed_standard_descriptors_reach_no_file(self):
        for name, command, out in self.writers():
            reference = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
            self.assertEqual(reference.returncode, 0, reference.stdout + reference.stderr)
            expected = self.read(out)
            names = sorted(os.listdir(self.dir))
            for closed in ((0,), (1,), (2,), (0, 1, 2)):
                with self.subTest(writer=name, closed=closed):
                    os.unlink(self.path(out))
                    p = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                       preexec_fn=closing(closed), timeout=300)
                    self.assertEqual(self.read(out), expected)
                    self.assertEqual(sorted(os.listdir(self.dir)), names)
                    if 1 in closed and name.startswith("lensprobe") and reference.stdout:
                        # lensprobe's printed line is its result: losing it is a failure.
                        self.assertNotEqual(p.returncode, 0)
                        if 2 not in closed:
                            self.assertIn(b"Cannot write the output: Bad file descriptor\n", p.stderr)
                    else:
                        # A conversion's result is its file: its messages, sent nowhere by the
                        # user who closed standard output, are no loss.
                        self.assertEqual(p.returncode, 0, p.stderr)
                        if 2 not in closed:
                            self.assertNotIn(b"Cannot write the output", p.stderr)

    def test_lost_messages_on_an_open_output_and_a_lost_listing_fail(self):
        # Standard output that is open but takes nothing (a full device) fails a conversion
        # too, with the reason; a listing fails also with standard output closed.
        klmesh = self.path("listed.klmesh")
        self.assertEqual(outputs.run([os.path.join(BIN, "ply2klmesh"), self.ply, klmesh]).returncode, 0)
        with open("/dev/full", "wb") as full:
            p = subprocess.run([os.path.join(BIN, "ply2klmesh"), self.ply, self.path("full.klmesh")],
                               stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE, timeout=300)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Cannot write the output: No space left on device\n", p.stderr)
        p = subprocess.run([os.path.join(BIN, "ply2klmesh"), klmesh, "-info"], stdin=subprocess.DEVNULL,
                           capture_output=True, preexec_fn=closing((1,)), timeout=300)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"Cannot write the output: Bad file descriptor\n", p.stderr)

    def test_a_save_ended_by_a_signal_or_an_abort_keeps_the_old_file(self):
        appended = self.path("appended.klmesh")
        rows = [(name, command, out, "rename") for name, command, out in self.writers()]
        # An append is held at its first write into the file it grows.
        rows.append(("ply2klmesh -append", [os.path.join(BIN, "ply2klmesh"), self.ply, appended, "-append"],
                     "appended.klmesh", "write:" + appended))
        self.assertEqual(outputs.run([os.path.join(BIN, "ply2klmesh"), self.ply, appended]).returncode, 0)
        for name, command, out, at in rows:
            if not os.path.exists(self.path(out)):
                self.assertEqual(outputs.run(command).returncode, 0)
            old = self.read(out)
            names = sorted(os.listdir(self.dir))
            for label, sig, order in ENDS:
                with self.subTest(writer=name, end=label):
                    p, go = held(command, at)
                    if go is None:
                        self.fail("the run ended before the hold: %r" % (p.communicate(),))
                    rc, err = end_held(p, go, sig, order)
                    self.assertTrue(ended_as(rc, sig, order), (rc, err))
                    self.assertEqual(self.read(out), old)
                    self.assertEqual(sorted(os.listdir(self.dir)), names)
                    if sig == signal.SIGPIPE:
                        self.assertIn(b"Cannot write the output: Broken pipe\n", err)

    def test_several_inputs_into_one_output_are_one_save(self):
        # The frames of every input are one new content of the output, also when they are
        # appended to it: an input that fails, or an end of the process before the last
        # input is in, keeps the old file whole.
        frames = self.path("frames")
        os.mkdir(frames)
        out = self.path("anim.klmesh")
        for extra in ([], ["-append"]):
            for n in ("a", "b"):
                with open(os.path.join(frames, n + ".ply"), "wb") as f:
                    f.write(outputs.PLY)
            command = [os.path.join(BIN, "ply2klmesh"), os.path.join(frames, "*.ply"), out] + extra
            self.assertEqual(outputs.run(command).returncode, 0)
            old = self.read("anim.klmesh")
            names = sorted(os.listdir(self.dir))
            for label, sig, order in ENDS:
                with self.subTest(options=extra, end=label):
                    # Held as the second input is opened: the first one's frame is written.
                    p, go = held(command, "open:" + os.path.join(frames, "b.ply"))
                    if go is None:
                        self.fail("the run ended before the hold: %r" % (p.communicate(),))
                    rc, err = end_held(p, go, sig, order)
                    self.assertTrue(ended_as(rc, sig, order), (rc, err))
                    self.assertEqual(self.read("anim.klmesh"), old)
                    self.assertEqual(sorted(os.listdir(self.dir)), names)
            with self.subTest(options=extra, end="a damaged input"):
                with open(os.path.join(frames, "b.ply"), "wb") as f:
                    f.write(outputs.PLY[:-8])
                p = outputs.run(command)
                self.assertNotEqual(p.returncode, 0, p.stdout)
                self.assertEqual(self.read("anim.klmesh"), old)
                self.assertEqual(sorted(os.listdir(self.dir)), names)

    def test_a_save_killed_outright_leaves_a_temporary_file_that_no_pattern_reads(self):
        # SIGKILL cannot be handled: the temporary file of the save stays beside the output,
        # and the old file is whole. A later run over a pattern that its name matches does
        # not take it for an input, and its save of the same output removes it: its writer
        # holds it no more.
        frames = self.path("frames")
        os.mkdir(frames)
        with open(self.klimg, "rb") as f:
            frame = f.read()
        for i in (1, 2):
            with open(os.path.join(frames, "f%04d.klimg" % i), "wb") as f:
                f.write(frame)
        runs = [
            ("kdenoise", [os.path.join(BIN, "kdenoise"), "-inputFile=" + os.path.join(frames, "f*"), "-display=0",
                          "-threshold=0.05", "-frameBlend=0"],
             ["f0001.klimg", "f0002.klimg", "f_denoised0001.klimg", "f_denoised0002.klimg"]),
            ("klimg2exr", [os.path.join(BIN, "klimg2exr"), os.path.join(frames, "f*")],
             ["f0001.exr", "f0001.klimg", "f0002.exr", "f0002.klimg"]),
        ]
        for name, command, finished in runs:
            with self.subTest(run=name):
                p, go = held(command, "rename")
                if go is None:
                    self.fail("the run ended before the hold: %r" % (p.communicate(),))
                rc, _ = end_held(p, go, signal.SIGKILL, None)
                self.assertEqual(rc, -signal.SIGKILL)
                left = [n for n in os.listdir(frames) if n.endswith(".part")]
                self.assertEqual(len(left), 1, left)
                p = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(sorted(os.listdir(frames)), sorted(finished))
                for n in set(os.listdir(frames)) - {"f0001.klimg", "f0002.klimg"}:
                    os.unlink(os.path.join(frames, n))

    def test_a_save_past_the_file_size_limit_fails_with_its_reason(self):
        # SIGXFSZ at its default, as in a shell after `ulimit -f`: the limit alone is set.
        limits = {writer.name: writer.limit for writer in outputs.ToolOutputs.writers(self)}
        limits["kdenoise"] = 512
        for name, command, out in self.writers():
            with self.subTest(writer=name):
                self.assertEqual(outputs.run(command).returncode, 0)
                old = self.read(out)
                self.assertGreater(len(old), limits[name])
                names = sorted(os.listdir(self.dir))
                limit = limits[name]
                p = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=300,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
                # A failure the program reports, not a kill by SIGXFSZ.
                self.assertGreater(p.returncode, 0, p.stdout + p.stderr)
                self.assertEqual(self.read(out), old)
                self.assertEqual(sorted(os.listdir(self.dir)), names)

    def test_an_interrupted_batch_or_sequence_leaves_nothing_and_the_next_run_starts_clean(self):
        lensprobe = os.path.join(BIN, "lensprobe")
        profile = self.path("p.kllens")
        self.assertEqual(outputs.run([lensprobe, "lensfun-import", self.lensfun, "1", profile]).returncode, 0)
        photos = []
        for n in ("a", "b", "c"):
            photos.append(self.path(n + ".exr"))
            self.assertEqual(outputs.run([os.path.join(BIN, "klimg2exr"), self.klimg, photos[-1]]).returncode, 0)
        batch_out = self.path("corrected")
        os.mkdir(batch_out)
        frames = self.path("frames")
        os.mkdir(frames)
        with open(self.klimg, "rb") as f:
            frame = f.read()
        for i in range(3):
            with open(os.path.join(frames, "f%04d.klimg" % (i + 1)), "wb") as f:
                f.write(frame)
        batch = [lensprobe, "batch", profile, batch_out, "--no-exif", "focal:50"] + photos
        corrected = ["a_UnDistorted.exr", "b_UnDistorted.exr", "c_UnDistorted.exr"]
        # Three workers: the others are somewhere in their images when the first is held at
        # its commit. What is left is whole images (finished before the end), nothing else.
        p, go = held(batch + ["--threads", "3"], "rename")
        if go is None:
            self.fail("the run ended before the hold: %r" % (p.communicate(),))
        rc, err = end_held(p, go, signal.SIGINT, None)
        self.assertEqual(rc, -signal.SIGINT, err)
        for name in os.listdir(batch_out):
            self.assertIn(name, corrected)
            self.assertEqual(self.read(os.path.join(batch_out, name))[:4], b"\x76\x2f\x31\x01")  # EXR magic
            os.unlink(os.path.join(batch_out, name))
        # One worker: held at the first image's commit, nothing is finished.
        runs = [
            ("lensprobe batch", batch + ["--threads", "1"], batch_out, corrected),
            ("kdenoise sequence", [os.path.join(BIN, "kdenoise"), "-inputFile=" + os.path.join(frames, "f*.klimg"),
                                   "-display=0", "-threshold=0.05"], frames,
             ["f%04d.klimg" % i for i in (1, 2, 3)] + ["f_denoised%04d.klimg" % i for i in (1, 2, 3)]),
        ]
        for name, command, folder, finished in runs:
            for label, sig in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM)):
                with self.subTest(run=name, end=label):
                    before = sorted(os.listdir(folder))
                    p, go = held(command, "rename")
                    if go is None:
                        self.fail("the run ended before the hold: %r" % (p.communicate(),))
                    rc, err = end_held(p, go, sig, None)
                    self.assertTrue(ended_as(rc, sig, None), (rc, err))
                    # No temporary, and no empty file under an output's name.
                    self.assertEqual(sorted(os.listdir(folder)), before)
                    p = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=300)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    self.assertEqual(sorted(os.listdir(folder)), sorted(finished))
                    for out in set(finished) - set(before):
                        os.unlink(os.path.join(folder, out))


if __name__ == "__main__":
    unittest.main()
