"""The floor of a .klmesh file's writing side: zlib level 6 (what the writer uses) over the
raw bytes of the file's channels, one compress call per channel as the writer makes them.
Prints the seconds and the megabytes of channel data. Usage: klmesh_zlib_floor.py FILE ROOT"""

import sys
import time
import zlib

sys.path.insert(0, sys.argv[2] + "/meshfile/tests")
import klmesh_format as kf  # noqa: E402

blocks = [c.data for _f, _fl, _b, chs in kf.validate(open(sys.argv[1], "rb").read())["voxels"] for c in chs]
start = time.perf_counter()
for b in blocks:
    zlib.compress(b, 6)
print("%.3f %.1f" % (time.perf_counter() - start, sum(len(b) for b in blocks) / 1e6))
