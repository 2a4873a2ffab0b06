#!/usr/bin/env bash
# The page's type check and unit tests (no browser, no program).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash ./npm-deps.sh
npm run --silent typecheck
npm run --silent test
