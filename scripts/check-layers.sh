#!/usr/bin/env bash
# The layer rule of the native code (ARCHITECTURE.md, "Layers"), checked on the #include lines:
#   - no file in an area folder includes app/ (app/ assembles the areas, never the other way);
#   - base/ and platform/ (the ground) include nothing above them: no area, no bridge/, no app/;
#   - the areas' folders do not include one another in a loop (a -> b -> ... -> a).
# Usage: scripts/check-layers.sh [desktop folder, default the repository's]
# Prints each breach and exits 1 when there is one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SRC="${1:-$ROOT/desktop}"

# Includes of the ground that predate the rule, each named exactly; any other is a breach.
# platform/browser_gio.cpp checks addresses with the gateway's URL parser, and the GTK clipboard
# reads the clipboard blocks of files/.
KNOWN_GROUND=(
  "platform/browser_gio.cpp gateway"
  "platform/gtkfiles_gtk.cpp files"
)

ground() { [ "$1" = base ] || [ "$1" = platform ]; }
known() {
  local k
  for k in "${KNOWN_GROUND[@]}"; do [ "$k" = "$1 $2" ] && return 0; done
  return 1
}

# One line per include of a project header: "<folder> <file> <included folder>".
edges=$(cd "$SRC" && grep -rHE --include='*.h' --include='*.cpp' --exclude-dir=frontend --exclude-dir=tests \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_][a-z0-9_]*/' . |
  sed -E 's#^\./(([^/]+)/[^:]*):[[:space:]]*\#[[:space:]]*include[[:space:]]*"([^/]+)/.*#\2 \1 \3#' |
  while read -r from file to; do [ -d "$SRC/$to" ] && echo "$from $file $to"; done || true)

failed=0
graph=""
while read -r from file to; do
  [ -n "$from" ] || continue
  [ "$from" = "$to" ] && continue
  if [ "$to" = app ] && [ "$from" != app ]; then
    echo "layers: $file includes app/ (only app/ assembles the areas)"
    failed=1
    continue
  fi
  if ground "$from" && ! ground "$to"; then
    if known "$file" "$to"; then continue; fi
    echo "layers: $file includes $to/ ($from/ is the ground: it includes no area)"
    failed=1
    continue
  fi
  graph+="$from $to"$'\n'
done <<<"$edges"

# tsort names the folders of a loop on its error output.
if ! loop=$(printf '%s' "$graph" | tsort 2>&1 >/dev/null) || [ -n "$loop" ]; then
  echo "layers: these folders include one another in a loop:"
  printf '%s\n' "$loop" | sed -n 's#^tsort: ##p' | grep -v 'input contains a loop' | awk '!seen[$0]++' | sed 's#^#  #'
  failed=1
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "layers: ok"
