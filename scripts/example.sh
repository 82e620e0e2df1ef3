#!/usr/bin/env bash
# Builds the library and runs the example program.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake --build "$BUILD_DIR" -j "$JOBS" --target example
"$BUILD_DIR/bin/example"
