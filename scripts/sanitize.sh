#!/usr/bin/env bash
# Builds the library and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own (no benchmarks, no
# examples), runs every test program whole, then the random driver for a
# fixed budget. Any sanitizer report (leaks included) fails the run.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export OVRA_BUILD_DIR="${OVRA_SANITIZE_DIR:-$ROOT/build-asan}"
export OVRA_BUILD_TYPE=RelWithDebInfo
export OVRA_CMAKE_ARGS="-DOVRA_SANITIZE=ON -DOVRA_BUILD_BENCH=OFF -DOVRA_BUILD_EXAMPLES=OFF"
source "$ROOT/scripts/common.sh"
cmake --build "$BUILD_DIR" -j "$JOBS"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The sanitizer runtime intercepts dlopen, so a library opened by name from
# inside our libraries ("libkelm.so") no longer finds them through their run
# path: give the loader the folder.
export LD_LIBRARY_PATH="$BUILD_DIR/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

# Each test program runs whole, in a few shards (a sanitized process costs
# about a second to start, which per case would be most of the stage).
start=$SECONDS
status=0
JOBS="$JOBS" SHARDS="${OVRA_SANITIZE_SHARDS:-4}" "$ROOT/scripts/run_programs.sh" "$BUILD_DIR" "$BUILD_DIR/sanitize-logs" \
  $(cd "$BUILD_DIR/bin" && ls test_* | sort) || status=$?
echo "sanitize: test programs done in $((SECONDS - start)) s"
[ "$status" -eq 0 ]

# The random driver for a fixed budget, under the same sanitizers; then a
# shorter run of calls with a pair of sizes at the 32-bit limits (about 11
# s): a product of caller sizes formed before its check only shows here;
# then the workspace queries with three sizes at moderate powers of two
# (about 12 s), their answers checked against copies of the call: a size
# wrapped past 64 bits raises no sanitizer report.
"$ROOT/scripts/fuzz.sh" "$BUILD_DIR" 100000 || status=1
FUZZ_EXTRA="" FUZZ_FLAGS="--limit-pairs" "$ROOT/scripts/fuzz.sh" "$BUILD_DIR" 10000 || status=1
FUZZ_EXTRA="" FUZZ_FLAGS="--wide-triples --only WorkspaceSize" "$ROOT/scripts/fuzz.sh" "$BUILD_DIR" 20000 || status=1
exit "$status"
