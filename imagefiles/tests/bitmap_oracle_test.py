"""Real PNG, JPEG and EXR files that nobody here wrote, loaded through the
bitmap library (the image_dump helper), must give the pixels that independent
decoders give: OpenImageIO for PNG and EXR (exactly, with alpha left
unassociated as the files store it), djpeg for JPEG (exactly: the same
library) and OpenImageIO for JPEG within one level. Headers are checked
against the PNG chunk bytes, OpenImageIO's description and the JPEG header
reader's fixed answer."""

import glob
import os
import struct
import resource
import signal
import subprocess
import tempfile
import unittest

import numpy as np
import OpenImageIO as oiio

BUILD = os.environ.get("KELO_BUILD_DIR", "")
DUMP = os.path.join(BUILD, "bin", "image_dump")
SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data"
IMAGEIO = "/usr/lib/python3/dist-packages/imageio/resources/images"
BLENDER = "/usr/share/blender/datafiles/studiolights"


def package_files(package, pattern):
    try:
        out = subprocess.run(["dpkg", "-L", package], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    except (subprocess.CalledProcessError, FileNotFoundError):
        return []
    return sorted(p for p in out.stdout.decode().splitlines()
                  if os.path.isfile(p) and glob.fnmatch.fnmatch(p.lower(), pattern))


def real_files(kind):
    files = []
    if kind == "png":
        files += package_files("assimp-testmodels", "*.png")
        files += sorted(glob.glob(os.path.join(SKIMAGE, "*.png")))
        files += sorted(glob.glob(os.path.join(IMAGEIO, "*.png")))
    elif kind == "jpg":
        files += package_files("assimp-testmodels", "*.jp*g")
        files += sorted(f for f in glob.glob(os.path.join(SKIMAGE, "*.jpg")) if not f.endswith("truncated.jpg"))
        files += sorted(glob.glob(os.path.join(IMAGEIO, "*.jpg")))
    else:
        files += sorted(glob.glob(os.path.join(BLENDER, "*", "*.exr")))
    return files


def run_dump(*args, file_size_limit=None):
    def limit():
        # Only in the child: a write past the limit then fails with EFBIG
        # instead of ending the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
    p = subprocess.run([DUMP, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       preexec_fn=limit if file_size_limit is not None else None)
    return p.returncode, p.stdout.decode().strip(), p.stderr.decode()


def assert_full_disk_keeps_old_file(test, option, path, src):
    """A save that runs out of room fails with code 7 and leaves the file that
    was at path, byte for byte, and nothing beside it."""
    old = b"an earlier file that must survive" * 8
    with open(path, "wb") as f:
        f.write(old)
    before = sorted(os.listdir(os.path.dirname(path)))
    rc, line, _ = run_dump(option, path, src, file_size_limit=64)
    test.assertEqual(rc, 7, line)
    with open(path, "rb") as f:
        test.assertEqual(f.read(), old)
    test.assertEqual(sorted(os.listdir(os.path.dirname(path))), before)


def load(path, tmp):
    return load_with([], path, tmp)


def load_with(options, path, tmp):
    """image_dump's load of path (with options such as -array): exit code, info line, RGBA floats."""
    out = os.path.join(tmp, "pixels.raw")
    rc, line, err = run_dump(*options, path, out)
    if rc != 0:
        return rc, line, None
    w, h = [int(v) for v in line.split()[:2]]
    return rc, line, np.fromfile(out, dtype="<f4").reshape(h, w, 4)


def assert_load_code(test, path, code, tmp):
    """The damaged file at path fails to load with exit code `code` (None: any failure)."""
    rc, line, _ = load(path, tmp)
    if code is None:
        test.assertNotEqual(rc, 0, line)
    else:
        test.assertEqual(rc, code, line)


def to_rgba(data):
    """OpenImageIO's channels as red, green, blue, alpha the way the library delivers them."""
    h, w, n = data.shape
    out = np.ones((h, w, 4), dtype=np.float32)
    if n <= 2:
        out[:, :, 0:3] = data[:, :, 0:1]
        if n == 2:
            out[:, :, 3] = data[:, :, 1]
    else:
        out[:, :, 0:min(n, 4)] = data[:, :, 0:min(n, 4)]
    return out


def oiio_read(path):
    config = oiio.ImageSpec()
    config.attribute("oiio:UnassociatedAlpha", 1)
    inp = oiio.ImageInput.open(path, config)
    if inp is None:
        raise RuntimeError(oiio.geterror())
    image_desc = inp.spec()
    data = np.asarray(inp.read_image(oiio.FLOAT)).reshape(image_desc.height, image_desc.width, image_desc.nchannels)
    inp.close()
    return image_desc, data


def png_ihdr(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    w, h, depth, ctype = struct.unpack(">IIBB", head[16:26])
    return w, h, depth, ctype


def djpeg(path, tmp):
    out = os.path.join(tmp, "djpeg.pnm")
    with open(out, "wb") as f:
        subprocess.run(["djpeg", "-pnm", path], stdout=f, stderr=subprocess.DEVNULL, check=True)
    with open(out, "rb") as f:
        raw = f.read()
    # binary PNM: magic, width, height, maxval, one white-space byte
    fields, pos = [], 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not raw[pos:pos + 1].isspace():
            pos += 1
        fields.append(raw[start:pos])
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    n = 3 if fields[0] == b"P6" else 1
    return np.frombuffer(raw[pos:pos + w * h * n], dtype=np.uint8).reshape(h, w, n)


class BitmapOracleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.tmp])

    def test_png_files_equal_openimageio(self):
        files = real_files("png")
        self.assertGreater(len(files), 20)
        checked = 0
        for path in files:
            with self.subTest(path=path):
                ihdr = png_ihdr(path)
                rc, line, ours = load(path, self.tmp)
                if ihdr is None:
                    # a misnamed file: loaded by content, checked with the other formats' tests
                    continue
                self.assertEqual(rc, 0, line)
                image_desc, data = oiio_read(path)
                expected = to_rgba(data)
                self.assertEqual(ours.shape, expected.shape)
                if ihdr[2] == 16:
                    np.testing.assert_allclose(ours, expected, atol=1e-6)
                else:
                    np.testing.assert_array_equal(np.rint(ours * 255), np.rint(expected * 255))
                # the loader's description after palette and bit expansion
                w, h, channels, bits, bpp = [int(v) for v in line.split()]
                depth = 16 if ihdr[2] == 16 else 8
                self.assertEqual((w, h, channels, bits, bpp),
                                 (image_desc.width, image_desc.height, image_desc.nchannels, depth * image_desc.nchannels,
                                  depth * image_desc.nchannels // 8))
                checked += 1
        self.assertGreater(checked, 20)

    def test_png_headers_follow_the_header_chunk(self):
        channels_of = {0: 1, 2: 3, 4: 2, 6: 4}
        for path in real_files("png"):
            ihdr = png_ihdr(path)
            if ihdr is None:
                continue
            with self.subTest(path=path):
                w, h, depth, ctype = ihdr
                rc, line, _ = run_dump("-header", path)
                if ctype == 3:
                    self.assertEqual(rc, 5, line)  # palette headers are not described
                    self.assertEqual(line, "format is not supported")
                    continue
                self.assertEqual(rc, 0, line)
                n = channels_of[ctype]
                self.assertEqual([int(v) for v in line.split()], [w, h, n, depth * n, depth * n // 8])

    def test_jpeg_files_equal_djpeg_and_openimageio(self):
        files = real_files("jpg")
        self.assertGreater(len(files), 3)
        for path in files:
            with self.subTest(path=path):
                rc, line, ours = load(path, self.tmp)
                self.assertEqual(rc, 0, line)
                ref = djpeg(path, self.tmp)
                n = ref.shape[2]
                w, h, channels, bits, bpp = [int(v) for v in line.split()]
                self.assertEqual((w, h, channels, bits, bpp), (ref.shape[1], ref.shape[0], n, 8 * n, 4 * n))
                ours8 = np.rint(ours * 255).astype(np.int32)
                np.testing.assert_array_equal(ours8[:, :, 0:3], np.broadcast_to(ref, ours8[:, :, 0:3].shape))
                np.testing.assert_array_equal(ours8[:, :, 3], 255)
                _, data = oiio_read(path)
                diff = np.abs(ours8 - np.rint(to_rgba(data) * 255).astype(np.int32))
                self.assertLessEqual(int(diff.max()), 1)
                # the header reader's fixed description
                rc, line, _ = run_dump("-header", path)
                self.assertEqual(rc, 0, line)
                self.assertEqual([int(v) for v in line.split()], [w, h, 4, 128, 16])

    def test_jpeg_data_that_ends_early_fails_as_djpeg_and_pillow_say(self):
        # skimage's truncated file, and a real picture cut in half: djpeg's exit status is not 0
        # and Pillow refuses to load them; ours fails with libjpeg's reason
        whole = real_files("jpg")[0]
        half = os.path.join(self.tmp, "half.jpg")
        with open(whole, "rb") as f:
            data = f.read()
        with open(half, "wb") as f:
            f.write(data[:len(data) // 2])
        from PIL import Image
        for path in (os.path.join(SKIMAGE, "truncated.jpg"), half):
            with self.subTest(path=path):
                djpeg_rc = subprocess.run(["djpeg", "-pnm", path], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode
                self.assertNotEqual(djpeg_rc, 0)
                with self.assertRaises(OSError):
                    with Image.open(path) as im:
                        im.load()
                rc, line, _ = load(path, self.tmp)
                self.assertEqual((rc, line), (3, "[LoadJPGFile] Premature end of JPEG file"))

    def test_cmyk_and_ycck_jpegs_load_as_openimageio_converts_them(self):
        # A real photo made CMYK by ImageMagick (YCCK, its default; plain CMYK), by
        # Pillow, progressive, and one without Adobe's marker: every reader takes the
        # four components as Adobe's inverted ink, so the picture is RGB and opaque.
        from PIL import Image
        src = os.path.join(self.tmp, "photo.png")
        subprocess.run(["convert", os.path.join(SKIMAGE, "rocket.jpg"), "-crop", "160x120+150+180", "+repage", src],
                       check=True)
        files = {}
        for name, options in (("ycck", []), ("cmyk", ["-define", "jpeg:colorspace=4"]),
                              ("ycck_progressive", ["-interlace", "JPEG"])):
            files[name] = os.path.join(self.tmp, name + ".jpg")
            subprocess.run(["convert", src, "-colorspace", "CMYK", "-quality", "92", *options, files[name]],
                           check=True)
        files["pillow"] = os.path.join(self.tmp, "pillow.jpg")
        with Image.open(src) as im:
            im.convert("CMYK").save(files["pillow"], quality=92)
        files["no_marker"] = os.path.join(self.tmp, "no_marker.jpg")
        with open(files["cmyk"], "rb") as f:
            data = f.read()
        at = data.index(b"\xff\xee")
        with open(files["no_marker"], "wb") as f:
            f.write(data[:at] + data[at + 2 + struct.unpack(">H", data[at + 2:at + 4])[0]:])
        for name, path in files.items():
            with self.subTest(name=name):
                with Image.open(path) as im:
                    self.assertEqual((im.mode, "adobe" in im.info), ("CMYK", name != "no_marker"))
                inp = oiio.ImageInput.open(path)
                self.assertEqual(inp.spec().nchannels, 3)
                expected = np.asarray(inp.read_image(oiio.UINT8)).astype(np.int32)
                inp.close()
                for mode in ([], ["-array"]):
                    rc, line, ours = load_with(mode, path, self.tmp)
                    self.assertEqual(rc, 0, line)
                    self.assertEqual([int(v) for v in line.split()], [160, 120, 3, 24, 12])
                    ours8 = np.rint(ours * 255).astype(np.int32)
                    np.testing.assert_array_equal(ours8[:, :, 0:3], expected)
                    np.testing.assert_array_equal(ours8[:, :, 3], 255)

    def test_exr_files_equal_openimageio(self):
        files = real_files("exr")
        self.assertGreater(len(files), 5)
        for path in files:
            with self.subTest(path=path):
                rc, line, ours = load(path, self.tmp)
                self.assertEqual(rc, 0, line)
                image_desc, data = oiio_read(path)
                names = list(image_desc.channelnames)
                expected = np.zeros((image_desc.height, image_desc.width, 4), dtype=np.float32)
                expected[:, :, 3] = 1.0
                for i, c in enumerate("RGBA"):
                    if c in names:
                        expected[:, :, i] = data[:, :, names.index(c)]
                np.testing.assert_array_equal(ours, expected)
                half = image_desc.format == oiio.HALF
                n = (3 if any(c in names for c in "RGB") else 1) + (1 if "A" in names else 0)
                self.assertEqual([int(v) for v in line.split()],
                                 [image_desc.width, image_desc.height, n, (16 if half else 32) * n, 0])
                rc, header, _ = run_dump("-header", path)
                self.assertEqual(header, line)


if __name__ == "__main__":
    unittest.main()
