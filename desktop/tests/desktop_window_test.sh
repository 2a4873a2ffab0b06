#!/usr/bin/env bash
# The desktop window on a virtual display (Xvfb): it opens at 1320x860 with the program's
# title and minimum size, the page renders and shows the version it asked for through the
# bridge, a call made from inside the page comes back, closing the window ends the program with
# status 0, what was stored in the page's local storage is there again after a restart, a
# video served by the program's /local route plays and seeks to its middle in the web view, and
# a fresh data folder that took over the first one (AdoptPrevious in serve mode) shows the
# first one's stored value in its own window.
#
#   desktop_window_test.sh <lumora binary> <lumora_xclose binary> <folder for screenshots>
#
# The program's test probe (LUMORA_TEST_PROBE) writes the page's title and text, one local
# storage value and the answer of an AppVersion call made inside the page to a file;
# LUMORA_TEST_PROBE_MARK makes the page store that value first; LUMORA_TEST_PROBE_VIDEO names a
# video the page loads through LocalURL and seeks in.
set -euo pipefail

BIN=$1
XCLOSE=$2
SHOTS=$3
SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VERSION=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' "$SOURCE/desktop/frontend/package.json")
# The class the dock matches against StartupWMClass in the desktop file the build made.
DESKTOP_FILE=$(ls "$(dirname "$BIN")"/packaging/*.desktop)
WM_CLASS_WANT=$(sed -n 's/^StartupWMClass=//p' "$DESKTOP_FILE")
TITLE_PREFIX='Lumora 批量媒体Ai工作台'
LIMIT=${LUMORA_WINDOW_TEST_LIMIT:-90}

WORK=$(mktemp -d /tmp/lumora-window-XXXXXX)
mkdir -p "$SHOTS"  # the private HOME and XDG folders come with the display
XVFB_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null || true
  [ -n "${SERVE_PID:-}" ] && kill -9 "$SERVE_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/run*.err; do [ -f "$f" ] && { echo "--- $f (last lines)"; tail -n 15 "$f"; } >&2; done
  exit 1
}

# shellcheck source=scripts/window_display.sh
source "$SOURCE/desktop/tests/scripts/window_display.sh"
start_window_display 91 140 "$WORK"

# Prints the field of the probe file, or nothing while there is none.
probe_field() {
  python3 - "$1" "$2" <<'EOF' 2>/dev/null || true
import json, sys
try:
    print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")
except Exception:
    pass
EOF
}

find_window() {
  { xdotool search --onlyvisible --name "$TITLE_PREFIX" 2>/dev/null || true; } | head -n 1
}

# start_program <run name> [mark]
start_program() {
  local run=$1 mark=${2:-}
  LUMORA_TEST_PROBE="$WORK/$run.probe.json" LUMORA_TEST_PROBE_MARK="$mark" LUMORA_TEST_PROBE_VIDEO="${VIDEO:-}" \
    "$BIN" --data-dir "${DATA_DIR:-$WORK/data}" >"$WORK/$run.out" 2>"$WORK/$run.err" &
  APP_PID=$!
  WID=""
  for _ in $(seq 1 $((LIMIT * 10))); do
    WID=$(find_window)
    [ -n "$WID" ] && break
    kill -0 "$APP_PID" 2>/dev/null || fail "$run: the program ended before its window appeared"
    sleep 0.1
  done
  [ -n "$WID" ] || fail "$run: no window within ${LIMIT}s"
}

# wait_page <run name> <expected stored value>: the page has shown the version it asked the
# program for (in its text or title), a call made from inside the page got the version back,
# and the probe reads the stored value.
wait_page() {
  local run=$1 want=$2 shown="" answer="" stored=""
  for _ in $(seq 1 $((LIMIT * 5))); do
    shown="$(probe_field "$WORK/$run.probe.json" title) $(probe_field "$WORK/$run.probe.json" text)"
    answer=$(probe_field "$WORK/$run.probe.json" version)
    stored=$(probe_field "$WORK/$run.probe.json" probe)
    if [[ "$shown" == *"$VERSION"* ]] && [ "$answer" = "$VERSION" ] && [ "$stored" = "$want" ]; then return 0; fi
    sleep 0.2
  done
  fail "$run: page shows '${shown:0:200}' (want $VERSION in it), AppVersion from the page answered '$answer'" \
    "(error '$(probe_field "$WORK/$run.probe.json" error)'), stored value '$stored' (want '$want')"
}

# wait_exit <run name>: the program ends by itself with status 0.
wait_exit() {
  local run=$1 status
  for _ in $(seq 1 150); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$APP_PID" 2>/dev/null && fail "$run: still running 15 s after the window was closed"
  status=0
  wait "$APP_PID" || status=$?
  APP_PID=""
  [ "$status" -eq 0 ] || fail "$run: exit status $status"
}

MARK="kept-$RANDOM-$RANDOM"

# A 4-second H.264 clip with a key frame every half second, outside every allowed folder: the
# page admits it for viewing through LocalURL, as it does for a file the user opens.
VIDEO="$WORK/clip 视频.mp4"
ffmpeg -loglevel error -f lavfi -i testsrc=duration=4:size=320x240:rate=25 -c:v libx264 -pix_fmt yuv420p \
  -g 12 -movflags +faststart -an "$VIDEO" || fail "ffmpeg could not make the test clip"

# Run 1: window, size, title, minimum size, page and bridge; the page stores MARK.
start_program run1 "$MARK"
GEOMETRY=$(xwininfo -id "$WID")
WIDTH=$(awk '/Width:/ {print $2}' <<<"$GEOMETRY")
HEIGHT=$(awk '/Height:/ {print $2}' <<<"$GEOMETRY")
[ "$WIDTH" = 1320 ] && [ "$HEIGHT" = 860 ] || fail "window is ${WIDTH}x${HEIGHT}, want 1320x860"
xprop -id "$WID" _NET_WM_NAME | grep -q "$TITLE_PREFIX" || fail "window title: $(xprop -id "$WID" _NET_WM_NAME)"
xprop -id "$WID" WM_NORMAL_HINTS | grep -q 'minimum size: 1080 by 680' ||
  fail "minimum size hint: $(xprop -id "$WID" WM_NORMAL_HINTS)"
# The window's class (both halves) is the desktop file's StartupWMClass, and it carries an icon
# (from a build folder the theme has none: the program's own SVG).
[ "$(xprop -id "$WID" WM_CLASS)" = "WM_CLASS(STRING) = \"$WM_CLASS_WANT\", \"$WM_CLASS_WANT\"" ] ||
  fail "window class: $(xprop -id "$WID" WM_CLASS), want $WM_CLASS_WANT"
# (grep reads to the end: with pipefail an early exit would fail xprop with SIGPIPE.)
xprop -id "$WID" _NET_WM_ICON | grep -a 'Icon (128 x 128)' >/dev/null ||
  fail "no 128 px window icon: $(xprop -id "$WID" _NET_WM_ICON | grep -a 'Icon (')"
wait_page run1 "$MARK"
# The page reported its version; its first frame reaches the screen a moment later (later
# still on a busy machine): screenshots until one shows the page, for up to 30 s.
COLOURS=0
SHOT_DEADLINE=$((SECONDS + 30))
while :; do
  import -window root "$SHOTS/desktop-window.png"
  COLOURS=$(identify -format '%k' "$SHOTS/desktop-window.png")
  [ "$COLOURS" -gt 16 ] && break
  [ "$SECONDS" -ge "$SHOT_DEADLINE" ] && break
  sleep 0.2
done
[ "$COLOURS" -gt 16 ] || fail "the screenshot has only $COLOURS colours 30 s after the page answered: nothing rendered"
[ -d "$WORK/data/webview" ] || fail "no webview folder in the data folder"
echo "run 1: window ${WIDTH}x${HEIGHT}, the page shows the version and AppVersion answered from inside it, $COLOURS colours on screen"

# The clip played from /local and seeked to its middle.
SEEK=""
for _ in $(seq 1 $((LIMIT * 5))); do
  SEEK=$(python3 - "$WORK/run1.probe.json" <<'EOF' 2>/dev/null || true
import json, sys
s = (json.load(open(sys.argv[1])).get("videoSeek") or {})
if s.get("state") in ("seeked", "error"):
    print(json.dumps(s))
EOF
)
  [ -n "$SEEK" ] && break
  sleep 0.2
done
[ -n "$SEEK" ] || fail "the clip neither seeked nor failed within ${LIMIT}s"
python3 - "$SEEK" <<'EOF' || fail "video seek: $SEEK"
import json, sys
s = json.loads(sys.argv[1])
assert s["state"] == "seeked", s
assert abs(s["duration"] - 4.0) < 0.2, s
assert s["seekableEnd"] > 3.5, s  # the whole clip is seekable
assert abs(s["at"] - 2.0) < 0.3, s
EOF
echo "run 1: the clip played from /local and seeked to its middle ($SEEK)"

# Closing the window the way the close button does ends the program.
"$XCLOSE" "$WID" || fail "could not ask the window to close"
wait_exit run1
echo "run 1: closed by the window's close request, exit status 0"

# Run 2: the same data folder; the page finds the stored value again. SIGTERM ends it.
start_program run2
wait_page run2 "$MARK"
echo "run 2: local storage kept across the restart ('$MARK')"
kill -TERM "$APP_PID"
wait_exit run2
echo "run 2: ended by SIGTERM, exit status 0"

# Run 3: a fresh data folder in serve mode takes over the first one; its successor (the same
# options, started in a session of its own) is ended by its id.
[ -f "$WORK/data/config.json" ] || echo '{}' >"$WORK/data/config.json"
mkdir -p "$XDG_CONFIG_HOME/lumora"
printf '%s' "$WORK/data" >"$XDG_CONFIG_HOME/lumora/lastdir.txt"
mkdir -p "$WORK/fresh"
"$BIN" --serve --port 0 --data-dir "$WORK/fresh" >"$WORK/run3.out" 2>"$WORK/run3.err" &
SERVE_PID=$!
ADDRESS=""
for _ in $(seq 1 $((LIMIT * 10))); do
  ADDRESS=$(head -n 1 "$WORK/run3.out")
  [ -n "$ADDRESS" ] && break
  sleep 0.1
done
[[ "$ADDRESS" =~ ^(http://127\.0\.0\.1:[0-9]+)/\?token=([0-9a-f]{64})$ ]] || fail "run 3: no address line ('$ADDRESS')"
ANSWER=$(curl -s -X POST -H "Authorization: Bearer ${BASH_REMATCH[2]}" -H 'Content-Type: application/json' \
  -d '[]' "${BASH_REMATCH[1]}/bridge/AdoptPrevious")
[ "$ANSWER" = '{"result":null}' ] || fail "run 3: AdoptPrevious answered $ANSWER"
for _ in $(seq 1 150); do kill -0 "$SERVE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SERVE_PID" 2>/dev/null && fail "run 3: the program did not end after handing over"
SUCCESSOR=""
for _ in $(seq 1 100); do
  for cmd in /proc/[0-9]*/cmdline; do
    pid=${cmd#/proc/}
    pid=${pid%/cmdline}
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$BIN")" ] || continue
    if tr '\0' ' ' <"$cmd" 2>/dev/null | grep -q -- "--after-pid $SERVE_PID "; then SUCCESSOR=$pid; fi
  done
  [ -n "$SUCCESSOR" ] && [ "$(wc -l <"$WORK/run3.out")" -ge 2 ] && break
  sleep 0.1
done
[ -n "$SUCCESSOR" ] || fail "run 3: no successor started"
SERVE_PID=$SUCCESSOR
kill -TERM "$SUCCESSOR"
for _ in $(seq 1 150); do kill -0 "$SUCCESSOR" 2>/dev/null || break; sleep 0.1; done
SERVE_PID=""
[ -f "$WORK/fresh/webview/adopted-localstorage.sqlite" ] || fail "run 3: no snapshot of the page's storage"
echo "run 3: the fresh folder took over the first one; the successor printed its address and was ended by its id"

# Run 4: the fresh folder's window moves the snapshot in under its own origin before the page
# opens, and the page reads the first folder's stored value.
DATA_DIR="$WORK/fresh" start_program run4
wait_page run4 "$MARK"
[ ! -e "$WORK/fresh/webview/adopted-localstorage.sqlite" ] || fail "run 4: the snapshot is still waiting"
echo "run 4: the adopted page storage shows the first folder's value ('$MARK')"
kill -TERM "$APP_PID"
wait_exit run4
echo "PASS"
