#!/usr/bin/env bash
# klimg2exr on a 4K render image with 20 channels, against oiiotool writing
# the same channels with the same compression from an EXR, in one run.
# Both get the same OpenEXR thread count (KLIMG2EXR_BENCH_THREADS, default
# the processor count): klimg2exr through -threads, oiiotool through
# --threads and its exr_threads attribute. The render image is made once by
# klimg_sample and kept under $KELO_BUILD_DIR/bench-data.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
bin="$build/bin"
for prog in klimg2exr klimg_sample; do
  [[ -x "$bin/$prog" ]] || { echo "klimg2exr_bench: $bin/$prog is not built" >&2; exit 1; }
done
command -v oiiotool > /dev/null || { echo "klimg2exr_bench: oiiotool not installed (openimageio-tools)" >&2; exit 1; }

threads="${KLIMG2EXR_BENCH_THREADS:-$(nproc)}"
(( threads > 64 )) && threads=64
compression="${KLIMG2EXR_BENCH_COMPRESSION:-zip}"
data="$build/bench-data"
mkdir -p "$data"
src="$data/bench_4k_20ch.klimg"
if [[ ! -s "$src" ]]; then
  echo "making $src (3840 x 2160, 20 channels) ..."
  "$bin/klimg_sample" "$src.tmp" -size 3840 2160 -channels 20 -tile 128
  mv "$src.tmp" "$src"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

# The EXR that oiiotool starts from: the same channels, uncompressed.
"$bin/klimg2exr" "$src" "$work/source.exr" -compression none -bufsize 0 -threads "$threads" > /dev/null

t0=$(now)
"$bin/klimg2exr" "$src" "$work/ours.exr" -compression "$compression" -threads "$threads" > /dev/null
t1=$(now)
oiiotool --threads "$threads" --oiioattrib exr_threads "$threads" "$work/source.exr" \
  --compression "$compression" -o "$work/oiio.exr"
t2=$(now)

ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
oiio=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
printf 'klimg2exr_bench: %s compression, %d OpenEXR threads\n' "$compression" "$threads"
printf '  klimg2exr (.klimg -> .exr): %8.3f s  %s bytes\n' "$ours" "$(stat -c %s "$work/ours.exr")"
printf '  oiiotool  (.exr -> .exr):   %8.3f s  %s bytes\n' "$oiio" "$(stat -c %s "$work/oiio.exr")"
printf '  ratio klimg2exr / oiiotool: %8.3f\n' "$(awk -v a="$ours" -v b="$oiio" 'BEGIN { print a / b }')"
