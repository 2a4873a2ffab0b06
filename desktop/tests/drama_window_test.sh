#!/usr/bin/env bash
# The storyboard studio in the desktop window (WebKitGTK on a virtual display): signed in as the
# studio account against the gateway simulator, a stored storyboard of four shots opens, and a
# real pointer drag (X events through the window system, not events made by a script) of shot
# 1's grip onto shot 3 gives the order 2, 3, 1, 4, which the saved draft keeps. WebKitGTK starts
# a drag only when the page sets data on it, so this is the window's own check of that rule.
#
#   drama_window_test.sh <lumora binary> <gateway simulator binary> <folder for screenshots>
#
# The page is driven through the program's test probe (LUMORA_TEST_PROBE): every 300 ms it runs
# the steps below inside the page and writes what they answer.
set -euo pipefail

BIN=$1
SIM=$2
SHOTS=$3
TITLE_PREFIX='Lumora 批量媒体Ai工作台'
LIMIT=${LUMORA_WINDOW_TEST_LIMIT:-90}

WORK=$(mktemp -d /tmp/lumora-drama-window-XXXXXX)
mkdir -p "$WORK/data" "$SHOTS"
XVFB_PID=""
APP_PID=""
SIM_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null || true
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.err; do [ -f "$f" ] && { echo "--- $f (last lines)"; tail -n 15 "$f"; } >&2; done
  [ -f "$WORK/probe.json" ] && { echo "--- last probe"; head -c 3000 "$WORK/probe.json"; echo; } >&2
  exit 1
}

# shellcheck source=scripts/window_display.sh
source "$(dirname "${BASH_SOURCE[0]}")/scripts/window_display.sh"
start_window_display 141 190 "$WORK"

# The simulator prints its address first.
"$SIM" --port 0 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
GATEWAY=""
for _ in $(seq 1 100); do
  GATEWAY=$(head -n 1 "$WORK/sim.out")
  [ -n "$GATEWAY" ] && break
  sleep 0.1
done
[[ "$GATEWAY" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || fail "the simulator printed no address ('$GATEWAY')"
printf '{"baseURL": "%s"}' "$GATEWAY" >"$WORK/data/config.json"

# Sign in through the login form, store a storyboard of four blank shots, open the studio, and
# once every card is drawn report their order, the stored draft's order and where the cards are.
read -r -d '' STEPS <<'EOF' || true
var shots = [1, 2, 3, 4].map(function (n) { return { id: 'shot' + n, prompt: '第' + n + '个画面', seconds: 3, status: 'idle' }; });
if (!document.querySelector('[data-testid="frame"]')) {
  if (!document.querySelector('[data-testid="login-card"]')) return { step: 'loading' };
  if (!window.lumoraSigningIn) {
    window.lumoraSigningIn = true;
    localStorage.setItem('lumora.guideSeen', '1');
    var fill = function (id, value) {
      var el = document.querySelector('[data-testid="' + id + '"]');
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    fill('login-account', 'lumora_studio');
    fill('login-password', 'studio1234');
    document.querySelector('[data-testid="login-submit"]').click();
  }
  return { step: 'signing in' };
}
if (!window.lumoraStudioOpened) {
  window.lumoraStudioOpened = true;
  localStorage.setItem('draft:drama', JSON.stringify({ script: '老屋', title: '老屋', assets: [], shots: shots }));
  location.hash = '#/drama';
  return { step: 'opening' };
}
var list = document.querySelector('[data-testid="shot-list"]');
if (!list || list.getAttribute('aria-busy') === 'true') return { step: 'drawing' };
var cards = Array.prototype.slice.call(document.querySelectorAll('[data-testid="shot-card"]'));
var middle = function (el) {
  var r = el.getBoundingClientRect();
  return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
};
var stored = null;
try { stored = JSON.parse(localStorage.getItem('draft:drama')).shots.map(function (s) { return s.id; }); } catch (e) {}
return { step: 'ready', order: cards.map(function (c) { return c.getAttribute('data-shot-id'); }), stored: stored,
  grips: cards.map(function (c) { return middle(c.querySelector('.grip')); }), centers: cards.map(middle),
  viewport: [window.innerWidth, window.innerHeight] };
EOF

# steps_field <python expression over s, the steps' answer>: prints it, or nothing yet
steps_field() {
  python3 - "$WORK/probe.json" "$1" <<'EOF' 2>/dev/null || true
import json, sys
try:
    s = json.load(open(sys.argv[1])).get("steps") or {}
    v = eval(sys.argv[2], {"s": s})
    if v is not None:
        print(v if isinstance(v, str) else json.dumps(v))
except Exception:
    pass
EOF
}

LUMORA_TEST_PROBE="$WORK/probe.json" LUMORA_TEST_PROBE_STEPS="$STEPS" \
  "$BIN" --data-dir "$WORK/data" >"$WORK/app.out" 2>"$WORK/app.err" &
APP_PID=$!
WID=""
for _ in $(seq 1 $((LIMIT * 10))); do
  WID=$({ xdotool search --onlyvisible --name "$TITLE_PREFIX" 2>/dev/null || true; } | head -n 1)
  [ -n "$WID" ] && break
  kill -0 "$APP_PID" 2>/dev/null || fail "the program ended before its window appeared"
  sleep 0.1
done
[ -n "$WID" ] || fail "no window within ${LIMIT}s"

# the cards drawn, and their order as stored
ORDER=""
for _ in $(seq 1 $((LIMIT * 5))); do
  [ "$(steps_field 's.get("step")')" = ready ] && ORDER=$(steps_field '",".join(s["order"])') && break
  sleep 0.2
done
[ "$ORDER" = "shot1,shot2,shot3,shot4" ] || fail "the studio did not show the four stored shots (step '$(steps_field 's.get("step")')', order '$ORDER')"
echo "the studio shows the stored storyboard: $ORDER"

# Where the page's top left corner is on the screen: the web view fills the window's bottom.
eval "$(xdotool getwindowgeometry --shell "$WID")"
read -r VIEW_W VIEW_H < <(steps_field '"%d %d" % tuple(s["viewport"])')
OFFSET_X=$((X + WIDTH - VIEW_W))
OFFSET_Y=$((Y + HEIGHT - VIEW_H))
read -r FROM_X FROM_Y < <(steps_field '"%d %d" % tuple(s["grips"][0])')
read -r TO_X TO_Y < <(steps_field '"%d %d" % tuple(s["centers"][2])')

# Press on shot 1's grip, move in small steps past the drag threshold to shot 3, release there.
xdotool mousemove --sync $((OFFSET_X + FROM_X)) $((OFFSET_Y + FROM_Y))
sleep 0.3
xdotool mousedown 1
sleep 0.2
for i in $(seq 1 20); do
  xdotool mousemove $((OFFSET_X + FROM_X + (TO_X - FROM_X) * i / 20)) $((OFFSET_Y + FROM_Y + (TO_Y - FROM_Y) * i / 20))
  sleep 0.05
done
sleep 0.3
xdotool mouseup 1

WANT="shot2,shot3,shot1,shot4"
SHOWN=""
STORED=""
for _ in $(seq 1 50); do
  SHOWN=$(steps_field '",".join(s["order"])')
  STORED=$(steps_field '",".join(s["stored"] or [])')
  [ "$SHOWN" = "$WANT" ] && [ "$STORED" = "$WANT" ] && break
  sleep 0.2
done
import -window root "$SHOTS/drama-window-drag.png" || true
[ "$SHOWN" = "$WANT" ] || fail "after dragging shot 1 onto shot 3 the cards read '$SHOWN', want '$WANT'"
[ "$STORED" = "$WANT" ] || fail "the saved draft reads '$STORED', want '$WANT'"
echo "a real drag of shot 1 onto shot 3: $SHOWN, kept in the saved draft"

kill -TERM "$APP_PID"
for _ in $(seq 1 150); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
APP_PID=""
echo "PASS"
