# Sourced by the benchmark scripts: print_machine prints the processor and the
# kernel level the programs pick (after KELO_CPU_LEVEL, see utils/cpu_level.h),
# and the load at the start, before any figure.
print_machine() { # BUILD_FOLDER
  local build="$1"
  if [[ -x "$build/bench-tools/machine_report" ]]; then
    "$build/bench-tools/machine_report"
  else
    echo "processor: $(awk -F': ' '/^model name/{print $2; exit}' /proc/cpuinfo)"
    echo "kernels: unknown ($build/bench-tools/machine_report is not built)"
  fi
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
}
