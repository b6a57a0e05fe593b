#!/bin/bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each one on
# its seed corpus (fuzz/corpus/<target>) for a bounded time:
#
#   scripts/fuzz.sh                 # every target for 5 seconds
#   FUZZ_SECONDS=600 scripts/fuzz.sh arguments   # one target for 10 minutes
#   FUZZ_OPTIONS="-max_len=65536 -len_control=0" scripts/fuzz.sh template
#                                   # further libFuzzer options (long inputs)
#
# New inputs the fuzzer finds go into the build directory, never into the
# repository's corpus. A crash leaves its input as crash-* there, prints
# the command that reproduces it and makes the script fail.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${FUZZ_BUILD_DIR:-$root/build-test/fuzz}"
seconds="${FUZZ_SECONDS:-5}"
read -r -a options <<<"${FUZZ_OPTIONS:-}"
jobs=$(nproc)
if [[ $jobs -gt 8 ]]; then jobs=8; fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for corpus in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

# Line tables as the only debug information: a crash's stack still names
# function, file and line.
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVEL_FUZZ=ON -DVEL_BUILD_TESTS=OFF >/dev/null || exit 1
build=()
for target in "${targets[@]}"; do build+=(--target "fuzz_$target"); done
if ! cmake --build "$dir" -j"$jobs" "${build[@]}" >"$dir/build.log" 2>&1; then
  tail -50 "$dir/build.log"
  exit 1
fi

# run_target TARGET: one fuzz run, its output in last.log and its exit
# status in the file status of the target's run folder.
run_target() {
  local work="$dir/fuzz-runs/$1"
  mkdir -p "$work/found"
  "$dir/fuzz/fuzz_$1" -max_total_time="$seconds" -print_final_stats=1 "${options[@]}" \
    -artifact_prefix="$work/" "$work/found" "$root/fuzz/corpus/$1" >"$work/last.log" 2>&1
  echo "$?" >"$work/status"
}

# Each run is one process on one core: as many run side by side as the
# builds use cores; their results are printed in the targets' order.
running=0
for target in "${targets[@]}"; do
  rm -f "$dir/fuzz-runs/$target/status"
  run_target "$target" &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
for target in "${targets[@]}"; do
  work="$dir/fuzz-runs/$target"
  log="$work/last.log"
  status=$(cat "$work/status" 2>/dev/null || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  if [[ $status == 0 ]]; then
    echo "fuzz_$target: ${runs:-?} runs in ${seconds} s, no crash"
  else
    failed=1
    echo "fuzz_$target: FAILED after ${runs:-?} runs (status $status); last lines:"
    tail -40 "$log"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/timeout-*; do
      [[ -e "$crash" ]] && echo "reproduce: \"$dir/fuzz/fuzz_$target\" \"$crash\""
    done
  fi
done
exit $failed
