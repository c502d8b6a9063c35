#!/usr/bin/env bash
# lenscal's analysis of one 24-megapixel chart photo (JPEG, 6000 x 4000: load,
# flatten, binarise, detect, walk 1,271 intersections, check and fit) against
# decoding the same JPEG alone with libjpeg-turbo's djpeg, in one run; best of
# three each. The photo comes from the tests' chart generator.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELO_BUILD_DIR:?set KELO_BUILD_DIR to the build folder}"
source "$(dirname "$0")/machine.sh"
print_machine "$build"
probe="$build/bin/lensprobe"
[[ -x "$probe" ]] || { echo "lenscal_analyze_bench: $probe is not built" >&2; exit 1; }
command -v djpeg > /dev/null || { echo "lenscal_analyze_bench: djpeg (libjpeg-turbo-progs) is not installed" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
photo="$work/chart24mp.jpg"
/usr/bin/python3 "$root/tools/lenscal/tests/chart_photo.py" "$photo" 6000 4000 barrel

best() {  # best wall time in seconds of three runs of the command
  local best_t=""
  for _ in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    best_t=$(echo "$t0 $t1 ${best_t:-1e9}" | awk '{d = $2 - $1; print (d < $3 ? d : $3)}')
  done
  echo "$best_t"
}
analyze=$(best "$probe" analyze "$photo")
decode=$(best djpeg -outfile /dev/null "$photo")
echo "analyzePhoto (24 MP JPEG): ${analyze} s"
echo "djpeg decode alone:        ${decode} s"
awk -v a="$analyze" -v d="$decode" 'BEGIN { printf "ratio analysis/decode: %.2f; analysis beyond the decode: %.3f s\n", a / d, a - d }'
