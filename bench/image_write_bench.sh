#!/usr/bin/env bash
# Write throughput of the image writer (writeImage of a float RGBA pixel
# buffer) against OpenImageIO writing the same pixels with the same settings
# in the same run: a 4096 x 4096 float RGBA picture made from a real one (an
# EXR studio light of blender-data, scaled up) saved as 8-bit RGBA PNG
# (zlib level 5), 8-bit RGBA TIFF (separate planes, uncompressed) and float
# RGBA EXR (ZIP). Our side is image_dump -benchwrite (colour corrections
# off, alpha in the same file), OpenImageIO's is ImageOutput.write_image from
# a float array (python3-openimageio, the Debian interpreter). Both report the
# fastest of IMAGE_BENCH_RUNS writes (default 3) and one thread for EXR. MB/s
# count the float pixels handed over (width x height x 16 bytes).
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
dump="$build/bin/image_dump"
[[ -x "$dump" ]] || { echo "image_write_bench: $dump is not built" >&2; exit 1; }
command -v oiiotool > /dev/null || { echo "image_write_bench: oiiotool not installed" >&2; exit 1; }
source_exr=/usr/share/blender/datafiles/studiolights/world/forest.exr
[[ -f "$source_exr" ]] || { echo "image_write_bench: $source_exr missing (blender-data)" >&2; exit 1; }
runs="${IMAGE_BENCH_RUNS:-3}"
size="${IMAGE_BENCH_SIZE:-4096}"
data="$build/bench-data/write-$size"
mkdir -p "$data"
base="$data/base.exr"
[[ -f "$base" ]] || oiiotool "$source_exr" --resize "${size}x${size}" --ch R,G,B,A=1.0 -d float -o "$base"

printf 'image_write_bench: %s x %s float RGBA, best of %s writes, OIIO on one thread (threads and exr_threads 1)\n' "$size" "$size" "$runs"
printf '  %-10s %12s %12s %8s\n' format "ours MB/s" "OIIO MB/s" "ours/OIIO"
for format in png tif exr; do
  ours=$("$dump" -benchwrite "$runs" "$data/ours.$format" "$base" -flags 2 -corrections 0)
  theirs=$(/usr/bin/python3 - "$base" "$data/oiio.$format" "$runs" <<'PY'
import sys, time
import numpy as np
import OpenImageIO as oiio
src, out, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
oiio.attribute("threads", 1)
oiio.attribute("exr_threads", 1)
inp = oiio.ImageInput.open(src)
pixels = np.asarray(inp.read_image(oiio.FLOAT))
inp.close()
h, w = pixels.shape[:2]
if out.endswith(".png"):
    desc = oiio.ImageSpec(w, h, 4, oiio.UINT8)
    desc.attribute("png:compressionLevel", 5)
    desc.attribute("oiio:UnassociatedAlpha", 1)
elif out.endswith(".tif"):
    desc = oiio.ImageSpec(w, h, 4, oiio.UINT8)
    desc.attribute("compression", "none")
    desc.attribute("planarconfig", "separate")
    desc.attribute("oiio:UnassociatedAlpha", 1)
else:
    desc = oiio.ImageSpec(w, h, 4, oiio.FLOAT)
    desc.attribute("compression", "zip")
best = 1e30
for _ in range(runs):
    t0 = time.perf_counter()
    o = oiio.ImageOutput.create(out)
    o.open(out, desc)
    o.write_image(pixels)
    o.close()
    best = min(best, time.perf_counter() - t0)
print(best)
PY
)
  awk -v f="$format" -v o="$ours" -v t="$theirs" -v b="$((size * size * 16))" \
    'BEGIN { printf "  %-10s %12.1f %12.1f %8.2f\n", f, b / o / 1e6, b / t / 1e6, t / o }'
done
