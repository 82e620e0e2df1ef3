#!/usr/bin/env bash
# Runs the operator test programs of the Release tree (scripts/test.sh builds
# it) once in the emulator's checking mode, VUSK_MEMCHECK=1: every device
# block sits flush with inaccessible memory, so a kernel that reads or writes
# outside its block stops the program with a report naming kernel and block.
#   scripts/memcheck.sh [BUILD_DIR]
# Left out: test_platform, whose cases misbehave on purpose (and check the
# checking mode in children of their own), and the child-only suites.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${1:-${OVRA_BUILD_DIR:-$ROOT/build}}"
export VUSK_MEMCHECK=1
start=$SECONDS
status=0
JOBS="${OVRA_JOBS:-$(nproc)}" "$ROOT/scripts/run_programs.sh" "$BUILD_DIR" "$BUILD_DIR/memcheck-logs" \
  $(cd "$BUILD_DIR/bin" && ls test_* | grep -vx test_platform | sort) || status=$?
echo "memcheck: test programs done in $((SECONDS - start)) s"
exit "$status"
