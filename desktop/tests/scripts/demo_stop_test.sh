#!/usr/bin/env bash
# The demo must leave no process behind: whether Lumora is closed, Ctrl-C reaches the whole
# process group or the script alone gets SIGTERM, the simulator and Lumora both end.
# Usage: demo_stop_test.sh <lumora.sh> <build folder holding lumora and tools/lumora-gateway-sim>
set -uo pipefail
SCRIPT="$1"
BUILD_DIR="$2"
WORK="$(mktemp -d /tmp/lumora-demo-test-XXXXXX)"
failed=0
cleanup() { rm -rf "$WORK"; }
trap cleanup EXIT

alive() { kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" | cut -c1)" != Z ]; }

# descendants <pid>: every process below pid
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}

# run_case <name> <how to stop: term-script | int-group | close-lumora>
run_case() {
  local name="$1" how="$2" out="$WORK/$1.out" pid procs p lumora="" i
  mkdir -p "$WORK/home" "$WORK/run" && chmod 700 "$WORK/run"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" \
    XDG_DATA_HOME="$WORK/home/.local/share" XDG_RUNTIME_DIR="$WORK/run" LUMORA_BUILD_DIR="$BUILD_DIR" \
    setsid bash "$SCRIPT" demo-run >"$out" 2>&1 &
  pid=$!
  # Lumora in serve mode prints its address once it is up.
  for i in $(seq 1 200); do
    grep -q '^http://127\.0\.0\.1' "$out" && break
    sleep 0.1
  done
  if ! grep -q '^http://127\.0\.0\.1' "$out"; then
    echo "FAIL $name: the demo never started"; cat "$out"; failed=1
    kill -KILL -- -"$pid" 2>/dev/null
    return
  fi
  procs="$(descendants "$pid")"
  for p in $procs; do
    case "$(ps -o comm= -p "$p")" in lumora) lumora="$p" ;; esac
  done
  if ! grep -q '^simulator: http' "$out" || [ -z "$lumora" ]; then
    echo "FAIL $name: simulator or Lumora not found under the demo ($procs)"; cat "$out"; failed=1
    kill -KILL -- -"$pid" 2>/dev/null
    return
  fi
  case "$how" in
    term-script) kill -TERM "$pid" ;;
    int-group) kill -INT -- -"$pid" ;;
    close-lumora) kill -TERM "$lumora" ;;
  esac
  for i in $(seq 1 100); do
    local left=""
    for p in "$pid" $procs; do alive "$p" && left="$left $p"; done
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "FAIL $name: still running after 10 s:$left"; left="${left# }"; ps -o pid,comm,args -p "${left// /,}" 2>/dev/null; cat "$out"
    failed=1
    kill -KILL -- -"$pid" 2>/dev/null
  elif grep -q 'unbound variable' "$out"; then
    echo "FAIL $name: the script failed on its own variables"; cat "$out"; failed=1
  else
    echo "ok   $name"
  fi
  rm -rf "$(sed -n 's/^== Lumora (data folder \(.*\))$/\1/p' "$out")"
  wait "$pid" 2>/dev/null
}

run_case sigterm term-script
run_case ctrl-c int-group
run_case lumora-closed close-lumora
exit "$failed"
