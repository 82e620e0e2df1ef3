#!/usr/bin/env bash
# Builds the thread-heavy tests with ThreadSanitizer in a tree of their own
# (no benchmarks, no examples) and runs them: the device's worker pool,
# the platform (queues, kernel registry, memory guards and quarantine, frees
# that wait for queued work), the core runtime, and the cases elsewhere that
# start threads of their own. Any race report fails the run.
#   scripts/tsan.sh [extra gtest arguments]
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export OVRA_BUILD_DIR="${OVRA_TSAN_DIR:-$ROOT/build-tsan}"
export OVRA_BUILD_TYPE=RelWithDebInfo
export OVRA_CMAKE_ARGS="-DOVRA_TSAN=ON -DOVRA_BUILD_BENCH=OFF -DOVRA_BUILD_EXAMPLES=OFF"
# GCC: its runtime is a shared library, so the tests that replace operator new
# keep their own (clang's static runtime brings one that clashes with theirs).
export CC=gcc CXX=g++
source "$ROOT/scripts/common.sh"

# Program and the cases of it to run ("*" for all).
RUNS=(
  "test_device_math *"
  "test_platform *"
  "test_core_runtime *"
  "test_core LoggerCapture.*"
  "test_gen_case GenCaseNesting.ThreadsKeepTheirOwnState"
  "test_api ApiProfiling.*Thread*"
  "test_kernels_fsmn FsmnEnv.RacingFirstCallsWarnOnce"
  "test_kernels_fuse_layernorm FuseNormEnv.DeprecationWarningOnce"
)
targets=()
for r in "${RUNS[@]}"; do targets+=("${r%% *}"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# As in scripts/sanitize.sh: the sanitizer's dlopen loses our run path.
export LD_LIBRARY_PATH="$BUILD_DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
LOGS="$BUILD_DIR/tsan-logs"
mkdir -p "$LOGS"
cd "$BUILD_DIR"

# Each program runs as one process (all its cases share the threads, as a
# user's process would), up to JOBS at a time.
run_one() {
  local prog="$1" filter="$2"; shift 2
  if "bin/$prog" --gtest_filter="$filter" "$@" >"$LOGS/$prog.log" 2>&1; then
    echo "ok    $prog ($filter)"
  else
    echo "FAIL  $prog ($filter): $LOGS/$prog.log"
    return 1
  fi
}
pids=()
failed=0
for r in "${RUNS[@]}"; do
  if [ "${#pids[@]}" -ge "$JOBS" ]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
  run_one "${r%% *}" "${r#* }" "$@" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || failed=1; done
exit "$failed"
