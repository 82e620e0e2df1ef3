# Shared set-up for the README's two commands: dependencies, configure, build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${OVRA_BUILD_DIR:-$ROOT/build}"
JOBS="${OVRA_JOBS:-$(nproc)}"

"$ROOT/scripts/install_deps.sh"

GEN=()
if command -v ninja >/dev/null 2>&1; then GEN=(-G Ninja); fi
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" "${GEN[@]}" -DCMAKE_BUILD_TYPE="${OVRA_BUILD_TYPE:-Release}" ${OVRA_CMAKE_ARGS:-}
fi
