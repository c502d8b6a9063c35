"""Hostile render images through the programs that read them (klimg2exr, its -info listing, and
kdenoise), each made here with the independent writer of klimg_format.py: counts and sizes that
the file cannot hold, huge numbers of tags that hold nothing, files cut at their boundaries.
Every run's peak memory is measured under an address-space limit (utils/tests/limited_run.py);
a refused file ends with the programs' failure status and its reason, never with exit 0."""

import os
import shutil
import struct
import sys
import tempfile
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("KELO_SOURCE_DIR", os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "imagefiles", "tests"))
sys.path.insert(0, os.path.join(SOURCE, "utils", "tests"))
import klimg_format as kf  # noqa: E402
import limited_run  # noqa: E402

BIN = os.environ.get("KELO_BIN_DIR", "")
KLIMG2EXR = os.path.join(BIN, "klimg2exr")
KDENOISE = os.path.join(BIN, "kdenoise")
LIMIT_MB = 400


def image(width=8, height=6, closed=True, extra=None):
    """A render image of one colour channel whose pixels are one region of at most 8 x 6;
    extra(writer) adds tags before them."""
    w = kf.Writer(compressed=True)
    w.resolution(width, height)
    w.channels([(2, 126, 0, b"RGB color")])
    if extra:
        extra(w)
    rw, rh = min(width, 8), min(height, 6)
    w.region(2, 0, 0, rw, rh, 0, bytes(rw * rh * 12))
    if closed:
        w.close()
    return w.bytes()


class HostileKlimgTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for prog in (KLIMG2EXR, KDENOISE):
            if not os.path.exists(prog):
                raise unittest.SkipTest("not built: " + prog)
        cls.dir = tempfile.mkdtemp(prefix="hostile_klimg_")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_all(self, path):
        """klimg2exr's conversion, its listing and kdenoise on one file, each under the limit."""
        out = os.path.join(self.dir, "out.exr")
        if os.path.exists(out):
            os.remove(out)
        runs = {
            "convert": limited_run.run_limited([KLIMG2EXR, path, out], LIMIT_MB, cwd=self.dir),
            "info": limited_run.run_limited([KLIMG2EXR, path, "-info"], LIMIT_MB, cwd=self.dir),
            "denoise": limited_run.run_limited([KDENOISE, "-inputFile=" + path, "-display=0", "-threshold=0.01"],
                                               LIMIT_MB, cwd=self.dir),
        }
        for name, run in runs.items():
            if not limited_run.sanitized(KLIMG2EXR):
                self.assertLess(run.peak_mb, LIMIT_MB, "%s: %r" % (name, run))
        return runs

    def assertRefused(self, runs, reason=None, listed=False):
        """Conversion and denoising refused; the listing too unless it shows a whole file (it
        reads no pixels, so a count in a header that the data cannot fill is only shown)."""
        self.assertEqual(runs["convert"].returncode, 255, runs["convert"])
        self.assertEqual(runs["info"].returncode, 0 if listed else 255, runs["info"])
        self.assertEqual(runs["denoise"].returncode, 4, runs["denoise"])
        if reason:
            self.assertIn(reason, runs["convert"].stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "out.exr")))

    def test_counts_beyond_what_the_file_holds(self):
        huge_channel_list = kf.Writer().resolution(8, 6)
        huge_channel_list.tag(kf.CHANNEL_LIST, kf.CHANNEL.pack(0, 2, 126, 0, b"c".ljust(64, b"\0")), (0x7FFFFFFF, 80))
        huge_channel_list.region(2, 0, 0, 8, 6, 0, bytes(8 * 6 * 12))
        cases = {
            # 16000 x 16000 over a few bytes of pixels
            "resolution": image(16000, 16000),
            # 2^31 channels in one 80-byte entry
            "channels": huge_channel_list.close().bytes(),
            # a region of 65535 x 65535 pixels from 20 bytes of deflate
            "region": kf.Writer().resolution(65535, 65535).channels([(2, 126, 0, b"c")])
            .region(2, 0, 0, 1, 1, 0, bytes(12)).tag(kf.REGION_3F, b"\x78\x9c" + bytes(18),
                                                     (2, 0, 0, 65535, 65535, 0, 0, 0)).close().bytes(),
        }
        for name, data in cases.items():
            with self.subTest(case=name):
                self.assertRefused(self.run_all(self.write(name + ".klimg", data)), listed=name != "channels")
        # 4000 channels of 256 x 256 in 320 KB with one pixel of data: every channel would be
        # written for the whole frame, 3 GB (once bands grew until std::bad_alloc). The file is
        # whole, so the listing shows it; the denoiser refuses the frame as the conversion does.
        many = kf.Writer().resolution(256, 256)
        many.channels([(2, 126, 0, b"RGB color")] + [(2, 0, 0, b"c%d" % i) for i in range(3999)])
        runs = self.run_all(self.write("many.klimg", many.region(2, 0, 0, 1, 1, 0, bytes(12)).close().bytes()))
        self.assertEqual(runs["convert"].returncode, 255, runs["convert"])
        self.assertIn("its 4000 channels of 256 x 256 pixels are more than its data can hold", runs["convert"].stderr)
        self.assertEqual((runs["info"].returncode, runs["denoise"].returncode), (0, 4), runs)
        self.assertIn("its frame needs more bytes than its data can hold", runs["denoise"].stderr)

    def test_render_regions_outside_their_frame_hold_the_whole_frame(self):
        # A render region's file stores the region's pixels only, so its data are held against
        # those; a region that does not lie inside the frame stores none of it, and the frame is
        # held whole against the data (klimg2exr wrote a 20000 x 20000 frame of zeros from these
        # 500 bytes, 3 GB and 20 s).
        for name, (left, top) in (("beyond", (50000, 50000)), ("before", (-5, -5)), ("across", (19999, 0))):
            with self.subTest(case=name):
                # The region before the channel list, as a renderer writes it: the plan sees it.
                w = kf.Writer(compressed=True).resolution(20000, 20000)
                w.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, left, top, 2, 2))
                w.channels([(2, 126, 0, b"RGB color")]).region(2, 0, 0, 2, 2, 0, bytes(2 * 2 * 12))
                runs = self.run_all(self.write(name + ".klimg", w.close().bytes()))
                self.assertRefused(runs, "are more than its data can hold", listed=True)

    def test_resolutions_that_disagree(self):
        # A file that says two things about its frame is refused by every reader (kdenoise
        # sized its image by the last resolution, the others by the first); the same
        # resolution twice says one thing.
        def sizes(*resolutions):
            w = kf.Writer(compressed=True)
            for width, height in resolutions:
                w.resolution(width, height)
            w.channels([(2, 126, 0, b"RGB color")])
            return w.region(2, 0, 0, 8, 6, 0, bytes(8 * 6 * 12)).close().bytes()

        for name, resolutions in (("sizes", ((4, 4), (16000, 16000))), ("later", ((8, 6), (4, 4)))):
            with self.subTest(case=name):
                runs = self.run_all(self.write(name + ".klimg", sizes(*resolutions)))
                self.assertRefused(runs, "a second resolution tag differs from the first")
                self.assertIn("a second resolution tag differs from the first", runs["info"].stdout)
                self.assertIn("a second resolution tag differs from the first", runs["denoise"].stderr)
        runs = self.run_all(self.write("same.klimg", sizes((8, 6), (8, 6))))
        self.assertEqual([runs[n].returncode for n in ("convert", "info", "denoise")], [0, 0, 0], runs)

    def test_parts_that_disagree(self):
        # Each was converted with exit 0 (camera and information after the pixels vanished,
        # a cut after the last region went unseen): now one rule in all three readers.
        def colour(w):
            return w.channels([(2, 126, 0, b"RGB color")])

        pixels = bytes(8 * 6 * 12)
        cases = {
            "region past the frame": (kf.Writer().resolution(8, 6).channels([(2, 126, 0, b"RGB color")])
                                      .region(2, 4, 0, 8, 6, 0, pixels).close().bytes(),
                                      "a region lies outside the frame"),
            "region of a missing channel": (colour(kf.Writer().resolution(8, 6)).region(2, 0, 0, 8, 6, 3, pixels)
                                            .close().bytes(),
                                            "a region names a channel that its channel list does not hold"),
            "region before the channel list": (kf.Writer().resolution(8, 6).region(2, 0, 0, 8, 6, 0, pixels)
                                               .channels([(2, 126, 0, b"RGB color")]).close().bytes(),
                                               "a region comes before its resolution or its channel list"),
            "second channel list": (colour(colour(kf.Writer().resolution(8, 6))).region(2, 0, 0, 8, 6, 0, pixels)
                                    .close().bytes(), "it holds a second channel list"),
            # Float pixels stored for the colour channel were passed over: the conversion and the
            # denoiser wrote an empty frame with exit 0.
            "region of another type": (colour(kf.Writer().resolution(8, 6))
                                       .tag(kf.REGION_1F, zlib.compress(struct.pack("<48f", *[0.7] * 48)),
                                            (1, 0, 0, 8, 6, 0, 0, 0)).close().bytes(),
                                       "a region's pixels are not of its channel's type"),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(case=name):
                runs = self.run_all(self.write("parts.klimg", data))
                self.assertRefused(runs, reason)
                self.assertIn(reason, runs["info"].stdout)
                self.assertIn(reason, runs["denoise"].stderr)
        # A camera tag without its record: the listing showed the next tag's bytes as the camera
        # and exited 0, where the conversion and the denoiser refuse the file.
        runs = self.run_all(self.write("camera.klimg", image(extra=lambda w: w.tag(kf.CAMERA, b""))))
        self.assertRefused(runs, "the file could not be read whole")
        self.assertIn("the file could not be read whole", runs["info"].stdout)
        self.assertNotIn("Camera information", runs["info"].stdout)
        # Never closed, cut inside a tag after the last region: refused by all three.
        cut = colour(kf.Writer().resolution(8, 6)).region(2, 0, 0, 8, 6, 0, pixels).note(b"n").bytes()[:-100]
        runs = self.run_all(self.write("cut.klimg", cut))
        self.assertRefused(runs, "the file is cut short")

    def test_many_tags_that_hold_nothing(self):
        # 12 MB of tile-information tags: walked in time and memory for the file, then the image
        def empty_tags(w):
            w.body += kf.TAGHEADER.pack(kf.TILE_INFO, 40, 16, 16, 0, 0, 0, 0, 0, 0) * 300000

        runs = self.run_all(self.write("tags.klimg", image(extra=empty_tags, closed=False)))
        self.assertEqual(runs["convert"].returncode, 0, runs["convert"])
        self.assertEqual(runs["info"].returncode, 0, runs["info"])

    def test_files_cut_at_their_boundaries(self):
        whole = image()
        table = struct.unpack_from("<Q", whole, 12)[0]
        ends, at = [], 32
        while at < len(whole):
            at += struct.unpack_from("<I", whole, at + 4)[0]
            ends.append(at)
        unclosed = bytearray(whole[:table])
        struct.pack_into("<Q", unclosed, 12, 0)
        cases = {
            "after the header": whole[:32],
            "between the tags": whole[:ends[1]],
            "before the table": whole[:table],
            "one byte short": whole[:-1],
            "unclosed, inside the pixels": bytes(unclosed[:-3]),
            "unclosed, inside a tag header": bytes(unclosed[:ends[1] + 20]),
        }
        for name, data in cases.items():
            with self.subTest(case=name):
                self.assertRefused(self.run_all(self.write("cut.klimg", data)), "the file is cut short")
        runs = self.run_all(self.write("whole.klimg", whole))
        self.assertEqual([runs[k].returncode for k in ("convert", "info", "denoise")], [0, 0, 0])


if __name__ == "__main__":
    unittest.main()
