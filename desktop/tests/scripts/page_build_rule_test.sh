#!/usr/bin/env bash
# The page's build rule must be clean: its output is never among its inputs, so make drops no
# "circular dependency" and ninja finds no cycle. A dry run of the program's target shows it.
# Usage: page_build_rule_test.sh <configured build folder>
set -uo pipefail
out="$(cmake --build "$1" --target lumora -- -n 2>&1)"
if grep -Ei 'circular|dependency cycle' <<<"$out"; then
  echo "FAIL: the build rules have a dependency cycle"
  exit 1
fi
echo "ok   no dependency cycle in the build rules"
