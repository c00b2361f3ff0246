#!/usr/bin/env bash
# Builds the reply-reader fuzzer with clang in a build directory of its own and
# runs it for a bounded time on the seed corpus in fuzz/corpus/.
#
#   fuzz/run.sh [seconds]        default 60; KELVANE_FUZZ_BUILD overrides the build directory
#
# Exits non-zero when the fuzzer finds a crash, a leak or a timeout; the input
# that caused it is left in the current directory (crash-*, leak-*, timeout-*).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${KELVANE_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-60}"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF -DKELVANE_TOOLS=OFF >/dev/null
ninja -C "$build" -j4 reply_reader_fuzz

# New inputs go to a scratch corpus; the seeds stay as they are.
work="$here/corpus-run"
mkdir -p "$work"
"$build/fuzz/reply_reader_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/json.dict" -print_final_stats=1 \
  "$work" "$here/corpus"
