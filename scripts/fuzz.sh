#!/usr/bin/env bash
# Runs the random driver over the library's entry points with a fixed seed.
#   scripts/fuzz.sh BUILD_DIR BUDGET
# BUDGET: a number of calls (100000) or of seconds (60s). FUZZ_SEED picks
# another seed (default 1). Prints the summary (calls tried, statuses by
# count, faults) and exits non-zero on any fault, crash, hang or sanitizer
# report; a failing call prints the arguments that replay it alone.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR CALLS|SECONDSs" >&2
  exit 2
fi
BUILD_DIR="$1"
BUDGET="$2"
SEED="${FUZZ_SEED:-1}"
case "$BUDGET" in
  *s) LIMIT=(--seconds "${BUDGET%s}") ;;
  *) LIMIT=(--calls "$BUDGET") ;;
esac
cmake --build "$BUILD_DIR" -j "${OVRA_JOBS:-3}" --target fuzz_driver >/dev/null
echo "fuzz: $BUILD_DIR, seed $SEED, budget $BUDGET"
exec "$BUILD_DIR/bin/fuzz_driver" --seed "$SEED" "${LIMIT[@]}"
