# Sourced by the benchmark scripts that time whole commands; they set $work (a scratch
# folder) first.

# Wall time (seconds) and peak resident memory (kB) of a command, from GNU time. A failing
# command is reported on stderr (the caller reads the two numbers from stdout).
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" > "$work/out.log" 2>&1 || { echo "failed: $*" >&2; tail -5 "$work/out.log" >&2; return 1; }
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/{print $2}' "$log" | awk -F: '{s=0; for(i=1;i<=NF;i++) s=s*60+$i; print s}')
  rss=$(awk -F': ' '/Maximum resident set size/{print $2}' "$log")
  echo "$wall $rss"
}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
