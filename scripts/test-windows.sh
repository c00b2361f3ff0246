#!/usr/bin/env bash
# Cross-builds the whole tree for Windows x86-64 (mingw-w64, posix threads,
# static .exe files), runs the unit tests under Wine through CTest, then the
# smoke tests of kelvane.exe, which also need the Linux build (its simulated
# Ollama server, and its kelvane for the output to compare with).
#
# Builds: build-win/ (Windows) and build/ (Linux; scripts/test.sh has built
# it by then, otherwise the few targets needed are built here). Override
# with KELVANE_WIN_BUILD and KELVANE_LINUX_BUILD. Assumes scripts/setup.sh
# has run. Wine runs in a prefix of its own in a temporary folder; only that
# prefix's server is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
win_build=${KELVANE_WIN_BUILD:-$root/build-win}
linux_build=${KELVANE_LINUX_BUILD:-$root/build}

wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in x86_64-w64-mingw32-g++-posix "$wineserver"; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-windows: $tool is missing; run scripts/setup.sh" >&2
    exit 1
  fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-win.XXXXXX")
prefix=$tmp/wineprefix
cleanup() {
  WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "-- configure (Windows, Wine prefix $prefix)"
# The toolchain file writes the Wine wrapper that CTest uses and creates the
# prefix while configuring.
cmake -S . -B "$win_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKELVANE_WINEPREFIX="$prefix" >/dev/null
echo "-- build (Windows)"
cmake --build "$win_build" -j "$jobs"

# One Wine server for the rest of the stage, started apart from our pipes and
# kept until the cleanup: the wrapper's own goes 30 s after the last program,
# and on a busy machine the build or the Linux steps take longer than that,
# so a new server would start inside a test's run or its discovery.
WINEPREFIX=$prefix "$wineserver" -k >/dev/null 2>&1 || true
WINEPREFIX=$prefix "$wineserver" -w >/dev/null 2>&1 || true
if ! WINEPREFIX=$prefix "$wineserver" -p </dev/null >/dev/null 2>&1; then
  echo "test-windows: the Wine server of $prefix did not start" >&2
  exit 1
fi
"$win_build/mingw-host-headers/wine-run" wineboot </dev/null >/dev/null 2>&1 || true

echo "-- unit tests under Wine"
# Wine's loopback sockets and process starts are much slower than Linux's:
# fewer tests at once keep the timing of the network tests realistic. The
# wrapper runs a test again that Wine itself ended (cmake/wine-run.in) and
# notes it in a file, shown once CTest is done.
reruns=$tmp/wine-reruns
: >"$reruns"
set +e
KELVANE_WINE_RERUN_LOG=$reruns ctest --test-dir "$win_build" --output-on-failure -j "$(( jobs > 4 ? 4 : jobs ))"
tested=$?
set -e
while IFS= read -r note; do
  echo "-- $note"
done <"$reruns"
[ "$tested" -eq 0 ] || exit "$tested"

echo "-- Linux build for the simulator and the comparisons"
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target kelvane kelvane_sim_ollama kelvane_sim_powershell

echo "-- smoke tests of kelvane.exe under Wine"
bash tests/windows/smoke.sh "$linux_build" "$win_build"
