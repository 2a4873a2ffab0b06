#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a bounded time:
#   localroutes  the local routes' path and query handling with the allow rule
#   bridge       the bridge's argument decoding, through the real App with fake platform layers
#   datafiles    damaged library.json and config.json taken in and changed once: the result
#                parses and unreadable input is kept aside byte for byte
#   recipe       the recipe reader over any file's bytes, and the writers on the same bytes
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
#        scripts/fuzz.sh --build-only [target ...]
# The starting inputs live in desktop/tests/fuzz/corpus/<target> (read only); what the fuzzer
# finds on top stays in build/fuzz/corpus/<target>. Fails on a crash, a leak, undefined
# behaviour, a file opened (local routes) or written (bridge) outside the allowed folders, or a
# data file lost or left unreadable (datafiles), or a recipe written into a file that the reader
# then does not find.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
  secs=0
else
  secs="${1:-60}"
  shift || true
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(localroutes bridge datafiles recipe)
out="$ROOT/build/fuzz"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_FUZZ=ON \
  -DLUMORA_BENCHMARKS=OFF -DLUMORA_BUILD_PAGE=OFF >/dev/null
cmake --build "$out" -j"${LUMORA_JOBS:-$(nproc)}" --target "${targets[@]/#/lumora_fuzz_}"
[ "$build_only" -eq 0 ] || exit 0
failed=0
for t in "${targets[@]}"; do
  echo "-- fuzzing $t for ${secs}s"
  mkdir -p "$out/corpus/$t" "$out/crashes/$t"
  (cd "$out/crashes/$t" && "$out/lumora_fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 \
    -print_final_stats=1 "$out/corpus/$t" "$ROOT/desktop/tests/fuzz/corpus/$t") || failed=1
done
exit "$failed"
