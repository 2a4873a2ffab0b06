#!/usr/bin/env bash
# Installs the page's npm packages from the lock file when they are missing or out of date.
# Sourced by the run scripts; safe to run on its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
if ! cmp -s package-lock.json node_modules/.lumora-lock 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.lumora-lock
fi
