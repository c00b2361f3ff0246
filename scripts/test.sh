#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the normal
# build with the dashboard page's tests in headless chromium, the same tests
# (less the browser ones) under the address and undefined-behaviour sanitizers
# and again under the thread sanitizer, bounded fuzzing runs of the reply and
# request readers, and the Windows cross-build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

bash scripts/setup.sh

echo "== build and test (Linux)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== build and test (Linux, address + undefined-behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON -DKELVANE_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE browser

# Any report fails the test that made it, but for the few that are known not
# to be races (cmake/tsan-suppressions.txt). Browser-driven tests are left to
# the plain build: they exercise the page, not our threads.
echo "== build and test (Linux, thread sanitizer)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_TSAN=ON -DKELVANE_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/cmake/tsan-suppressions.txt \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE browser

if [ -x fuzz/run.sh ] || [ -f fuzz/run.sh ]; then
  echo "== fuzz the reply reader (bounded)"
  bash fuzz/run.sh 60 reply_reader_fuzz
  echo "== fuzz the dashboard's request readers (bounded)"
  bash fuzz/run.sh 60 request_reader_fuzz
fi

if [ -f scripts/test-windows.sh ]; then
  echo "== cross-build for Windows and test under Wine"
  bash scripts/test-windows.sh
fi
echo "all test stages passed"
