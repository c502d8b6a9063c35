"""klimg2exr against tools that are not ours: exrheader and exrinfo (OpenEXR's
own) for names, types and attributes, OpenImageIO for the pixels, and an
independent reader of the source render image (klimg_reference.py)."""

import os
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "imagefiles", "tests"))
from klimg_reference import RenderImage  # noqa: E402
import klimg_format as kf  # noqa: E402

# xvfb-run on a display no other test holds.
XVFB_RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "xvfb-run-free.sh")

BIN = os.environ.get("KELO_BIN_DIR", "")
TOOL = os.path.join(BIN, "klimg2exr")
SAMPLE = os.path.join(BIN, "klimg_sample")
ALPHA_SCALE = np.float32(0.33333334)


def run(*args, cwd=None, env=None):
    p = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def exr_channels(path, subimage=0):
    """{name: float32 or uint32 array} of one part, read through OpenImageIO."""
    inp = oiio.ImageInput.open(path)
    assert inp, oiio.geterror()
    assert inp.seek_subimage(subimage, 0)
    image_spec = inp.spec()
    out = {}
    for i, name in enumerate(image_spec.channelnames):
        fmt = image_spec.channelformat(i) if image_spec.channelformats else image_spec.format
        as_uint = str(fmt) == "uint"
        data = inp.read_image(subimage, 0, i, i + 1, oiio.UINT32 if as_uint else oiio.FLOAT)
        out[name] = np.asarray(data).reshape(image_spec.height, image_spec.width)
    window = (image_spec.x, image_spec.y, image_spec.width, image_spec.height, image_spec.full_width, image_spec.full_height)
    inp.close()
    return out, window


def exr_subimages(path):
    inp = oiio.ImageInput.open(path)
    names = []
    n = 0
    while inp.seek_subimage(n, 0):
        names.append(inp.spec().getattribute("name"))
        n += 1
    inp.close()
    return names


def changed_inode(path, inode):
    try:
        return os.stat(path).st_ino != inode
    except FileNotFoundError:
        return True


def header_text(path):
    rc, out, err = run("exrheader", path)
    assert rc == 0, err
    return out


def header_channels(text):
    """(name, type) of the channel lists in exrheader's text, in file order."""
    return re.findall(r"^\s{4}(\S.*?), (32-bit floating-point|16-bit floating-point|32-bit unsigned integer)", text, re.M)


def expected_single_part(src):
    """The EXR channels of a single-part conversion, as float32/uint32 arrays."""
    exp = {}
    for idx, ctype, alias, name in src.channels:
        px = src.pixels[idx]
        if ctype == 2 and alias == 126:
            for k, c in enumerate("RGB"):
                exp[c] = px[:, :, k]
        elif ctype == 2 and alias == 125:
            exp["A"] = (px[:, :, 0] + px[:, :, 1] + px[:, :, 2]) * ALPHA_SCALE
        elif ctype == 1:
            exp["Z" if alias in (5, 117) else name] = px[:, :, 0]
        elif ctype == 4:
            exp[name] = px[:, :, 0]
        else:
            suffix = {2: "RGB", 3: "XY", 5: "XYZ", 6: "RGBA"}[ctype]
            for k, c in enumerate(suffix):
                exp[name + "." + c] = px[:, :, k]
    return exp


class Klimg2ExrTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in (TOOL, SAMPLE):
            if not os.path.exists(prog):
                raise unittest.SkipTest("not built: " + prog)
        cls.dir = tempfile.mkdtemp(prefix="klimg2exr_test_")
        cls.src = os.path.join(cls.dir, "src.klimg")
        rc, _, err = run(SAMPLE, cls.src, "-size", 70, 53, "-channels", 10, "-tile", 16)
        assert rc == 0, err
        cls.ref = RenderImage(cls.src)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def convert(self, out, *options, src=None, expect=0):
        rc, stdout, stderr = run(TOOL, src or self.src, out, *options)
        self.assertEqual(rc, expect, stdout + stderr)
        return stdout, stderr

    def assertChannelsEqual(self, got, exp, half=False):
        self.assertEqual(sorted(got), sorted(exp))
        for name, want in exp.items():
            have = got[name]
            if half and want.dtype == np.float32:
                want = want.astype(np.float16).astype(np.float32)
            self.assertTrue(np.array_equal(have, want), "channel %s differs" % name)

    def test_single_part_float_names_attributes_pixels(self):
        out = self.path("single.exr")
        self.convert(out)
        text = header_text(out)
        names = [n for n, _ in header_channels(text)]
        self.assertEqual(sorted(names), sorted(expected_single_part(self.ref)))
        types = dict(header_channels(text))
        self.assertEqual(types["ObjectID"], "32-bit unsigned integer")
        self.assertEqual(types["R"], "32-bit floating-point")
        for attr, kind in [("cameraTransform", "m44f"), ("cameraProjection", "int"), ("cameraFov", "float"),
                           ("cameraFNumber", "float"), ("keloInfo/renderTime", "string"),
                           ("keloInfo/klimg2exrConverted", "int"), ("type", "string")]:
            self.assertRegex(text, r"%s \(type %s\)" % (re.escape(attr), kind))
        self.assertIn('keloInfo/renderTime (type string): "12.5"', text)
        self.assertIn("compression (type compression): zip", text)
        got, window = exr_channels(out)
        self.assertEqual(window, (0, 0, 70, 53, 70, 53))
        self.assertChannelsEqual(got, expected_single_part(self.ref))

    def test_half_output_keeps_integers(self):
        out = self.path("half.exr")
        self.convert(out, "-half")
        types = dict(header_channels(header_text(out)))
        self.assertEqual(types["ObjectID"], "32-bit unsigned integer")
        self.assertEqual({t for n, t in types.items() if n != "ObjectID"}, {"16-bit floating-point"})
        got, _ = exr_channels(out)
        self.assertChannelsEqual(got, expected_single_part(self.ref), half=True)

    def test_multi_part_names_and_pixels(self):
        out = self.path("multi.exr")
        self.convert(out, "-multiPart", "-bufsize", "1")
        parts = exr_subimages(out)
        names = [c[3] for c in self.ref.channels]
        self.assertIn(parts[0], ("", None))  # OpenImageIO reports an empty name as none
        self.assertIn('name (type string): ""', header_text(out))
        self.assertEqual(parts[1:], [n for n in names if n not in ("RGB color", "Alpha")])
        # Debian's exrinfo 3.1.5 ends with an arbitrary exit status: only its text counts.
        _, info, err = run("exrinfo", out)
        self.assertIn("part 2: ZDepth", info, err)
        got, _ = exr_channels(out, 0)
        exp = expected_single_part(self.ref)
        self.assertChannelsEqual(got, {k: exp[k] for k in "RGBA"})
        _, _, normals = self.ref.channel("Normals")
        got, _ = exr_channels(out, parts.index("Normals"))
        self.assertChannelsEqual(got, {c: normals[:, :, k] for k, c in enumerate("XYZ")})
        _, _, uv = self.ref.channel("UV")
        got, _ = exr_channels(out, parts.index("UV"))
        self.assertChannelsEqual(got, {c: uv[:, :, k] for k, c in enumerate("XY")})
        # Attributes go to the first part only.
        text = header_text(out)
        self.assertEqual(text.count("cameraFov"), 1)

    def test_separate_files_that_fail_part_way_keep_the_old_set(self):
        # The channels' files are one save: a channel that cannot be written (a size limit
        # that the small channels fit under) leaves every file of the set as it was.
        folder = tempfile.mkdtemp(dir=self.dir)
        out = os.path.join(folder, "set.exr")
        rc, _, err = run(TOOL, self.src, out, "-separateFiles")
        self.assertEqual(rc, 0, err)
        old = {n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}
        bigger = os.path.join(self.dir, "bigger.klimg")
        rc, _, err = run(SAMPLE, bigger, "-size", 140, 106, "-channels", 10, "-tile", 16)
        self.assertEqual(rc, 0, err)
        limit = max(len(b) for b in old.values())
        p = subprocess.run([TOOL, bigger, out, "-separateFiles"], capture_output=True,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn(b"File too large", p.stdout + p.stderr)
        self.assertEqual({n: open(os.path.join(folder, n), "rb").read() for n in os.listdir(folder)}, old)

    def test_a_bucket_stored_twice_keeps_every_row_and_the_later_copy(self):
        # A renderer's later pass over the first bucket stores it again: the band looked full
        # after the two copies and rows 4-7 came out as zeros. OpenImageIO reads the result.
        rng = np.random.default_rng(7)
        first, later, rest = (rng.random((4, 8, 3), dtype=np.float32) for _ in range(3))
        w = kf.Writer().resolution(8, 8).channels([(2, 126, 0, b"RGB color")])
        w.region(2, 0, 0, 8, 4, 0, first.tobytes()).region(2, 0, 0, 8, 4, 0, later.tobytes())
        src = self.path("twice.klimg")
        with open(src, "wb") as f:
            f.write(w.region(2, 0, 4, 8, 4, 0, rest.tobytes()).close().bytes())
        want = np.concatenate([later, rest])
        for options in ([], ["-bufsize", "1"], ["-separateFiles"], ["-multiPart"]):
            with self.subTest(options=options):
                out = self.path("twice.exr")
                self.convert(out, *options, src=src)
                name = self.path("twice_RGB color.exr") if "-separateFiles" in options else out
                got, _ = exr_channels(name)
                for k, c in enumerate("RGB"):
                    self.assertTrue(np.array_equal(got[c], want[:, :, k]), (c, got[c]))

    def test_inputs_that_are_no_files(self):
        # A pipe, a device and a link to /dev/zero: refused at once when named, passed over
        # with a word when a pattern matches them (as a folder is).
        folder = tempfile.mkdtemp(dir=self.dir)
        os.mkfifo(os.path.join(folder, "pipe.klimg"))
        os.symlink("/dev/zero", os.path.join(folder, "zero.klimg"))
        os.mkdir(os.path.join(folder, "folder.klimg"))
        shutil.copy(self.src, os.path.join(folder, "good.klimg"))
        for name in ("pipe.klimg", "zero.klimg", "/dev/null"):
            for mode in (["out.exr"], ["-info"]):
                with self.subTest(name=name, mode=mode):
                    p = subprocess.run([TOOL, name] + mode, capture_output=True, cwd=folder, timeout=60)
                    self.assertEqual(p.returncode, 255, p)
                    self.assertIn(b"not a regular file", p.stderr)
        for mode in ([], ["-info"]):
            with self.subTest(pattern=mode):
                p = subprocess.run([TOOL, "*.klimg"] + mode, capture_output=True, cwd=folder, timeout=60)
                self.assertEqual(p.returncode, 0, p)
                for name, why in (("pipe", "not a regular file"), ("zero", "not a regular file"), ("folder", "it is a folder")):
                    self.assertIn(b'"%s.klimg" is passed over: %s.' % (name.encode(), why.encode()), p.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["folder.klimg", "good.exr", "good.klimg", "pipe.klimg", "zero.klimg"])

    def test_a_listing_that_cannot_be_written_fails(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([TOOL, self.src, "-info"], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 255, p.stderr)
        self.assertIn(b"Cannot write the output: No space left on device", p.stderr)

    def test_out_of_memory_is_a_failure_with_its_reason(self):
        with open(TOOL, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("the address sanitizer reserves more address space than the limit")
        # 4000 x 3000, 10 channels, read whole (-bufsize 0) under a 300 MB address space.
        src = self.path("large.klimg")
        rc, _, err = run(SAMPLE, src, "-size", 4000, 3000, "-channels", 10, "-tile", 256)
        self.assertEqual(rc, 0, err)
        out = self.path("large.exr")
        for options in (["-bufsize", "0"], ["-separateFiles", "-bufsize", "0"]):
            with self.subTest(options=options):
                p = subprocess.run([TOOL, src, out] + options, capture_output=True,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (300 << 20, 300 << 20)))
                self.assertEqual(p.returncode, 255, p)
                self.assertRegex(p.stdout + p.stderr, rb"memory allocation failed|out of memory")
                self.assertFalse(os.path.exists(out))

    def test_separate_files_on_a_signal_are_all_old_or_all_new(self):
        # SIGTERM the moment the first new file of the set is in place (or later): one run
        # left 1 new file beside 7 old ones. One old file has a second link, so that it is
        # replaced in place.
        folder = tempfile.mkdtemp(dir=self.dir)
        out = os.path.join(folder, "set.exr")
        rc, _, err = run(TOOL, self.src, out, "-separateFiles")
        self.assertEqual(rc, 0, err)
        names = sorted(os.listdir(folder))
        old = {n: open(os.path.join(folder, n), "rb").read() for n in names}
        os.link(os.path.join(folder, "set_Diffuse.exr"), os.path.join(self.dir, "diffuse_link.exr"))
        bigger = os.path.join(self.dir, "set_bigger.klimg")
        rc, _, err = run(SAMPLE, bigger, "-size", 700, 530, "-channels", 10, "-tile", 16)
        self.assertEqual(rc, 0, err)
        inodes = {n: os.stat(os.path.join(folder, n)).st_ino for n in names}
        outcomes = set()
        for attempt in range(6):
            p = subprocess.Popen([TOOL, bigger, out, "-separateFiles"], stdout=subprocess.DEVNULL)
            # Waits for the first file of the set to be put in place: a target that is
            # another file now.
            while p.poll() is None:
                if any(changed_inode(os.path.join(folder, n), inodes[n]) for n in names):
                    p.terminate()
                    break
            p.wait()
            now = sorted(os.listdir(folder))
            self.assertEqual(now, names, "leftovers after attempt %d" % attempt)
            contents = {n: open(os.path.join(folder, n), "rb").read() for n in names}
            new = [n for n in names if contents[n] != old[n]]
            self.assertIn(len(new), (0, len(names)), new)
            outcomes.add(len(new))
            if new:
                # Back to the old set for the next attempt.
                for n in names:
                    with open(os.path.join(folder, n), "r+b") as f:
                        f.truncate(0)
                        f.write(old[n])
                inodes = {n: os.stat(os.path.join(folder, n)).st_ino for n in names}
        with open(os.path.join(self.dir, "diffuse_link.exr"), "rb") as f:
            self.assertIn(f.read(), (old["set_Diffuse.exr"], open(os.path.join(folder, "set_Diffuse.exr"), "rb").read()))

    def test_separate_files_killed_at_any_step_are_finished_by_the_next_run(self):
        self.kill_separate_files_at_every_step("set")

    def test_separate_files_of_names_as_long_as_the_system_takes_killed_at_any_step(self):
        # The old file kept aside, like every temporary, is named after a cut name.
        longest = max(len(n) for n in self.separate_file_names())
        self.kill_separate_files_at_every_step("n" * (255 - longest))

    def separate_file_names(self):
        # The names of a set without the one letter of its base.
        folder = tempfile.mkdtemp(dir=self.dir)
        rc, _, err = run(TOOL, self.src, os.path.join(folder, "x.exr"), "-separateFiles")
        self.assertEqual(rc, 0, err)
        return [n[1:] for n in os.listdir(folder)]

    def kill_separate_files_at_every_step(self, base):
        # SIGKILL, which nothing holds back, at every rename, link, removal and flush of a
        # -separateFiles run over an old set: strace stops the run at the Nth such call,
        # before it is made. Once the next run over the same output has started (one whose
        # input does not even exist), the set is wholly old or wholly new, and the run after
        # that leaves nothing beside it. One old file has a second name, so that it is
        # replaced in place, by a copy.
        if not shutil.which("strace") or subprocess.run(["strace", "-o", "/dev/null", "true"]).returncode != 0:
            self.skipTest("strace cannot trace here")
        folder = tempfile.mkdtemp(dir=self.dir)
        out = os.path.join(folder, base + ".exr")
        rc, _, err = run(TOOL, self.src, out, "-separateFiles", "-half")
        self.assertEqual(rc, 0, err)
        names = sorted(os.listdir(folder))
        old = {}
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                old[n] = f.read()
        second = os.path.join(self.dir, "second_name.exr")
        linked = os.path.join(folder, base + "_Diffuse.exr")
        self.assertIn(base + "_Diffuse.exr", names)

        def old_set():
            for n in os.listdir(folder):
                os.unlink(os.path.join(folder, n))
            for n in names:
                with open(os.path.join(folder, n), "wb") as f:
                    f.write(old[n])
            if os.path.exists(second):
                os.unlink(second)
            os.link(linked, second)

        def contents():
            got = {}
            for n in names:
                path = os.path.join(folder, n)
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        got[n] = f.read()
                else:
                    got[n] = None
            return got

        # The leak checker of a sanitized build cannot work under ptrace.
        traced = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
        calls = ("rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "fsync", "fdatasync",
                 "pwrite64")
        log = os.path.join(self.dir, "calls.log")
        old_set()
        rc, _, err = run("strace", "-f", "-qq", "-o", log, "-e", "trace=" + ",".join(calls), TOOL, self.src, out,
                         "-separateFiles", env=traced)
        self.assertEqual(rc, 0, err)
        new = contents()
        self.assertTrue(all(new[n] != old[n] for n in names))
        # Per thread, as strace counts them for its when=N.
        counts = {}
        for line in open(log):
            m = re.match(r"(\d+) +(\w+)\(", line)
            if m and m.group(2) in calls:
                counts.setdefault(m.group(2), {}).setdefault(m.group(1), 0)
                counts[m.group(2)][m.group(1)] += 1
        self.assertIn("fsync", counts)
        missing = os.path.join(self.dir, "no_such_input.klimg")
        for call, per_thread in sorted(counts.items()):
            for n in range(1, max(per_thread.values()) + 1):
                with self.subTest(call=call, n=n):
                    old_set()
                    subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                    "inject=%s:signal=KILL:when=%d" % (call, n), TOOL, self.src, out, "-separateFiles"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=traced)
                    rc, _, err = run(TOOL, missing, out, "-separateFiles")
                    self.assertNotEqual(rc, 0)
                    now = contents()
                    self.assertIn(now, (old, new), err)
                    with open(second, "rb") as f:
                        self.assertEqual(f.read(), now[base + "_Diffuse.exr"])
                    # (a journal's temporary goes with the next run that writes the set)
                    self.assertEqual([n for n in os.listdir(folder) if n.endswith(".journal")], [])
                    rc, _, err = run(TOOL, self.src, out, "-separateFiles")
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(sorted(os.listdir(folder)), names)
                    self.assertEqual(contents(), new)

    def test_separate_files_expand_every_channel_to_rgb(self):
        out = self.path("sep.exr")
        self.convert(out, "-separateFiles")
        for idx, ctype, alias, name in self.ref.channels:
            path = self.path("sep_%s.exr" % name)
            self.assertTrue(os.path.exists(path), name)
            got, _ = exr_channels(path)
            px = self.ref.pixels[idx]
            if ctype == 1:
                rgb = [px[:, :, 0]] * 3
            elif ctype == 3:
                rgb = [px[:, :, 0] + np.float32(0.5), px[:, :, 1] + np.float32(0.5), np.zeros_like(px[:, :, 0])]
            elif ctype == 5:
                rgb = [px[:, :, k] * np.float32(0.5) + np.float32(0.5) for k in range(3)]
            elif ctype == 4:
                ids = px[:, :, 0].astype(np.uint32)
                rgb = []
                for k in range(3):
                    byte = np.zeros_like(ids)
                    for b in range(8):
                        byte |= ((ids >> (3 * b + k)) & 1) << (7 - b)
                    rgb.append(byte.astype(np.float32) / np.float32(256))
            else:
                rgb = [px[:, :, k] for k in range(3)]
            self.assertChannelsEqual(got, dict(zip("RGB", rgb)))

    def test_every_compression(self):
        lossless = {"none", "rle", "zips", "zip", "piz"}
        shown = {"none": "none", "rle": "run-length encoding", "zips": "zip, individual scanlines",
                 "zip": "zip, multi-scanline blocks", "piz": "piz", "pxr24": "pxr24", "b44": "b44", "b44a": "b44a",
                 "dwaa": "dwa, small scanline blocks", "dwab": "dwa, medium scanline blocks"}
        exp = expected_single_part(self.ref)
        for method in ["none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"]:
            with self.subTest(method=method):
                out = self.path("c_%s.exr" % method)
                self.convert(out, "-compression", method.upper(), "-bufsize", "1")
                self.assertIn("compression (type compression): %s\n" % shown[method], header_text(out))
                got, _ = exr_channels(out)
                self.assertEqual(sorted(got), sorted(exp))
                if method in lossless:
                    self.assertChannelsEqual(got, exp)
                self.assertTrue(np.array_equal(got["ObjectID"], exp["ObjectID"]))

    def test_dwa_level_attribute_and_warning(self):
        out = self.path("dwa.exr")
        _, err = self.convert(out, "-compression", "dwaa", "-dwaCompressionLevel", "100")
        self.assertNotIn("Warning", err)
        self.assertIn("dwaCompressionLevel (type float): 100", header_text(out))
        _, err = self.convert(self.path("dwa_zip.exr"), "-dwaCompressionLevel", "45")
        self.assertIn("Warning: -dwaCompressionLevel specified but the compession type is not DWA!", err)

    def test_smallest_and_large_bufsize_give_the_same_pixels(self):
        src = self.path("bands.klimg")
        rc, _, err = run(SAMPLE, src, "-size", 300, 700, "-channels", 12, "-tile", 64)
        self.assertEqual(rc, 0, err)
        ref = expected_single_part(RenderImage(src))
        small, large = self.path("bands_small.exr"), self.path("bands_large.exr")
        stdout, _ = self.convert(small, "-bufsize", "1", src=src)
        self.assertRegex(stdout, r"in \d+ passes")
        self.assertNotRegex(stdout, r"in 1 pass\b")
        self.convert(large, "-bufsize", "0", src=src)
        a, _ = exr_channels(small)
        b, _ = exr_channels(large)
        self.assertChannelsEqual(a, ref)
        self.assertChannelsEqual(b, ref)
        for options in (["-multiPart"], ["-separateFiles", "-half"]):
            with self.subTest(options=options):
                s, l = self.path("b_s.exr"), self.path("b_l.exr")
                self.convert(s, "-bufsize", "1", *options, src=src)
                self.convert(l, "-bufsize", "0", *options, src=src)
                if "-multiPart" in options:
                    for i in range(len(exr_subimages(s))):
                        self.assertChannelsEqual(exr_channels(s, i)[0], exr_channels(l, i)[0])
                else:
                    self.assertChannelsEqual(exr_channels(self.path("b_s_Diffuse.exr"))[0],
                                             exr_channels(self.path("b_l_Diffuse.exr"))[0])

    def test_data_window_from_alpha(self):
        src = self.path("border.klimg")
        rc, _, err = run(SAMPLE, src, "-size", 60, 40, "-channels", 4, "-border", 5)
        self.assertEqual(rc, 0, err)
        out = self.path("border.exr")
        self.convert(out, "-dataWindow", src=src)
        self.assertIn("dataWindow (type box2i): (5 5) - (54 34)", header_text(out))
        got, window = exr_channels(out)
        self.assertEqual(window, (5, 5, 50, 30, 60, 40))
        exp = expected_single_part(RenderImage(src))
        self.assertChannelsEqual(got, {k: v[5:35, 5:55] for k, v in exp.items()})
        tall = self.path("tall.klimg")
        rc, _, err = run(SAMPLE, tall, "-size", 200, 300, "-channels", 8, "-border", 5)
        self.assertEqual(rc, 0, err)
        _, stderr = self.convert(self.path("border2.exr"), "-dataWindow", "-bufsize", "1", src=tall, expect=255)
        self.assertIn("could not be read in one pass.", stderr)
        self.assertIn("Increase buffer size or use -bufsize 0 to load the whole image.", stderr)

    def test_channel_option_and_colour_transforms(self):
        # The colour options against OpenImageIO's own transforms of the plain
        # conversion: -sRGB as "--colorconvert linear sRGB" (the IEC 61966-2-1
        # encoding), -gamma G as "--powc 1/G".
        plain = self.path("diffuse_plain.exr")
        self.convert(plain, "-channel", "diffuse")
        got, _ = exr_channels(plain)
        _, _, px = self.ref.channel("Diffuse")
        self.assertEqual(sorted(got), ["B", "G", "R"])
        for k, c in enumerate("RGB"):
            self.assertTrue(np.array_equal(got[c], px[:, :, k].astype(np.float32)), c)
        cases = [
            (["-sRGB"], ["--colorconvert", "linear", "sRGB"]),
            (["-gamma", "2"], ["--powc", "0.5"]),
            (["-gamma", "2.2"], ["--powc", repr(1 / 2.2)]),
        ]
        for ours, peer in cases:
            with self.subTest(option=ours):
                out = self.path("diffuse_%s.exr" % "_".join(ours).strip("-"))
                self.convert(out, "-channel", "Diffuse", *ours)
                ref = self.path("peer_%s.exr" % "_".join(ours).strip("-"))
                rc, _, err = run("oiiotool", plain, *peer, "-d", "float", "-o", ref)
                self.assertEqual(rc, 0, err)
                got, _ = exr_channels(out)
                exp, _ = exr_channels(ref)
                base, _ = exr_channels(plain)
                for c in "RGB":
                    # A power of a negative value is no number; the gamma keeps such values.
                    lit = base[c] > 0 if ours[0] == "-gamma" else np.ones_like(base[c], dtype=bool)
                    self.assertTrue(np.allclose(got[c][lit], exp[c][lit], rtol=1e-4, atol=1e-5), c)
                    self.assertTrue(np.array_equal(got[c][~lit], base[c][~lit]), c)
        # The encoding itself, at a value whose two curves are far apart.
        got, _ = exr_channels(self.path("diffuse_sRGB.exr"))
        v = px[:, :, 0].astype(np.float64)
        mid = (v > 0.1) & (v < 0.9)
        self.assertTrue(np.any(mid))
        self.assertTrue(np.all(got["R"][mid] > v[mid] + 0.05))
        _, stderr = self.convert(self.path("none.exr"), "-channel", "NoSuchChannel", expect=255)
        self.assertIn('Specified channel name "NoSuchChannel" not found', stderr)

    def render(self, name, channels, w=9, h=5):
        """A render image whose channel k holds k + 1 + x / 100 + y / 1000 in every component
        (ids k + 1), given as (type, alias, flags, name) entries."""
        wr = kf.Writer()
        wr.resolution(w, h)
        wr.channels([(t, a, f, n.encode()) for t, a, f, n in channels])
        y, x = np.mgrid[0:h, 0:w].astype(np.float32)
        values = []
        for k, (t, a, f, n) in enumerate(channels):
            comps = {1: 1, 2: 3, 3: 2, 4: 1, 5: 3, 6: 4}[t]
            v = (k + 1 + x / 100 + y / 1000).astype(np.float32)
            values.append(v)
            if t == 4:
                px = np.full((h, w, 1), k + 1, np.uint32)
            else:
                px = np.repeat(v[:, :, None], comps, axis=2)
            wr.region(t, 0, 0, w, h, k, px.tobytes())
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(wr.close().bytes())
        return path, values

    def test_every_channel_reaches_the_file_under_a_name_of_its_own(self):
        # Elements named like the channels that go without a prefix (R, G, B, A, Z), a second
        # colour and a second depth: each keeps its pixels in a channel of its own, and the
        # colour, alpha and depth keep theirs.
        channels = [(2, 126, 0, "RGB color"), (2, 125, 0, "Alpha"), (1, 117, 0, "ZDepth"), (1, 1000, 0, "R"),
                    (1, 1000, 0, "G"), (1, 1000, 0, "B"), (1, 1000, 0, "A"), (1, 1000, 0, "Z"), (4, 116, 0, "R.R"),
                    (2, 1, 0, "beauty"), (1, 117, 0, "depth2"), (2, 1000, 0, "R")]
        src, values = self.render("names.klimg", channels)
        for options in ([], ["-half"], ["-longChanNames"]):
            with self.subTest(options=options):
                out = self.path("names.exr")
                self.convert(out, *options, src=src)
                got, _ = exr_channels(out)
                names = [n for n, _ in header_channels(header_text(out))]
                self.assertEqual(len(names), len(set(names)))
                for c in "RGB":
                    self.assertTrue(np.allclose(got[c], values[0], rtol=1e-3), c)
                self.assertTrue(np.allclose(got["A"], values[1], rtol=1e-3))
                self.assertTrue(np.allclose(got["Z"], values[2], rtol=1e-3))
                # Every element's pixels are in some channel of the file, none lost to a later one.
                for k, (t, a, f, n) in enumerate(channels):
                    want = np.full_like(values[k], k + 1) if t == 4 else values[k]
                    held = [c for c, v in got.items() if v.shape == want.shape and np.allclose(v, want, rtol=1e-3)]
                    self.assertTrue(held, "channel %d (%s) is not in the file: %s" % (k, n, names))
                self.assertEqual(len(names), 3 + 1 + 1 + 5 + 1 + 3 + 1 + 3)

    def test_colour_transforms_leave_data_channels_linear(self):
        # -sRGB and -gamma encode colour only, as oiiotool's --colorconvert and --powc do:
        # alpha, depth, vectors, ids, floats and an RGBA element's A stay as they are.
        plain = self.path("lin.exr")
        self.convert(plain)
        base, _ = exr_channels(plain)
        colour = ["R", "G", "B"] + ["%s.%s" % (n, c) for n in ("Beauty4", "Diffuse", "Extra_0") for c in "RGB"]
        for ours, peer in ((["-sRGB"], ["--colorconvert", "linear", "sRGB"]), (["-gamma", "2.2"], ["--powc", repr(1 / 2.2)])):
            with self.subTest(option=ours):
                out = self.path("enc.exr")
                self.convert(out, *ours)
                got, _ = exr_channels(out)
                self.assertEqual(sorted(got), sorted(base))
                for name in got:
                    if name in colour:
                        continue
                    self.assertTrue(np.array_equal(got[name], base[name]), name)
                for group in (colour[0:3], colour[3:6], colour[6:9], colour[9:12]):
                    ref = self.path("enc_peer.exr")
                    rc, _, err = run("oiiotool", plain, "--ch", ",".join(group), "--chnames", "R,G,B", *peer,
                                     "-d", "float", "-o", ref)
                    self.assertEqual(rc, 0, err)
                    exp, _ = exr_channels(ref)
                    for name, c in zip(group, "RGB"):
                        lit = base[name] > 0 if ours[0] == "-gamma" else np.ones_like(base[name], dtype=bool)
                        self.assertTrue(np.allclose(got[name][lit], exp[c][lit], rtol=1e-4, atol=1e-5), name)
                # One file per channel: the alpha, depth and normals files are the linear ones.
                self.convert(self.path("sep_lin.exr"), "-separateFiles")
                self.convert(self.path("sep_enc.exr"), "-separateFiles", *ours)
                for name in ("Alpha", "ZDepth", "Normals", "ObjectID", "Extra_1"):
                    a, _ = exr_channels(self.path("sep_lin_%s.exr" % name))
                    b, _ = exr_channels(self.path("sep_enc_%s.exr" % name))
                    self.assertChannelsEqual(b, a)
                a, _ = exr_channels(self.path("sep_lin_Diffuse.exr"))
                b, _ = exr_channels(self.path("sep_enc_Diffuse.exr"))
                self.assertFalse(np.array_equal(a["R"], b["R"]))

    def test_channels_left_out_of_exr_output(self):
        # A channel whose flags hold 2 is left out of every output, and listed by -info as such.
        channels = [(2, 126, 0, "RGB color"), (1, 1000, 2, "Internal"), (2, 125, 0, "Alpha"), (2, 101, 2, "Hidden"),
                    (1, 117, 1, "ZDepth"), (2, 126, 2, "Second")]
        src, values = self.render("hidden.klimg", channels)
        out = self.path("hidden.exr")
        self.convert(out, src=src)
        self.assertEqual(sorted(n for n, _ in header_channels(header_text(out))), ["A", "B", "G", "R", "Z"])
        got, _ = exr_channels(out)
        self.assertTrue(np.array_equal(got["R"], values[0]))
        self.convert(out, "-multiPart", src=src)
        self.assertEqual(exr_subimages(out)[1:], ["ZDepth"])
        self.convert(self.path("hid.exr"), "-separateFiles", src=src)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if f.startswith("hid_")),
                         ["hid_Alpha.exr", "hid_RGB color.exr", "hid_ZDepth.exr"])
        # Named with -channel, such a channel is what the user asks for.
        self.convert(out, "-channel", "Hidden", src=src)
        got, _ = exr_channels(out)
        self.assertTrue(np.array_equal(got["G"], values[3]))
        rc, stdout, err = run(TOOL, src, "-info")
        self.assertEqual(rc, 0, err)
        self.assertIn('"Internal";  type: float;  alias: REG_CHAN_USER;  left out of EXR output', stdout)
        self.assertIn('"Hidden";  type: RGB color;  alias: Diffuse;  left out of EXR output', stdout)
        self.assertIn('"ZDepth";  type: float;  alias: ZDepth\n', stdout)

    def test_multi_part_colour_and_alpha_whose_names_collide(self):
        # The first part holds the colour and the alpha: an RGB colour with an RGBA-typed alpha,
        # and an RGBA colour with the usual RGB alpha, would both be R, G, B (and A). Every value
        # of both is in that part (read through OpenImageIO), as in the single-part file.
        for name, channels in (("rgb_colour", [(2, 126, 0, "RGB color"), (6, 125, 0, "Alpha"), (1, 117, 0, "Z")]),
                               ("rgba_colour", [(6, 126, 0, "RGB color"), (2, 125, 0, "Alpha"), (1, 117, 0, "Z")])):
            src, values = self.render(name + ".klimg", channels)
            for options in ([], ["-multiPart"]):
                with self.subTest(name=name, options=options):
                    out = self.path(name + ".exr")
                    self.convert(out, *options, src=src)
                    got, _ = exr_channels(out)
                    # An RGB alpha is one channel, A; four components are four; the depth has a
                    # part of its own in the multi-part file.
                    comps = [4 if t == 6 else (1 if a == 125 else 3) for t, a, _, _ in channels[:2]]
                    self.assertEqual(len(got), sum(comps) + (1 if not options else 0), sorted(got))
                    for k in (0, 1):
                        held = [c for c, v in got.items() if np.allclose(v, values[k], rtol=1e-6)]
                        self.assertEqual(len(held), comps[k], (k, held))

    def test_every_channel_left_out_is_refused_with_the_reason(self):
        # OpenEXR takes no file without channels: a render image whose only channel is left out
        # fails with the reason, not with OpenEXR's words, and nothing is written.
        src, _ = self.render("left.klimg", [(3, 100, 2, "Velocity")])
        out = self.path("left.exr")
        stdout, stderr = self.convert(out, src=src, expect=255)
        self.assertIn("every channel of the image is left out of EXR output", stdout + stderr)
        self.assertNotIn("channel list", stdout + stderr)
        self.assertFalse(os.path.exists(out))

    def test_parts_that_disagree_with_what_they_claim(self):
        # A value longer than 256 characters reaches the EXR whole, not cut with its rest
        # taken for the next pair; an info-tag table that counts fewer entries than it
        # holds is refused by the conversion and the listing alike, with the reason.
        long_value = ("x" * 300 + "tail").encode()
        wr = kf.Writer()
        wr.resolution(4, 3)
        wr.channels([(2, 126, 0, b"RGB color")])
        wr.region(2, 0, 0, 4, 3, 0, np.zeros((3, 4, 3), np.float32).tobytes())
        wr.info_pairs([(b"long", long_value), (b"after", b"2")])
        src = self.path("pairs.klimg")
        with open(src, "wb") as f:
            f.write(wr.close().bytes())
        out = self.path("pairs.exr")
        self.convert(out, src=src)
        text = header_text(out)
        self.assertIn('keloInfo/long (type string): "%s"' % long_value.decode(), text)
        self.assertIn('keloInfo/after (type string): "2"', text)
        self.assertEqual(text.count("keloInfo/"), 3)  # the two pairs and klimg2exrConverted
        data = bytearray(open(src, "rb").read())
        table = struct.unpack_from("<Q", data, 12)[0]
        size = struct.unpack_from("<I", data, table + 4)[0]
        struct.pack_into("<I", data, table + 4, size + 48)
        bad = self.path("table.klimg")
        with open(bad, "wb") as f:
            f.write(bytes(data) + b"\0" * 48)
        _, stderr = self.convert(self.path("table.exr"), src=bad, expect=255)
        self.assertIn("its info-tag table's count and length disagree", stderr)
        rc, listing, _ = run(TOOL, bad, "-info")
        self.assertIn("its info-tag table's count and length disagree", listing)

    def test_batch_pattern(self):
        batch = os.path.join(self.dir, "batch")
        os.makedirs(batch, exist_ok=True)
        for name in ("one.klimg", "two.klimg"):
            shutil.copy(self.src, os.path.join(batch, name))
        rc, stdout, err = run(TOOL, os.path.join(batch, "*.klimg"), "-half")
        self.assertEqual(rc, 0, stdout + err)
        self.assertIn("2 file(s) converted.", stdout)
        for name in ("one.exr", "two.exr"):
            got, _ = exr_channels(os.path.join(batch, name))
            self.assertChannelsEqual(got, expected_single_part(self.ref), half=True)
        rc, _, stderr = run(TOOL, os.path.join(batch, "*.nothing"))
        self.assertEqual(rc, 10)
        self.assertIn('No files match "', stderr)
        # Run again over the folder, its outputs are passed over, not taken for inputs (each
        # would be its own output).
        rc, stdout, stderr = run(TOOL, os.path.join(batch, "*"))
        self.assertEqual(rc, 0, stdout + stderr)
        self.assertIn("2 file(s) converted.", stdout)
        for name in ("one", "two"):
            self.assertIn('"%s.exr" is passed over: it is the output of "%s.klimg".'
                          % (os.path.join(batch, name), os.path.join(batch, name)), stderr)
        self.assertNotIn("is the input file itself", stderr)
        self.assertEqual(sorted(os.listdir(batch)), ["one.exr", "one.klimg", "two.exr", "two.klimg"])

    def test_bad_input_is_reported_never_crashes(self):
        data = open(self.src, "rb").read()
        cases = {
            "missing": None,
            "empty": b"",
            "magic": b"XXXX" + data[4:],
            "truncated_header": data[:20],
            "truncated_body": data[: len(data) // 2],
            "garbage_tag_size": data[:32] + b"\x00\x01\x00\x00\x05\x00\x00\x00" + data[40:],
            "huge_resolution": data[:40] + b"\xff\xff\xff\x7f\xff\xff\xff\x7f" + data[48:],
        }
        for name, content in cases.items():
            with self.subTest(case=name):
                src = self.path("bad_%s.klimg" % name)
                if content is not None:
                    open(src, "wb").write(content)
                rc, stdout, stderr = run(TOOL, src, self.path("bad_%s.exr" % name))
                self.assertEqual(rc, 255, stdout + stderr)
                self.assertRegex(stderr, r'Error (opening|reading) file "')
        # Flipped bytes all through the file: any outcome but a crash.
        rng = np.random.default_rng(7)
        for i in range(20):
            blob = bytearray(data)
            for pos in rng.integers(32, len(blob), 8):
                blob[pos] ^= 0xFF
            src = self.path("flip.klimg")
            open(src, "wb").write(bytes(blob))
            rc, stdout, stderr = run(TOOL, src, self.path("flip.exr"))
            self.assertIn(rc, (0, 255), stdout + stderr)

    def test_a_cut_file_is_never_converted(self):
        # Cut after the header, at the end of every tag, 1 byte short and inside tags: the
        # header names the table at the end, so every cut shows; no output is left.
        data = open(self.src, "rb").read()
        ends, at = [32], 32
        while at < len(data):
            at += int.from_bytes(data[at + 4:at + 8], "little")
            ends.append(at)
        self.assertEqual(ends[-1], len(data))
        # the header, the first tags, one in the middle, the last three before the table
        boundaries = ends[:4] + [ends[len(ends) // 2]] + ends[-4:-1]
        cuts = sorted(set(boundaries + [len(data) - 1] + list(range(33, len(data), len(data) // 5))))
        src, out = self.path("cut.klimg"), self.path("cut.exr")
        for n in cuts:
            with self.subTest(cut=n):
                open(src, "wb").write(data[:n])
                rc, stdout, stderr = run(TOOL, src, out, "-bufsize", 1)
                self.assertEqual(rc, 255, stdout + stderr)
                self.assertIn('Error reading file "%s": the file is cut short' % src, stderr)
                self.assertFalse(os.path.exists(out))

    def test_write_failures_are_reported(self):
        target = os.path.join(self.dir, "no-such-folder", "x.exr")
        stdout, stderr = self.convert(target, expect=255)
        # One sentence: the file once, the reason in words, no code.
        self.assertIn('Error writing file "%s": No such file or directory.\n' % target, stderr)
        self.assertEqual(stderr.count(target), 1, stderr)
        src = self.path("nocolor.klimg")
        rc, _, err = run(SAMPLE, src, "-channels", 4, "-nocolor")
        self.assertEqual(rc, 0, err)
        # Without the colour channel the sample still has its full count of channels.
        rc, _, err = run(SAMPLE, self.path("nocolor8.klimg"), "-nocolor")
        self.assertEqual(rc, 0, err)
        stdout, stderr = self.convert(self.path("nocolor.exr"), "-multiPart", src=src, expect=255)
        self.assertIn('Error writing file "%s": a multi-part file holds the colour channel in its first part, '
                      "and the image has no colour channel" % self.path("nocolor.exr"), stderr)
        # No part is reported as written when none was.
        self.assertNotIn("written", stdout)
        self.assertFalse(os.path.exists(self.path("nocolor.exr")))

    def test_every_failed_conversion_ends_with_a_failure_status(self):
        folder = os.path.join(self.dir, "status")
        os.makedirs(folder, exist_ok=True)
        open(os.path.join(folder, "bad.klimg"), "wb").write(b"not a render image")
        shutil.copy(self.src, os.path.join(folder, "good.klimg"))
        cases = [
            # arguments, exit status, a line of the output (errors on standard error)
            (["bad.klimg"], 255, 'Error reading file "bad.klimg"'),
            (["*.klimg"], 255, "1 file(s) converted."),
            (["good.klimg"], 0, "1 file(s) converted."),
            (["bad.klimg", "bad.exr"], 255, 'Error reading file "bad.klimg"'),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                rc, stdout, stderr = run(TOOL, *args, cwd=folder)
                self.assertEqual(rc, status, stdout + stderr)
                self.assertIn(line, stderr if line.startswith("Error") else stdout)
        self.assertTrue(os.path.exists(os.path.join(folder, "good.exr")))

    def test_an_existing_file_of_another_kind_is_not_overwritten(self):
        # What the shell makes of an unquoted `klimg2exr *.klimg` with two files.
        folder = os.path.join(self.dir, "kinds")
        os.makedirs(folder, exist_ok=True)
        a, b = os.path.join(folder, "a.klimg"), os.path.join(folder, "b.klimg")
        shutil.copy(self.src, a)
        shutil.copy(self.src, b)
        before = open(b, "rb").read()
        notes = os.path.join(folder, "a.exr")
        cases = [
            ([a, b], b, before),
            ([a, notes], notes, b"my notes\n"),
            ([a], notes, b"my notes\n"),
            ([a, os.path.join(folder, "sep.exr"), "-separateFiles"], os.path.join(folder, "sep_Diffuse.exr"),
             b"my notes\n"),
        ]
        for args, victim, content in cases:
            with self.subTest(args=args):
                if victim != b:
                    open(victim, "wb").write(content)
                rc, stdout, stderr = run(TOOL, *args)
                self.assertEqual(rc, 255, stdout + stderr)
                self.assertIn('Output file "%s" exists and is not an OpenEXR file; nothing converted' % victim, stderr)
                # The advice to quote a pattern is for an output named on the command line only.
                names = [x for x in args if not x.startswith("-")]
                if len(names) == 2 and names[1] == victim:
                    self.assertIn('(quote a pattern of input files, as in "*.klimg").', stderr)
                else:
                    self.assertNotIn("quote a pattern", stderr)
                self.assertEqual(open(victim, "rb").read(), content)
                # Nothing converted: no other channel's file was written before the refusal.
                self.assertEqual([n for n in os.listdir(folder) if n.startswith("sep_")],
                                 [os.path.basename(victim)] if "sep_" in victim else [])
        # An empty file and an OpenEXR file may be written over.
        for content in (b"", None):
            if content is not None:
                open(notes, "wb").write(content)
            rc, stdout, stderr = run(TOOL, a, notes)
            self.assertEqual(rc, 0, stdout + stderr)
            got, _ = exr_channels(notes)
            self.assertChannelsEqual(got, expected_single_part(self.ref))

    def test_thread_counts_give_the_same_file(self):
        one, many = self.path("t1.exr"), self.path("t8.exr")
        self.convert(one, "-threads", "1", "-compression", "piz")
        self.convert(many, "-threads", "8", "-compression", "piz")
        self.assertEqual(open(one, "rb").read(), open(many, "rb").read())

    def test_output_over_input_is_refused(self):
        copy = self.path("self.klimg")
        shutil.copy(self.src, copy)
        before = open(copy, "rb").read()
        rc, _, stderr = run(TOOL, copy, copy)
        self.assertEqual(rc, 255)
        self.assertIn("is the input file itself", stderr)
        os.link(copy, self.path("self_link.exr"))
        rc, _, _ = run(TOOL, copy, self.path("self_link.exr"))
        self.assertEqual(rc, 255)
        self.assertEqual(open(copy, "rb").read(), before)
        # The file of any channel, the last one written too, is looked at before the first.
        os.link(copy, self.path("self_ZDepth.exr"))
        rc, _, stderr = run(TOOL, copy, self.path("self.exr"), "-separateFiles")
        self.assertEqual(rc, 255)
        self.assertIn('Output file "%s" is the input file itself; nothing converted.' % self.path("self_ZDepth.exr"),
                      stderr)
        self.assertEqual(open(copy, "rb").read(), before)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("self")),
                         ["self.klimg", "self_ZDepth.exr", "self_link.exr"])

    def test_option_errors(self):
        # Each refusal names the option and the value with the option's own words; a value is
        # the whole argument, a finite number in the C form and in the option's range.
        cases = [
            (["-threads"], "-threads: Invalid number of threads.\n"),
            (["-threads", "65"], '-threads "65": Invalid number of threads.\n'),
            (["-threads", "x"], '-threads "x": Invalid number of threads.\n'),
            (["-threads", "1.5"], '-threads "1.5": Invalid number of threads.\n'),
            # Every program's forms: --name and -name=value name the same option.
            (["--threads=65"], '-threads "65": Invalid number of threads.\n'),
            (["-threads="], "-threads: Invalid number of threads.\n"),
            (["--half=1"], '-half "1": takes no value\n'),
            (["-compression"], "-compression: Compression method expected.\n"),
            (["-compression", "lzw"], 'Invalid compression method specified "lzw"\n'),
            (["-bufsize"], "-bufsize: Buffer size expected.\n"),
            (["-bufsize", ""], "-bufsize: Buffer size expected.\n"),
            (["-bufsize", "abc"], '-bufsize "abc": Invalid buffer size number format.\n'),
            (["-bufsize", "-3"], '-bufsize "-3": Invalid buffer size\n'),
            (["-bufsize", "0x10"], '-bufsize "0x10": Invalid buffer size number format.\n'),
            (["-bufsize", "010"], '-bufsize "010": Invalid buffer size number format.\n'),
            (["-bufsize", "4294967296"], '-bufsize "4294967296": Invalid buffer size\n'),
            (["-gamma", "0"], '-gamma "0": Invalid gamma value\n'),
            (["-gamma", "x"], '-gamma "x": Invalid gamma format.\n'),
            (["-gamma", "2,2"], '-gamma "2,2": Invalid gamma format.\n'),
            (["-gamma", "2.2abc"], '-gamma "2.2abc": Invalid gamma format.\n'),
            (["-gamma", "nan"], '-gamma "nan": Invalid gamma format.\n'),
            (["-gamma", "1e39"], '-gamma "1e39": Invalid gamma value\n'),
            # A gamma that is 0 as a float, or whose inverse no float holds, would write
            # infinite pixels.
            (["-gamma", "1e-50"], '-gamma "1e-50": Invalid gamma value\n'),
            (["-gamma", "1e-40"], '-gamma "1e-40": Invalid gamma value\n'),
            (["-gamma"], "-gamma: Gamma value.\n"),
            (["-gamma", ""], "-gamma: Gamma value.\n"),
            (["-dwaCompressionLevel", "-1"], '-dwaCompressionLevel "-1": Invalid compression level value\n'),
            (["-dwaCompressionLevel", "inf"], '-dwaCompressionLevel "inf": Invalid compression level format.\n'),
            (["-channel"], "-channel: Channel name expected.\n"),
            (["-channel", ""], "-channel: Channel name expected.\n"),
            (["a", "b", "c"], 'Too many arguments ("c")\n'),
            # Options without an input convert nothing, and say so.
            (["-half"], "no input file given\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, stdout, stderr = run(TOOL, "in.klimg", *args) if args[0] != "a" and args != ["-half"] \
                    else run(TOOL, *args)
                self.assertEqual(rc, 1)
                self.assertEqual(stderr.split("\n\n")[0].rstrip("\n") + "\n", "klimg2exr: " + message)
                self.assertEqual(stdout, "")
        # A mistyped option is refused with the usage.
        rc, stdout, stderr = run(TOOL, "in.klimg", "-frobnicate")
        self.assertEqual(rc, 1)
        self.assertTrue(stderr.startswith('klimg2exr: unknown option "-frobnicate"\n\nConverter of .klimg files'),
                        stderr)
        self.assertIn("Compression methods:\n", stderr)
        # --help, -h, -help and --version are answered on standard output, with status 0.
        for args in (["--help"], ["-h"], ["-help"], ["in.klimg", "--help"]):
            with self.subTest(args=args):
                rc, stdout, stderr = run(TOOL, *args)
                self.assertEqual((rc, stderr), (0, ""))
                self.assertIn("Usage:\n  klimg2exr <klimg file> <exr file> [options]\n", stdout)
        rc, stdout, stderr = run(TOOL, "--version")
        self.assertEqual((rc, stderr), (0, ""))
        self.assertTrue(stdout.startswith("klimg2exr 2.0.03 (kelo_native "), stdout)
        # The help, asked for or shown for no arguments without a display for the
        # window, has the lists it refers to and quotes the pattern of its example.
        no_display = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        for args in (["-help"], []):
            with self.subTest(args=args):
                rc, stdout, stderr = run(TOOL, *args, env=no_display)
                self.assertEqual(rc, 0 if args else 1)
                # Without arguments and without a display the usage is the reason of a failure.
                if not args:
                    self.assertEqual(stdout, "")
                    stdout = stderr
                self.assertEqual(stdout.startswith("klimg2exr: the window of klimg2exr needs a display (DISPLAY is not "
                                                   "set).\n\n"), not args)
                self.assertIn("See below for available\n        compression methods.", stdout)
                self.assertIn("Legacy channel names (Kelo 1.47.xx-1.48.xx):\n  Atmosphere, Background", stdout)
                self.assertIn("Compression methods:\n  none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa, dwab\n",
                              stdout)
                self.assertIn('  klimg2exr "test*.klimg" -half -bufsize 5\n', stdout)


    @unittest.skipUnless(shutil.which("xvfb-run") and shutil.which("xwininfo"), "needs xvfb-run and xwininfo")
    def test_without_arguments_the_window_opens(self):
        # The program under a virtual display: its window appears with its title, and
        # the program ends when it is closed (here: when it is terminated). The wait ends
        # when the window is there; its limit (a minute) only guards against a hang.
        script = ('"$0" & pid=$!; found=1; for i in $(seq 600); do '
                  'if xwininfo -name "KLImage to EXR converter" >/dev/null 2>&1; then found=0; break; fi; '
                  'sleep 0.1; done; kill $pid; wait $pid; exit $found')
        rc, _, err = run(XVFB_RUN, "-s", "-screen 0 1024x768x24", "sh", "-c", script, TOOL)
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
