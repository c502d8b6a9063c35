"""Images read through OpenImageIO for the tests' oracles.

Always through ImageInput, never through an ImageBuf made from a path: such an ImageBuf reads through
OpenImageIO's shared image cache, which may answer a file rewritten within the cache's time resolution
with the pixels of the file that was there before."""

import numpy as np
import OpenImageIO as oiio


def read_image(path, subimage=0):
    """(header, float32 array of height x width x channels) of one subimage; the header (an
    ImageSpec) gives the file's own channel formats and data window."""
    inp = oiio.ImageInput.open(path)
    if inp is None:
        raise RuntimeError("%s: %s" % (path, oiio.geterror()))
    try:
        if not inp.seek_subimage(subimage, 0):
            raise RuntimeError("%s: no subimage %d" % (path, subimage))
        header = inp.spec()
        data = inp.read_image(subimage, 0, 0, header.nchannels, oiio.FLOAT)
        if data is None:
            raise RuntimeError("%s: %s" % (path, inp.geterror()))
        return header, np.asarray(data).reshape(header.height, header.width, header.nchannels)
    finally:
        inp.close()


def read_pixels(path, subimage=0):
    """The float32 pixels of one subimage (height x width x channels)."""
    return read_image(path, subimage)[1]
