#!/usr/bin/env bash
# The Debian package and the program it installs, checked with Debian's own tools and without
# touching the machine's system folders:
#   - the package's fields (version, section, the GStreamer plug-ins and WebKitGTK in Depends)
#     and its exact list of files; lintian reports no error;
#   - unpacked into a private root: the desktop entry passes desktop-file-validate, the metainfo
#     passes appstreamcli validate --no-net and names the package's version, the PNG icons have
#     their sizes;
#   - the unpacked program (treated as installed through LUMORA_INSTALL_ROOT) serves its page,
#     keeps config.json in the private XDG_CONFIG_HOME, offers the user's pictures folder for
#     downloads and writes nothing into the unpacked tree, although (as root) it could.
#
#   package_test.sh <build folder> <version> <application id>
set -euo pipefail

BUILD=$1
VERSION=$2
APP_ID=$3
ARCH=$(dpkg --print-architecture)
WORK=$(mktemp -d /tmp/lumora-package-XXXXXX)
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -9 "$APP_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the package
cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack"; }
DEB="$WORK/out/lumora_${VERSION}_${ARCH}.deb"
[ -f "$DEB" ] || fail "no $DEB (cpack made: $(ls "$WORK/out"))"

field() { dpkg-deb --field "$DEB" "$1"; }
[ "$(field Package)" = lumora ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), want $VERSION"
[ "$(field Section)" = graphics ] || fail "Section: $(field Section)"
DEPENDS=$(field Depends)
for dep in gstreamer1.0-libav gstreamer1.0-plugins-good libwebkit2gtk-4.1-0 libgtk-3-0 libc6; do
  [[ ", $DEPENDS," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $DEPENDS"
done
RECOMMENDS=$(field Recommends)
for rec in ffmpeg fonts-noto-cjk; do
  [[ "$RECOMMENDS" == *"$rec"* ]] || fail "Recommends lacks $rec: $RECOMMENDS"
done

# Files only (no folders), with the leading "./" removed.
dpkg-deb --contents "$DEB" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$WORK/files"
sort >"$WORK/want" <<WANT
usr/bin/lumora
usr/share/applications/$APP_ID.desktop
usr/share/doc/lumora/changelog.gz
usr/share/doc/lumora/copyright
usr/share/icons/hicolor/128x128/apps/$APP_ID.png
usr/share/icons/hicolor/256x256/apps/$APP_ID.png
usr/share/icons/hicolor/48x48/apps/$APP_ID.png
usr/share/icons/hicolor/scalable/apps/$APP_ID.svg
usr/share/metainfo/$APP_ID.metainfo.xml
WANT
diff -u "$WORK/want" "$WORK/files" >&2 || fail "the package's files differ from the list above"

lintian --allow-root --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1 || true
cat "$WORK/lintian.log"
if grep -q '^E:' "$WORK/lintian.log"; then fail "lintian reports errors"; fi

# --- the unpacked files
ROOT="$WORK/root"
dpkg-deb -x "$DEB" "$ROOT"
DESKTOP="$ROOT/usr/share/applications/$APP_ID.desktop"
desktop-file-validate "$DESKTOP" || fail "desktop-file-validate"
grep -qx "StartupWMClass=$APP_ID" "$DESKTOP" || fail "StartupWMClass is not $APP_ID"
grep -qx "Icon=$APP_ID" "$DESKTOP" || fail "Icon is not $APP_ID"
METAINFO="$ROOT/usr/share/metainfo/$APP_ID.metainfo.xml"
appstreamcli validate --no-net "$METAINFO" || fail "appstreamcli validate"
grep -q "<release version=\"$VERSION\"" "$METAINFO" || fail "the metainfo's release is not $VERSION"

python3 - "$ROOT/usr/share/icons/hicolor" "$APP_ID" <<'PY' || fail "icon sizes"
import struct, sys
root, app = sys.argv[1], sys.argv[2]
for n in (48, 128, 256):
    with open(f"{root}/{n}x{n}/apps/{app}.png", "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", f"{n}: not a PNG"
    w, h = struct.unpack(">II", head[16:24])
    assert (w, h) == (n, n), f"{n}x{n} icon is {w}x{h}"
PY

# --- the unpacked program, as the installed program
find "$ROOT" | sort >"$WORK/tree.before"
HOMEDIR="$WORK/home"
mkdir -p "$HOMEDIR" "$WORK/config" "$WORK/share"
printf 'XDG_PICTURES_DIR="$HOME/Bilder"\n' >"$WORK/config/user-dirs.dirs"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOMEDIR" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/share" \
  GSETTINGS_BACKEND=memory LUMORA_INSTALL_ROOT="$ROOT" \
  "$ROOT/usr/bin/lumora" --serve --port 0 >"$WORK/run.out" 2>"$WORK/run.err" &
APP_PID=$!
URL=""
for _ in $(seq 1 100); do
  URL=$(head -n 1 "$WORK/run.out" 2>/dev/null || true)
  [ -n "$URL" ] && break
  kill -0 "$APP_PID" 2>/dev/null || { cat "$WORK/run.err" >&2; fail "the installed program ended"; }
  sleep 0.1
done
[[ "$URL" == http://127.0.0.1:*"/?token="* ]] || fail "no address: '$URL'"
ORIGIN=${URL%%/\?token=*}
TOKEN=${URL##*token=}
call() {
  curl -sf -X POST -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    --data "${2:-[]}" "$ORIGIN/bridge/$1"
}
# The address signs in with a cookie and redirects to the page.
curl -sfL -c "$WORK/cookies" -b "$WORK/cookies" "$URL" | grep -q '<div id="app"' || fail "the page does not answer"
[ "$(call AppVersion)" = "{\"result\":\"$VERSION\"}" ] || fail "AppVersion: $(call AppVersion)"
SETTINGS=$(call GetSettings | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["result"]))')
DOWNLOADS=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["downloadDir"])' "$SETTINGS")
[ "$DOWNLOADS" = "$HOMEDIR/Bilder/Lumora" ] || fail "download folder $DOWNLOADS, want $HOMEDIR/Bilder/Lumora"
[ "$(call SaveSettings "[$SETTINGS]")" = '{"result":null}' ] || fail "SaveSettings: $(call SaveSettings "[$SETTINGS]")"
kill "$APP_PID"
wait "$APP_PID" || true
APP_PID=""

[ -f "$WORK/config/lumora/config.json" ] || fail "config.json is not in XDG_CONFIG_HOME/lumora"
find "$ROOT" | sort >"$WORK/tree.after"
diff -u "$WORK/tree.before" "$WORK/tree.after" >&2 || fail "the installed program wrote into its install tree"
echo "package ok: $(basename "$DEB")"
