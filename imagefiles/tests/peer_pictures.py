"""A seeded generator of valid pictures, each written by a peer (OpenImageIO, Pillow, or a
plain byte writer for BMP layouts the peers do not write), decoded by the bitmap library
(the image_dump helper) and by OpenImageIO, and compared; of render images and EXR files
through klimg2exr (every channel kept) and kdenoise (windows kept, a flat colour flat), render
images written bucket by bucket among them; and of pictures through the lens batch with a lens
of no distortion (every format, depth and layout it reads and writes: the picture kept).

    python3 peer_pictures.py --cases 3000 --seed 1 [--form bmp] [--keep DIR]

prints one line per form (cases, agree, disagree) and the first disagreements, and exits 1
when any case disagrees. Every case is made from (seed, index) alone, so a disagreement is
reproduced by its seed and index; the shrunk ones live on as fixtures in peer_pictures_test.py.
"""

import argparse
import os
import random
import shutil
import struct
import sys
import tempfile

import numpy as np
import OpenImageIO as oiio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bitmap_oracle_test import load, oiio_read, to_rgba  # noqa: E402

FORMS = ("png", "tiff", "jpeg", "bmp", "tga", "sgi", "hdr", "exr", "klimg", "kdenoise", "tiff_lib", "png_lib",
         "jpeg_lib", "psd", "exr_more", "kdenoise_klimg", "klimg_buckets", "lens_batch")
KLIMG2EXR = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin", "klimg2exr")
KDENOISE = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin", "kdenoise")
LENSPROBE = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin", "lensprobe")


def pixels(rng, h, w, n, kind):
    """Random samples of numpy type kind, in the full range of integers, 0..4 for floats."""
    if kind in (np.float32, np.float16):
        return (rng.random((h, w, n)) * 4).astype(kind)
    info = np.iinfo(kind)
    return rng.integers(info.min, int(info.max) + 1, (h, w, n), dtype=np.int64).astype(kind)


def oiio_write(path, data, fmt, attrs=(), tiles=None, names=None):
    h, w, n = data.shape
    spec = oiio.ImageSpec(w, h, n, fmt)
    if names:
        spec.channelnames = tuple(names)
        spec.alpha_channel = names.index("A") if "A" in names else -1
    for k, v in attrs:
        spec.attribute(k, v)
    if tiles:
        spec.tile_width, spec.tile_height = tiles
    out = oiio.ImageOutput.create(path)
    if out is None or not out.open(path, spec):
        raise RuntimeError("cannot write %s: %s" % (path, oiio.geterror()))
    out.write_image(data)
    out.close()


def bmp_bytes(w, h, bits, rows, info, pal=b"", masks=b""):
    """A BMP of stored rows (bottom first), with the info header given."""
    data = b"".join(r.ljust(((w * bits + 31) // 32) * 4, b"\0") for r in rows)
    off = 14 + len(info) + len(masks) + len(pal)
    return b"BM" + struct.pack("<IHHI", off + len(data), 0, 0, off) + info + masks + pal + data


BMP_KINDS = ("pil_1", "pil_L", "pil_P", "pil_RGB", "pil_RGBA", "rgb555", "bitfields565", "bitfields32", "core24",
             "core8", "core1", "core4", "topdown24", "alphabitfields4444", "v4_1555", "rgb32_alpha")


def make_bmp(rng, r, path, w, h, kind=None):
    """A BMP from Pillow or from the byte writer (kind, else a random one); the expected RGBA from
    the samples written (None: the peer's decode), and whether only the colour is compared."""
    kind = kind or r.choice(BMP_KINDS)
    if kind.startswith("pil_"):
        from PIL import Image
        mode = kind[4:]
        n = {"1": 1, "L": 1, "P": 1, "RGB": 3, "RGBA": 4}[mode]
        a = pixels(rng, h, w, n, np.uint8)
        if mode == "1":
            im = Image.fromarray((a[:, :, 0] > 127).astype(np.uint8) * 255).convert("1")
        elif mode == "P":
            im = Image.fromarray(a[:, :, 0], "L").convert("P")
        else:
            im = Image.fromarray(a[:, :, 0] if n == 1 else a, {1: "L", 3: "RGB", 4: "RGBA"}[n])
        im.save(path, "BMP")
        # Pillow stores a grey or bilevel palette's fourth bytes as the grey, which the library reads as
        # alpha (its rule for palettes whose fourth bytes are not all zero): colour compared.
        return kind, None, mode in ("1", "L", "P")
    px = pixels(rng, h, w, 4, np.uint8)
    if kind == "rgb555" or kind == "bitfields565":
        if kind == "rgb555":
            r5, g5, b5 = px[..., 0] >> 3, px[..., 1] >> 3, px[..., 2] >> 3
            v = (r5.astype(np.uint16) << 10) | (g5.astype(np.uint16) << 5) | b5
            want = np.stack([r5 * 255.0 / 31, g5 * 255.0 / 31, b5 * 255.0 / 31], -1)
            masks, comp = b"", 0
        else:
            r5, g6, b5 = px[..., 0] >> 3, px[..., 1] >> 2, px[..., 2] >> 3
            v = (r5.astype(np.uint16) << 11) | (g6.astype(np.uint16) << 5) | b5
            want = np.stack([r5 * 255.0 / 31, g6 * 255.0 / 63, b5 * 255.0 / 31], -1)
            masks, comp = struct.pack("<III", 0xF800, 0x07E0, 0x001F), 3
        rows = [v[y].astype("<u2").tobytes() for y in range(h - 1, -1, -1)]
        info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, comp, 0, 2835, 2835, 0, 0)
        data = bmp_bytes(w, h, 16, rows, info, masks=masks)
        want = np.concatenate([np.round(want), np.full((h, w, 1), 255.0)], -1) / 255.0
    elif kind == "bitfields32":
        # alpha mask in a V4-sized (108-byte) header: the fourth byte is the alpha
        v = px.astype(np.uint32)
        word = (v[..., 3] << 24) | (v[..., 0] << 16) | (v[..., 1] << 8) | v[..., 2]
        rows = [word[y].astype("<u4").tobytes() for y in range(h - 1, -1, -1)]
        info = struct.pack("<IiiHHIIiiII", 108, w, h, 1, 32, 3, 0, 2835, 2835, 0, 0)
        info += struct.pack("<IIII", 0xFF0000, 0xFF00, 0xFF, 0xFF000000) + b"\0" * (108 - 56)
        data = bmp_bytes(w, h, 32, rows, info)
        want = px / 255.0
    elif kind == "core24":
        rows = [px[y, :, 2::-1].tobytes() for y in range(h - 1, -1, -1)]
        data = bmp_bytes(w, h, 24, rows, struct.pack("<IHHHH", 12, w, h, 1, 24))
        want = np.concatenate([px[..., :3], np.full((h, w, 1), 255)], -1) / 255.0
    elif kind in ("core1", "core4"):
        # A palette of three-byte entries and indices packed into bytes, first pixel highest:
        # decoded by the peer (OpenImageIO).
        bits = int(kind[4:])
        pal = pixels(rng, 1 << bits, 1, 3, np.uint8)[:, 0]
        idx = (pixels(rng, h, w, 1, np.uint8)[..., 0] >> (8 - bits)).astype(np.uint8)
        per = 8 // bits
        padded = np.pad(idx, ((0, 0), (0, -w % per)))
        packed = np.zeros((h, padded.shape[1] // per), np.uint8)
        for k in range(per):
            packed |= padded[:, k::per] << (8 - bits * (k + 1))
        rows = [packed[y].tobytes() for y in range(h - 1, -1, -1)]
        data = bmp_bytes(w, h, bits, rows, struct.pack("<IHHHH", 12, w, h, 1, bits), pal=pal[:, ::-1].tobytes())
        open(path, "wb").write(data)
        return kind, None, False
    elif kind == "topdown24":  # a negative height: the first stored row is the top one (the peer decodes)
        rows = [px[y, :, 2::-1].tobytes() for y in range(h)]
        data = bmp_bytes(w, h, 24, rows, struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 24, 0, 0, 0, 0, 0, 0))
        open(path, "wb").write(data)
        return kind, None, False
    elif kind in ("alphabitfields4444", "v4_1555"):
        # 16-bit pixels with an alpha mask: four masks after a 40-byte header (BI_ALPHABITFIELDS),
        # or bit fields in a V4-sized header. No peer reads alpha from these: expected from the samples.
        if kind == "alphabitfields4444":
            sizes, shifts = (4, 4, 4, 4), (8, 4, 0, 12)
            info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 16, 6, 0, 2835, 2835, 0, 0)
        else:
            sizes, shifts = (5, 5, 5, 1), (10, 5, 0, 15)
            info = struct.pack("<IiiHHIIiiII", 108, w, h, 1, 16, 3, 0, 2835, 2835, 0, 0)
        top = [(1 << b) - 1 for b in sizes]
        q = [px[..., c].astype(np.uint32) >> (8 - sizes[c]) for c in range(4)]
        v = sum(q[c] << shifts[c] for c in range(4)).astype(np.uint16)
        masks = struct.pack("<IIII", *[top[c] << shifts[c] for c in range(4)])
        rows = [v[y].astype("<u2").tobytes() for y in range(h - 1, -1, -1)]
        if kind == "alphabitfields4444":
            data = bmp_bytes(w, h, 16, rows, info, masks=masks)
        else:
            data = bmp_bytes(w, h, 16, rows, info + masks + b"\0" * (108 - 56))
        want = np.stack([np.round(q[c] * 255.0 / top[c]) for c in range(4)], -1) / 255.0
    elif kind == "rgb32_alpha":  # plain 32 bits whose fourth bytes are not all zero: they are the alpha
        px[0, 0, 3] = max(px[0, 0, 3], 1)
        rows = [px[y][:, [2, 1, 0, 3]].tobytes() for y in range(h - 1, -1, -1)]
        data = bmp_bytes(w, h, 32, rows, struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, 0, 0, 0, 0, 0))
        want = px / 255.0
    else:  # core8: a palette of three-byte entries
        pal = pixels(rng, 256, 1, 3, np.uint8)[:, 0]
        idx = pixels(rng, h, w, 1, np.uint8)[..., 0]
        rows = [idx[y].tobytes() for y in range(h - 1, -1, -1)]
        data = bmp_bytes(w, h, 8, rows, struct.pack("<IHHHH", 12, w, h, 1, 8), pal=pal[:, ::-1].tobytes())
        want = np.concatenate([pal[idx], np.full((h, w, 1), 255)], -1) / 255.0
    open(path, "wb").write(data)
    return kind, want.astype(np.float32), False


# The library shows orientations 5 to 8 mirrored like 1 to 4, not turned (as its README says).
TIFF_ORIENT = {1: lambda a: a, 2: lambda a: a[:, ::-1], 3: lambda a: a[::-1, ::-1], 4: lambda a: a[::-1]}
TIFF_ORIENT.update({k + 4: f for k, f in TIFF_ORIENT.items()})


def make_tiff_lib(r, rng, path, w, h):
    """A TIFF from tifffile (libtiff's layouts the OpenImageIO writer does not make): grey, RGB or
    CMYK with or without an extra sample, every depth and sign, contiguous or planar, strips or tiles
    of any multiple of 16, a horizontal or floating-point predictor, several pages, any orientation.
    Returns (description, orientation): the peer's decode is shown in that orientation."""
    import tifffile
    photometric = r.choice(["minisblack", "rgb", "separated"])
    if photometric == "separated":
        kind = r.choice([np.uint8, np.uint16, np.uint32])
    else:
        kind = r.choice([np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.int32, np.float32, np.float16])
    base = {"minisblack": 1, "rgb": 3, "separated": 4}[photometric]
    extra = r.choice([0, 0, 1, 1, 2])
    n = base + extra
    planar = r.choice(["contig", "separate"]) if n > 1 else None
    tile = (16 * r.randint(1, 3), 16 * r.randint(1, 3)) if r.random() < 0.4 else None
    compression = r.choice([None, "zlib"])  # the others need a codec package Debian lacks
    # (the floating-point predictor needs a codec package Debian lacks: integers only)
    predictor = compression == "zlib" and r.random() < 0.6 and np.issubdtype(kind, np.integer)
    orientation = r.choice([1, 1, 1, 2, 3, 4, 5, 6, 7, 8])
    pages = r.choice([1, 1, 2, 3])
    data = pixels(rng, h, w, n, kind)
    if kind in (np.float16, np.float32) and r.random() < 0.5:
        data = data - 2  # negative floats too
    kwargs = dict(photometric=photometric, compression=compression, predictor=predictor or None,
                  extratags=[(274, "H", 1, orientation, False)])
    if planar:
        kwargs["planarconfig"] = planar
    if extra:  # associated or unassociated alpha, or a sample of no kind the library knows
        kwargs["extrasamples"] = [r.choice([0, 1, 2, 2]) for _ in range(extra)]
    if tile:
        kwargs["tile"] = tile
    with tifffile.TiffWriter(path) as t:
        for p in range(pages):
            page = data if p == 0 else pixels(rng, h, w, n, kind)
            t.write(np.moveaxis(page, -1, 0) if planar == "separate" else page, **kwargs)
    desc = "%s%s %s %s %s%s%s orient %d %d page(s)" % (
        photometric, "+extra%s" % kwargs["extrasamples"] if extra else "", np.dtype(kind).name, planar or "",
        compression, " predictor" if predictor else "", " tile %dx%d" % tile if tile else "", orientation, pages)
    return desc, orientation


def tifffile_rgba(path):
    """tifffile's decode of page 0 as the RGBA the library delivers: integers over their largest
    value (the most negative taken as -1), CMYK as (1 - C)(1 - K), the first extra sample as alpha
    when it is marked as one (the others passed over). (Not OpenImageIO's: it ends the process on
    some planar tiled CMYK files.)"""
    import tifffile
    with tifffile.TiffFile(path) as t:
        page = t.pages[0]
        a = page.asarray()
        separate = page.planarconfig == 2
        photometric = int(page.photometric)
        extras = tuple(int(v) for v in np.atleast_1d(page.extrasamples)) if page.extrasamples is not None else ()
    if separate:
        a = np.moveaxis(a, 0, -1)
    if a.ndim == 2:
        a = a[..., None]
    if np.issubdtype(a.dtype, np.integer):
        info = np.iinfo(a.dtype)
        a = np.maximum(a.astype(np.float64) / info.max, -1.0)
    a = a.astype(np.float64)
    base = {1: 1, 2: 3, 5: 4}[photometric]
    out = np.ones(a.shape[:2] + (4,))
    if photometric == 5:
        out[..., :3] = (1 - a[..., :3]) * (1 - a[..., 3:4])
    else:
        out[..., :3] = a[..., :base]
    if a.shape[2] > base and (not extras or extras[0] in (1, 2)):
        out[..., 3] = a[..., base]
    return out


def write_exr_parts(path, specs, images):
    """An EXR of one part per spec (OpenImageIO's writer)."""
    out = oiio.ImageOutput.create(path)
    if not out.open(path, tuple(specs)):
        raise RuntimeError(oiio.geterror())
    for k, img in enumerate(images):
        if k:
            out.open(path, specs[k], "AppendSubimage")
        out.write_image(img)
    out.close()


def run_kdenoise(src):
    """kdenoise on src with a given noise level: None, or why it failed."""
    import subprocess
    try:
        p = subprocess.run([KDENOISE, "-inputFile=" + src, "-display=0", "-threshold=0.01", "-verboseLevel=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        return "kdenoise still running after 120 s"
    if p.returncode != 0:
        return "kdenoise exit %d: %s" % (p.returncode, p.stdout.decode(errors="replace")[-200:])
    return None


def make_png_pil(r, rng, path, w, h):
    """A PNG from Pillow or from ImageMagick's convert (interlaced): a palette with or without a
    transparency chunk, grey of 1, 2, 4, 8 and 16 bits, grey with alpha, colour with a transparent
    colour, colour with alpha."""
    from PIL import Image
    mode = r.choice(["P", "Ptrns", "1", "L2", "L4", "L", "Ltrns", "I;16", "LA", "RGB", "RGBtrns", "RGBA"])
    options = {}
    if mode in ("P", "Ptrns"):
        colours = r.randint(1, 256)
        im = Image.fromarray(rng.integers(0, colours, (h, w), dtype=np.uint8), "P")
        im.putpalette(pixels(rng, colours, 1, 3, np.uint8).tobytes())
        if mode == "Ptrns":
            options["transparency"] = bytes(pixels(rng, r.randint(1, colours), 1, 1, np.uint8).ravel())
        if colours <= 16 and r.random() < 0.5:
            options["bits"] = 4 if colours > 4 else 2 if colours > 2 else 1
    elif mode == "1":
        im = Image.fromarray(pixels(rng, h, w, 1, np.uint8)[..., 0] > 127)
    elif mode in ("L2", "L4"):  # grey of 2 and 4 bits (OpenImageIO's writer)
        bits = int(mode[1])
        levels = rng.integers(0, 1 << bits, (h, w, 1), dtype=np.uint8) * (255 // ((1 << bits) - 1))
        oiio_write(path, levels.astype(np.uint8), "uint8", [("oiio:BitsPerSample", bits)])
        return mode
    elif mode in ("L", "Ltrns"):
        a = pixels(rng, h, w, 1, np.uint8)[..., 0]
        im = Image.fromarray(a, "L")
        if mode == "Ltrns":
            options["transparency"] = int(a[0, 0])
    elif mode == "I;16":
        im = Image.fromarray(pixels(rng, h, w, 1, np.uint16)[..., 0], "I;16")
    elif mode == "LA":
        im = Image.fromarray(pixels(rng, h, w, 2, np.uint8), "LA")
    else:
        a = pixels(rng, h, w, 4 if mode == "RGBA" else 3, np.uint8)
        im = Image.fromarray(a, mode[:4] if mode == "RGBA" else "RGB")
        if mode == "RGBtrns":
            options["transparency"] = tuple(int(v) for v in a[0, 0])
    interlaced = r.random() < 0.3
    if interlaced:
        import subprocess
        flat = path + ".flat.png"
        im.save(flat, "PNG", **options)
        subprocess.run(["convert", flat, "-interlace", "PNG", path], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        os.remove(flat)
    else:
        im.save(path, "PNG", **options)
    return "%s%s%s" % (mode, " bits=%d" % options["bits"] if "bits" in options else "",
                       " interlaced" if interlaced else "")


def make_jpeg_lib(r, rng, path, w, h):
    """A JPEG from libjpeg's cjpeg (restart intervals, arithmetic coding, progressive, every
    sampling, grey), from Pillow (CMYK, Adobe-inverted) or from ImageMagick's convert (YCCK); the
    peer is djpeg or OpenImageIO."""
    import subprocess
    from PIL import Image
    if r.random() < 0.15:  # YCCK (Adobe transform 2): ImageMagick's CMYK JPEG
        src = path + ".png"
        oiio_write(src, pixels(rng, h, w, 3, np.uint8), "uint8")
        quality = r.choice([75, 95, 100])
        subprocess.run(["convert", src, "-colorspace", "CMYK", "-quality", str(quality), path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(src)
        return "convert ycck quality %d" % quality, "oiio"
    if r.random() < 0.25:
        im = Image.fromarray(pixels(rng, h, w, 4, np.uint8), "CMYK")
        im.save(path, "JPEG", quality=r.choice([75, 95, 100]), progressive=r.random() < 0.3)
        return "pillow cmyk", "oiio"
    grey = r.random() < 0.3
    src = path + (".pgm" if grey else ".ppm")
    a = pixels(rng, h, w, 1 if grey else 3, np.uint8)
    Image.fromarray(a[..., 0] if grey else a, "L" if grey else "RGB").save(src)
    args = ["-quality", str(r.choice([50, 90, 100]))]
    if r.random() < 0.4:
        args += ["-restart", "%d%s" % (r.randint(0, 4), r.choice(["", "B"]))]
    if r.random() < 0.3:
        args += ["-arithmetic"]  # which the Huffman table optimising cannot go with
    elif r.random() < 0.4:
        args += ["-progressive"]
    if not grey and r.random() < 0.5:
        args += ["-sample", r.choice(["1x1", "2x1", "1x2", "2x2", "4x1", "1x4"])]
    if r.random() < 0.2 and "-arithmetic" not in args:
        args += ["-optimize"]
    subprocess.run(["cjpeg"] + args + ["-outfile", path, src], check=True)
    os.remove(src)
    return "cjpeg %s%s" % (" ".join(args), " grey" if grey else ""), "djpeg"


def djpeg_read(path):
    """djpeg's decode of a JPEG as RGBA floats (the same library, its default decoding)."""
    import subprocess
    from PIL import Image
    import io
    p = subprocess.run(["djpeg", "-pnm", path], stdout=subprocess.PIPE, check=True)
    a = np.asarray(Image.open(io.BytesIO(p.stdout))).astype(np.float32) / 255
    return to_rgba(a.reshape(a.shape[0], a.shape[1], -1))


def make_psd(r, rng, path, w, h):
    """A PSD or PSB from ImageMagick's convert: grey or RGB of 8 or 16 bits, raw or run-length.
    (Not with alpha: the convert here puts white behind transparent pixels, and what the merged
    image then holds is the writer's.)"""
    import subprocess
    n = r.choice([1, 3])
    depth = r.choice([8, 16])
    src = path + ".png"
    kind = np.uint8 if depth == 8 else np.uint16
    oiio_write(src, pixels(rng, h, w, n, kind), np.dtype(kind).name)
    compress = r.choice(["None", "RLE"])
    psb = r.random() < 0.3
    subprocess.run(["convert", src, "-depth", str(depth), "-compress", compress,
                    ("psb:" if psb else "psd:") + path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    os.remove(src)
    return "%s %d ch %d bits %s" % ("psb" if psb else "psd", n, depth, compress)


EXR_ATTRIBUTES = (("int", "i", 7), ("float", "f", 1.5), ("string", "s", "a text"), ("int[2]", "v2i", (1, 2)),
                  ("float[2]", "v2f", (0.5, 1.5)), ("float[3]", "v3f", (1.0, 2.0, 3.0)),
                  ("int[3]", "v3i", (1, 2, 3)), ("matrix33", "m33f", tuple(float(v) for v in range(9))),
                  ("matrix", "m44f", tuple(float(v) for v in range(16))), ("box2i", "box2i", (0, 0, 3, 4)),
                  ("box2f", "box2f", (0.0, 0.0, 3.5, 4.5)), ("double", "d", 2.25), ("rational", "rational", (3, 4)),
                  ("timecode", "timecode", (1, 0)), ("keycode", "keycode", (1, 2, 3, 4, 5, 4, 64)),
                  ("string[2]", "sv", ("one", "two")), ("float[8]", "chromaticities",
                                                          (0.64, 0.33, 0.3, 0.6, 0.15, 0.06, 0.3127, 0.329)))


EXR_TYPES = {"box2i": oiio.TypeBox2i, "box2f": oiio.TypeBox2, "rational": oiio.TypeRational,
             "timecode": oiio.TypeTimeCode, "keycode": oiio.TypeKeyCode, "chromaticities": "float[8]"}


def make_exr_more(r, rng, path, w, h, tmp):
    """An EXR from OpenImageIO, tiled by OpenEXR's exrmaketiled into mip or rip maps: data windows
    off the origin and negative, several parts, attributes of every type. The peer's decode of
    part 0, level 0."""
    import subprocess
    n = r.choice([1, 2, 3, 4])
    names = {1: ["Y"], 2: ["Y", "A"], 3: ["R", "G", "B"], 4: ["R", "G", "B", "A"]}[n]
    kind = r.choice(["half", "float"])
    comp = r.choice(["none", "zip", "piz", "pxr24", "b44", "dwaa"])
    x, y = r.randint(-5000, 5000), r.randint(-5000, 5000)
    fx, fy = x + r.randint(-40, 40), y + r.randint(-40, 40)
    fw, fh = r.randint(1, 60), r.randint(1, 60)
    chosen = r.sample(EXR_ATTRIBUTES, r.randint(0, len(EXR_ATTRIBUTES)))
    parts = r.choice([1, 1, 2, 3])
    levels = r.choice([None, None, "-m", "-r"]) if parts == 1 else None
    specs, images = [], []
    for p in range(parts):
        spec = oiio.ImageSpec(w, h, n, kind)
        spec.channelnames = tuple(names)
        spec.alpha_channel = names.index("A") if "A" in names else -1
        spec.x, spec.y, spec.full_x, spec.full_y, spec.full_width, spec.full_height = x, y, fx, fy, fw, fh
        spec.attribute("compression", comp)
        if parts > 1:
            spec.attribute("oiio:subimagename", "part%d" % p)
        for name, t, v in chosen:
            typ = EXR_TYPES.get(t, name)
            spec.attribute("chromaticities" if t == "chromaticities" else "attr_" + t,
                           oiio.TypeDesc(typ) if isinstance(typ, str) else typ, v)
        specs.append(spec)
        images.append(pixels(rng, h, w, n, np.float16 if kind == "half" else np.float32))
    flat = path if not levels else os.path.join(tmp, "flat.exr")
    write_exr_parts(flat, specs, images)
    desc = "%s %s %s data %dx%d%+d%+d display %dx%d%+d%+d %d part(s) attrs %s" % (
        "".join(names), kind, comp, w, h, x, y, fw, fh, fx, fy, parts, ",".join(t for _, t, _ in chosen))
    if levels:
        tx, ty = r.randint(1, 40), r.randint(1, 40)
        rounding = r.choice(["-u", "-d"])
        subprocess.run(["exrmaketiled", levels, rounding, "-t", str(tx), str(ty), flat, path], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desc += " %s %s tiles %dx%d" % (levels, rounding, tx, ty)
    return desc


def make_case(seed, index, form, tmp):
    """Writes case (seed, index) of the form; returns (description, path, tolerance, expected or None
    for the peer's decode, whether only the colour is compared, whether the peer is taken in -1..1)."""
    r = random.Random("%d/%d/%s" % (seed, index, form))
    rng = np.random.default_rng(r.getrandbits(32))
    w, h = r.randint(1, 40), r.randint(1, 30)
    ext = {"jpeg": "jpg", "tiff": "tif", "tiff_lib": "tif", "png_lib": "png", "jpeg_lib": "jpg", "exr_more": "exr"}
    path = os.path.join(tmp, "case%d.%s" % (index, ext.get(form, form)))
    tol = 1e-6
    clamp = False
    if form == "png":
        n, kind = r.choice([1, 2, 3, 4]), r.choice([np.uint8, np.uint16])
        oiio_write(path, pixels(rng, h, w, n, kind), "uint8" if kind == np.uint8 else "uint16")
        desc = "%d ch %s" % (n, kind.__name__)
    elif form == "tiff":
        n = r.choice([1, 2, 3, 4])
        kind = r.choice([np.uint8, np.uint16, np.uint32, np.int8, np.int16, np.float32])
        comp = r.choice(["none", "lzw", "zip", "packbits"])
        planar = r.choice(["contig", "separate"])
        tiles = (16, 16) if r.random() < 0.3 else None
        attrs = [("compression", comp), ("planarconfig", planar)]
        if n in (2, 4):
            attrs.append(("oiio:UnassociatedAlpha", 1))
        oiio_write(path, pixels(rng, h, w, n, kind), np.dtype(kind).name, attrs, tiles)
        desc = "%d ch %s %s %s%s" % (n, kind.__name__, comp, planar, " tiled" if tiles else "")
        tol = 2e-5 if kind in (np.uint32,) else 1e-6
        # The most negative integer is -1 here, a little below it in OpenImageIO (divided by
        # the largest positive one): the peer's values are taken within -1..1.
        clamp = kind in (np.int8, np.int16)
    elif form == "jpeg":
        n = r.choice([1, 3])
        attrs = [("Compression", "jpeg:%d" % r.choice([50, 90, 100]))]
        if r.random() < 0.5:
            attrs.append(("jpeg:progressive", 1))
        oiio_write(path, pixels(rng, h, w, n, np.uint8), "uint8", attrs)
        desc = "%d ch %s" % (n, " ".join("%s=%s" % a for a in attrs))
        tol = 1.01 / 255
    elif form == "tiff_lib":
        desc, orientation = make_tiff_lib(r, rng, path, w, h)
        if "float16" in desc:  # refused with the README's reason
            return desc, path, 0, "format is not supported", False, False
        want = TIFF_ORIENT[orientation](tifffile_rgba(path))
        tol = 2e-5 if "int32" in desc else 1e-6
        if desc.startswith("separated uint8"):
            # interleaved ink without alpha goes through libtiff's RGBA reader, in whole levels
            tol = 1.01 / 255 if "contig" in desc and "extra" not in desc else tol
        return desc, path, tol, np.ascontiguousarray(want), False, False
    elif form == "png_lib":
        desc = make_png_pil(r, rng, path, w, h)
    elif form == "jpeg_lib":
        desc, peer = make_jpeg_lib(r, rng, path, w, h)
        if peer == "djpeg":
            return desc, path, 0.51 / 255, djpeg_read(path), False, False
        tol = 1.01 / 255
    elif form == "psd":
        desc = make_psd(r, rng, path, w, h)
        if desc.startswith("psb"):  # refused with the README's reason
            return desc, path, 0, "format is not supported", False, False
        _, data = oiio_read(path)
        want = to_rgba(data)
        if "16 bits" in desc:  # the library keeps the high byte of 16-bit samples
            want = np.floor(np.round(want * 65535) / 256) / 255
        return desc, path, 0.51 / 255, want, False, False
    elif form == "exr_more":
        desc = make_exr_more(r, rng, path, w, h, tmp)
        tol = 1e-6
    elif form == "bmp":
        desc, want, colour_only = make_bmp(rng, r, path, w, h)
        return desc, path, 0.51 / 255, want, colour_only, False
    elif form == "tga":
        n = r.choice([1, 3, 4])
        attrs = [("compression", r.choice(["none", "rle"]))]
        if n == 4:
            attrs.append(("oiio:UnassociatedAlpha", 1))
        oiio_write(path, pixels(rng, h, w, n, np.uint8), "uint8", attrs)
        desc = "%d ch %s" % (n, attrs[0][1])
    elif form == "sgi":
        n, kind = r.choice([1, 2, 3, 4]), r.choice([np.uint8, np.uint16])
        comp = r.choice(["none", "rle"])
        oiio_write(path, pixels(rng, h, w, n, kind), np.dtype(kind).name, [("compression", comp)])
        desc = "%d ch %s %s" % (n, kind.__name__, comp)
        if kind == np.uint16:
            tol = 1.01 / 255  # the library keeps the high byte of 16-bit SGI values
    elif form == "hdr":
        oiio_write(path, pixels(rng, h, w, 3, np.float32), "float")
        desc = "rgbe"
    else:
        n = r.choice([1, 3, 4])
        kind = r.choice(["half", "float"])
        comp = r.choice(["none", "rle", "zip", "zips", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"])
        tiles = (16, 16) if r.random() < 0.3 else None
        names = {1: ["Y"], 3: ["R", "G", "B"], 4: ["R", "G", "B", "A"]}[n]
        data = pixels(rng, h, w, n, np.float16 if kind == "half" else np.float32)
        attrs = [("compression", comp), ("oiio:ColorSpace", "Linear")]
        oiio_write(path, data, kind, attrs, tiles, names)
        desc = "%s %s %s%s" % ("".join(names), kind, comp, " tiled" if tiles else "")
    return desc, path, tol, None, False, clamp


def klimg_case(seed, index, tmp):
    """A render image of random channels (the tree's fixture writer, klimg_format.py, which is
    not the reader), converted by klimg2exr single- or multi-part, in float or half: every
    channel's every component must be in the EXR (read by OpenImageIO), under a name of its own."""
    import subprocess
    import klimg_format as kf
    r = random.Random("%d/%d/klimg" % (seed, index))
    w, h = r.randint(1, 24), r.randint(1, 16)
    comps = {1: 1, 2: 3, 3: 2, 4: 1, 5: 3, 6: 4}
    names = ["RGB color", "Alpha", "Z", "R", "A", "normals", "velocity", "x" * 60, "Light.key", "beauty", "id",
             "y" * 63, "RGB color.R", "Z.Z", "R.G.B", "a b"]
    aliases = {"RGB color": 126, "Alpha": 125, "Z": 117}
    channels = []
    for k in range(150 if r.random() < 0.05 else r.randint(1, 8)):
        name = r.choice(names)
        if name not in aliases or r.random() < 0.3:
            t = r.choice([1, 2, 3, 4, 5, 6])
        else:  # the colour and the alpha of three or four components, a depth of one
            t = 1 if name == "Z" else r.choice([2, 2, 6])
        alias = aliases.get(name, 1000) if r.random() < 0.9 else 1000
        if alias == 1000 and r.random() < 0.3:  # any of the named elements, or an id nobody named
            alias = r.choice(list(range(100, 125)) + [0, 99, 127, 999, 1001])
        channels.append((t, alias, name))
    if not any(a == 126 for _, a, _ in channels):
        channels.insert(0, (2, 126, "RGB color"))
    # A render region: only its pixels are stored (touching the edges, or the whole frame, too).
    left, top, rw, rh = 0, 0, w, h
    region = r.random() < 0.3
    if region:
        left, top = r.randint(0, w - 1), r.randint(0, h - 1)
        rw, rh = r.randint(1, w - left), r.randint(1, h - top)
    wr = kf.Writer(compressed=r.random() < 0.5)
    wr.resolution(w, h)
    if region:
        wr.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, left, top, rw, rh))
    wr.channels([(t, a, 0, n.encode()) for t, a, n in channels])
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    want = []
    for k, (t, a, n) in enumerate(channels):
        vals = [(k + 1 + c / 10 + x / 100 + y / 1000).astype(np.float32) for c in range(comps[t])]
        if t == 4:
            vals = [np.full((h, w), k + 1, np.uint32)]
        if a == 125 and t in (2, 5):
            vals = [vals[0]] * comps[t]  # an RGB alpha is one value three times
        for v in vals:  # the pixels outside the region are not rendered: zero
            v[:top] = 0
            v[top + rh:] = 0
            v[:, :left] = 0
            v[:, left + rw:] = 0
        want.append(vals)
        px = np.ascontiguousarray(np.stack(vals, -1)[top:top + rh, left:left + rw])
        wr.region(t, left, top, rw, rh, k, px.tobytes())
    src, out = os.path.join(tmp, "case%d.klimg" % index), os.path.join(tmp, "case%d.exr" % index)
    open(src, "wb").write(wr.close().bytes())
    options = r.choice([[], ["-multiPart"], ["-half"], ["-multiPart", "-half"]])
    desc = "%dx%d%s %s %s" % (w, h, " region %d,%d %dx%d" % (left, top, rw, rh) if region else "",
                              " ".join(options) or "single",
                              ",".join("%d:%d:%s" % (t, a, n[:8]) for t, a, n in channels))
    try:
        p = subprocess.run([KLIMG2EXR, src, out] + options, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
    except subprocess.TimeoutExpired:
        return False, desc, "klimg2exr still running after 60 s"
    if p.returncode != 0:
        return False, desc, "klimg2exr exit %d: %s" % (p.returncode, p.stdout.decode(errors="replace")[-200:])
    got = []
    inp = oiio.ImageInput.open(out)
    sub = 0
    while inp.seek_subimage(sub, 0):
        spec = inp.spec()
        for i in range(spec.nchannels):
            fmt = spec.channelformat(i) if spec.channelformats else spec.format
            data = inp.read_image(sub, 0, i, i + 1, oiio.UINT32 if str(fmt) == "uint" else oiio.FLOAT)
            got.append(np.asarray(data).reshape(spec.height, spec.width))
        sub += 1
    inp.close()
    tol = 2e-3 if "-half" in options else 1e-6  # an RGB alpha is written as its mean
    for k, vals in enumerate(want):
        for c, v in enumerate(vals):
            if not any(g.shape == v.shape and np.allclose(g, v, rtol=tol, atol=0) for g in got):
                return False, desc, "channel %d (%s) component %d not in the EXR" % (k, channels[k][2], c)
    return True, desc, ""


def kdenoise_case(seed, index, tmp):
    """A flat colour in an EXR (OpenImageIO's writer) whose data window lies anywhere about its
    display window (inside, across, beyond, negative), single- or two-part with the colour in
    either part: kdenoise must give the same flat colour back in the input's windows (a flat
    picture is its own denoised picture; OpenImageIO reads both)."""
    r = random.Random("%d/%d/kdenoise" % (seed, index))
    fw, fh = r.randint(1, 20), r.randint(1, 16)
    fx, fy = r.randint(-30, 30), r.randint(-30, 30)
    w, h = r.randint(1, 20), r.randint(1, 16)
    x, y = fx + r.randint(-25, 25), fy + r.randint(-25, 25)
    if r.random() < 0.15:  # windows far out, towards the ends of the coordinates
        far = r.choice([1 << 20, 1 << 29, (1 << 30) - 64])
        fx, x = (fx - far, x - far) if r.random() < 0.5 else (fx + far, x + far)
        fy, y = (fy - far, y - far) if r.random() < 0.5 else (fy + far, y + far)
    colour = [round(r.uniform(0.05, 3.0), 3) for _ in range(3)]
    kind = r.choice(["half", "float"])
    second = r.random() < 0.3  # the colour in a second part, after a part holding a depth
    src = os.path.join(tmp, "case%d.exr" % index)
    specs, images = [], []
    # The depth's data window is the colour's, or one of its own apart from or across it: the
    # colour's frames the denoised picture.
    dw, dh, dx, dy = w, h, x, y
    if second and r.random() < 0.5:
        dw, dh = r.randint(1, 20), r.randint(1, 16)
        dx, dy = x + r.randint(-25, 25), y + r.randint(-25, 25)
    if second:
        depth = oiio.ImageSpec(dw, dh, 1, kind)
        depth.channelnames = ("Z",)
        depth.attribute("oiio:subimagename", "depth")
        specs.append(depth)
        images.append(np.ones((dh, dw, 1), np.float32))
    spec = oiio.ImageSpec(w, h, 3, kind)
    spec.channelnames = ("R", "G", "B")
    if second:
        spec.attribute("oiio:subimagename", "beauty")
    specs.append(spec)
    images.append(np.broadcast_to(np.array(colour, np.float32), (h, w, 3)).copy())
    for sp in specs:
        sp.x, sp.y, sp.full_x, sp.full_y, sp.full_width, sp.full_height = x, y, fx, fy, fw, fh
        sp.attribute("compression", r.choice(["none", "zip", "piz"]))
    if second:
        specs[0].x, specs[0].y = dx, dy
    write_exr_parts(src, specs, images)
    desc = "data %dx%d%+d%+d display %dx%d%+d%+d %s%s" % (w, h, x, y, fw, fh, fx, fy, kind,
                                                          " part 1 (depth %dx%d%+d%+d)" % (dw, dh, dx, dy) if second else "")
    failure = run_kdenoise(src)
    if failure:
        return False, desc, failure
    header, data = oiio_read(src[:-4] + "_denoised.exr")
    got = (header.x, header.y, header.width, header.height, header.full_x, header.full_y, header.full_width,
           header.full_height)
    if got != (x, y, w, h, fx, fy, fw, fh):
        return False, desc, "windows %s" % (got,)
    worst = float(np.abs(data[..., :3] - np.array(colour)).max() / max(colour))
    if not worst <= 2e-3:
        return False, desc, "not flat: off by %.4g of the colour" % worst
    return True, desc, ""


def kdenoise_klimg_case(seed, index, tmp):
    """A flat colour in a render image's render region (touching the frame's edges, one pixel, the
    whole frame): kdenoise must keep the region and give the colour back flat in it."""
    import klimg_format as kf
    r = random.Random("%d/%d/kdenoise_klimg" % (seed, index))
    w, h = r.randint(1, 40), r.randint(1, 30)
    left, top = r.choice([0, r.randint(0, w - 1), w - 1]), r.choice([0, r.randint(0, h - 1), h - 1])
    rw, rh = r.choice([1, w - left, r.randint(1, w - left)]), r.choice([1, h - top, r.randint(1, h - top)])
    colour = [round(r.uniform(0.05, 3.0), 3) for _ in range(3)]
    wr = kf.Writer(compressed=r.random() < 0.5)
    wr.resolution(w, h)
    wr.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, left, top, rw, rh))
    alpha = r.random() < 0.5
    wr.channels([(2, 126, 0, b"RGB color")] + ([(1, 125, 0, b"Alpha")] if alpha else []))
    wr.region(2, left, top, rw, rh, 0, np.broadcast_to(np.array(colour, np.float32), (rh, rw, 3)).tobytes())
    if alpha:
        wr.region(1, left, top, rw, rh, 1, np.ones((rh, rw), np.float32).tobytes())
    src = os.path.join(tmp, "case%d.klimg" % index)
    open(src, "wb").write(wr.close().bytes())
    desc = "%dx%d region %d,%d %dx%d%s" % (w, h, left, top, rw, rh, " alpha" if alpha else "")
    failure = run_kdenoise(src)
    if failure:
        return False, desc, failure
    parsed = kf.parse(open(src[:-6] + "_denoised.klimg", "rb").read())
    regions = [t["render_region"][1:] for t in parsed["tags"] if "render_region" in t]
    if regions != [(left, top, rw, rh)]:
        return False, desc, "render regions %s" % regions
    got = np.zeros((h, w, 3), np.float32)
    colour_index = [c["index"] for c in [t for t in parsed["tags"] if "channels" in t][-1]["channels"]
                    if c["name"] == b"RGB color"]
    seen = 0
    for t in parsed["tags"]:
        if t["type"] == kf.REGION_3F and "pixels" in t and t.get("channel") in colour_index:
            x0, y0, rw0, rh0 = t["x"], t["y"], t["width"], t["height"]
            got[y0:y0 + rh0, x0:x0 + rw0] = np.frombuffer(t["pixels"], np.float32).reshape(rh0, rw0, 3)
            seen += rw0 * rh0
    inside = got[top:top + rh, left:left + rw]
    if seen != rw * rh:
        return False, desc, "%d colour pixels written, the region has %d" % (seen, rw * rh)
    worst = float(np.abs(inside - np.array(colour)).max() / max(colour))
    if not worst <= 2e-3:
        return False, desc, "not flat: off by %.4g of the colour" % worst
    return True, desc, ""


def klimg_buckets_case(seed, index, tmp):
    """A render image written bucket by bucket, as a renderer does: a flat colour of three or four
    components (and now and then an alpha) in buckets of any size, in any order, the last ones
    cut by the frame's edges, inside a render region (now and then a few pixels of a large frame,
    a file far smaller than the frame) or the whole frame. klimg2exr must give the
    colour back in every pixel of the region and zeros around it, and kdenoise, whose output
    klimg2exr converts too, the same colour flat there."""
    import subprocess
    import klimg_format as kf
    r = random.Random("%d/%d/klimg_buckets" % (seed, index))
    w, h = r.randint(1, 60), r.randint(1, 45)
    left, top, rw, rh = 0, 0, w, h
    region = r.random() < 0.4
    if region:
        left, top = r.randint(0, w - 1), r.randint(0, h - 1)
        rw, rh = r.randint(1, w - left), r.randint(1, h - top)
    if r.random() < 0.1:  # a few pixels rendered again in a large frame: a small file
        w, h = r.randint(300, 1200), r.randint(300, 900)
        region, rw, rh = True, r.randint(1, 6), r.randint(1, 6)
        left, top = r.randint(0, w - rw), r.randint(0, h - rh)
    bw, bh = r.randint(1, 20), r.randint(1, 20)
    ctype = r.choice([2, 6])
    comps = {2: 3, 6: 4}[ctype]
    alpha = r.random() < 0.5
    colour = [round(r.uniform(0.05, 3.0), 3) for _ in range(comps)]
    wr = kf.Writer(compressed=r.random() < 0.5)
    wr.resolution(w, h)
    if region:
        wr.tag(kf.RENDER_REGION_TAG, kf.RENDER_REGION.pack(1, left, top, rw, rh))
    wr.channels([(ctype, 126, 0, b"RGB color")] + ([(1, 125, 0, b"Alpha")] if alpha else []))
    buckets = [(x, y, min(bw, left + rw - x), min(bh, top + rh - y))
               for y in range(top, top + rh, bh) for x in range(left, left + rw, bw)]
    r.shuffle(buckets)
    for x, y, tw, th in buckets:
        wr.region(ctype, x, y, tw, th, 0, np.broadcast_to(np.array(colour, np.float32), (th, tw, comps)).tobytes())
        if alpha:
            wr.region(1, x, y, tw, th, 1, np.ones((th, tw), np.float32).tobytes())
    src = os.path.join(tmp, "case%d.klimg" % index)
    open(src, "wb").write(wr.close().bytes())
    desc = "%dx%d%s buckets %dx%d of type %d%s" % (w, h, " region %d,%d %dx%d" % (left, top, rw, rh) if region else "",
                                                bw, bh, ctype, " alpha" if alpha else "")

    def colour_of(klimg, exr):
        try:
            p = subprocess.run([KLIMG2EXR, klimg, exr], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        except subprocess.TimeoutExpired:
            return None, "klimg2exr still running after 60 s"
        if p.returncode != 0:
            return None, "klimg2exr exit %d: %s" % (p.returncode, p.stdout.decode(errors="replace")[-200:])
        header, data = oiio_read(exr)
        names = list(header.channelnames)
        picked = [c if c in names else "RGB color." + c for c in ("R", "G", "B")]
        if not all(c in names for c in picked):
            return None, "no colour among %s" % names
        got = np.stack([data[..., names.index(c)] for c in picked], -1)
        outside = got.copy()
        outside[top:top + rh, left:left + rw] = 0
        if outside.any():
            return None, "pixels outside the region are not zero"
        return got[top:top + rh, left:left + rw], ""

    got, why = colour_of(src, src[:-6] + ".exr")
    if got is None:
        return False, desc, why
    worst = float(np.abs(got - np.array(colour[:3])).max())
    if not worst <= 1e-6:
        return False, desc, "klimg2exr: the colour off by %.4g in the region" % worst
    failure = run_kdenoise(src)
    if failure:
        return False, desc, failure
    got, why = colour_of(src[:-6] + "_denoised.klimg", src[:-6] + "_denoised.exr")
    if got is None:
        return False, desc, "kdenoise's output: " + why
    worst = float((np.abs(got - np.array(colour[:3])) / np.array(colour[:3])).max())
    if not worst <= 2e-3:
        return False, desc, "kdenoise: not flat, off by %.4g of the colour" % worst
    return True, desc, ""


# A lens of no distortion: the lens batch gives every picture back as it was, in the format,
# depth and bits it is asked for.
IDENTITY_LENS = (b'<lensdatabase><lens><maker>Maker</maker><model>Flat</model><mount>Generic</mount>'
                 b'<cropfactor>1</cropfactor><calibration><distortion model="poly5" focal="35" k1="0" k2="0"/>'
                 b'</calibration></lens></lensdatabase>')


def lens_batch_case(seed, index, tmp):
    """A picture (OpenImageIO's or Pillow's writer) of any layout the lens batch reads: PNG, TIFF,
    TGA, BMP and SGI of 8 bits, PNG, TIFF and SGI of 16, TIFF, EXR and HDR of floats (and out in
    each of those and Softimage PIC), grey, grey with alpha,
    colour, colour with alpha, a palette; run through the batch with a lens of no distortion, in
    its own format or another, at every bit depth the batch writes, with the nearest or a
    smoother quality. The output read by OpenImageIO must be the input read by it, within what
    the output's depth keeps: 8- and 16-bit values are cut to whole steps, downward (up to two
    after a smoother quality's blend of weights near zero), floats within their noise."""
    import subprocess
    from PIL import Image
    r = random.Random("%d/%d/lens_batch" % (seed, index))
    rng = np.random.default_rng(r.getrandbits(32))
    w, h = r.randint(1, 50), r.randint(1, 40)
    kind, ext = r.choice([("uint8", "png"), ("uint16", "png"), ("uint8", "tif"), ("uint16", "tif"),
                          ("float", "tif"), ("uint8", "tga"), ("uint8", "bmp"), ("half", "exr"), ("float", "exr"),
                          ("palette", "png"), ("uint8", "sgi"), ("uint16", "sgi"), ("float", "hdr")])
    n = r.choice([1, 2, 3, 4]) if ext in ("png", "sgi") else 3 if ext == "hdr" else r.choice([1, 3, 4])
    src = os.path.join(tmp, "case%d.%s" % (index, ext))
    if kind == "palette":
        n = 3
        im = Image.fromarray(rng.integers(0, 256, (h, w), dtype=np.uint8), "P")
        im.putpalette(pixels(rng, 256, 1, 3, np.uint8).tobytes())
        im.save(src)
    else:
        dtype = {"uint8": np.uint8, "uint16": np.uint16, "float": np.float32, "half": np.float16}[kind]
        data = pixels(rng, h, w, n, dtype)
        if dtype in (np.float32, np.float16):
            data = (data / 4).astype(dtype)  # within 0..1: what an integer output keeps
        names = {1: ["Y"], 2: ["Y", "A"], 3: ["R", "G", "B"], 4: ["R", "G", "B", "A"]}[n] if ext == "exr" else None
        attrs = [("oiio:UnassociatedAlpha", 1)] if n in (2, 4) and ext != "exr" else []
        oiio_write(src, data, kind, attrs, None, names)
    # The output: the input's own format, or one picked by its extension with its depth.
    out_kind = r.choice(["same", "png8", "png16", "tif8", "tif16", "exr16", "exr32", "tga", "bmp", "sgi", "hdr",
                         "pic"])
    options = ["--quality", str(r.choice([0, 0, 1, 2]))]
    out_ext = ext if out_kind == "same" else out_kind.rstrip("0123456789")
    bits = {"png16": ["--png-bits", "16"], "tif16": ["--tiff-bits", "16"], "exr32": ["--exr-bits", "32"]}
    options += bits.get(out_kind, [])
    profile = os.path.join(tmp, "flat.kllens")
    if not os.path.exists(profile):
        open(os.path.join(tmp, "flat.xml"), "wb").write(IDENTITY_LENS)
        subprocess.run([LENSPROBE, "lensfun-import", os.path.join(tmp, "flat.xml"), "1", profile], check=True,
                       stdout=subprocess.DEVNULL)
    outdir = os.path.join(tmp, "case%d.out" % index)
    os.mkdir(outdir)
    desc = "%s %s %d ch %dx%d -> %s %s" % (kind, ext, n, w, h, out_kind, " ".join(options))
    if out_kind != "same":
        formats = {"png": "png", "tif": "tif", "exr": "exr", "tga": "tga", "bmp": "bmp", "sgi": "sgi", "hdr": "hdr",
                   "pic": "pic"}
        # The batch's formats are numbered as the writer lists them: found by trying each.
        for k in range(1, 33):
            probe = subprocess.run([LENSPROBE, "batch", profile, outdir, "--no-exif", "focal:35", "--format", str(k)]
                                   + options + [src], capture_output=True, timeout=120)
            made = os.listdir(outdir)
            if probe.returncode == 0 and made and made[0].endswith("." + formats[out_ext]):
                break
            for m in made:
                os.remove(os.path.join(outdir, m))
        else:
            return False, desc, "no batch format writes .%s" % out_ext
        p = probe
    else:
        p = subprocess.run([LENSPROBE, "batch", profile, outdir, "--no-exif", "focal:35"] + options + [src],
                           capture_output=True, timeout=120)
    if p.returncode != 0:
        return False, desc, "lensprobe batch exit %d: %s" % (p.returncode, (p.stdout + p.stderr).decode()[-200:])
    made = os.listdir(outdir)
    if len(made) != 1:
        return False, desc, "outputs %s" % made
    out = os.path.join(outdir, made[0])
    header_in, data_in = oiio_read(src)
    header_out, data_out = oiio_read(out)
    want, got = to_rgba(data_in), to_rgba(data_out)
    if got.shape != want.shape:
        return False, desc, "shape %s, the input's %s" % (got.shape, want.shape)
    fmt = str(header_out.format)
    if data_out.shape[2] in (1, 3):  # an output without alpha (BMP, a grey or colour file)
        want[..., 3] = 1.0
    if ext == "sgi" and kind == "uint16":  # the library keeps the high byte of 16-bit SGI values
        want = (np.floor(np.round(want * 65535) / 256) / 255).astype(np.float32)
    step = {"uint8": 1 / 255.0, "uint16": 1 / 65535.0}.get(fmt)
    diff = got.astype(np.float64) - want.astype(np.float64)
    if out.endswith(".hdr"):  # eight bits of mantissa under a shared exponent
        bad = np.abs(diff) > np.maximum(np.abs(want).max(-1, keepdims=True) / 100.0, 1e-6)
        bad[..., 3] = False
    elif step:
        bad = (diff > step * 0.5) | (diff < -step * 2.05)
    else:
        # A smoother quality's weights (the neighbours' about 1e-13) add up to 1 within float noise.
        noise = 1e-6 if options[1] == "0" else 5e-5
        bad = np.abs(diff) > (1e-3 if fmt == "half" else noise) * np.maximum(1.0, np.abs(want))
    if bad.any():
        y, x, c = np.argwhere(bad)[0]
        return False, desc, "pixel (%d,%d) channel %d: out %r (%s), in %r" % (x, y, c, float(got[y, x, c]), fmt,
                                                                           float(want[y, x, c]))
    return True, desc, ""


def run_case(seed, index, form, tmp):
    """(agrees, description, detail) of one case."""
    if form == "klimg_buckets":
        return klimg_buckets_case(seed, index, tmp)
    if form == "lens_batch":
        return lens_batch_case(seed, index, tmp)
    if form == "klimg":
        return klimg_case(seed, index, tmp)
    if form == "kdenoise":
        return kdenoise_case(seed, index, tmp)
    if form == "kdenoise_klimg":
        return kdenoise_klimg_case(seed, index, tmp)
    desc, path, tol, want, colour_only, clamp = make_case(seed, index, form, tmp)
    rc, line, ours = load(path, tmp)
    if isinstance(want, str):
        return rc != 0 and want in line, desc, "loaded, or refused for another reason: %s" % line
    if rc != 0:
        return False, desc, "refused: %s" % line
    if want is None:
        _, data = oiio_read(path)
        want = to_rgba(data)
        if form in ("exr", "exr_more") and data.shape[2] in (1, 2):
            want[:, :, 3] = data[:, :, 1] if data.shape[2] == 2 else 1.0
        if form == "exr" and data.shape[2] == 1:
            want[:, :, 3] = 1.0
        if clamp:
            want = np.clip(want, -1.0, 1.0)
    if colour_only and ours is not None and ours.shape == want.shape:
        want = want.copy()
        want[:, :, 3] = ours[:, :, 3]
    if ours.shape != want.shape:
        return False, desc, "shape %s, peer %s" % (ours.shape, want.shape)
    diff = np.abs(ours.astype(np.float64) - want.astype(np.float64))
    if form in ("hdr", "exr", "exr_more", "tiff_lib"):
        diff = diff / np.maximum(1.0, np.abs(want))
    worst = float(np.nanmax(diff)) if diff.size else 0.0
    if not worst <= tol:
        y, x, c = np.unravel_index(int(np.nanargmax(diff)), diff.shape)
        return False, desc, "pixel (%d,%d) channel %d: ours %r, peer %r" % (x, y, c, float(ours[y, x, c]),
                                                                           float(want[y, x, c]))
    return True, desc, ""


def run(cases, seed, forms, keep=None, out=sys.stdout):
    """Runs `cases` cases spread over the forms; returns {form: [cases, agree, disagree, first failures]}."""
    tmp = tempfile.mkdtemp()
    table = {f: [0, 0, 0, []] for f in forms}
    try:
        for i in range(cases):
            form = forms[i % len(forms)]
            row = table[form]
            try:
                ok, desc, detail = run_case(seed, i, form, tmp)
            except Exception as e:  # a peer that cannot write the case is not a case
                print("seed %d case %d (%s): peer failed: %s" % (seed, i, form, e), file=out)
                continue
            row[0] += 1
            row[1 if ok else 2] += 1
            if not ok:
                row[3].append("seed %d case %d %s [%s]: %s" % (seed, i, form, desc, detail))
                if keep:
                    for name in os.listdir(tmp):
                        if name.startswith("case%d." % i):
                            if os.path.isdir(os.path.join(tmp, name)):
                                shutil.copytree(os.path.join(tmp, name), os.path.join(keep, name), dirs_exist_ok=True)
                            else:
                                shutil.copy(os.path.join(tmp, name), keep)
            for name in os.listdir(tmp):
                if os.path.isdir(os.path.join(tmp, name)):
                    shutil.rmtree(os.path.join(tmp, name))
                else:
                    os.remove(os.path.join(tmp, name))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return table


def print_table(table, out=sys.stdout):
    print("%-9s %7s %7s %9s" % ("form", "cases", "agree", "disagree"), file=out)
    for form, (n, agree, disagree, _) in table.items():
        print("%-9s %7d %7d %9d" % (form, n, agree, disagree), file=out)
    for form, row in table.items():
        for line in row[3][:5]:
            print("  " + line, file=out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cases", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--form", action="append", choices=FORMS)
    ap.add_argument("--keep", help="folder to copy the files of disagreeing cases into")
    a = ap.parse_args()
    table = run(a.cases, a.seed, tuple(a.form or FORMS), a.keep)
    print_table(table)
    return 1 if any(row[2] for row in table.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
