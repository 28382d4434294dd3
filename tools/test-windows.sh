#!/bin/sh
# The native suite cross-built for 64-bit Windows (mingw-w64) and run under
# wine through ctest: `make test-windows`. What wine writes (home, caches,
# temporary files) stays inside the build folder, except its prefix: a
# prefix maps drive Z: to / through a symbolic link, and a link to / inside
# the source tree would send anything that copies the tree (R CMD build)
# round in circles. It lives in the temporary directory instead, one per
# source tree and user (TARNVEL_WINEPREFIX overrides).
#   sh tools/test-windows.sh [build dir]   (default: build/windows)
set -u

BUILD_DIR=${1:-build/windows}
# Under wine, many test processes at once make the emulated process start
# fail now and then (seen at 15 in parallel): a few at a time is enough.
JOBS=${JOBS:-$(n=$(nproc 2>/dev/null || echo 2); [ "$n" -gt 4 ] && n=4; echo "$n")}

# A failure before ctest still ends with a summary line and a non-zero exit.
fail() {
  echo "$1" >&2
  echo "0 passed, 1 failed"
  exit 1
}

if [ "$(id -u)" = "0" ]; then
  TARNVEL_EXTRA_PACKAGES="g++-mingw-w64-x86-64 wine wine64" sh tools/setup.sh ||
    fail "could not install the Windows toolchain"
else
  TARNVEL_EXTRA_PACKAGES="g++-mingw-w64-x86-64 wine wine64" sh tools/setup.sh ||
    fail "the Windows toolchain is missing (see above)"
fi

mkdir -p "$BUILD_DIR" || fail "cannot create $BUILD_DIR"
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
SOURCE_DIR=$(pwd)

export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
tree_key=$(printf '%s' "$SOURCE_DIR" | cksum | cut -d ' ' -f 1)
export WINEPREFIX="${TARNVEL_WINEPREFIX:-${TMPDIR:-/tmp}/tarnvel-wine-$(id -u)-$tree_key}"
export WINEARCH=win64
export HOME="$BUILD_DIR/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_RUNTIME_DIR="$HOME/run"
export TMPDIR="$BUILD_DIR/tmp"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"

cmake -S "$SOURCE_DIR" -B "$BUILD_DIR/cmake" \
  -DCMAKE_TOOLCHAIN_FILE="$SOURCE_DIR/tools/mingw-w64-x86_64.cmake" \
  -DTARNVEL_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD_DIR/cmake.log" 2>&1 ||
  { cat "$BUILD_DIR/cmake.log"; fail "cmake configure failed"; }
cmake --build "$BUILD_DIR/cmake" -j "$JOBS" || fail "build failed"

# The prefix once; a server kept alive for the whole run, so no test pays
# for starting one.
# wineboot's own status is not looked at: with 64-bit wine alone it
# complains about the 32-bit half it cannot set up, and the prefix works.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i </dev/null >"$BUILD_DIR/wineboot.log" 2>&1
  # The registry reaches the disk when the server ends.
  wineserver -w
  [ -f "$WINEPREFIX/system.reg" ] ||
    { cat "$BUILD_DIR/wineboot.log"; fail "wineboot failed"; }
fi
wineserver -p10 || fail "wineserver did not start"
wine cmd /c exit 0 </dev/null >/dev/null 2>&1

status=0
# A test that fails is run once more: wine now and then fails to start an
# emulated process under load ("Couldn't start process" from a test that
# passes alone). A test that fails twice fails the suite; one that needed
# its second run is named in the summary ("Retried (flaky): ..."), so a
# test that keeps needing it is seen rather than passed over.
(cd "$BUILD_DIR/cmake" && ctest --output-on-failure --no-tests=error -j "$JOBS" \
  --repeat until-pass:2) || status=$?
sh "$SOURCE_DIR/tools/ctest-retries.sh" "$BUILD_DIR/cmake"
wineserver -w
exit $status
