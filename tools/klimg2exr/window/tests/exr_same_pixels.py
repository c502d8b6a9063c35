"""exr_same_pixels.py A.exr B.exr [C.exr D.exr ...]: exit 0 when each pair holds the same parts,
channels, windows and pixel values as OpenImageIO reads them."""

import sys

import numpy as np
import OpenImageIO as oiio


def parts(path):
    inp = oiio.ImageInput.open(path)
    if not inp:
        return []
    out = []
    n = 0
    while inp.seek_subimage(n, 0):
        desc = inp.spec()
        out.append((tuple(desc.channelnames), (desc.x, desc.y, desc.width, desc.height),
                    str(desc.format), np.asarray(inp.read_image(n, 0, 0, desc.nchannels, oiio.FLOAT))))
        n += 1
    inp.close()
    return out


def same(path_a, path_b):
    a, b = parts(path_a), parts(path_b)
    if not a or len(a) != len(b):
        print("%s: %d parts, %s: %d" % (path_a, len(a), path_b, len(b)))
        return False
    for i, (pa, pb) in enumerate(zip(a, b)):
        if pa[:3] != pb[:3]:
            print("%s part %d differs: %s / %s" % (path_a, i, pa[:3], pb[:3]))
            return False
        if not np.array_equal(pa[3], pb[3], equal_nan=True):
            print("%s part %d: pixels differ" % (path_a, i))
            return False
    return True


names = sys.argv[1:]
results = [same(names[i], names[i + 1]) for i in range(0, len(names) - 1, 2)]
sys.exit(0 if names and len(names) % 2 == 0 and all(results) else 1)
