#!/usr/bin/env bash
# Lumora's one entry for newcomers and CI.
#   ./lumora.sh demo   install what is missing, build, run Lumora against the local gateway simulator
#   ./lumora.sh test   install what is missing, build, run every test (unit, sanitizers, page, end to end)
#   ./lumora.sh build  install what is missing and build the program
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$ROOT/build/release"
ASAN="$ROOT/build/asan"
PAGE="$ROOT/desktop/frontend"
JOBS="${LUMORA_JOBS:-$(nproc)}"

step() { printf '\n== %s\n' "$*"; }

setup() {
  step "dependencies"
  "$ROOT/scripts/setup-deps.sh"
  if [ ! -d "$PAGE/node_modules" ] || [ "$PAGE/package-lock.json" -nt "$PAGE/node_modules/.package-lock.json" ]; then
    (cd "$PAGE" && npm ci --no-audit --no-fund)
  fi
}

# build_release [ON|OFF]: with or without the benchmarks (the tests do not need them).
build_release() {
  step "build"
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BENCHMARKS="${1:-ON}" >/dev/null
  cmake --build "$BUILD" -j"$JOBS"
}

build_asan() {
  step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
  cmake -S "$ROOT" -B "$ASAN" -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON >/dev/null
  cmake --build "$ASAN" -j"$JOBS" --target lumora_tests
}

demo() {
  setup
  build_release
  local data sim_pid="" sim_url=""
  data="$(mktemp -d /tmp/lumora-demo-XXXXXX)"
  if [ -x "$BUILD/tools/lumora-gateway-sim" ]; then
    step "gateway simulator"
    exec 3< <("$BUILD/tools/lumora-gateway-sim" --port 0)
    sim_pid=$!
    read -r sim_url <&3
    echo "simulator: $sim_url"
    # The simulator names its demo account on its next lines; show it, keep the rest in a log.
    local line
    while read -r -t 5 line <&3; do
      case "$line" in "demo account:"*) echo "sign in with the $line" ;; esac
      case "$line" in control:*) break ;; esac
    done
    cat <&3 >"$data/simulator.log" &
    printf '{\n  "baseURL": "%s"\n}' "$sim_url" > "$data/config.json"
    trap '[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; true' EXIT
  fi
  step "Lumora (data folder $data)"
  "$BUILD/lumora" --data-dir "$data"
}

# The native code's layout is checked, not hand-kept (.clang-format).
check_format() {
  step "C++ formatting"
  (cd "$ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)
}

run_tests() {
  setup
  local failed=0
  check_format || failed=1
  build_release OFF
  build_asan
  step "native tests"
  (cd "$BUILD" && ctest --output-on-failure -j"$JOBS") || failed=1
  step "native unit tests under sanitizers"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$ASAN/lumora_tests" --gtest_brief=1 || failed=1
  step "fuzzing the local routes and the bridge (${LUMORA_FUZZ_SECONDS:-45} s each)"
  "$ROOT/scripts/fuzz.sh" "${LUMORA_FUZZ_SECONDS:-45}" || failed=1
  step "page unit tests"
  (cd "$PAGE" && npm test) || failed=1
  step "end-to-end tests in Chromium"
  (cd "$PAGE" && LUMORA_BIN="$BUILD/lumora" LUMORA_SIM="$BUILD/tools/lumora-gateway-sim" npm run e2e) || failed=1
  if [ "$failed" -ne 0 ]; then
    step "FAILED"
    exit 1
  fi
  step "all tests passed"
}

case "${1:-}" in
  demo) demo ;;
  test) run_tests ;;
  build) setup; build_release ;;
  *) sed -n '2,5p' "$0"; exit 2 ;;
esac
