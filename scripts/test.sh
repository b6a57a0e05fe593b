#!/bin/bash
# Installs what the tests need, then builds and runs the whole suite three
# times: in a normal build, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and with ThreadSanitizer (clang); then runs
# every fuzz target for a few seconds (scripts/fuzz.sh). Every step runs
# even when an earlier one failed; the summary at the end names each
# step's result and time, and the script fails when any of them failed.
#
# Environment: VEL_SHUFFLE_SEED (the shuffled pass's seed; 1 by default,
# so that every run tries the same order and a result can be repeated).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" || exit 1
jobs=$(nproc)
if [[ $jobs -gt 8 ]]; then jobs=8; fi
# ctest runs as many tests side by side as there are cores (at most 8).
# Most tests wait on the server, its tools and the emulated drives, and
# twice as many halved the suites' time on two cores, but the tests that
# kill an audio decoder mid-track (BurnFault DecoderKilledBeforeTheBurn,
# AudioUploadTest ADecoderKilledAfterItsLastChunkIsReported) then often
# kill it before it has decoded anything and fail: they first need a
# wait for the decoder's first output.
test_jobs=$jobs
# Line tables as the only debug information: the sanitizers' reports and
# a backtrace still name the function, file and line, and the compiler
# spends about a fifth less time than with full debug information
# (variables and types); the objects are a quarter of the size.
build_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# The sanitizer builds leave the benchmark programs out: only the normal
# build runs them.
#
# Tests that run in the normal and the ASan + UBSan build but not under
# ThreadSanitizer (a ctest -E pattern): LargeFileBurn moves 5 GB through
# the upload, the image maker and the emulated writer, the same threads
# and hand-overs as every smaller burn that does run under ThreadSanitizer,
# which instruments every byte's move and finds nothing there that the
# small burns do not; UBSan, on the other hand, sees an offset that
# overflows past 4 GiB, so the sanitizer build keeps it. VerifyLargeFile
# moves 4 GiB through the image maker, the emulated writer and the
# single-threaded verify program twice: the same holds for it.
tsan_skips='^(LargeFileBurn|VerifyLargeFile)\.'

# run_suite DIR EXCLUDE [CMAKE OPTIONS...]: configures, builds and runs
# ctest, leaving out the tests that match EXCLUDE (a ctest -E pattern;
# "" runs them all).
run_suite() {
  local dir="$1" exclude="$2"; shift 2
  local skip=()
  [[ -z "$exclude" ]] || skip=(-E "$exclude")
  cmake -S "$root" -B "$dir" "${build_flags[@]}" "$@" >/dev/null &&
    cmake --build "$dir" -j"$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "${skip[@]}"
}

# Sanitizer reports: every process of a sanitizer build's run (the test
# binaries, each Velserver a test starts, the helpers) writes its reports
# into one directory of the build folder, and a report anywhere fails the
# run, also one from a process whose exit status no test looked at. The
# directory is writable by every user (sticky): servers and helpers run as
# other users in some tests.
fresh_reports() { rm -rf "$1" && mkdir -p "$1" && chmod 1777 "$1"; }
# no_reports DIR TITLE: prints the reports in DIR and fails when there are any.
no_reports() {
  compgen -G "$1/report*" >/dev/null || return 0
  echo "$2 reports:"
  cat "$1"/report*
  return 1
}

run_tsan_suite() {
  local dir="$1" reports="$1/tsan-reports" status=0
  fresh_reports "$reports"
  CC=clang CXX=clang++ \
    TSAN_OPTIONS="suppressions=\"$root/tests/tsan.supp\" log_path=\"$reports/report\" halt_on_error=1 second_deadlock_stack=1" \
    run_suite "$dir" "$tsan_skips" -DVEL_TSAN=ON -DVEL_BUILD_BENCH=OFF || status=1
  no_reports "$reports" ThreadSanitizer || status=1
  return $status
}

# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer. A
# Velserver stopped with SIGTERM or SIGINT runs the leak check before it
# ends, so each stop a test makes is checked; one killed with SIGKILL is not.
run_asan_suite() {
  local dir="$1" reports="$1/asan-reports" status=0
  fresh_reports "$reports"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:log_path=\"$reports/report\"" \
    LSAN_OPTIONS="suppressions=\"$root/tests/lsan.supp\"" \
    UBSAN_OPTIONS="print_stacktrace=1:log_path=\"$reports/report\"" \
    run_suite "$dir" "" -DVEL_SANITIZE=ON -DVEL_BUILD_BENCH=OFF || status=1
  no_reports "$reports" "AddressSanitizer / LeakSanitizer / UndefinedBehaviorSanitizer" || status=1
  return $status
}

# run_shuffled DIR SEED: every test program of the build in DIR once more,
# all tests of a program in one process in an order shuffled by SEED, the
# programs side by side. ctest runs each test in a process of its own; this
# run shows a test that leans on what an earlier one left behind. A failing
# program's output is printed, with the command that repeats it.
# LargeFileBurn is left out here: it is a single test with a server of its
# own, whose place in the order is tried by every other burn test of the
# same fixture, and its 5 GB would make test_burn the last program to end
# by far.
run_shuffled() {
  local dir="$1" seed="$2"
  local logs="$dir/shuffle-logs"
  rm -rf "$logs" && mkdir -p "$logs"
  local pids=() programs=()
  local found
  local options=(--gtest_shuffle --gtest_random_seed="$seed" --gtest_filter='-LargeFileBurn.*')
  mapfile -t found < <(find "$dir/tests" -maxdepth 2 -type f -executable -name 'test_*' | sort)
  for program in "${found[@]}"; do
    timeout 900 "$program" "${options[@]}" >"$logs/$(basename "$program").log" 2>&1 &
    pids+=("$!"); programs+=("$program")
  done
  local status=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      local name; name="$(basename "${programs[$i]}")"
      echo "--- $name failed in the shuffled order; repeat with:"
      echo "    \"${programs[$i]}\" ${options[*]}"
      grep -E "^\[  FAILED  \]|terminate called|Failure$" "$logs/$name.log" | head -40
      status=1
    fi
  done
  return $status
}

# run_bench_smoke DIR: every benchmark of the build once with tiny sizes,
# so that none of them rots; their figures mean nothing at these sizes.
# Each must end with status 0 within five minutes. The servers' idle
# connection threads end after 2 s instead of a minute: loadBench waits
# for them to end to show that none is left behind.
run_bench_smoke() {
  local bench="$1/bench"
  local status=0
  local runs=(
    "emulatorWriteBench 4" "uploadBench" "clientUploadBench" "audioUploadBench" "burnBench"
    "webBench" "loadBench" "machinePagesBench 1 1 4" "bdBurnBench 1000 1 100" "webSocketUploadBench 16 100 8 1"
  )
  for run in "${runs[@]}"; do
    local words; read -ra words <<<"$run"
    if [[ ! -x "$bench/${words[0]}" ]]; then
      echo "--- benchmark ${words[0]} was not built"
      status=1
      continue
    fi
    if ! VEL_BENCH_QUICK=1 VEL_BENCH_SMOKE=1 VEL_THREAD_IDLE_SECONDS=2 timeout 300 "$bench/${words[0]}" "${words[@]:1}" \
        >"$1/bench-${words[0]}.log" 2>&1; then
      echo "--- benchmark smoke run failed: $run"
      tail -20 "$1/bench-${words[0]}.log"
      status=1
    fi
  done
  return $status
}

names=()
results=()
times=()
step_start=$SECONDS
record() {
  names+=("$1")
  if [[ $2 -eq 0 ]]; then results+=("passed"); else results+=("FAILED"); fi
  times+=("$((SECONDS - step_start)) s")
  step_start=$SECONDS
}

echo "=== normal build ==="
run_suite "$root/build-test/normal" ""
record "normal build" $?

echo "=== benchmarks, tiny sizes (normal build) ==="
run_bench_smoke "$root/build-test/normal"
record "benchmark smoke runs" $?

# One shuffled pass with a fixed seed: a change is judged on the same
# order every time (other seeds are tried by hand with VEL_SHUFFLE_SEED).
seed="${VEL_SHUFFLE_SEED:-1}"
echo "=== shuffled order, seed $seed (normal build) ==="
run_shuffled "$root/build-test/normal" "$seed"
record "shuffled order, seed $seed" $?

echo "=== sanitizer build (ASan + UBSan) ==="
run_asan_suite "$root/build-test/sanitize"
record "ASan + UBSan build" $?

echo "=== ThreadSanitizer build ==="
run_tsan_suite "$root/build-test/tsan"
record "ThreadSanitizer build" $?

echo "=== fuzz targets ==="
FUZZ_BUILD_DIR="$root/build-test/fuzz" "$root/scripts/fuzz.sh"
record "fuzz targets" $?

echo "=== summary ==="
failed=0
for i in "${!names[@]}"; do
  echo "${names[$i]}: ${results[$i]} (${times[$i]})"
  [[ ${results[$i]} == passed ]] || failed=1
done
echo "all steps: $SECONDS s on $(nproc) cores (builds -j$jobs, ctest -j$test_jobs)"
exit $failed
