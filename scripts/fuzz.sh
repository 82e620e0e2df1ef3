#!/usr/bin/env bash
# Runs the random driver over the library's entry points with fixed seeds.
#   scripts/fuzz.sh BUILD_DIR BUDGET
# BUDGET: a number of calls (100000) or of seconds (60s). The main run uses
# FUZZ_SEED (default 1) and the driver flags FUZZ_FLAGS (default none:
# "--limit-pairs", "--wide-triples --only WorkspaceSize") in BUILD_DIR.
# Then the extra runs of FUZZ_EXTRA, each
# "SEED" or "SEED:FLAG,FLAG" (driver flags without their dashes, a value as
# NAME=VALUE: "3:shaped=100"), for the same budget, side by side, in the
# Release tree FUZZ_EXTRA_DIR (default: the project's build/ when it is
# configured and is not BUILD_DIR, else BUILD_DIR); FUZZ_EXTRA="" runs
# none. Each run prints its summary (calls
# tried, statuses by count, faults) and the script exits non-zero when any
# run saw a fault (an escaped exception, a kernel error after SUCCESS, an
# unknown status, a workspace answer wrapped past 64 bits), a crash, a
# hang or a sanitizer report; a failing call prints the arguments that
# replay it alone.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR CALLS|SECONDSs" >&2
  exit 2
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="$1"
BUDGET="$2"
SEED="${FUZZ_SEED:-1}"
read -ra FLAGS <<<"${FUZZ_FLAGS:-}"
# Each call draws from its own stream, so extra seeds are just more calls;
# the flags change what is drawn: only calls built from valid shapes (the
# ones that run device code), platform enums outside their range, and
# too-small buffers run on the device.
EXTRA="${FUZZ_EXTRA-2 3:shaped=100 1:wild-enums 2:wild-enums 1:live-small-buffers}"
case "$BUDGET" in
  *s) LIMIT=(--seconds "${BUDGET%s}") ;;
  *) LIMIT=(--calls "$BUDGET") ;;
esac
JOBS="${OVRA_JOBS:-3}"

EXTRA_DIR="${FUZZ_EXTRA_DIR:-}"
if [ -z "$EXTRA_DIR" ]; then
  EXTRA_DIR="$BUILD_DIR"
  if [ -f "$ROOT/build/CMakeCache.txt" ] && [ "$(cd "$ROOT/build" && pwd)" != "$(cd "$BUILD_DIR" && pwd)" ]; then
    EXTRA_DIR="$ROOT/build"
  fi
fi

cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_driver >/dev/null
if [ -n "$EXTRA" ] && [ "$EXTRA_DIR" != "$BUILD_DIR" ]; then
  cmake --build "$EXTRA_DIR" -j "$JOBS" --target fuzz_driver >/dev/null
fi

echo "fuzz: $BUILD_DIR, seed $SEED${FLAGS[*]:+ ${FLAGS[*]}}, budget $BUDGET"
status=0
"$BUILD_DIR/bin/fuzz_driver" --seed "$SEED" "${LIMIT[@]}" "${FLAGS[@]}" || status=1
[ -n "$EXTRA" ] || exit "$status"

# The extra runs, at most JOBS at a time; each one's output is printed whole
# when it ends.
LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT
run_extra() {
  local entry="$1" seed flags=()
  seed="${entry%%:*}"
  if [ "$entry" != "$seed" ]; then
    local f
    IFS=, read -ra f <<<"${entry#*:}"
    for x in "${f[@]}"; do
      if [[ "$x" == *=* ]]; then flags+=("--${x%%=*}" "${x#*=}"); else flags+=("--$x"); fi
    done
  fi
  local log="$LOGS/$entry.log"
  # The extra tree's own libraries, not those a sanitizer stage put on the
  # path for its tree.
  if LD_LIBRARY_PATH="$EXTRA_DIR/lib" "$EXTRA_DIR/bin/fuzz_driver" --seed "$seed" "${LIMIT[@]}" "${flags[@]}" >"$log" 2>&1; then
    echo "fuzz: $EXTRA_DIR, seed $seed${flags[*]:+ ${flags[*]}}, budget $BUDGET" | cat - "$log"
  else
    echo "fuzz: $EXTRA_DIR, seed $seed${flags[*]:+ ${flags[*]}}, budget $BUDGET: FAILED" | cat - "$log"
    touch "$log.failed"
  fi
}
export -f run_extra
export EXTRA_DIR LOGS BUDGET
export LIMIT_TEXT="${LIMIT[*]}"
for entry in $EXTRA; do echo "$entry"; done |
  xargs -P "$JOBS" -I{} bash -c 'LIMIT=($LIMIT_TEXT); run_extra "$@"' _ {}
failed=$(find "$LOGS" -name '*.failed' | wc -l)
echo "fuzz: $failed of $(wc -w <<<"$EXTRA") extra run(s) failed"
[ "$failed" -eq 0 ] || status=1
exit "$status"
