#!/usr/bin/env bash
# klimg2exr on a 4K render image with 20 channels, against oiiotool writing
# the same channels, of the same types, with the same compression from an EXR, in one run.
# Both get the same OpenEXR thread count: klimg2exr through -threads, oiiotool
# through --threads and its exr_threads attribute; each count of
# KLIMG2EXR_BENCH_THREADS (default "1,<processors>") is run as
# KLIMG2EXR_BENCH_ROUNDS (default 7) interleaved pairs, the side that runs first
# swapped each pair, and the medians of both times and of the pairs' ratios are
# printed (one run of either side moves by a quarter on a shared machine). The
# render image is made once by klimg_sample and kept under
# $KELO_BUILD_DIR/bench-data.
set -euo pipefail
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
source "$(dirname "$0")/measure.sh"
print_machine "$build"
bin="$build/bin"
for prog in klimg2exr klimg_sample; do
  [[ -x "$bin/$prog" ]] || { echo "klimg2exr_bench: $bin/$prog is not built" >&2; exit 1; }
done
command -v oiiotool > /dev/null || { echo "klimg2exr_bench: oiiotool not installed (openimageio-tools)" >&2; exit 1; }
command -v exrheader > /dev/null || { echo "klimg2exr_bench: exrheader not installed (openexr)" >&2; exit 1; }

thread_counts="${KLIMG2EXR_BENCH_THREADS:-1,$(nproc)}"
rounds="${KLIMG2EXR_BENCH_ROUNDS:-7}"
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

# The EXR that oiiotool starts from: the same channels, uncompressed.
"$bin/klimg2exr" "$src" "$work/source.exr" -compression none -bufsize 0 > /dev/null
# oiiotool writes a 32-bit unsigned channel (the object IDs) as float unless told to keep its
# type: a different byte stream to compress, and a file 1.8 MB larger. Both keep it unsigned.
keep_types=()
while read -r name; do keep_types+=(-d "$name=uint"); done < <(exrheader "$work/source.exr" |
  awk '/32-bit unsigned integer/ { sub(/^ +/, ""); sub(/,.*/, ""); print }')

# Wall seconds, CPU seconds and peak resident kB of one run (GNU time).
timed() { # COMMAND...
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" > /dev/null
  awk '{ print $1, $2 + $3, $4 }' "$work/time"
}
ours_once() { # THREADS
  timed "$bin/klimg2exr" "$src" "$work/ours.exr" -compression "$compression" -threads "$1"
}
oiio_once() { # THREADS
  timed oiiotool --threads "$1" --oiioattrib exr_threads "$1" "$work/source.exr" "${keep_types[@]}" \
    --compression "$compression" -o "$work/oiio.exr"
}

printf 'klimg2exr_bench: %s compression (both at OpenEXR'"'"'s default zip level), 3840 x 2160, 20 channels, the same channel types; %d interleaved pairs a thread count, medians\n' \
  "$compression" "$rounds"
printf '  %-8s %-20s %-20s %-22s %-10s %-14s %s\n' threads "klimg2exr s (CPU)" "oiiotool s (CPU)" "ratio (pairs' range)" \
  "CPU ratio" "peak MB" "bytes ours / oiiotool"
IFS=, read -r -a counts <<< "$thread_counts"
best_oiio="" best_oiio_threads=""
declare -A ours_at
for threads in "${counts[@]}"; do
  (( threads > 64 )) && threads=64
  ours=() oiio=() ratios=() ours_cpu=() oiio_cpu=() ours_kb=() oiio_kb=()
  for ((round = 0; round < rounds; ++round)); do
    if (( round % 2 == 0 )); then
      read -r o oc om < <(ours_once "$threads"); read -r p pc pm < <(oiio_once "$threads")
    else
      read -r p pc pm < <(oiio_once "$threads"); read -r o oc om < <(ours_once "$threads")
    fi
    ours+=("$o") oiio+=("$p") ratios+=("$(awk -v a="$o" -v b="$p" 'BEGIN { print a / b }')")
    ours_cpu+=("$oc") oiio_cpu+=("$pc") ours_kb+=("$om") oiio_kb+=("$pm")
  done
  range=$(printf '%s\n' "${ratios[@]}" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END { printf "%.2f-%.2f", lo, hi }')
  oc=$(median "${ours_cpu[@]}") pc=$(median "${oiio_cpu[@]}")
  ours_at[$threads]=$(median "${ours[@]}")
  p=$(median "${oiio[@]}")
  if [[ -z "$best_oiio" ]] || awk -v a="$p" -v b="$best_oiio" 'BEGIN { exit !(a < b) }'; then
    best_oiio=$p best_oiio_threads=$threads
  fi
  printf '  %-8d %-20s %-20s %-22s %-10.2f %-14s %s / %s\n' "$threads" \
    "$(printf '%.3f (%.2f)' "$(median "${ours[@]}")" "$oc")" "$(printf '%.3f (%.2f)' "$(median "${oiio[@]}")" "$pc")" \
    "$(printf '%.3f (%s)' "$(median "${ratios[@]}")" "$range")" "$(awk -v a="$oc" -v b="$pc" 'BEGIN { print a / b }')" \
    "$(( $(median "${ours_kb[@]}") / 1024 )) / $(( $(median "${oiio_kb[@]}") / 1024 ))" \
    "$(stat -c %s "$work/ours.exr")" "$(stat -c %s "$work/oiio.exr")"
done
# oiiotool can be slower with more threads (its whole-image buffer and OpenEXR's pool):
# against its best count, not only the same count.
for threads in "${counts[@]}"; do
  (( threads > 64 )) && threads=64
  printf '  %d threads against oiiotool at its best (%s s, %d threads): %.3f\n' "$threads" "$best_oiio" \
    "$best_oiio_threads" "$(awk -v a="${ours_at[$threads]}" -v b="$best_oiio" 'BEGIN { print a / b }')"
done
echo "  goal: ratio (median of the pairs) <= 1.0 on one thread"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
