#!/usr/bin/env bash
# Builds a reader fuzzer with clang in a build directory of its own and runs
# it for a bounded time on its seed corpus.
#
#   fuzz/run.sh [seconds] [target]   default 60 seconds and reply_reader_fuzz;
#                                    KELVANE_FUZZ_BUILD overrides the build directory
#
# Targets and their seeds:
#   reply_reader_fuzz     reply bodies: the records of the model server's replies   fuzz/corpus/
#   request_reader_fuzz   the dashboard's request bodies (profile, deep, apply)     fuzz/request_corpus/
#
# Exits non-zero when the fuzzer finds a crash, a leak or a timeout; the input
# that caused it is left in the current directory (crash-*, leak-*, timeout-*).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${KELVANE_FUZZ_BUILD:-$root/build-fuzz}"
seconds="${1:-60}"
target="${2:-reply_reader_fuzz}"

case "$target" in
  reply_reader_fuzz) seeds="$here/corpus"; work="$here/corpus-run" ;;
  request_reader_fuzz) seeds="$here/request_corpus"; work="$here/corpus-run-request" ;;
  *) echo "fuzz/run.sh: unknown target $target (reply_reader_fuzz or request_reader_fuzz)" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVANE_FUZZ=ON -DKELVANE_TESTS=OFF -DKELVANE_BENCH=OFF -DKELVANE_TOOLS=OFF >/dev/null
ninja -C "$build" -j4 "$target"

# New inputs go to a scratch corpus; the seeds stay as they are.
mkdir -p "$work"
"$build/fuzz/$target" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/json.dict" -print_final_stats=1 \
  "$work" "$seeds"
