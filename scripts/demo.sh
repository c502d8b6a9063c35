#!/usr/bin/env bash
# Runs the suite's main jobs on small examples shipped in the tree or made on the spot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
bin="$build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== ply2klmesh: a PLY mesh of six coloured quads to .klmesh, then its listing"
"$bin/ply2klmesh" "$root/meshimport/examples/cube.ply" "$work/cube.klmesh"
"$bin/ply2klmesh" "$work/cube.klmesh" -info

echo
echo "== klimg2exr: a render image with 8 channels to OpenEXR, then the EXR header"
"$bin/klimg_sample" "$work/demo.klimg" -size 320 240 -channels 8
"$bin/klimg2exr" "$work/demo.klimg" "$work/demo.exr" -half -compression piz
exrheader "$work/demo.exr"

echo
echo "== bitmap library: a studio light of blender-data loaded and saved as PNG, JPEG and EXR"
src=/usr/share/blender/datafiles/studiolights/world/sunset.exr
[[ -f "$src" ]] || src=/usr/lib/python3/dist-packages/skimage/data/astronaut.png
for ext in png jpg exr; do
  "$build/tests/image_dump" -save "$work/bitmap.$ext" "$src" > /dev/null
  iinfo -v "$work/bitmap.$ext" | head -4
done
