#!/usr/bin/env bash
# End-to-end tests: the built program in serve mode, driven through /usr/bin/chromium.
# LUMORA_BIN names the program (default /work/main/build/release/lumora); further environment
# for the program (the gateway simulator's address, for example) is passed through unchanged.
# Screenshots land in e2e/shots/ (LUMORA_SHOTS to change).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash ./npm-deps.sh
if [ -n "${LUMORA_BIN:-}" ] && [ ! -x "$LUMORA_BIN" ]; then
  echo "run-e2e: LUMORA_BIN=$LUMORA_BIN is not an executable" >&2
  exit 1
fi
npm run --silent e2e
