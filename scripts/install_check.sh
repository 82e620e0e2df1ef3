#!/usr/bin/env bash
# Installs the built library into a temporary prefix and checks it the way a
# user meets it: versioned libraries with their sonames and development links,
# then the consumer in examples/consumer built out of tree and run twice, once
# through the CMake package and once through pkg-config.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if ! command -v pkg-config >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq pkgconf
fi

cmake --build "$BUILD_DIR" -j "$JOBS" --target ovra_extra

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
cmake --install "$BUILD_DIR" --prefix "$PREFIX" >"$WORK/install.log"

fail() { echo "install check: $*" >&2; exit 1; }

PC_FILE="$(find "$PREFIX" -name ovra_extra.pc -print -quit)"
[ -n "$PC_FILE" ] || fail "no ovra_extra.pc installed"
# Only the installed prefix: nothing found elsewhere on the machine counts.
export PKG_CONFIG_LIBDIR="$(dirname "$PC_FILE")"
VERSION="$(pkg-config --modversion ovra_extra)"
MAJOR="${VERSION%%.*}"
MINOR="${VERSION#*.}"; MINOR="${MINOR%%.*}"
PATCH="${VERSION##*.}"
LIBDIR="$(cd "$(pkg-config --variable=libdir ovra_extra)" && pwd)"

# Each library: the real file, the soname link, the development link (by
# which libovra_extra opens "libkelm.so"), and a run path that stays inside
# the prefix.
for lib in ovra_extra ovra vusk kelm; do
  real="$LIBDIR/lib$lib.so.$VERSION"
  [ -f "$real" ] || fail "missing $real"
  soname="$(readelf -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [ "$soname" = "lib$lib.so.$MAJOR" ] || fail "lib$lib soname is '$soname', expected lib$lib.so.$MAJOR"
  for link in "lib$lib.so.$MAJOR" "lib$lib.so"; do
    [ "$(readlink -f "$LIBDIR/$link")" = "$(readlink -f "$real")" ] || fail "$link does not lead to $real"
  done
  runpath="$(readelf -d "$real" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
  [ "$runpath" = '$ORIGIN' ] || fail "lib$lib run path is '$runpath', expected \$ORIGIN"
done

CONSUMER="$ROOT/examples/consumer"
# The consumers must load the installed libraries, not the build tree's.
run_consumer() {
  local exe="$1"
  local deps
  deps="$(ldd "$exe")"
  [[ "$deps" == *"libovra_extra.so.$MAJOR => $LIBDIR/"* ]] || fail "$exe does not load $LIBDIR/libovra_extra.so.$MAJOR"
  "$exe"
}

# libovra_extra opens the driver as "libkelm.so" by name: from the prefix that
# name must resolve to the installed driver (the loader's trace shows it).
check_driver_open() {
  local trace opened
  trace="$(LD_DEBUG=files "$1" 2>&1 >/dev/null)"
  opened="$(grep -A1 "file=libkelm.so \[0\];  dynamically loaded by $LIBDIR/libovra_extra.so" <<<"$trace" || true)"
  [[ "$opened" == *"opening file=$LIBDIR/libkelm.so"* ]] || fail "libovra_extra did not open libkelm.so from $LIBDIR"
}

echo "== consumer through find_package(ovra_extra)"
cmake -S "$CONSUMER" -B "$WORK/cmake-consumer" "${GEN[@]}" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$WORK/consumer-configure.log" ||
  { cat "$WORK/consumer-configure.log"; fail "the CMake consumer did not configure"; }
cmake --build "$WORK/cmake-consumer" -j "$JOBS"
run_consumer "$WORK/cmake-consumer/consumer_version"
check_driver_open "$WORK/cmake-consumer/consumer_version"
run_consumer "$WORK/cmake-consumer/consumer_example"

echo "== consumer through pkg-config ovra_extra"
mkdir -p "$WORK/pc-consumer"
read -r -a CFLAGS <<<"$(pkg-config --cflags ovra_extra)"
read -r -a LIBS <<<"$(pkg-config --libs ovra_extra)"
"${CC:-cc}" -std=c11 -Wall -Wextra -Werror "${CFLAGS[@]}" \
  -DEXPECT_MAJOR="$MAJOR" -DEXPECT_MINOR="$MINOR" -DEXPECT_PATCH="$PATCH" \
  "$CONSUMER/version_check.c" -o "$WORK/pc-consumer/consumer_version" "${LIBS[@]}" -Wl,-rpath,"$LIBDIR"
"${CXX:-c++}" -std=c++17 -O2 "${CFLAGS[@]}" "$ROOT/examples/example.cpp" -o "$WORK/pc-consumer/consumer_example" \
  "${LIBS[@]}" -Wl,-rpath,"$LIBDIR"
run_consumer "$WORK/pc-consumer/consumer_version"
run_consumer "$WORK/pc-consumer/consumer_example"

echo "install check: libovra_extra $VERSION installs and builds consumers through CMake and pkg-config"
