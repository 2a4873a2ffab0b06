#!/usr/bin/env bash
# Fuzzes the local routes' path and query handling with the allow rule (libFuzzer, clang).
# Usage: scripts/fuzz-localroutes.sh [seconds]   (default 60; the corpus stays in build/fuzz)
# Fails when the handler crashes, or opens or serves a file outside the allowed folders.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"
out=build/fuzz
mkdir -p "$out/corpus"
srcs=(desktop/library/localfiles.cpp desktop/library/library.cpp desktop/library/libindex.cpp
      desktop/library/thumbs.cpp desktop/pictures/imagecodec.cpp desktop/pictures/imagescale.cpp
      desktop/base/paths.cpp desktop/base/fileio.cpp desktop/base/jsonio.cpp desktop/base/error.cpp
      desktop/app/lifetime.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Idesktop \
  desktop/tests/fuzz/localroutes_fuzz.cpp "${srcs[@]}" \
  $(pkg-config --cflags --libs libpng libwebp libjpeg) -lcrypto -Wl,--wrap=open \
  -o "$out/localroutes_fuzz"
# Starting inputs: the shapes of real requests. The first byte picks the route (value % 3), whether the
# rest continues the fixture's folder (bit 2) and HEAD (bit 3).
printf '\x04%%2Fdl%%2Fa.png' > "$out/corpus/seed1"
printf '\x05%%2Fdl%%2F..%%2Foutside%%2Fsecret.png' > "$out/corpus/seed2"
printf '\x02u=https%%3A%%2F%%2Fgw.example.com%%2Fr%%2F1.png' > "$out/corpus/seed3"
printf '\x04/dl/link/secret.png' > "$out/corpus/seed4"
printf '\x00p=%%2Fetc%%2Fpasswd' > "$out/corpus/seed5"
"$out/localroutes_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=4096 "$out/corpus"
