# Sourced by the window tests: a virtual display (Xvfb) of its own and private folders for the
# program, so nothing touches the real user's session or files.
#
#   start_window_display <first display number> <last> <work folder>
#
# Takes the first free number in the range (no lock file, no socket), starts Xvfb at 1600x1000
# (its pid in XVFB_PID, for the caller's cleanup), waits for its socket, and exports DISPLAY and
# HOME and the XDG folders under the work folder. Calls the caller's `fail` when it cannot.
start_window_display() {
  local first=$1 last=$2 work=$3 n
  DISPLAY_NUM=""
  for n in $(seq "$first" "$last"); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then DISPLAY_NUM=$n; break; fi
  done
  [ -n "$DISPLAY_NUM" ] || fail "no free X display number"
  Xvfb ":$DISPLAY_NUM" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] || fail "Xvfb did not start"

  mkdir -p "$work/home" "$work/config" "$work/share"
  export DISPLAY=":$DISPLAY_NUM" GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1
  export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/share"
  unset WAYLAND_DISPLAY
}
