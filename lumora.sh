#!/usr/bin/env bash
# Lumora's one entry for newcomers and CI.
#   ./lumora.sh demo   install what is missing, build, run Lumora against the local gateway simulator
#   ./lumora.sh test   install what is missing, build, run every test (unit, sanitizers, page, end to end)
#   ./lumora.sh build  install what is missing and build the program
#   ./lumora.sh package  install what is missing, build, and make the Debian package in build/package
#   ./lumora.sh windows  install what is missing and build the core and its unit tests for Windows in build/windows
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="${LUMORA_BUILD_DIR:-$ROOT/build/release}"
ASAN="$ROOT/build/asan"
TSAN="$ROOT/build/tsan"
WINDOWS="$ROOT/build/windows"
PAGE="$ROOT/desktop/frontend"
JOBS="${LUMORA_JOBS:-$(nproc)}"

# Every stage starts with `step`, which also ends the one before: the run lists the time of
# each stage and the total at its end (print_times).
STAGES=()   # "  <seconds> s  <stage>" for each finished stage, in order
STAGE=""    # the stage under way, begun at STAGE_T0
STAGE_T0=0
RUN_T0=$SECONDS

step() {
  end_stage
  STAGE="$*"
  STAGE_T0=$SECONDS
  printf '\n== %s\n' "$*"
}

end_stage() {
  if [ -n "$STAGE" ]; then STAGES+=("$(printf '%6d s  %s' $((SECONDS - STAGE_T0)) "$STAGE")"); fi
  STAGE=""
}

print_times() {
  end_stage
  printf '\n== time per stage\n'
  if [ ${#STAGES[@]} -gt 0 ]; then printf '%s\n' "${STAGES[@]}"; fi
  printf '%6d s  in all\n' $((SECONDS - RUN_T0))
}

# two_lanes <function> <function>: runs two series of stages at once, for stages that keep
# about one core busy each (a test program, a fuzzer) on a machine with two. Each lane's
# output is shown once both are done, with its stages' times, which join the run's list.
two_lanes() {
  end_stage
  local dir lane rc=0 t0=$SECONDS
  dir="$(mktemp -d)"
  for lane in "$1" "$2"; do
    (
      STAGES=()
      lane_rc=0
      "$lane" || lane_rc=$?
      end_stage
      if [ ${#STAGES[@]} -gt 0 ]; then printf '%s\n' "${STAGES[@]}" >"$dir/$lane.times"; fi
      exit "$lane_rc"
    ) >"$dir/$lane.log" 2>&1 &
    echo $! >"$dir/$lane.pid"
  done
  for lane in "$1" "$2"; do
    wait "$(cat "$dir/$lane.pid")" || rc=1
  done
  for lane in "$1" "$2"; do
    cat "$dir/$lane.log"
    if [ -f "$dir/$lane.times" ]; then mapfile -t -O "${#STAGES[@]}" STAGES <"$dir/$lane.times"; fi
  done
  STAGES+=("$(printf '%6d s  (the two lanes above, side by side)' $((SECONDS - t0)))")
  rm -rf "$dir"
  return "$rc"
}

setup() {
  step "dependencies"
  "$ROOT/scripts/setup-deps.sh" --windows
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

# Only what the ThreadSanitizer step runs: the unit tests, and the program with the black-box
# tests (the page is the release build's, already built).
build_tsan() {
  step "build with ThreadSanitizer"
  cmake -S "$ROOT" -B "$TSAN" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_TSAN=ON -DLUMORA_BUILD_PAGE=OFF \
    -DLUMORA_BENCHMARKS=OFF >/dev/null
  cmake --build "$TSAN" -j"$JOBS" --target lumora_tests lumora_blackbox_tests
}

# The core and its unit tests for Windows, cross-compiled with MinGW-w64 (cmake/mingw-w64.cmake).
build_windows() {
  step "build for Windows (MinGW-w64)"
  cmake -S "$ROOT" -B "$WINDOWS" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$WINDOWS" -j"$JOBS" --target lumora_tests
}

# One run of the Windows unit tests under Wine, headless, in a private prefix in the build folder
# (made on the first run; Wine's Mono and Gecko installers are not wanted for console programs).
run_windows_tests() {
  local wine
  wine="$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)"
  mkdir -p "$WINDOWS/wineprefix"
  env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$WINDOWS/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    "$wine" "$WINDOWS/lumora_tests.exe" --gtest_brief=1
}

# The unit tests, then the program under concurrent calls. Any race ends the process at once;
# reports go to files (the program's standard error is not kept) and are shown here.
run_tsan_tests() {
  local failed=0 supp="$ROOT/desktop/tests/tsan-glib.supp" opts="halt_on_error=1 second_deadlock_stack=1"
  rm -f "$TSAN"/tsan-report.*
  export TSAN_OPTIONS="$opts log_path=$TSAN/tsan-report"
  # The two-program test forks its writers from a threaded test process, which ThreadSanitizer
  # does not support (the children die); it is about file locks between processes, not threads.
  "$TSAN/lumora_tests" --gtest_brief=1 \
    --gtest_filter='-GioFileManager.*:LibIndexFile.TwoProgramsLoseNothingOfEachOther' || failed=1
  # The fake file manager's D-Bus test runs GLib's own threads, whose locks ThreadSanitizer
  # cannot see; only that test runs with GLib's suppressions.
  TSAN_OPTIONS="$TSAN_OPTIONS suppressions=$supp" "$TSAN/lumora_tests" --gtest_brief=1 \
    --gtest_filter='GioFileManager.*' || failed=1
  # The program's App is made once and never destroyed, so the library's loader thread is never
  # joined at exit: no leak to report there. Races still end the run.
  TSAN_OPTIONS="$TSAN_OPTIONS report_thread_leaks=0" "$TSAN/lumora_blackbox_tests" --gtest_brief=1 \
    --gtest_filter='ConcurrentCalls.*' || failed=1
  unset TSAN_OPTIONS
  if compgen -G "$TSAN/tsan-report.*" >/dev/null; then
    cat "$TSAN"/tsan-report.*
    failed=1
  fi
  return "$failed"
}

# The demo's processes, global so that the exit trap still sees them after demo_run returns.
DEMO_SIM_PID=""
DEMO_APP_PID=""

demo_stop() {
  local pid
  for pid in $DEMO_APP_PID $DEMO_SIM_PID; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $DEMO_APP_PID $DEMO_SIM_PID; do
    wait "$pid" 2>/dev/null || true
  done
  DEMO_APP_PID=""
  DEMO_SIM_PID=""
}

# Runs the built simulator and Lumora until Lumora ends or the script is told to stop (Ctrl-C,
# SIGTERM); either way both are stopped. Lumora runs in the background and the script waits for
# it, because bash runs a signal's trap only after a foreground child has ended.
demo_run() {
  local data sim_url="" line
  data="$(mktemp -d /tmp/lumora-demo-XXXXXX)"
  trap demo_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if [ -x "$BUILD/tools/lumora-gateway-sim" ]; then
    step "gateway simulator"
    exec 3< <(exec "$BUILD/tools/lumora-gateway-sim" --port 0)
    DEMO_SIM_PID=$!
    read -r sim_url <&3
    echo "simulator: $sim_url"
    # The simulator names its demo and studio accounts on its next lines; show them, keep the rest in a log.
    while read -r -t 5 line <&3; do
      case "$line" in "demo account:"*) echo "sign in with the $line" ;; esac
      case "$line" in "studio account:"*) echo "the film studio: $line" ;; esac
      case "$line" in control:*) break ;; esac
    done
    cat <&3 >"$data/simulator.log" &
    exec 3<&-
    printf '{\n  "baseURL": "%s"\n}' "$sim_url" > "$data/config.json"
  fi
  step "Lumora (data folder $data)"
  "$BUILD/lumora" --data-dir "$data" &
  DEMO_APP_PID=$!
  local status=0
  wait "$DEMO_APP_PID" || status=$?
  DEMO_APP_PID=""
  return "$status"
}

demo() {
  setup
  build_release
  demo_run
}

# The native code's layout is checked, not hand-kept (.clang-format).
check_format() {
  step "C++ formatting"
  (cd "$ROOT" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror)
}

# The two lanes of test programs that keep one core busy each.
lane_sanitizers() {
  local failed=0
  step "native unit tests under sanitizers"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 "$ASAN/lumora_tests" --gtest_brief=1 || failed=1
  step "native tests under ThreadSanitizer"
  run_tsan_tests || failed=1
  return "$failed"
}

lane_fuzz_page() {
  local failed=0
  step "fuzzing the local routes, the bridge, the data files and the recipe reader (${LUMORA_FUZZ_SECONDS:-45} s each)"
  "$ROOT/scripts/fuzz.sh" "${LUMORA_FUZZ_SECONDS:-45}" || failed=1
  step "page unit tests"
  (cd "$PAGE" && npm test) || failed=1
  return "$failed"
}

run_tests() {
  setup
  local failed=0
  check_format || failed=1
  step "layers"
  "$ROOT/scripts/check-layers.sh" || failed=1
  build_release OFF
  build_asan
  build_tsan
  step "build the fuzz targets with clang"
  "$ROOT/scripts/fuzz.sh" --build-only
  step "native tests"
  (cd "$BUILD" && ctest --output-on-failure -j"$JOBS") || failed=1
  two_lanes lane_sanitizers lane_fuzz_page || failed=1
  build_windows || failed=1
  step "Windows unit tests under Wine"
  run_windows_tests || failed=1
  step "end-to-end tests in Chromium"
  (cd "$PAGE" && LUMORA_BIN="$BUILD/lumora" LUMORA_SIM="$BUILD/tools/lumora-gateway-sim" npm run e2e) || failed=1
  print_times
  if [ "$failed" -ne 0 ]; then
    printf '\n== FAILED\n'
    exit 1
  fi
  printf '\n== all tests passed\n'
}

package() {
  setup
  build_release OFF
  step "Debian package"
  (cd "$BUILD" && cpack --config CPackConfig.cmake -B "$ROOT/build/package")
  ls "$ROOT"/build/package/lumora_*.deb
}

case "${1:-}" in
  demo) demo ;;
  # the demo without installing or building, on the programs built already (tests use it)
  demo-run) demo_run ;;
  test) run_tests ;;
  build) setup; build_release ;;
  package) package ;;
  windows) setup; build_windows ;;
  *) sed -n '2,7p' "$0"; exit 2 ;;
esac
