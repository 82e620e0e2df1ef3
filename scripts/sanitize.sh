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

# Each test program runs whole, in a few shards, rather than one process per
# case: a sanitized process costs about a second to start, which per case
# would be most of the stage. Cases that need a fresh process start their own
# child. Shards run in the program's working folder, as under CTest.
SHARDS="${OVRA_SANITIZE_SHARDS:-4}"
LOGS="$BUILD_DIR/sanitize-logs"
rm -rf "$LOGS" && mkdir -p "$LOGS"
export BUILD_DIR LOGS SHARDS
run_shard() {
  local prog="$1" shard="$2"
  local log="$LOGS/$prog.$shard.log"
  if (cd "$BUILD_DIR/tests/work/$prog" &&
      GTEST_TOTAL_SHARDS="$SHARDS" GTEST_SHARD_INDEX="$shard" \
        timeout 900 "$BUILD_DIR/bin/$prog" --gtest_filter='-*Child.*' >"$log" 2>&1); then
    echo "passed  $prog shard $shard"
  else
    echo "FAILED  $prog shard $shard (log: $log)"
    touch "$LOGS/$prog.$shard.failed"
  fi
}
export -f run_shard
start=$SECONDS
for prog in $(cd "$BUILD_DIR/bin" && ls test_* | sort); do
  for ((s = 0; s < SHARDS; s++)); do echo "$prog $s"; done
done | xargs -P "$JOBS" -n 2 bash -c 'run_shard "$@"' _ | grep -v '^passed' || true
failed=$(find "$LOGS" -name '*.failed' | wc -l)
for f in "$LOGS"/*.failed; do
  [ -e "$f" ] || break
  log="${f%.failed}.log"
  echo "==== $log"
  tail -n 80 "$log"
done
echo "sanitize: test programs done in $((SECONDS - start)) s, $failed failed shard(s)"
[ "$failed" -eq 0 ]

# The random driver for a fixed budget, under the same sanitizers.
"$ROOT/scripts/fuzz.sh" "$BUILD_DIR" 100000
