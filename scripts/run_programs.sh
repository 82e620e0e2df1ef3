#!/usr/bin/env bash
# Runs test programs of a build tree whole, each in a few shards, JOBS shards
# at a time, in the program's working folder as under CTest; prints the logs
# of the shards that failed and exits non-zero if any did. A process per case
# would cost more than the cases in a sanitized or checking run. Cases that
# need a fresh process start their own child.
#   scripts/run_programs.sh BUILD_DIR LOG_DIR PROGRAM...
# SHARDS (default 4), JOBS (default nproc) and GTEST_CASES (default
# '-*Child.*', the child-only suites left out) steer it.
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR LOG_DIR PROGRAM..." >&2
  exit 2
fi
rm -rf "$2" && mkdir -p "$2"
BUILD_DIR="$(cd "$1" && pwd)"
LOGS="$(cd "$2" && pwd)"  # the shards run in their programs' folders
shift 2
export BUILD_DIR LOGS SHARDS="${SHARDS:-4}" GTEST_CASES="${GTEST_CASES:--*Child.*}"
JOBS="${JOBS:-$(nproc)}"
run_shard() {
  local prog="$1" shard="$2"
  local log="$LOGS/$prog.$shard.log"
  if (cd "$BUILD_DIR/tests/work/$prog" &&
      GTEST_TOTAL_SHARDS="$SHARDS" GTEST_SHARD_INDEX="$shard" \
        timeout 900 "$BUILD_DIR/bin/$prog" --gtest_filter="$GTEST_CASES" >"$log" 2>&1); then
    echo "passed  $prog shard $shard"
  else
    echo "FAILED  $prog shard $shard (log: $log)"
    touch "$LOGS/$prog.$shard.failed"
  fi
}
export -f run_shard
for prog in "$@"; do
  for ((s = 0; s < SHARDS; s++)); do echo "$prog $s"; done
done | xargs -P "$JOBS" -n 2 bash -c 'run_shard "$@"' _ | grep -v '^passed' || true
failed=$(find "$LOGS" -name '*.failed' | wc -l)
for f in "$LOGS"/*.failed; do
  [ -e "$f" ] || break
  log="${f%.failed}.log"
  echo "==== $log"
  tail -n 80 "$log"
done
echo "$failed failed shard(s)"
[ "$failed" -eq 0 ]
