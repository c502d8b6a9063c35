"""A seeded generator of valid pictures, each written by a peer (OpenImageIO, Pillow, or a
plain byte writer for BMP layouts the peers do not write), decoded by the bitmap library
(the image_dump helper) and by OpenImageIO, and compared; and of render images and EXR files
through klimg2exr (every channel kept) and kdenoise (windows kept, a flat colour flat).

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

FORMS = ("png", "tiff", "jpeg", "bmp", "tga", "sgi", "hdr", "exr", "klimg", "kdenoise")
KLIMG2EXR = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin", "klimg2exr")
KDENOISE = os.path.join(os.environ.get("KELO_BUILD_DIR", ""), "bin", "kdenoise")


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
             "core8")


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
    else:  # core8: a palette of three-byte entries
        pal = pixels(rng, 256, 1, 3, np.uint8)[:, 0]
        idx = pixels(rng, h, w, 1, np.uint8)[..., 0]
        rows = [idx[y].tobytes() for y in range(h - 1, -1, -1)]
        data = bmp_bytes(w, h, 8, rows, struct.pack("<IHHHH", 12, w, h, 1, 8), pal=pal[:, ::-1].tobytes())
        want = np.concatenate([pal[idx], np.full((h, w, 1), 255)], -1) / 255.0
    open(path, "wb").write(data)
    return kind, want.astype(np.float32), False


def make_case(seed, index, form, tmp):
    """Writes case (seed, index) of the form; returns (description, path, tolerance, expected or None
    for the peer's decode, whether only the colour is compared, whether the peer is taken in -1..1)."""
    r = random.Random("%d/%d/%s" % (seed, index, form))
    rng = np.random.default_rng(r.getrandbits(32))
    w, h = r.randint(1, 40), r.randint(1, 30)
    path = os.path.join(tmp, "case%d.%s" % (index, {"jpeg": "jpg", "tiff": "tif"}.get(form, form)))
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
    names = ["RGB color", "Alpha", "Z", "R", "A", "normals", "velocity", "x" * 60, "Light.key", "beauty", "id"]
    aliases = {"RGB color": 126, "Alpha": 125, "Z": 117}
    channels = []
    for k in range(r.randint(1, 8)):
        name = r.choice(names)
        if name not in aliases or r.random() < 0.3:
            t = r.choice([1, 2, 3, 4, 5, 6])
        else:  # the colour and the alpha of three or four components, a depth of one
            t = 1 if name == "Z" else r.choice([2, 2, 6])
        channels.append((t, aliases.get(name, 1000) if r.random() < 0.9 else 1000, name))
    if not any(a == 126 for _, a, _ in channels):
        channels.insert(0, (2, 126, "RGB color"))
    wr = kf.Writer(compressed=r.random() < 0.5)
    wr.resolution(w, h)
    wr.channels([(t, a, 0, n.encode()) for t, a, n in channels])
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    want = []
    for k, (t, a, n) in enumerate(channels):
        vals = [(k + 1 + c / 10 + x / 100 + y / 1000).astype(np.float32) for c in range(comps[t])]
        if t == 4:
            vals = [np.full((h, w), k + 1, np.uint32)]
        if a == 125 and t in (2, 5):
            vals = [vals[0]] * comps[t]  # an RGB alpha is one value three times
        want.append(vals)
        px = np.stack(vals, -1)
        wr.region(t, 0, 0, w, h, k, px.tobytes())
    src, out = os.path.join(tmp, "case%d.klimg" % index), os.path.join(tmp, "case%d.exr" % index)
    open(src, "wb").write(wr.close().bytes())
    options = r.choice([[], ["-multiPart"], ["-half"], ["-multiPart", "-half"]])
    desc = "%dx%d %s %s" % (w, h, " ".join(options) or "single", ",".join("%d:%d:%s" % (t, a, n[:8]) for t, a, n in channels))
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
    import subprocess
    r = random.Random("%d/%d/kdenoise" % (seed, index))
    fw, fh = r.randint(1, 20), r.randint(1, 16)
    fx, fy = r.randint(-30, 30), r.randint(-30, 30)
    w, h = r.randint(1, 20), r.randint(1, 16)
    x, y = fx + r.randint(-25, 25), fy + r.randint(-25, 25)
    colour = [round(r.uniform(0.05, 3.0), 3) for _ in range(3)]
    kind = r.choice(["half", "float"])
    second = r.random() < 0.3  # the colour in a second part, after a part holding a depth
    src = os.path.join(tmp, "case%d.exr" % index)
    specs, images = [], []
    if second:
        depth = oiio.ImageSpec(w, h, 1, kind)
        depth.channelnames = ("Z",)
        depth.attribute("oiio:subimagename", "depth")
        specs.append(depth)
        images.append(np.ones((h, w, 1), np.float32))
    spec = oiio.ImageSpec(w, h, 3, kind)
    spec.channelnames = ("R", "G", "B")
    if second:
        spec.attribute("oiio:subimagename", "beauty")
    specs.append(spec)
    images.append(np.broadcast_to(np.array(colour, np.float32), (h, w, 3)).copy())
    for sp in specs:
        sp.x, sp.y, sp.full_x, sp.full_y, sp.full_width, sp.full_height = x, y, fx, fy, fw, fh
        sp.attribute("compression", r.choice(["none", "zip", "piz"]))
    out = oiio.ImageOutput.create(src)
    if not out.open(src, tuple(specs)):
        raise RuntimeError(oiio.geterror())
    for k, img in enumerate(images):
        if k:
            out.open(src, specs[k], "AppendSubimage")
        out.write_image(img)
    out.close()
    desc = "data %dx%d%+d%+d display %dx%d%+d%+d %s%s" % (w, h, x, y, fw, fh, fx, fy, kind, " part 1" if second else "")
    try:
        p = subprocess.run([KDENOISE, "-inputFile=" + src, "-display=0", "-threshold=0.01", "-verboseLevel=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    except subprocess.TimeoutExpired:
        return False, desc, "kdenoise still running after 120 s"
    if p.returncode != 0:
        return False, desc, "kdenoise exit %d: %s" % (p.returncode, p.stdout.decode(errors="replace")[-200:])
    header, data = oiio_read(src[:-4] + "_denoised.exr")
    got = (header.x, header.y, header.width, header.height, header.full_x, header.full_y, header.full_width,
           header.full_height)
    if got != (x, y, w, h, fx, fy, fw, fh):
        return False, desc, "windows %s" % (got,)
    worst = float(np.abs(data[..., :3] - np.array(colour)).max() / max(colour))
    if not worst <= 2e-3:
        return False, desc, "not flat: off by %.4g of the colour" % worst
    return True, desc, ""


def run_case(seed, index, form, tmp):
    """(agrees, description, detail) of one case."""
    if form == "klimg":
        return klimg_case(seed, index, tmp)
    if form == "kdenoise":
        return kdenoise_case(seed, index, tmp)
    desc, path, tol, want, colour_only, clamp = make_case(seed, index, form, tmp)
    rc, line, ours = load(path, tmp)
    if rc != 0:
        return False, desc, "refused: %s" % line
    if want is None:
        _, data = oiio_read(path)
        want = to_rgba(data)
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
    if form == "hdr" or form == "exr":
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
                            shutil.copy(os.path.join(tmp, name), keep)
            for name in os.listdir(tmp):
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
